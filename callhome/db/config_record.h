// The one configuration record and its settings. Every operation here
// REQUIRES: the database lock (ch_database_lock) held by the caller.
//
// Results are call-home result codes: 0 stored, 4 the setting already had
// that value, 26 a text refused (control characters), 28 a rate limit outside
// 1-60, 29 a mail-server priority outside 1-100, 30 removing an unknown mail
// server, 31 no free mail-server slot. Text setters compare the whole given
// text with the stored one and store it cut to the field's width, so the
// same over-long text answers 0 each time; a null text stores "". Text
// getters copy into out, which holds the field's width.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_db.h>

extern "C" {

// Zero-fills the record and sets the rate limit to 20.
void ch_init_database(void);
// The record itself, for readers that hold the lock.
ch_config_record *ch_get_database(void);

uint8_t ch_get_service_status(void);

void ch_get_http_proxy(char *addr, uint16_t *port);
// 4 only when both halves are unchanged.
int ch_set_http_proxy(const char *addr, uint16_t port);
int ch_set_http_proxy_addr(const char *addr);
int ch_set_http_proxy_port(uint16_t port);
int ch_set_default_http_proxy(void);

void ch_get_http_vrf(char *out);
int ch_set_http_vrf(const char *name);
int ch_set_default_http_vrf(void);
void ch_get_email_vrf(char *out);
int ch_set_email_vrf(const char *name);
int ch_set_default_email_vrf(void);

void ch_get_contact_email(char *out);

// These two go into mail headers: control characters are refused with 26.
void ch_get_from_addr(char *out);
int ch_set_from_addr(const char *addr);
int ch_set_default_from_addr(void);
void ch_get_reply_to_addr(char *out);
int ch_set_reply_to_addr(const char *addr);
int ch_set_default_reply_to_addr(void);

void ch_get_phone_number(char *out);
int ch_set_phone_number(const char *text);
int ch_set_default_phone_number(void);
void ch_get_street_addr(char *out);
int ch_set_street_addr(const char *text);
int ch_set_default_street_addr(void);
void ch_get_customer_id(char *out);
int ch_set_customer_id(const char *text);
int ch_set_default_customer_id(void);
void ch_get_contract_id(char *out);
int ch_set_contract_id(const char *text);
int ch_set_default_contract_id(void);
void ch_get_site_id(char *out);
int ch_set_site_id(const char *text);
int ch_set_default_site_id(void);

uint32_t ch_get_rate_limit(void);
int ch_set_rate_limit(uint32_t limit);
int ch_set_default_rate_limit(void);

uint16_t ch_get_data_privacy_level(void);
int ch_set_data_privacy_level(uint16_t level);
int ch_set_default_data_privacy_level(void);

// Adds (add 1) or removes (add 0) a server by exact name, or changes the
// priority of one by that name; the slots are re-sorted after each change.
// A name that is empty, has control characters (it goes into the SMTP URL)
// or lacks a NUL within its field is refused with 26.
int ch_set_mail_server(const ch_mail_server *entry, uint8_t add);
// All five slots emptied: 0.
int ch_set_default_mail_servers(void);
// An entry with an empty name gets the first slot; one with a name gets the
// slot after the one equal in name and priority. 0, 6 past the last used
// slot (or none at all), 5 when no slot equals the entry.
int ch_get_mail_server(ch_mail_server *entry);
// Copies all five slots.
void ch_get_mail_servers(ch_mail_server *out);

bool ch_is_contact_email_set(void);
// The first slot is used.
bool ch_is_mail_server_set(void);
// The service is enabled (status 1) and the contact e-mail is set.
bool ch_is_feature_ready(void);

// The record as a message is built from: for an anonymous profile the
// contact e-mail and reply-to are the fixed anonymous address; an empty
// sender address takes the (copy's) contact e-mail. The record is unchanged.
void ch_cp_db_for_msg_build(uint8_t anonymous, ch_config_record *out);

// The fixed sender address of anonymous messages (a build setting).
const char *ch_get_anonymous_addr(void);

}  // extern "C"
