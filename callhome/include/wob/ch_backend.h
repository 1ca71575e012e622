/*
 * The backend registration-info request: what the call-home backend knows
 * about this device (registration, contract, contact, notification
 * addresses, the latest event it received), asked through one profile's
 * HTTPS destinations.
 */
#ifndef WOB_CH_BACKEND_H
#define WOB_CH_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#define CH_BACKEND_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CH_BACKEND_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define CH_BACKEND_NOTIFY_EMAILS 10
/* Longest password the backend can decode. */
#define CH_BACKEND_PASSWORD_MAX 31

/* Filled by the client (352 bytes). */
typedef struct ch_backend_request_ {
    char profile_name[32]; /* empty: the built-in profile */
    char account_id[256];
    char password[64]; /* replaced in place by its scrambled form, or wiped */
} ch_backend_request;

/* The backend's answer; every text NUL-terminated (3268 bytes, no gaps). */
typedef struct ch_backend_status_ {
    uint8_t result; /* 1 succeeded */
    char error_str[128];
    char reg_status[32];
    char reg_time[64];
    char reg_status_desc[256];
    char reg_source[32];
    char contract_num[64];
    char contract_expiration_time[64];
    char duv_contact_name[64]; /* "first, last" */
    char duv_contact_vuzid[64];
    char duv_contact_email[201];
    char duv_contact_phone[32];
    char notify_emails[CH_BACKEND_NOTIFY_EMAILS][201];
    char last_event[128]; /* "<type> message at <time>" */
    char inventory_last_update_time[64];
    char config_last_update_time[64];
} ch_backend_status;

/*
 * Sends the request through the profile's https:// destinations, one try
 * each, and fills *reply from the backend's answer. A non-empty password is
 * scrambled in place first; one over 31 bytes is wiped and refused. 0; 2 no
 * memory; 26 password too long; 35 service disabled; 18 no such profile; 12
 * no https:// destination; 1 the request cannot be built; the sender's code
 * when no destination took it; 27 no reply or one that cannot be parsed.
 * *reply is zeroed first and filled only on 0.
 */
WOB_API unsigned ch_request_backend_status(ch_backend_request *request, ch_backend_status *reply);

CH_BACKEND_STATIC_ASSERT(sizeof(ch_backend_request) == 352, "ch_backend_request size");
CH_BACKEND_STATIC_ASSERT(offsetof(ch_backend_request, password) == 288, "password");
CH_BACKEND_STATIC_ASSERT(sizeof(ch_backend_status) == 3268, "ch_backend_status size");
CH_BACKEND_STATIC_ASSERT(offsetof(ch_backend_status, error_str) == 1, "error_str");
CH_BACKEND_STATIC_ASSERT(offsetof(ch_backend_status, duv_contact_name) == 641, "contact name");
CH_BACKEND_STATIC_ASSERT(offsetof(ch_backend_status, notify_emails) == 1002, "notify_emails");
CH_BACKEND_STATIC_ASSERT(offsetof(ch_backend_status, last_event) == 3012, "last_event");
CH_BACKEND_STATIC_ASSERT(offsetof(ch_backend_status, config_last_update_time) == 3204,
                         "config_last_update_time");

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_BACKEND_H */
