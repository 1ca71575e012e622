// The records of event signatures: what must happen before a signature's
// actions run (one event, or correlated events) and the qualifier that must
// hold when it does. A content holds four, `event_sig_cnt` of them in use.
// The behaviour is in event/.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <qel/qel_queue.h>
#include <wob/ch_ds.h>
#include <wob/ch_event.h>

#include "ds/model/var.h"

extern "C" {

#define DS_EVENT_SIG_MAX 4
#define DS_EVENT_SPEC_MAX 8
#define DS_REGEXP_VAR_MAX 10

// ds_event_sig_t.flags.
#define DS_EVENT_SIG_REGISTERED 0x1
#define DS_EVENT_SIG_CHANGED 0x2 // a variable update asks for a new registration
#define DS_EVENT_SIG_QUALIFIER 0x4

typedef struct ds_event_sig_t_ ds_event_sig_t;

typedef enum ds_event_format_ { DS_EVENT_META = 0, DS_EVENT_TCL = 1, DS_EVENT_SCRIPT = 2 } ds_event_format;

typedef struct ds_event_tag_t_ {
    qel_queue_elem link;
    char name[32];       // the element name, such as "ds:SyslogFacility"
    ds_tag_var_t *value; // kind DS_TAG_VAR_EVENT_TAG
} ds_event_tag_t;

typedef struct ds_event_spec_t_ {
    char etag[32];
    char type[32];
    char subtype[32];
    qel_queue tags; // ds_event_tag_t
} ds_event_spec_t;

// Maps an event id of the event manager back to its event signature.
typedef struct ds_active_event_t_ {
    uint32_t kind; // 0: an event registered with the event manager
    ds_event_sig_t *event_sig;
    uint32_t event_id; // 0 while not registered
} ds_active_event_t;

typedef struct ds_event_entry_t_ {
    qel_queue_elem link;
    char etag[32];
    ch_event_spec spec;       // filled by translation
    ds_active_event_t active; // holds the event id
} ds_event_entry_t;

typedef struct ds_cmp_val_t_ {
    qel_queue_elem link;
    ds_tag_var_t *value;     // the element's text
    ds_tag_var_t *cmp_value; // the Value attribute
    int32_t value_type;      // 0 integer, 1 string
    int32_t oper;            // operator bits
} ds_cmp_val_t;

typedef struct ds_regexp_var_t_ {
    uint8_t single;          // match rounds 1 and one parenthesis index
    char index_text[16];
    int32_t paren_idx[20];   // ending at the first 0
    char values[1024];       // multi-valued: each passing round's value and ';'
    ds_tag_var_t *cmp_value; // the Value attribute
    int32_t value_type;
    int32_t oper;            // 0: no condition
    ds_var_t var;            // kind regexp
    // While a repeated-command group runs: listed on its active list, and
    // where the next value starts in values.
    uint8_t listed;
    uint32_t read_pos;
} ds_regexp_var_t;

typedef struct ds_regexp_group_t_ {
    qel_queue_elem link;
    char pattern[256];
    int32_t paren_cnt;
    int32_t match_rounds; // 0: all
    uint32_t var_cnt;
    ds_regexp_var_t *vars[DS_REGEXP_VAR_MAX];
} ds_regexp_group_t;

typedef struct ds_event_qualify_t_ {
    ds_tag_var_t *cmd;     // kind DS_TAG_VAR_QUALIFIER, or null
    qel_queue cmp_vals;    // ds_cmp_val_t
    qel_queue regexp_groups; // ds_regexp_group_t
    int32_t maxrun;        // seconds
} ds_event_qualify_t;

typedef struct ds_atag_t_ {
    qel_queue_elem link;
    char atag[32];
} ds_atag_t;

struct ds_event_sig_t_ {
    ds_content_t *content;
    int32_t index;        // 0-3
    uint32_t flags;       // DS_EVENT_SIG_ bits
    int32_t format;       // ds_event_format
    uint32_t spec_cnt;    // 0-8
    ds_event_spec_t specs[DS_EVENT_SPEC_MAX];
    qel_queue entries;    // ds_event_entry_t, one per event spec
    uint8_t multi;        // correlated events
    int32_t group_id;     // the event manager's, while registered
    ds_multi_event_spec_t multi_spec;
    ds_event_qualify_t qualify;
    qel_queue atags;      // ds_atag_t; empty: every action
};

// Back pointers and indexes, empty lists and occurs 1 in all four.
void call_home_ds_event_init(ds_content_t *content);
// Frees the tags, entries, correlation entries, action tags and qualifier
// of all four event signatures; an entry still on the active-event list
// leaves it first.
void call_home_ds_event_clean(ds_content_t *content);
// Frees the command, compare values and regexp groups with their variables.
void call_home_ds_event_qualify_clean(ds_event_qualify_t *qualify);
// A compare value or an event tag with the texts it owns (null ignored).
void call_home_ds_cmp_val_free(ds_cmp_val_t *cv);
void call_home_ds_event_tag_free(ds_event_tag_t *tag);
// The entry whose active-event record holds event_id, or null.
ds_event_entry_t *call_home_ds_eid_lkup(const ds_event_sig_t *event_sig, uint32_t event_id);
// True when the event signature names no action tag or names atag (31
// characters); false for a null atag and a non-empty list.
bool call_home_ds_event_atag_lkup(const ds_event_sig_t *event_sig, const char *atag);
// "META", "TCL", "SCRIPT", else "UNKNOWN".
const char *call_home_ds_event_format2str(int32_t format);

}  // extern "C"
