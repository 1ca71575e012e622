// A signature's actions: an ordered list of action entries of five kinds,
// most with an ordered list of elements, command actions also with
// repeated-command groups. An action list owns its entries, an entry its
// texts, elements, groups and script, an element its text and value, a
// group its elements; a placeholder element owns nothing.
//
// REQUIRES: the signature mutex, or a run's own copy.
#pragma once

#include <stdint.h>

#include <qel/qel_list.h>
#include <qel/qel_queue.h>

#include "ds/model/script.h"
#include "ds/model/var.h"

extern "C" {

typedef struct ds_cb_notify_t_ ds_cb_notify_t;
typedef struct ds_event_sig_t_ ds_event_sig_t;

typedef enum ds_action_type_ {
    DS_ACTION_CALLHOME = 0,
    DS_ACTION_EMAILTO = 1,
    DS_ACTION_CMD = 2,
    DS_ACTION_SCRIPT = 3,
    DS_ACTION_MSG = 4
} ds_action_type;

typedef enum ds_element_type_ {
    DS_ELEMENT_DATA = 0,
    DS_ELEMENT_CMD = 1,
    DS_ELEMENT_FILE = 2,
    DS_ELEMENT_MSG = 3
} ds_element_type;

typedef enum ds_done_type_ {
    DS_DONE_NONE = 0,
    DS_DONE_TRUE = 1,
    DS_DONE_FALSE = 2,
    DS_DONE_ANY = 3
} ds_done_type;

#define DS_LABEL_MAX 16

typedef struct ds_action_element_t_ {
    qel_queue_elem link;
    uint32_t kind;          // ds_element_type; a placeholder has 0
    uint8_t rerun;          // run again even when this callback ran the command
    uint8_t placeholder;    // stands for the repeated group named by label
    char label[DS_LABEL_MAX + 1];
    char regexp[256];       // empty: no flow choice after this element
    uint32_t oper;          // operator bits
    ds_tag_var_t *value;    // compared with the regexp's first capture, or null
    uint32_t value_type;    // 0 integer, 1 string
    char goto_label[DS_LABEL_MAX + 1];
    char false_goto[DS_LABEL_MAX + 1];
    uint32_t done;          // ds_done_type
    ds_tag_var_t *text;     // command, file path or message; null for a placeholder
    char expect[256];       // stored only
    int32_t executions;
    int32_t interval;       // seconds between two runs
    uint8_t remove;         // stored only
    uint8_t ctrl_chars;     // the text may hold control characters
    uint32_t dest;          // MSG: 0 terminal, 1 syslog
} ds_action_element_t;

typedef struct ds_repeat_cmd_t_ {
    qel_queue_elem link;
    char name[DS_LABEL_MAX + 1]; // "__REP_CMD_<n>"
    qel_queue active_vars;       // used only while the group runs
    qel_queue elements;          // ds_action_element_t (CMD)
} ds_repeat_cmd_t;

typedef struct ds_callhome_part_t_ {
    ds_tag_var_t *email_to;  // optional
    ds_tag_var_t *attach_sr; // optional
    ds_tag_var_t *desc;      // optional
    uint32_t severity;
    uint8_t suppress;        // shown only
    qel_queue elements;
} ds_callhome_part_t;

typedef struct ds_emailto_part_t_ {
    ds_tag_var_t *dest;      // without it the action does nothing
    ds_tag_var_t *attach_sr; // optional
    ds_tag_var_t *subject;
    uint32_t severity;
    qel_queue elements;
} ds_emailto_part_t;

typedef struct ds_cmd_part_t_ {
    qel_queue elements;
    qel_queue repeats; // ds_repeat_cmd_t
} ds_cmd_part_t;

typedef struct ds_msg_part_t_ {
    qel_queue elements;
} ds_msg_part_t;

typedef struct ds_action_t_ {
    qel_queue_elem link;
    uint32_t kind; // ds_action_type: which part is in use
    char atag[32];
    union {
        ds_callhome_part_t callhome;
        ds_emailto_part_t emailto;
        ds_cmd_part_t cmd;
        ds_script_t script;
        ds_msg_part_t msg;
    } part;
} ds_action_t;

// An ordered action list: the content's (owner: the content) or a run's
// private copy's (owner unused).
typedef struct ds_action_list_t_ {
    void *owner;
    qel_queue queue; // ds_action_t
} ds_action_list_t;

const char *call_home_ds_action_type2str(uint32_t type);
const char *ds_element_type2str(uint32_t type);
const char *ds_done_type2str(uint32_t type);

// An element with its text and value; every element of a list; every
// group of a list with its elements.
void ds_action_element_free(ds_action_element_t *element);
void ds_action_element_queue_free(qel_queue *elements);
void ds_repeat_cmd_queue_free(qel_queue *repeats);

// Empties the content's ordered action list and points its owner at it.
void call_home_ds_action_init(ds_content_t *content);
// Releases what the entry owns (not the entry).
void call_home_ds_action_entry_clean(ds_action_t *entry);
void call_home_ds_action_entry_free(ds_action_t *entry);
// Removes and frees every entry.
void call_home_ds_action_clean(ds_action_list_t *list);

// A new text (free it): with flag 1 control characters as "\t", "^A"...;
// otherwise, or without any, a plain copy. Null for null or without memory.
char *ds_ctrl_char_printable_buf_get(uint8_t flag, const char *text);

// The script of the first SCRIPT entry named name (31 characters), or null.
ds_script_t *call_home_ds_action_script_lkup(ds_action_list_t *list, const char *name);
// Hooks of call-home event-group signatures; they do nothing here.
void call_home_ds_action_for_event_group(ds_action_list_t *list, ds_event_sig_t *event_sig);
void ch_event_group_reset_action(struct ds_info_t_ *info);

// Null-safe steps of a walk over a qel_list.
qel_list_elem *ds_list_elem_next(qel_list_elem *elem);
void *ds_list_elem_data(qel_list_elem *elem);

}  // extern "C"
