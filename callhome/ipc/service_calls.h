// The service operations the request handlers call, as the areas that
// build them define them. Until those areas land, libwob leaves the names to
// the host and the tests link doubles.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_db.h>
#include <wob/ch_ds.h>
#include <wob/ch_em.h>
#include <wob/ch_event.h>
#include <wob/ch_lib.h>
#include <wob/ch_stats.h>

extern "C" {

int ch_start(void);
int ch_em_publish_event(const ch_event *event);

// Global settings.
uint8_t ch_mgr_get_service_status(void);
int ch_mgr_set_service_status(uint8_t status);
int ch_mgr_set_default_service_status(void);
void ch_mgr_get_http_proxy(char *addr, uint16_t *port);
int ch_mgr_set_http_proxy(const char *addr, uint16_t port);
int ch_mgr_set_default_http_proxy(void);
void ch_mgr_get_contact_email(char *out);
void ch_mgr_get_from_addr(char *out);
void ch_mgr_get_reply_to_addr(char *out);
void ch_mgr_get_phone_number(char *out);
void ch_mgr_get_street_addr(char *out);
void ch_mgr_get_customer_id(char *out);
void ch_mgr_get_contract_id(char *out);
void ch_mgr_get_site_id(char *out);
int ch_mgr_set_contact_email(const char *text);
int ch_mgr_set_from_addr(const char *text);
int ch_mgr_set_reply_to_addr(const char *text);
int ch_mgr_set_phone_number(const char *text);
int ch_mgr_set_street_addr(const char *text);
int ch_mgr_set_customer_id(const char *text);
int ch_mgr_set_contract_id(const char *text);
int ch_mgr_set_site_id(const char *text);
int ch_mgr_set_default_contact_email(void);
int ch_mgr_set_default_from_addr(void);
int ch_mgr_set_default_reply_to_addr(void);
int ch_mgr_set_default_phone_number(void);
int ch_mgr_set_default_street_addr(void);
int ch_mgr_set_default_customer_id(void);
int ch_mgr_set_default_contract_id(void);
int ch_mgr_set_default_site_id(void);
uint32_t ch_mgr_get_rate_limit(void);
int ch_mgr_set_rate_limit(uint32_t limit);
int ch_mgr_set_default_rate_limit(void);
int ch_mgr_get_mail_server(ch_mail_server *entry);
int ch_mgr_set_mail_server(const ch_mail_server *entry, uint8_t add);
int ch_mgr_set_default_mail_servers(void);
uint16_t ch_mgr_get_data_privacy_level(void);
int ch_mgr_set_data_privacy_level(uint16_t level);
int ch_mgr_set_default_data_privacy_level(void);
int ch_mgr_set_default_all_config(void);
// The whole configuration document (the caller frees it), or null when it
// cannot be built.
char *ch_mgr_get_nvconfig(void);

// Statistics.
int ch_mgr_get_stats_entry(const char *profile, ch_stats_entry *entry);
void ch_mgr_clear_all_stats(void);

// Profiles.
int ch_mgr_add_profile(const char *name);
int ch_mgr_rm_profile(const char *name);
int ch_mgr_rename_profile(const char *name, const char *new_name);
int ch_mgr_copy_profile(const char *name, const char *new_name);
int ch_mgr_get_profile_name(char *cursor /* 32 */);
int ch_mgr_get_profile_status(const char *name, uint8_t *out);
int ch_mgr_is_profile_duv(const char *name, uint8_t *out);
int ch_mgr_get_profile_anonymous(const char *name, uint8_t *out);
int ch_mgr_get_profile_report_data(const char *name, uint16_t *out);
int ch_mgr_get_profile_msg_format(const char *name, uint32_t *out);
int ch_mgr_get_profile_msg_size_limit(const char *name, uint32_t *out);
int ch_mgr_get_profile_transport_method(const char *name, uint16_t *out);
int ch_mgr_get_profile_addr(const char *name, uint16_t method, char *cursor /* 201 */);
int ch_mgr_get_profile_subscribe_event(const char *name, ch_event_spec *cursor);
int ch_mgr_set_profile_status(const char *name, uint8_t enabled);
int ch_mgr_set_profile_anonymous(const char *name, uint8_t anonymous);
int ch_mgr_set_profile_report_data(const char *name, uint16_t bits);
int ch_mgr_set_profile_msg_format(const char *name, uint32_t format);
int ch_mgr_set_profile_msg_size_limit(const char *name, uint32_t limit);
int ch_mgr_set_profile_transport_method(const char *name, uint16_t method);
int ch_mgr_set_profile_addr(const char *name, uint8_t set, uint16_t method, const char *addr);
int ch_mgr_set_profile_subscribe_event(const char *name, uint8_t set, ch_event_spec *spec);
int ch_mgr_set_default_profile(const char *name);
int ch_mgr_set_default_profile_status(const char *name);
int ch_mgr_set_default_profile_anonymous(const char *name);
int ch_mgr_set_default_profile_report_data(const char *name);
int ch_mgr_set_default_profile_msg_format(const char *name);
int ch_mgr_set_default_profile_msg_size_limit(const char *name);
int ch_mgr_set_default_profile_transport_method(const char *name);
int ch_mgr_set_default_profile_addr(const char *name, uint16_t method);
int ch_mgr_set_default_profile_subscribe_event(const char *name);

// Actions.
int ch_ondemand_test_profile(const char *message, const char *profile, uint16_t *reasons);
int ch_ondemand_send_event_msg(const char *type, const char *subtype, const char *location,
                               const char *profile);
unsigned ch_request_backend_status(ch_backend_request *request, ch_backend_status *status);

}  // extern "C"
