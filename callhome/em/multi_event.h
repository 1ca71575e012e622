// Multi events: member registrations tied by a correlation list, counted,
// evaluated, and delivered together on one callback. Everything here
// REQUIRES the event-manager database mutex.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include <qel/qel_mgd_timer.h>
#include <wob/ch_em.h>

struct ch_em_reg_entry;

// Saved member events kept at most; the oldest goes first.
#define CH_EM_MULTI_SAVED_MAX 1000

struct ch_em_multi_event {
    uint32_t group_id = 0;
    int32_t kind = 0;                  // of the members; the callback record's
    std::vector<ds_corr_entry_t> corr;  // own copies, tags empty
    bool has_cron = false;
    char period_start[80] = {};        // at most 79 characters
    uint32_t start_reg = 0;            // the "EM Own" registration, 0 when none
    uint32_t period = 0;               // ms
    qel_mgd_timer *period_leaf = nullptr;
    bool period_running = false;
    bool window_open = false;
    uint32_t occurred = 0;
    uint32_t threshold = 0;
    uint32_t delay = 0;                // ms
    qel_mgd_timer *delay_leaf = nullptr;
    bool waiting = false;              // the delay runs
    std::deque<ch_em_event_ctx_info> saved;  // oldest first

    ch_em_multi_event() = default;
    ch_em_multi_event(const ch_em_multi_event &) = delete;
    ch_em_multi_event &operator=(const ch_em_multi_event &) = delete;
    ~ch_em_multi_event();
};

extern "C" {

uint32_t ch_em_reg_multi_event(const ds_multi_event_spec_t *spec);
void ch_em_unreg_multi_event(uint32_t group_id);
void ch_em_process_multi_event_timer_up(uint16_t type, uint32_t group_id);
int ch_em_get_reg_multi_events(ch_em_multi_event_info **array, uint32_t *count);
int ch_em_get_reg_multi_event_corr(uint32_t group_id, ds_corr_entry_t **array, uint32_t *count);

}  // extern "C"

// Empties the multi-event list (start-up).
void ch_em_init_multi_events();
// A kind-2 registration matched an event.
void ch_em_multi_member_event(ch_em_reg_entry &reg, const ch_event &event);
// The "EM Own" registration matched a minute pulse: the window opens.
void process_period_start_timer(ch_em_reg_entry &reg);
// Evaluates a correlation list left to right.
bool ch_em_eval_corr(const std::vector<ds_corr_entry_t> &corr);
ch_em_multi_event *ch_em_find_multi(uint32_t group_id);
