// The manager layer: every request of the client API and every other thread
// of the service reaches the database through these. Each takes the database
// lock, calls the operation of the same name without "mgr_", releases the
// lock and returns that operation's result; a profile operation answers 18,
// its out parameters untouched, when no profile has the name (compared
// without regard to case). REQUIRES: the database lock free.
#pragma once

#include <stdint.h>

#include <wob/ch_db.h>
#include <wob/ch_event.h>
#include <wob/ch_notify.h>
#include <wob/ch_pf_types.h>
#include <wob/ch_stats.h>

extern "C" {

// Reasons an on-demand profile test is refused (bits of its flags).
enum ch_profile_test_flags : uint16_t {
    CH_PROFILE_TEST_SERVICE_DISABLED = 1,
    CH_PROFILE_TEST_NO_CONTACT_EMAIL = 2,
    CH_PROFILE_TEST_PROFILE_DISABLED = 4,
    CH_PROFILE_TEST_NO_WORK_ADDR = 8,
    CH_PROFILE_TEST_NO_TEST_EVENT = 16,
};

void ch_mgr_get_http_proxy(char *addr, uint16_t *port);
void ch_mgr_get_http_vrf(char *out);
void ch_mgr_get_email_vrf(char *out);
void ch_mgr_get_vrf(char *out);
void ch_mgr_get_contact_email(char *out);
void ch_mgr_get_from_addr(char *out);
void ch_mgr_get_reply_to_addr(char *out);
void ch_mgr_get_phone_number(char *out);
void ch_mgr_get_street_addr(char *out);
void ch_mgr_get_customer_id(char *out);
void ch_mgr_get_contract_id(char *out);
void ch_mgr_get_site_id(char *out);
void ch_mgr_get_mail_servers(ch_mail_server *out);

uint8_t ch_mgr_get_service_status(void);
uint32_t ch_mgr_get_rate_limit(void);
uint16_t ch_mgr_get_data_privacy_level(void);

int ch_mgr_set_service_status(uint8_t status);
int ch_mgr_set_http_proxy(const char *addr, uint16_t port);
int ch_mgr_set_http_vrf(const char *name);
int ch_mgr_set_email_vrf(const char *name);
int ch_mgr_set_from_addr(const char *addr);
int ch_mgr_set_reply_to_addr(const char *addr);
int ch_mgr_set_phone_number(const char *text);
int ch_mgr_set_street_addr(const char *text);
int ch_mgr_set_customer_id(const char *text);
int ch_mgr_set_contract_id(const char *text);
int ch_mgr_set_site_id(const char *text);
int ch_mgr_set_rate_limit(uint32_t limit);
int ch_mgr_set_mail_server(const ch_mail_server *entry, uint8_t add);
int ch_mgr_set_data_privacy_level(uint16_t level);

int ch_mgr_set_default_service_status(void);
int ch_mgr_set_default_http_proxy(void);
int ch_mgr_set_default_http_vrf(void);
int ch_mgr_set_default_email_vrf(void);
int ch_mgr_set_default_contact_email(void);
int ch_mgr_set_default_from_addr(void);
int ch_mgr_set_default_reply_to_addr(void);
int ch_mgr_set_default_phone_number(void);
int ch_mgr_set_default_street_addr(void);
int ch_mgr_set_default_customer_id(void);
int ch_mgr_set_default_contract_id(void);
int ch_mgr_set_default_site_id(void);
int ch_mgr_set_default_rate_limit(void);
int ch_mgr_set_default_mail_servers(void);
int ch_mgr_set_default_data_privacy_level(void);

// Null: 26 without taking the lock.
int ch_mgr_set_contact_email(const char *addr);
// Both VRFs: 4 only when neither changed, else the first failure or 0.
int ch_mgr_set_vrf(const char *name);
int ch_mgr_set_default_vrf(void);
int ch_mgr_get_mail_server(ch_mail_server *entry);
// Then the signature engine's reset, outside the lock.
int ch_mgr_set_default_all_config(void);

int ch_mgr_add_profile(const char *name);
int ch_mgr_rename_profile(const char *old_name, const char *new_name);
int ch_mgr_copy_profile(const char *source, const char *destination);
int ch_mgr_get_profile_name(char *name);
int ch_mgr_is_profile_exist(const char *name);
// "all" (exactly) selects every user profile.
int ch_mgr_rm_profile(const char *name);
int ch_mgr_set_default_profile(const char *name);

int ch_mgr_get_profile_status(const char *name, uint8_t *out);
int ch_mgr_is_profile_duv(const char *name, uint8_t *out);
int ch_mgr_get_profile_anonymous(const char *name, uint8_t *out);
int ch_mgr_get_profile_report_data(const char *name, uint16_t *out);
int ch_mgr_get_profile_msg_format(const char *name, uint32_t *out);
int ch_mgr_get_profile_msg_size_limit(const char *name, uint32_t *out);
int ch_mgr_get_profile_transport_method(const char *name, uint16_t *out);

int ch_mgr_set_profile_status(const char *name, uint8_t enabled);
int ch_mgr_set_default_profile_status(const char *name);
int ch_mgr_set_profile_anonymous(const char *name, uint8_t anonymous);
int ch_mgr_set_default_profile_anonymous(const char *name);
int ch_mgr_set_profile_report_data(const char *name, uint16_t bits);
int ch_mgr_set_default_profile_report_data(const char *name);
int ch_mgr_set_profile_msg_format(const char *name, uint32_t format);
int ch_mgr_set_default_profile_msg_format(const char *name);
int ch_mgr_set_profile_msg_size_limit(const char *name, uint32_t limit);
int ch_mgr_set_default_profile_msg_size_limit(const char *name);
int ch_mgr_set_profile_transport_method(const char *name, uint16_t bits);
int ch_mgr_set_default_profile_transport_method(const char *name);

int ch_mgr_get_profile_addr(const char *name, uint16_t transport, char *addr);
int ch_mgr_set_default_profile_addr(const char *name, uint16_t transport);
// Add flag other than 1 with the address "all": every address of the transport.
int ch_mgr_set_profile_addr(const char *name, uint8_t add, uint16_t transport, const char *addr);
int ch_mgr_get_profile_subscribe_event(const char *name, ch_event_spec *spec);
int ch_mgr_set_profile_subscribe_event(const char *name, uint8_t add, ch_event_spec *spec);
int ch_mgr_set_default_profile_subscribe_event(const char *name);

void ch_mgr_update_stats(const ch_send_info *send_info, int32_t count, int kind);
void ch_mgr_clear_all_stats(void);
void ch_mgr_apply_global_stats_entry(const ch_stats_entry *record);
void ch_mgr_gsync_global_stats(void);
void ch_mgr_gsync_all_profile_stats(void);
// Null or empty name: the global statistics.
int ch_mgr_get_stats_entry(const char *name, ch_stats_entry *entry);
void ch_mgr_apply_profile_stats_entry(const char *name, const ch_stats_entry *record);

int ch_mgr_get_all_active_events(ch_profile_event **events, uint32_t *count);
int ch_mgr_get_all_event_groups(ch_event_group **groups, uint32_t *count);
int ch_mgr_is_rate_limit_threshold_exceeded(void);
void ch_mgr_process_rate_limit_timer_event(void);
int ch_mgr_get_profile_for_ondemand_event_msg(const char *type, const char *subtype, char (**names)[32],
                                              uint32_t *count);

// The locked part of a message's notify info, whose event is set already:
// the profile's fields, the statistics kind, the configuration copy and a
// new copy of the event group's commands in *actions (free it). 0; 1 no
// subscription under the id, 8 no call-home data, 11 no address, 22 an
// unsupported group, 47 no command; 18 no such profile.
int ch_mgr_collect_event_profile_part(ch_notify_info *info, uint32_t event_id,
                                      ch_event_action **actions, uint32_t *count);
int ch_mgr_collect_ondemand_profile_part(ch_notify_info *info, const char *profile_name,
                                         ch_event_action **actions, uint32_t *count);
// The profile's part of a notify info: 0, or 11 without any address.
// REQUIRES: the lock.
struct ch_profile_;
int collect_profile_notify_info(struct ch_profile_ *profile, ch_notify_info *info);

// 0, 18, or 44 with the reasons in *flags.
int ch_mgr_ondemand_test_profile(const char *name, uint16_t *flags);
int ch_mgr_ondemand_send_event_msg_check(const char *type, const char *subtype,
                                         const char *profile_name);
// REQUIRES: the lock.
int ch_ondemand_send_event_msg_check(const char *type, const char *subtype,
                                     const char *profile_name);

}  // extern "C"
