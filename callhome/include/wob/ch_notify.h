/*
 * The context of one message, from collection through the builders to
 * delivery. The caller allocates it zero-filled; it owns every block its
 * pointer fields point to (each freed with free) and is released whole, in
 * the thread that made it. Text fields are NUL-terminated and zero-padded.
 */
#ifndef WOB_CH_NOTIFY_H
#define WOB_CH_NOTIFY_H

#include <stddef.h>
#include <stdint.h>

#include <wob/ch_db.h>
#include <wob/ch_event.h>
#include <wob/ch_pf_types.h>
#include <wob/ch_stats.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A profile's message format, as ch_notify_info and the profile keep it
 * (32 bits); the builders take any other value as XML. */
typedef enum ch_msg_format_ {
    CH_MSG_FORMAT_XML = 0,
    CH_MSG_FORMAT_SHORT_TEXT = 1,
    CH_MSG_FORMAT_LONG_TEXT = 2
} ch_msg_format;

/* Opening text written before each command output of an XML message. */
#define CH_MSG_DATA_HEADER "<aml-block:Data encoding=\"plain\">\n"

/* One attached command output; any of the three may be null. */
typedef struct ch_msg_attachment_ {
    char *name;        /* the command; "" for the registration-info request */
    char *data_header; /* CH_MSG_DATA_HEADER */
    char *data;        /* the command's output */
} ch_msg_attachment;

/* What delivery needs. */
typedef struct ch_send_info_ {
    char profile_name[32]; /* empty: the message belongs to no profile */
    char *msg_body;        /* the built message */
    ch_stats_key stats_key; /* zero-padded: compared over all its bytes */
    ch_pf_transport_cfg transport;
    char *url_list; /* HTTP destinations, each followed by ','; null or empty: none */
    /* In slot order; the first empty name ends the list. */
    ch_mail_server mail_servers[CH_MAIL_SERVER_COUNT];
    char subject[128];
    char *recipient_list; /* e-mail recipients, each followed by ','; null or empty: none */
    char from_addr[201];
    char reply_to_addr[201];
} ch_send_info;

typedef struct ch_notify_info_ {
    uint32_t msg_size_limit; /* bytes; 0: no limit */
    uint32_t msg_format;     /* ch_msg_format; any other value XML */
    uint8_t anonymous;
    ch_pf_sys_info sys_info;
    uint32_t card_count;
    ch_pf_card_info *cards; /* card_count entries, or null */
    ch_config_record config; /* the copy made for message building */
    ch_event event;
    uint32_t attachment_count;
    ch_msg_attachment *attachments; /* attachment_count entries, or null */
    char block_type[96];            /* namespace base and event type */
    char system_name[256];          /* as sent */
    char anonymous_marker[128];     /* "anonymous" or empty */
    char tag_prefix[16];            /* "ch-inv" or "ch" */
    char ns_suffix[16];             /* "/inventory" or empty */
    char forward_addr[201];
    char account_id[256];
    char service_number[64];
    char *content_epilog; /* raw XML placed at the end of the content, or null */
    ch_send_info send_info;
} ch_notify_info;

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_NOTIFY_H */
