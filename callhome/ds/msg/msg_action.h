// The message actions of a run's private copy: CALLHOME sends what its
// element list collected to the signature profile (and, with an EmailTo,
// as a long-text mail to that address), EMAILTO as a long-text mail to its
// own destination only; MSG sends nothing. Each sets the service number,
// description, severity and subject of the copy's notify info for the
// length of the action and clears them again.
//
// Runs on the run's own thread without any lock: delivery takes the
// database lock itself for the rate limit and statistics.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_notify.h>

#include "ds/model/action.h"
#include "ds/run/cb_notify.h"

extern "C" {

// The output record the element list run fills (its type is the run's).
typedef struct ds_action_output_t_ ds_action_output_t;

// 0 or an error code: 1 the message could not be built, 2 no memory, 1001
// the element list failed or a text to be mailed was refused.
int ds_action_ch_do(ds_cb_notify_t *copy, ds_action_t *entry);
int ds_action_emailto_do(ds_cb_notify_t *copy, ds_action_t *entry);
// Traces and gives 0: MSG elements are kept for the show texts only.
int ds_action_msg_do(ds_cb_notify_t *copy, ds_action_t *entry);

// Builds the message in the profile's format from the outputs and sends it
// to the profile's destinations: 0, 1 (not built), 2 (no memory).
int ds_action_ch_msg_send(ch_notify_info *info, ds_action_output_t *out);
// The outputs as a long-text mail to the addresses of addr (comma-separated;
// null or none: 0, nothing sent), through a copy of the send info without
// URLs: 0, 1 (not built), 2 (no memory).
int ds_action_emailto_msg_send(ch_notify_info *info, ds_action_output_t *out, const char *addr);
// One attachment per slot of out, in slot order (an unfilled slot gives one
// without name and data): 0, or 2 with none made.
int ds_action_msg_attachment_info_fill(ch_notify_info *info, const ds_action_output_t *out);

// "<event tag>:<id>:<event description | Multi-event | >", at most 255
// characters, into out (256 bytes).
void ds_action_msg_desc_build(const ds_cb_notify_t *copy, char *out);
// The subject (out: 128 bytes) from the subject text and the service number,
// either of them null or empty for none, and the system name as sent.
void ds_action_email_subject_build(const ch_notify_info *info, const char *subject,
                                   const char *service_number, char *out);

// ch_send_info's form of a written address text (out: free it): every
// address blank-trimmed and followed by ',', empty pieces dropped; null for
// no address or no memory.
char *ds_action_email_list_build(const char *text);
// Whether the text names an address: anything but blanks and commas.
bool ds_action_email_addr_present(const char *text);

}  // extern "C"
