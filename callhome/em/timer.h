// The event manager's timers: one managed-timer tree on "call-home EM DM",
// the minute leaf that makes the pulse, and the leaves of countdown,
// watchdog, absolute and multi-event timers.
//
// A leaf's context packs its type and the id of its owner (registration or
// multi event), so an expiry never reads a leaf that its owner may have
// freed meanwhile: it finds the owner by id under the event-manager mutex.
#pragma once

#include <stdint.h>

#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>
#include <wob/ch_event.h>

struct ch_em_reg_entry;
// A leaf of the event manager's tree together with the link that retires it.
struct ch_em_timer_leaf;

extern "C" {

// 0, or 1 after an error line.
int ch_em_init_timer(qel_dm_handle dm);
// A stopped leaf under the event manager's parent, or null.
qel_mgd_timer *ch_em_create_timer(uint16_t type, uint32_t owner_id);
// Starts the minute leaf (on "Call home EM main").
void ch_em_start_cron_timer(void);
// Publishes one minute pulse for now.
void cron_tick(void);

}  // extern "C"

// The timer event of a countdown (2), watchdog (3) or absolute (4) timer of
// registration event_id; false for another type.
bool ch_em_fill_timer_event(uint16_t type, uint32_t event_id, ch_event *event);

// Gives a registration its timer: 0, or 1 when it must be refused.
// REQUIRES the event-manager database mutex.
int arm_reg_timer_event(ch_em_reg_entry &reg);

// The leaf (from ch_em_create_timer) of an owner that goes, freed once the
// event-manager database mutex is released: a free waits for the leaf's
// handler, which may be waiting for that mutex. Retiring links the leaf
// through its own record, so it never needs memory (and never frees under
// the mutex). Until the free an expiry finds no owner.
// REQUIRES the event-manager database mutex (or no other thread about).
void ch_em_retire_timer(qel_mgd_timer *leaf);
// Takes the retired leaves (a list, or null), under the mutex; freed with
// ch_em_free_timers after it is released.
ch_em_timer_leaf *ch_em_take_retired_timers();
void ch_em_free_timers(ch_em_timer_leaf *retired);

inline void *ch_em_timer_context(uint16_t type, uint32_t owner_id) {
    return reinterpret_cast<void *>((uint64_t(type) << 32) | owner_id);
}
inline uint16_t ch_em_timer_context_type(void *context) {
    return uint16_t(reinterpret_cast<uint64_t>(context) >> 32);
}
inline uint32_t ch_em_timer_context_id(void *context) {
    return uint32_t(reinterpret_cast<uint64_t>(context));
}

// The minute timer aims at the next wall-clock minute. Its state lives on
// "Call home EM main" only.
struct ch_em_minute_timer {
    uint64_t interval = 0;  // ms the leaf was last started for
    uint64_t start = 0;     // wall ms when it was started
    uint64_t last_pulsed_minute = UINT64_MAX;  // wall minute of the last pulse
};

// Arms for the next wall-clock minute boundary from now.
void ch_em_minute_arm(ch_em_minute_timer &t, uint64_t now);
// An expiry at wall time now: true when a pulse is due, then (either way)
// the state is armed for the next boundary. A wake before the boundary waits
// for it; a wake in an earlier minute than the one armed in (the wall clock
// was set back) pulses that minute at once; no minute is pulsed twice in a row.
bool ch_em_minute_expired(ch_em_minute_timer &t, uint64_t now);
