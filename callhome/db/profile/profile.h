// The profile database: the queue of profiles in name order (compared
// without regard to case), the built-in profile made from the platform's
// parameters, and the operations that add, remove, rename, copy, reset, look
// up and iterate profiles and read and change their scalar settings.
//
// Every operation REQUIRES: the database lock (ch_database_lock) held by the
// caller. A profile pointer is valid only while the lock is held.
//
// Results are call-home result codes: 0 success, 1 generic failure, 2 no
// memory, 3 enqueue failed, 4 no configuration change, 5 base element not
// found, 6 no (further) element, 17 profile already exists, 18 profile not
// found, 19 no qualified profile, 20 the built-in profile cannot be removed,
// 21 change not allowed for the built-in profile, 26 invalid parameter.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <qel/qel_queue.h>
#include <wob/ch_db.h>
#include <wob/ch_pf_types.h>
#include <wob/ch_stats.h>

extern "C" {

#define CH_PROFILE_NAME_MAX 31
#define CH_DEFAULT_MSG_SIZE_LIMIT 3145728u

// report_data bit of call-home data; a profile without it sends nothing.
#define CH_REPORT_CALLHOME_DATA 1

// One destination of call-home messages, owned by the profile queue.
typedef struct ch_profile_ {
    qel_queue_elem link;
    uint8_t enabled;           // 1 enabled, 0 disabled
    char name[32];             // unique without regard to case
    uint8_t builtin;           // 1 only for the built-in profile
    uint8_t anonymous;         // 1 reports anonymously
    uint16_t report_data;      // bit set; CH_REPORT_CALLHOME_DATA
    uint32_t msg_format;       // ch_msg_format
    uint32_t msg_size_limit;   // bytes
    uint16_t transport_method; // ch_transport_method bits
    qel_queue email_addrs;     // address entries (address.h), byte order
    qel_queue http_addrs;
    qel_queue events;          // ch_profile_event entries in spec byte order
    qel_queue stats;           // ch_stats_entry table (stats/stats.h)
} ch_profile;

// Start-up: the queue, the default size limit (ch_pf_get_rlimit), the
// built-in parameters (ch_pf_get_duv_profile_param) and the built-in
// profile. 0, 1 (no parameters), 2, 3 or the failure of a built-in
// subscription. A second call first discards everything the first made.
int ch_init_profiles(void);
// The same with a parameter block already fetched (the function frees it; null
// answers 1). For tests that hand in their own parameters.
int ch_init_profiles_with_param(void *param_block);

// The kept copy of the built-in parameters (fixed part followed by
// spec_count ch_event_spec records), or null after an error line when they
// were never fetched.
const ch_duv_profile_param *ch_get_duv_profile_param(void);
// Copies the built-in name into out (32 bytes); out untouched without
// parameters.
void ch_get_duv_profile_name(char *out);
// The parameters are present and name equals the built-in name exactly.
bool ch_is_profile_name_duv(const char *name);
bool ch_is_profile_duv(const ch_profile *profile);
// The size limit user profiles take by default.
uint32_t ch_get_default_msg_size_limit(void);

// The profile whose name equals name without regard to case; null for none
// or a null name.
ch_profile *ch_get_profile(const char *name);
qel_queue *ch_get_all_profiles_q(void);

// Names are 1-31 characters: null, empty or longer names answer 26 before
// any lookup.
int ch_add_profile(const char *name);
int ch_rm_profile(ch_profile *profile);
// 0 when there was a user profile (all removed), else 4.
int ch_rm_all_user_profile(void);
int ch_rename_profile(const char *old_name, const char *new_name);
// The copy is a user profile with the source's settings, addresses and
// subscriptions (and its own test subscription).
int ch_copy_profile(const char *source, const char *destination);
// Always 0. Statistics zeroed, addresses to their defaults, settings to their
// defaults; a user profile also loses its subscriptions.
int ch_set_default_profile(ch_profile *profile);
// 0 with at least one profile (each reset), 4 for an empty database.
int ch_set_default_all_profile(void);
// The built-in profile reset, every user profile removed.
void ch_set_default_profile_database(void);
// Empty name (32 bytes): the first profile's name; else the name after the
// one given (looked up without regard to case). 0, 5 (not found), 6 (no more).
int ch_get_profile_name(char *name);

// Scalar settings: the setters answer 0 on a change, 4 when the value is
// the stored one. Flags (status, anonymous) above 1 answer 26. Format and
// size limit of the built-in profile answer 21; their resets keep them (0).
uint8_t ch_get_profile_status(const ch_profile *profile);
int ch_set_profile_status(ch_profile *profile, uint8_t enabled);
int ch_set_default_profile_status(ch_profile *profile);
uint8_t ch_get_profile_anonymous(const ch_profile *profile);
int ch_set_profile_anonymous(ch_profile *profile, uint8_t anonymous);
int ch_set_default_profile_anonymous(ch_profile *profile);
uint16_t ch_get_profile_report_data(const ch_profile *profile);
int ch_set_profile_report_data(ch_profile *profile, uint16_t report_data);
int ch_set_default_profile_report_data(ch_profile *profile);
uint32_t ch_get_profile_msg_format(const ch_profile *profile);
int ch_set_profile_msg_format(ch_profile *profile, uint32_t format);
int ch_set_default_profile_msg_format(ch_profile *profile);
uint32_t ch_get_profile_msg_size_limit(const ch_profile *profile);
int ch_set_profile_msg_size_limit(ch_profile *profile, uint32_t limit);
int ch_set_default_profile_msg_size_limit(ch_profile *profile);
uint16_t ch_get_profile_transport_method(const ch_profile *profile);
int ch_set_profile_transport_method(ch_profile *profile, uint16_t method);
int ch_set_default_profile_transport_method(ch_profile *profile);

// On-demand messages of an event type go to every profile that is enabled,
// anonymous or has the contact e-mail, has a working address, subscribes to
// that type (subtype not compared) and, when anonymous, whose group allows it.
uint32_t ch_get_profile_cnt_for_ondemand_event_msg(const char *type, const char *subtype);
// A new array (free it) of the qualified names in queue order: 0; 19 when
// none qualifies; 2 without memory. *names and *count are null and 0 first.
int ch_get_profile_for_ondemand_event_msg(const char *type, const char *subtype,
                                          char (**names)[32], uint32_t *count);

// Shared by the profile files.
// Replaces the kept parameters with a copy of block and frees block: 0, or 2
// (the parameters are then missing). Null drops them.
int keep_duv_profile_param(void *block);
void set_default_msg_size_limit(uint32_t limit);

}  // extern "C"
