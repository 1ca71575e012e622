/*
 * The call-home event manager: subscriptions ("registrations"), multi
 * events, throttling and the callback records handed to subscribers.
 *
 * Every ch_em_mgr_ entry point but ch_em_mgr_dec_event_cb_thread_cnt takes
 * the event-manager database mutex for its duration; none may be called with
 * it held, and none calls a subscriber: each match runs on a callback thread of its own, which holds
 * no event-manager lock, so a subscriber may register and unregister from
 * its callback. Lock order: the call-home database lock, the signature
 * engine's mutex, then this mutex.
 *
 * Arrays handed out are calloc'ed and freed by the caller with free; with
 * nothing to copy the array is NULL and the count 0.
 */
#ifndef WOB_CH_EM_H
#define WOB_CH_EM_H

#include <stdint.h>
#include <time.h>

#include <qel/qel_queue.h>
#include <wob/ch_api.h>
#include <wob/ch_event.h>

#ifdef __cplusplus
extern "C" {
#define CH_EM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CH_EM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Operators of a correlation entry: how it combines with the entries
 * before it, strictly left to right. */
#define DS_CORR_OPER_NONE 0 /* the first entry */
#define DS_CORR_OPER_AND 1
#define DS_CORR_OPER_OR 2
#define DS_CORR_OPER_AND_NOT 3

/* One member event of a multi event. The event manager's own copies have
 * the same layout, with the tag empty and occurs counted by it. */
typedef struct ds_corr_entry_t_ {
    struct ds_corr_entry_t_ *link; /* queue link */
    char event_tag[32];            /* the signature's name for the member */
    uint32_t event_id;             /* the member registration */
    uint32_t oper;                 /* DS_CORR_OPER_* */
    uint32_t occurs;               /* hits since the last reset */
    uint32_t threshold;            /* hits for the entry to hold */
} ds_corr_entry_t;

/* The correlation part of an event signature, handed to
 * ch_em_mgr_reg_multi_event, which keeps no pointer into it. */
typedef struct ds_multi_event_spec_t_ {
    qel_queue corr_queue;  /* ds_corr_entry_t, at least one */
    uint32_t occurs;       /* times the correlation must hold before firing (1-500) */
    char period_start[80]; /* cron string opening the time window; "" for none */
    uint32_t period;       /* window length in ms; 0 for none */
    uint32_t delay;        /* ms between firing and delivery; 0 for none */
} ds_multi_event_spec_t;

/* Who a registration belongs to, and so what a match does. */
typedef enum ch_em_subscriber_kind_ {
    CH_EM_SUBSCRIBER_PROFILE = 0,      /* throttled, then ch_handle_event */
    CH_EM_SUBSCRIBER_DS = 1,           /* ch_ds_handle_event */
    CH_EM_SUBSCRIBER_DS_MULTI = 2,     /* saved into its multi event */
    CH_EM_SUBSCRIBER_EM_OWN = 3,       /* a multi event's period start ("EM Own") */
    CH_EM_SUBSCRIBER_DS_PERIODIC = 4   /* ch_ds_start_periodic_update ("DS Update") */
} ch_em_subscriber_kind;

/* One matched event: the registration (or member) that matched it and a
 * copy of the event. */
typedef struct ch_em_event_ctx_info_ {
    uint32_t event_id;
    ch_event event;
} ch_em_event_ctx_info;

/* What a callback thread hands its subscriber: count contexts, oldest
 * first. Freed by the event manager when the subscriber returns. */
typedef struct ch_em_event_cb_info_ {
    int32_t subscriber_kind; /* ch_em_subscriber_kind */
    int32_t count;
    ch_em_event_ctx_info *ctx;
} ch_em_event_cb_info;

/* One registration as ch_em_mgr_get_reg_events copies it out. */
typedef struct ch_em_reg_event_info_ {
    uint32_t event_id;
    int32_t subscriber_kind;
    char subscriber_name[32];
    ch_event_spec spec;
    struct timespec last_hit; /* zero until the first match */
} ch_em_reg_event_info;
CH_EM_STATIC_ASSERT(sizeof(ch_em_reg_event_info) == 512, "registration copy-out record");

/* One multi event as ch_em_mgr_get_reg_multi_events copies it out. */
typedef struct ch_em_multi_event_info_ {
    uint32_t group_id;
    uint32_t reserved0;
    uint8_t reserved_corr[32]; /* where the spec keeps its correlation list */
    uint32_t occurs;           /* the threshold */
    char period_start[80];
    uint32_t reserved1;
    uint32_t period; /* ms */
    uint32_t delay;  /* ms */
} ch_em_multi_event_info;
CH_EM_STATIC_ASSERT(sizeof(ch_em_multi_event_info) == 136, "multi-event copy-out record");

/* Registration. Ids start at 1 and are never given out twice; 0 is failure.
 * A spec of type "ch_em_timer" asks for a timer: subtype "countdown" or
 * "watchdog" (parameter: seconds), "absolute" (seconds since the epoch) or
 * "cron" (a cron string, as a periodic subscription's). */
WOB_API uint32_t ch_em_mgr_reg_event(const ch_event_spec *spec, int32_t kind, const char *name);
/* Refused (traced) for a member of a multi event; 0 does nothing. */
WOB_API void ch_em_mgr_unreg_event(uint32_t event_id);
/* Ties registered member events together: a group id from 1, 0 on failure. */
WOB_API uint32_t ch_em_mgr_reg_multi_event(const ds_multi_event_spec_t *spec);
/* Also removes the member registrations. */
WOB_API void ch_em_mgr_unreg_multi_event(uint32_t group_id);

/* Matching and the minute pulse (the dispatcher's and the main thread's). */
WOB_API void ch_em_mgr_filter_event(const ch_event *event);
WOB_API void ch_em_mgr_handle_cron_pulse(const struct timespec *pulse);
WOB_API void ch_em_mgr_handle_event_throttle_timer(void);
/* type 5: a multi event's period ended; 6: its delay ended. */
WOB_API void ch_em_mgr_process_multi_event_timer_up(uint16_t type, uint32_t group_id);
/* A watchdog registration's interval in ms, 0 when id names none. */
WOB_API uint64_t ch_em_mgr_get_watchdog_interval(uint32_t event_id);
/* Called by each callback as it ends; the count is atomic, so this one takes
 * no mutex. */
WOB_API void ch_em_mgr_dec_event_cb_thread_cnt(void);

/* Throttling: status 1 on (the default), 0 off; setters give 4 when
 * nothing changes. */
WOB_API uint8_t ch_em_mgr_get_event_throttle_status(void);
WOB_API int ch_em_mgr_set_event_throttle_status(uint8_t status);
WOB_API int ch_em_mgr_set_default_event_throttle_status(void);
WOB_API void ch_em_mgr_set_default_all_config(void);
/* 736-byte throttle records: 0, or 2 without memory. */
WOB_API int ch_em_mgr_get_all_et_entry(void **array, uint32_t *count);

/* Copies: 0, 2 without memory; 1 for an unknown group id. */
WOB_API int ch_em_mgr_get_reg_events(ch_em_reg_event_info **array, uint32_t *count);
WOB_API int ch_em_mgr_get_reg_multi_events(ch_em_multi_event_info **array, uint32_t *count);
WOB_API int ch_em_mgr_get_reg_multi_event_corr(uint32_t group_id, ds_corr_entry_t **array,
                                               uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_EM_H */
