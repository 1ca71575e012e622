// The event-manager database mutex and the locked steps that only the event
// manager itself calls (the exported ones are in wob/ch_em.h).
#pragma once

#include <stdint.h>

#include <wob/ch_event.h>

extern "C" {

// 0, or 1 after "Fail to init database mutex, rc %d.".
int ch_em_mgr_init(void);
void em_database_lock(void);
void em_database_unlock(void);

}  // extern "C"

// A countdown, watchdog or absolute timer of registration id expired: fills
// its timer event and answers true while the registration exists (a
// watchdog's own leaf is started again); false when it is gone.
bool ch_em_mgr_reg_timer_up(uint16_t type, uint32_t event_id, ch_event *event);

// Runs fn under the mutex (for tests and the core's steps).
template <class Fn>
auto ch_em_locked(Fn &&fn) {
    struct Guard {
        Guard() { em_database_lock(); }
        ~Guard() { em_database_unlock(); }
    } guard;
    return fn();
}
