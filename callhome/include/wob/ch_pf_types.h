/*
 * Records shared by libwob and libwob_pf. Their layout is an ABI between the
 * two libraries (and the signature engine's stored actions): sizes and
 * offsets are checked at compile time, in C and in C++.
 */
#ifndef WOB_CH_PF_TYPES_H
#define WOB_CH_PF_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <wob/ch_event.h>

#ifdef __cplusplus
extern "C" {
#define CH_PF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CH_PF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Identity of the system or of one module; every field NUL-terminated. */
typedef struct ch_pf_sys_info_ {
    char serial_number[64];
    char product_id[32];
    char product_family[48];
    char product_series_name[48];
    char software_version[64];
    char description[128];
    char part_number[32];
    char hardware_version[32];
    char system_object_id[128]; /* dotted SNMP object identifier */
    char oid[128];              /* empty here; shown as a card's object identifier */
} ch_pf_sys_info;

/* One card of a message: a module's identity and where it sits. */
typedef struct ch_pf_card_info_ {
    ch_pf_sys_info info;
    char location[64];
} ch_pf_card_info;

/* Transport settings of one HTTP or mail transfer. */
typedef struct ch_pf_transport_cfg_ {
    char proxy_host[66]; /* empty: no proxy */
    uint16_t proxy_port;
    uint8_t detail_debug; /* verbose transfer trace */
    char http_vrf[256];
    char email_vrf[256];
} ch_pf_transport_cfg;

/* Action types. */
#define CH_EVENT_ACTION_CLI 0
#define CH_EVENT_ACTION_FILE 1

/* One command run for an event (also the request of ch_pf_run_event_action). */
typedef struct ch_event_action_ {
    int32_t type;              /* CH_EVENT_ACTION_CLI or CH_EVENT_ACTION_FILE */
    uint8_t need_event_info;   /* the command needs the triggering event */
    uint8_t anonymous_allowed; /* may run for an anonymous profile */
    char param[130];           /* command text or file name */
} ch_event_action;

/*
 * One supported kind of event. In the flat copy that the platform hands out,
 * each group is followed directly by its action_count actions, and the next
 * group follows the last action.
 */
typedef struct ch_event_group_ {
    uint8_t enabled;
    char type[32];
    char subtype[32];           /* empty when the type has none */
    uint16_t allowed_kinds;     /* bits of ch_subscribed_type */
    uint8_t anonymous_allowed;  /* anonymous profiles may receive it */
    uint32_t action_count;
} ch_event_group;

/* Parsed syslog expand part. */
typedef struct ch_pf_syslog_expand_ {
    char cont[256]; /* content: what throttling compares */
    char seq[8];
    char ts[64];
    char fac[64];
    char mne[64];
} ch_pf_syslog_expand;

/* Output of one action: len is strlen(text) + 1; the text continues past
 * the record, the block holds sizeof(uint32_t) + len bytes. Free with free. */
typedef struct ch_pf_action_output_ {
    uint32_t len;
    char text[1];
} ch_pf_action_output;

/*
 * Parameters of the built-in profile: this fixed part, followed in the same
 * block by spec_count subscriptions, (ch_event_spec *)(param + 1); the block
 * holds 452 + spec_count * sizeof(ch_event_spec) bytes.
 */
typedef struct ch_duv_profile_param_ {
    uint8_t status; /* 0: starts disabled */
    char name[35];
    uint32_t message_format;   /* 0 XML, 1 short text, 2 long text */
    uint16_t transport_method; /* 1 e-mail, 2 HTTP */
    char default_email[201];
    char default_http[201];
    uint32_t message_size_limit;
    uint32_t spec_count;
} ch_duv_profile_param;

CH_PF_STATIC_ASSERT(sizeof(ch_pf_sys_info) == 704, "ch_pf_sys_info size");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, product_id) == 64, "product_id");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, product_family) == 96, "product_family");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, product_series_name) == 144, "series");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, software_version) == 192, "software_version");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, description) == 256, "description");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, part_number) == 384, "part_number");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, hardware_version) == 416, "hardware_version");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, system_object_id) == 448, "system_object_id");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_sys_info, oid) == 576, "oid");
CH_PF_STATIC_ASSERT(sizeof(ch_pf_card_info) == 768, "ch_pf_card_info size");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_card_info, location) == 704, "card location");
CH_PF_STATIC_ASSERT(sizeof(ch_pf_transport_cfg) == 582, "ch_pf_transport_cfg size");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_transport_cfg, proxy_port) == 66, "proxy_port");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_transport_cfg, detail_debug) == 68, "detail_debug");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_transport_cfg, http_vrf) == 69, "http_vrf");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_transport_cfg, email_vrf) == 325, "email_vrf");
CH_PF_STATIC_ASSERT(sizeof(ch_event_action) == 136, "ch_event_action size");
CH_PF_STATIC_ASSERT(offsetof(ch_event_action, need_event_info) == 4, "need_event_info");
CH_PF_STATIC_ASSERT(offsetof(ch_event_action, anonymous_allowed) == 5, "action anonymous");
CH_PF_STATIC_ASSERT(offsetof(ch_event_action, param) == 6, "param");
CH_PF_STATIC_ASSERT(sizeof(ch_event_group) == 76, "ch_event_group size");
CH_PF_STATIC_ASSERT(offsetof(ch_event_group, type) == 1, "group type");
CH_PF_STATIC_ASSERT(offsetof(ch_event_group, subtype) == 33, "group subtype");
CH_PF_STATIC_ASSERT(offsetof(ch_event_group, allowed_kinds) == 66, "allowed_kinds");
CH_PF_STATIC_ASSERT(offsetof(ch_event_group, anonymous_allowed) == 68, "group anonymous");
CH_PF_STATIC_ASSERT(offsetof(ch_event_group, action_count) == 72, "action_count");
CH_PF_STATIC_ASSERT(sizeof(ch_pf_syslog_expand) == 456, "ch_pf_syslog_expand size");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_syslog_expand, seq) == 256, "seq");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_syslog_expand, ts) == 264, "ts");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_syslog_expand, fac) == 328, "fac");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_syslog_expand, mne) == 392, "mne");
CH_PF_STATIC_ASSERT(offsetof(ch_pf_action_output, text) == 4, "output text");
CH_PF_STATIC_ASSERT(sizeof(ch_event_spec) == 456, "ch_event_spec size");
CH_PF_STATIC_ASSERT(sizeof(ch_duv_profile_param) == 452, "ch_duv_profile_param size");
CH_PF_STATIC_ASSERT(offsetof(ch_duv_profile_param, name) == 1, "duv name");
CH_PF_STATIC_ASSERT(offsetof(ch_duv_profile_param, message_format) == 36, "duv format");
CH_PF_STATIC_ASSERT(offsetof(ch_duv_profile_param, transport_method) == 40, "duv transport");
CH_PF_STATIC_ASSERT(offsetof(ch_duv_profile_param, default_email) == 42, "duv email");
CH_PF_STATIC_ASSERT(offsetof(ch_duv_profile_param, default_http) == 243, "duv http");
CH_PF_STATIC_ASSERT(offsetof(ch_duv_profile_param, message_size_limit) == 444, "duv size limit");
CH_PF_STATIC_ASSERT(offsetof(ch_duv_profile_param, spec_count) == 448, "duv spec count");

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_PF_TYPES_H */
