// The event-manager database mutex and the locked entry points.
#include <pthread.h>

#include <wob/ch_em.h>
#include <wob/ch_trace.h>

#include "em/lock.h"
#include "em/multi_event.h"
#include "em/registry.h"
#include "em/throttle.h"
#include "em/timer.h"

namespace {

// Default attributes: not recursive, since no entry point calls another.
pthread_mutex_t g_em_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" {

int ch_em_mgr_init(void) {
    const int rc = pthread_mutex_init(&g_em_mutex, nullptr);
    if (rc != 0) {
        CH_TRACE(EM, ERROR, "Fail to init database mutex, rc %d.", rc);
        return 1;
    }
    return 0;
}

void em_database_lock(void) {
    CH_TRACE(EM, DETAIL, "lock event-manager database mutex.");
    const int rc = pthread_mutex_lock(&g_em_mutex);
    if (rc != 0) CH_TRACE(EM, ERROR, "Fail to lock event-manager database mutex, rc %d.", rc);
}

void em_database_unlock(void) {
    CH_TRACE(EM, DETAIL, "unlock event-manager database mutex.");
    // The retired list is detached while the mutex still protects it, but freed after the unlock.
    // Freeing a timer that has to wait for its expiry handler would otherwise block while holding
    // the mutex that handler needs.
    ch_em_timer_leaf *retired = ch_em_take_retired_timers();
    const int rc = pthread_mutex_unlock(&g_em_mutex);
    if (rc != 0) CH_TRACE(EM, ERROR, "Fail to unlock event-manager database mutex, rc %d.", rc);
    ch_em_free_timers(retired);
}

// Like the locked wrappers after it, holds the mutex for the whole inner call. The guard in
// ch_em_locked unlocks after the result has been built, so the inner function sees one consistent
// state. Inner code must not call these wrappers, as the second lock would block on the same
// thread.
WOB_API uint32_t ch_em_mgr_reg_event(const ch_event_spec *spec, int32_t kind, const char *name) {
    return ch_em_locked([&] { return ch_em_reg_event(spec, kind, name); });
}

WOB_API void ch_em_mgr_unreg_event(uint32_t event_id) {
    ch_em_locked([&] { ch_em_unreg_event(event_id); });
}

WOB_API uint32_t ch_em_mgr_reg_multi_event(const ds_multi_event_spec_t *spec) {
    return ch_em_locked([&] { return ch_em_reg_multi_event(spec); });
}

WOB_API void ch_em_mgr_unreg_multi_event(uint32_t group_id) {
    ch_em_locked([&] { ch_em_unreg_multi_event(group_id); });
}

WOB_API void ch_em_mgr_filter_event(const ch_event *event) {
    ch_em_locked([&] { ch_em_filter_event(event); });
}

WOB_API void ch_em_mgr_handle_cron_pulse(const struct timespec *pulse) {
    ch_em_locked([&] { ch_em_handle_cron_pulse(pulse); });
}

WOB_API void ch_em_mgr_handle_event_throttle_timer(void) {
    ch_em_locked([] { ch_em_handle_event_throttle_timer(); });
}

// Takes a group id, not a pointer, so an expiry that arrives after the group was unregistered
// finds nothing instead of a freed object.
WOB_API void ch_em_mgr_process_multi_event_timer_up(uint16_t type, uint32_t group_id) {
    ch_em_locked([&] { ch_em_process_multi_event_timer_up(type, group_id); });
}

WOB_API uint64_t ch_em_mgr_get_watchdog_interval(uint32_t event_id) {
    return ch_em_locked([&] { return ch_em_get_watchdog_interval(event_id); });
}

// The count is atomic: an ending callback never waits for the mutex.
WOB_API void ch_em_mgr_dec_event_cb_thread_cnt(void) { ch_em_dec_event_cb_thread_cnt(); }

WOB_API uint8_t ch_em_mgr_get_event_throttle_status(void) {
    return ch_em_locked([] { return ch_em_get_event_throttle_status(); });
}

WOB_API int ch_em_mgr_set_event_throttle_status(uint8_t status) {
    return ch_em_locked([&] { return int(ch_em_set_event_throttle_status(status)); });
}

WOB_API int ch_em_mgr_set_default_event_throttle_status(void) {
    return ch_em_locked([] { return int(ch_em_set_default_event_throttle_status()); });
}

// The throttle status is the one setting reset here, and the result of that reset is dropped.
WOB_API void ch_em_mgr_set_default_all_config(void) {
    ch_em_locked([] { ch_em_set_default_event_throttle_status(); });
}

// The exported signature is untyped; what array receives is a ch_em_throttle_entry array, and the
// caller has to treat it as such.
WOB_API int ch_em_mgr_get_all_et_entry(void **array, uint32_t *count) {
    return ch_em_locked([&] {
        return int(ch_em_get_all_et_entry(reinterpret_cast<ch_em_throttle_entry **>(array), count));
    });
}

WOB_API int ch_em_mgr_get_reg_events(ch_em_reg_event_info **array, uint32_t *count) {
    return ch_em_locked([&] { return ch_em_get_reg_events(array, count); });
}

WOB_API int ch_em_mgr_get_reg_multi_events(ch_em_multi_event_info **array, uint32_t *count) {
    return ch_em_locked([&] { return ch_em_get_reg_multi_events(array, count); });
}

WOB_API int ch_em_mgr_get_reg_multi_event_corr(uint32_t group_id, ds_corr_entry_t **array,
                                               uint32_t *count) {
    return ch_em_locked([&] { return ch_em_get_reg_multi_event_corr(group_id, array, count); });
}

}  // extern "C"

// Lookup, restart and filling happen under one lock, so the registration cannot be removed between
// the steps.
bool ch_em_mgr_reg_timer_up(uint16_t type, uint32_t event_id, ch_event *event) {
    return ch_em_locked([&] {
        ch_em_reg_entry *reg = ch_em_find_reg(event_id);
        // The type check turns away an expiry that does not belong to the timer this registration
        // has now.
        if (reg == nullptr || reg->timer.type != type) return false;
        if (type == CH_EM_TIMER_WATCHDOG) {
            const uint64_t interval = ch_em_get_watchdog_interval(event_id);
            // The leaf is started again for each expiry, which keeps the watchdog repeating. An
            // interval of 0 leaves it stopped, yet the event is still filled in.
            if (interval != 0) qel_mgd_timer_leaf_start(reg->timer.leaf, interval);
        }
        return ch_em_fill_timer_event(type, event_id, event);
    });
}
