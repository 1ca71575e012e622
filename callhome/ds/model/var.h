// The records of signature variables and of the texts that name them: a
// text holds "$name" references, each bound to a variable's value or not,
// and the text as written and as expanded. The behaviour is in vars/.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <qel/qel_queue.h>

#include "ds/model/num_range.h"

extern "C" {

typedef struct ds_content_t_ ds_content_t;

#define DS_VAR_NAME_MAX 15
#define DS_VAR_VALUE_MAX 127

// The kind of a variable, and of the reference bound to it.
typedef enum ds_var_kind_ {
    DS_VAR_UNRESOLVED = 0,
    DS_VAR_SYSTEM = 1,
    DS_VAR_ENV = 2,
    DS_VAR_PROMPT = 3,
    DS_VAR_REGEXP = 4,
    DS_VAR_SYSLOG = 5
} ds_var_kind;

// Where a text stands in the signature.
typedef enum ds_tag_var_kind_ {
    DS_TAG_VAR_EVENT_TAG = 0,
    DS_TAG_VAR_QUALIFIER = 1,
    DS_TAG_VAR_ACTION = 2,
    DS_TAG_VAR_SCRIPT = 3
} ds_tag_var_kind;

// What a text is used for, and so what a substituted value may hold.
typedef enum ds_text_use_ {
    DS_TEXT_PLAIN = 0,     // shown or sent as text: no check
    DS_TEXT_COMMAND = 1,   // run on the network OS
    DS_TEXT_SCRIPT = 2,    // handed to a script interpreter
    DS_TEXT_FILE_PATH = 3, // a file opened and read
    DS_TEXT_EMAIL = 4      // a mail recipient
} ds_text_use;

// Bits of ds_tag_var_t.refused.
#define DS_TEXT_REFUSED_VALUE 1  // this text's own expansion refused a value, or failed
#define DS_TEXT_REFUSED_SOURCE 2 // a copy of a text that was refused

typedef struct ds_var_t_ ds_var_t;
typedef struct ds_var_ref_t_ ds_var_ref_t;
typedef struct ds_tag_var_t_ ds_tag_var_t;

// Computes a system variable's value for a signature (null content: none)
// into var. Reads the call-home configuration: REQUIRES the all-lock.
typedef void (*ds_var_value_fn)(ds_var_t *var, const ds_content_t *content);

struct ds_var_t_ {
    qel_queue_elem link;  // in the list that holds the variable
    char name[DS_VAR_NAME_MAX + 1];
    char value[DS_VAR_VALUE_MAX + 1];
    uint32_t kind;        // ds_var_kind
    int32_t delta;        // value length - name length - 1
    ds_var_value_fn value_fn; // system variables only
    qel_queue users;      // ds_var_ref_t: the first reference of each text that names it
};

struct ds_var_ref_t_ {
    qel_queue_elem link;  // in users, when linked
    ds_tag_var_t *text;   // owner
    char name[DS_VAR_NAME_MAX + 1];
    const char *value;    // the bound variable's value, or null
    uint32_t kind;        // ds_var_kind; 0 unresolved
    const int32_t *delta; // the bound variable's delta, or null
    uint32_t pos;         // offset of the '$' in the written text
    uint8_t resolved;     // the value replaces the reference when expanded
    qel_queue *users;     // the users list this reference is linked into, or null
};

struct ds_tag_var_t_ {
    qel_queue_elem link;     // in the content's text list
    ds_content_t *content;   // owner
    uint32_t event_sig_idx;  // event-spec tag values: their event signature
    uint32_t kind;           // ds_tag_var_kind
    char *written;           // as written in the file (owned)
    uint32_t written_len;    // text length + 1
    char *expanded;          // with the bound values (owned), null after a failed expansion
    uint32_t expanded_len;   // buffer length, NUL included
    uint32_t ref_cnt;
    uint32_t bound_cnt;
    uint32_t regexp_cnt;
    uint32_t use;            // ds_text_use
    uint8_t refused;         // DS_TEXT_REFUSED_ bits
    char refused_var[DS_VAR_NAME_MAX + 1]; // the variable whose value was refused, for traces
    ds_var_ref_t *refs;      // ref_cnt references in text order, in the same block
};

typedef enum ds_prompt_type_ {
    DS_PROMPT_NONE = 0,
    DS_PROMPT_INTEGER = 1,
    DS_PROMPT_STRING = 2,
    DS_PROMPT_REGEXP = 3
} ds_prompt_type;

typedef struct ds_prompt_var_t_ {
    qel_queue_elem link;
    char prompt[128];
    uint32_t type;       // ds_prompt_type
    char range_text[129];
    ds_num_range_t range;
    char regexp[256];
    ds_var_t var;        // kind prompt; empty value until set
} ds_prompt_var_t;

typedef struct ds_syslog_var_t_ {
    qel_queue_elem link;
    char pattern[256];      // a regular expression with a parenthesised group
    uint32_t event_sig_idx; // 0-3
    char etag[32];          // the event spec the pattern belongs to
    ds_var_t var;           // kind syslog event
} ds_syslog_var_t;

// A text record with room for ref_room references, zero-filled; null
// without memory.
ds_tag_var_t *ds_tag_var_new(uint32_t ref_room);
// Unlinks the text from its content's text list (taking its references off
// the content's counters) and its references from the environment
// variables' users lists, then frees it; null is ignored.
void call_home_ds_tag_var_free(ds_tag_var_t *text);

}  // extern "C"
