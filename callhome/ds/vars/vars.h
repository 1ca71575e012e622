// Signature variables and the texts that name them. A text holds "$name"
// references; binding points a reference at a variable's value, and the
// expanded text is the written text with each resolved reference replaced
// by that value. Values come from configuration, operators, the HA peer,
// syslog lines and command output, so every text carries the use its
// creator gives it, and expansion refuses a text into which a value that
// the use does not admit was substituted.
//
// REQUIRES: the signature mutex (texts of a run's private copy are the
// run's own and need none).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <qel/qel_queue.h>

#include "ds/model/var.h"

extern "C" {

// Rebuilds the expanded text from the written one and the values of the
// resolved references, refusing it (DS_TEXT_REFUSED_VALUE) when a value
// fails the text's use. A text without written text keeps what it has.
void call_home_ds_tag_var_fbuf_update(ds_tag_var_t *text);
typedef void (*ds_tag_var_piece_fn)(void *context, const char *piece, size_t length, bool written);
// Hands the text's expansion with the values of now to fn piece by piece:
// the written text between references (written true) and each substituted
// value as it is (written false). Without a written text, the expanded
// text counts as written.
void ds_tag_var_each_piece(const ds_tag_var_t *text, ds_tag_var_piece_fn fn, void *context);
// The copy of a text for one run: 0, or 2 without memory (*place null).
// A null text gives a null copy and 0.
int call_home_ds_tag_var_clone(ds_tag_var_t **place, const ds_tag_var_t *text);
// The number of references in the first buf_len - 1 characters of written
// (ending earlier at a NUL). With a text, each reference's entry (at most
// ref_cnt of them) also gets its owner, the place of its '$' and its name,
// unbound: binding it to a variable is the reparse's.
uint32_t call_home_ds_tag_var_parse(ds_tag_var_t *text, const char *written, uint32_t buf_len);
// True when the text must not be run, read or mailed: refused, or without
// an expanded text.
bool ds_tag_var_refused(const ds_tag_var_t *text);

// Whether a value may be substituted into a text of that use.
bool ds_text_use_admits(uint32_t use, const char *value);
// The same, for the first max characters of value at most, and their
// length.
size_t ds_text_use_scan(uint32_t use, const char *value, size_t max, bool *admitted);

// Stores at most 127 characters of value and the delta that goes with the
// variable's name.
void ds_var_value_set(ds_var_t *var, const char *value);

// The system-variable templates ("ds_signature_id", "ds_hostname", in this
// order) on the engine's list, each with its value for no signature. Any
// earlier templates are freed first. REQUIRES: the all-lock.
void call_home_ds_sys_var_templates_create(void);
// The templates' value functions.
void ds_sys_var_signature_id_get(ds_var_t *var, const ds_content_t *content);
void ds_sys_var_hostname_get(ds_var_t *var, const ds_content_t *content);

}  // extern "C"
