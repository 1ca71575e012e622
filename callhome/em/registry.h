// The registry of subscriptions: registrations, their index for matching,
// the cron registrations fired by the minute pulse, and the live callback
// count. Everything here REQUIRES the event-manager database mutex, except
// ch_em_init_database (start-up, before other threads exist) and the live
// count, which is atomic.
#pragma once

#include <regex.h>
#include <stdint.h>
#include <time.h>

#include <qel/qel_mgd_timer.h>
#include <wob/ch_em.h>

#include "common/cron/cron.h"

struct ch_em_multi_event;

// Leaf types of the event manager's timers; also a registration's timer type.
enum ch_em_timer_type : uint16_t {
    CH_EM_TIMER_NONE = 0,
    CH_EM_TIMER_CRON = 1,      // the minute leaf; on a registration: fired by the pulse
    CH_EM_TIMER_COUNTDOWN = 2,
    CH_EM_TIMER_WATCHDOG = 3,
    CH_EM_TIMER_ABSOLUTE = 4,
    CH_EM_TIMER_MULTI_PERIOD = 5,
    CH_EM_TIMER_MULTI_DELAY = 6,
};

#define CH_EM_TIMER_EVENT_TYPE "ch_em_timer"
#define CH_EM_CB_THREAD_LIMIT 48

// A registration's timer.
struct ch_em_timer_block {
    ch_em_timer_type type = CH_EM_TIMER_NONE;
    uint64_t interval_ms = 0;  // countdown, watchdog
    timespec abs_expiry{};     // absolute, wall clock
    ch_cron_entry cron{};      // cron
    qel_mgd_timer *leaf = nullptr;  // countdown, watchdog, absolute
};

struct ch_em_reg_entry {
    uint32_t event_id = 0;
    int32_t kind = 0;  // ch_em_subscriber_kind
    char name[32] = {};
    ch_event_spec spec{};
    ch_em_timer_block timer;
    ch_em_multi_event *multi = nullptr;  // member or period start of a multi event
    timespec last_hit{};
    bool cron = false;         // fired by the minute pulse, never by events
    bool has_pattern = false;  // pattern subscription whose pattern compiled
    regex_t pattern{};

    ch_em_reg_entry() = default;
    ch_em_reg_entry(const ch_em_reg_entry &) = delete;
    ch_em_reg_entry &operator=(const ch_em_reg_entry &) = delete;
    ~ch_em_reg_entry();
};

extern "C" {

void ch_em_init_database(void);
uint32_t ch_em_reg_event(const ch_event_spec *spec, int32_t kind, const char *name);
void ch_em_unreg_event(uint32_t event_id);
void ch_em_filter_event(const ch_event *event);
bool ch_em_match_event_expand(const ch_event_spec *spec, const ch_event *event);
// Hands one event to its subscriber on a callback thread (kinds 0, 1, 4).
void ch_em_notify_single_event(int32_t kind, uint32_t event_id, const ch_event *event);
void ch_em_inc_event_cb_thread_cnt(void);
void ch_em_dec_event_cb_thread_cnt(void);
// Raises the live count unless it is at the limit already: false then.
bool ch_em_try_inc_event_cb_thread_cnt(void);
void ch_em_handle_cron_pulse(const struct timespec *pulse);
uint64_t ch_em_get_watchdog_interval(uint32_t event_id);
int ch_em_get_reg_events(ch_em_reg_event_info **array, uint32_t *count);

}  // extern "C"

// True when every test of the spec passes for the event.
bool match_event(const ch_em_reg_entry &reg, const ch_event &event);
void process_single_event(ch_em_reg_entry &reg, const ch_event &event);
// The registration with that id, or null.
ch_em_reg_entry *ch_em_find_reg(uint32_t event_id);
// The live callback count (tests and the pool); any thread.
int32_t ch_em_event_cb_thread_cnt(void);
