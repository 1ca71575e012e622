// The signature record and its parsed content: one ds_info_t per installed
// or received signature, owning one ds_content_t with what its file says.
//
// REQUIRES: the signature mutex.
#pragma once

#include <stdint.h>
#include <time.h>

#include <qel/qel_queue.h>

#include "ds/model/action.h"
#include "ds/model/event_sig.h"
#include "ds/model/var.h"

extern "C" {

typedef enum ds_content_type_ {
    DS_CONTENT_META = 0,
    DS_CONTENT_MIXED = 1,
    DS_CONTENT_TCL = 2,
    DS_CONTENT_APPLET = 3
} ds_content_type;

typedef enum ds_status_ {
    DS_STATUS_PENDING = 0,
    DS_STATUS_REGISTERED = 1,
    DS_STATUS_RUNNING = 2,
    DS_STATUS_TERMINATED = 3
} ds_status;

typedef enum ds_parse_stage_ {
    DS_PARSE_NONE = 0,
    DS_PARSE_HEADER = 1,
    DS_PARSE_PREREQ = 2,
    DS_PARSE_EVENT = 3,
    DS_PARSE_ACTION = 4,
    DS_PARSE_POSTREQ = 5
} ds_parse_stage;

typedef enum ds_scope_ { DS_SCOPE_LIBRARY = 0, DS_SCOPE_SPECIFIC_USE = 1 } ds_scope;

typedef enum ds_signer_type_ {
    DS_SIGNER_ZARVO = 0,
    DS_SIGNER_PARTNER = 1,
    DS_SIGNER_THIRD_PARTY = 2
} ds_signer_type;

// What the manager does with a received signature.
typedef enum ds_update_type_ {
    DS_UPDATE_NEW = 0,
    DS_UPDATE_OLD = 1, // another version is installed: replace it
    DS_UPDATE_DEINSTALL = 2,
    DS_UPDATE_NO_CHANGE = 3
} ds_update_type;

// Service flags of a content.
#define DS_FLAG_MULTI_EVENT 0x2
#define DS_FLAG_REGISTERED 0x4
#define DS_FLAG_HAS_PROMPTS 0x8
#define DS_FLAG_PROMPTS_SET 0x10
#define DS_FLAG_DEINSTALL_AT_LIMIT 0x20
#define DS_FLAG_EVENT_GROUP 0x40
#define DS_FLAG_EVENT_TAGS_BOUND 0x80
#define DS_FLAG_CALLHOME_ACTION 0x100
#define DS_FLAG_IMMEDIATE 0x200
#define DS_FLAG_PREREQ 0x400
#define DS_FLAG_DEVICE_IMPACT 0x800
#define DS_FLAG_POSTREQ 0x1000

// Run statistics; a record keeps the first three up to date, copies fill
// the rest.
typedef struct ds_run_stats_t_ {
    uint32_t exec_count;
    uint32_t avg_run_time; // ms, integer mean of the counted runs
    uint32_t max_run_time; // ms
    char id[9];
    char name[32];
    uint8_t flags;         // low 8 bits of the content's service flags
    uint32_t exec_limit;   // 0: none
} ds_run_stats_t;

typedef struct ds_info_t_ {
    char id[9];            // 1 to 8 decimal digits
    char name[32];
    uint32_t content_type; // ds_content_type
    uint8_t deinstall;     // a received record ordering the removal
    uint32_t status;       // ds_status
    int32_t running_cb;    // runs in progress
    uint32_t parse_stage;  // ds_parse_stage
    uint32_t exec_limit;   // 0: none
    ds_run_stats_t run_stats;
    uint32_t scope;        // ds_scope
    char *functionality;   // owned
    char version[16];      // at most 9 characters
    struct timespec last_update;
    char *raw_file;        // borrowed from the installer while it installs
    uint32_t raw_length;
    uint32_t signer_type;  // ds_signer_type
    ds_content_t *content; // owned
    ds_script_t *cur_script; // only while the file is parsed
    uint64_t serial;       // unique per record made: a run knows the record it was counted on
} ds_info_t;

// A content's requisites, by kind.
#define DS_REQ_PRE 1  // prereq
#define DS_REQ_POST 2 // postreq

struct ds_content_t_ {
    ds_info_t *owner;
    uint32_t flags; // DS_FLAG_ bits
    ds_action_t prereq;  // a CMD action
    ds_action_t postreq; // a CMD action
    uint32_t event_sig_cnt;
    ds_event_sig_t event_sigs[DS_EVENT_SIG_MAX];
    ds_action_list_t actions;
    uint32_t refs_total;     // references in all texts
    uint32_t refs_bound;
    uint32_t tag_refs_total; // references in event-spec tag values
    uint32_t tag_refs_bound;
    qel_queue texts;          // ds_tag_var_t holding references (owned elsewhere)
    ds_var_t sys_vars[2];     // "ds_signature_id", "ds_hostname"
    qel_queue prompt_vars;    // ds_prompt_var_t, file order
    qel_queue syslog_vars;    // ds_syslog_var_t
};

// Texts of the enumerations; "UNKNOWN" for any other value.
const char *call_home_ds_content_type2str(uint32_t type);
const char *call_home_ds_status2str(uint32_t status);
const char *call_home_ds_update_type2str(uint32_t type);

// A zero-filled record with its zero-filled content, event signatures
// prepared, the action list empty and unprepared; null without memory
// (nothing kept).
ds_info_t *call_home_ds_info_create(void);
// Frees the content, the functionality text and the record (not the raw
// file); null is ignored.
void call_home_ds_info_free(ds_info_t *info);

// ds_update_type of a received record, given the installed one with its id
// or null.
uint32_t call_home_ds_update_type_chk(const ds_info_t *installed, const ds_info_t *received);
// Last update = now (real time).
void call_home_ds_timestamp_update(ds_info_t *info);

}  // extern "C"
