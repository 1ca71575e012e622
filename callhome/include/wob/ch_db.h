/*
 * The call-home database: its records as callers see them, and the one lock
 * every call-home thread takes to reach it.
 *
 * Everything the service keeps (the configuration record, profiles and their
 * subscriptions, event groups, active events, statistics, the rate-limit
 * counter) is read and changed only under ch_database_lock. Lock order: this
 * lock, then the signature engine's mutex, then the event manager's.
 */
#ifndef WOB_CH_DB_H
#define WOB_CH_DB_H

#include <stddef.h>
#include <stdint.h>

#include <qel/qel_mgd_timer.h>
#include <qel/qel_queue.h>
#include <wob/ch_api.h>
#include <wob/ch_event.h>

#ifdef __cplusplus
extern "C" {
#define CH_DB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CH_DB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define CH_MAIL_SERVER_COUNT 5
#define CH_MAIL_SERVER_PRIORITY_MIN 1
#define CH_MAIL_SERVER_PRIORITY_MAX 100

/* One mail server; also what a client sends and receives (72 bytes). */
typedef struct ch_mail_server_ {
    char name[68];     /* at most 67 characters; empty: a free slot */
    uint32_t priority; /* 1-100, lower is tried first */
} ch_mail_server;

#define CH_RATE_LIMIT_MIN 1
#define CH_RATE_LIMIT_MAX 60
#define CH_RATE_LIMIT_DEFAULT 20

/* The global settings. Text fields are NUL-terminated, at most their width
 * less one characters. Copied by value into every message's context. */
typedef struct ch_config_record_ {
    uint8_t service_status; /* 1 enabled; any other value counts as disabled */
    char http_proxy_addr[65]; /* empty: no proxy */
    uint16_t http_proxy_port;
    char http_vrf[256];
    char email_vrf[256];
    char contact_email[201];
    char from_addr[201]; /* empty: mail goes out from the contact e-mail */
    char reply_to_addr[201];
    char phone_number[18];
    char street_addr[201];
    char customer_id[65];
    char contract_id[65];
    char site_id[201];
    uint32_t rate_limit; /* messages per minute, 1-60 */
    /* Used slots first in ascending priority (ties keep their order), free
     * slots last and zero-filled. */
    ch_mail_server mail_servers[CH_MAIL_SERVER_COUNT];
    uint16_t data_privacy_level; /* bit value 2 hides the system name */
} ch_config_record;

struct ch_profile_;

/* One subscription of a profile (owned by its profile's subscription queue). */
typedef struct ch_profile_event_ {
    qel_queue_elem link;
    struct ch_profile_ *profile; /* owning profile */
    char subscriber_name[32];    /* the profile's name, given to the event manager */
    uint32_t event_id;           /* from the event manager; 0 while not registered */
    ch_event_spec spec;
    uint8_t test; /* 1 for the profile's test subscription */
} ch_profile_event;

/* Takes and releases the database lock. Failures are traced, not returned.
 * Not recursive: a thread that holds it must not take it again. */
WOB_API void ch_database_lock(void);
WOB_API void ch_database_unlock(void);

/* The rate-limit window: a managed timer leaf of type 0 with a period of
 * 60000 ms under the main thread's timer tree; null until start-up made it. */
WOB_API extern qel_mgd_timer *rate_limit_timer;

CH_DB_STATIC_ASSERT(sizeof(ch_mail_server) == 72, "ch_mail_server size");
CH_DB_STATIC_ASSERT(offsetof(ch_mail_server, priority) == 68, "mail server priority");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, http_proxy_addr) == 1, "proxy addr");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, http_proxy_port) == 66, "proxy port");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, http_vrf) == 68, "http vrf");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, email_vrf) == 324, "email vrf");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, contact_email) == 580, "contact email");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, from_addr) == 781, "from addr");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, reply_to_addr) == 982, "reply-to addr");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, phone_number) == 1183, "phone number");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, street_addr) == 1201, "street addr");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, customer_id) == 1402, "customer id");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, contract_id) == 1467, "contract id");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, site_id) == 1532, "site id");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, rate_limit) == 1736, "rate limit");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, mail_servers) == 1740, "mail servers");
CH_DB_STATIC_ASSERT(offsetof(ch_config_record, data_privacy_level) == 2100, "privacy level");
CH_DB_STATIC_ASSERT(sizeof(ch_config_record) == 2104, "ch_config_record size");

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_DB_H */
