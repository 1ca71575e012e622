// Claim-or-wait on a segment's state word, shared by the safe open and the
// error-code map.
#include "shm_state.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <qel/qel_atomic.h>
#include <qel/qel_time.h>

#include "process_gone.h"

namespace qel::shm {

namespace {

uint32_t self_pid() { return static_cast<uint32_t>(getpid()); }

}  // namespace

bool process_gone(uint32_t pid) noexcept {
    if (pid == 0 || pid == self_pid() || pid > uint32_t(INT32_MAX)) return false;
    return qel::process_gone(static_cast<pid_t>(pid));
}

uint32_t load_state(const volatile uint32_t *state) {
    return __atomic_load_n(state, __ATOMIC_ACQUIRE);
}

void settle_state(volatile uint32_t *state, volatile uint32_t *owner, uint32_t value) {
    if (owner != nullptr) __atomic_store_n(owner, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(state, value, __ATOMIC_SEQ_CST);
}

StateOutcome acquire_state(volatile uint32_t *state, volatile uint32_t *owner,
                           const StateValues &values, const WaitPolicy &wait) {
    uint32_t waits = 0;
    for (;;) {
        const uint32_t s = load_state(state);
        if (s == values.ready) return StateOutcome::kReady;
        if (values.failed && s == *values.failed) return StateOutcome::kFailed;
        if (s != values.fresh && s != values.busy) return StateOutcome::kCorrupt;

        if (wait.may_initialise) {
            if (s == values.fresh) {
                if (qel_atomic_cas(state, values.fresh, values.busy)) {
                    if (owner != nullptr) __atomic_store_n(owner, self_pid(), __ATOMIC_SEQ_CST);
                    return StateOutcome::kInitialise;
                }
                continue;  // someone else changed it meanwhile: look again
            }
            // The initialiser clears the owner word before it settles the
            // state, so winning this swap means it died before finishing.
            if (owner != nullptr) {
                const uint32_t pid = __atomic_load_n(owner, __ATOMIC_SEQ_CST);
                if (process_gone(pid) && qel_atomic_cas(owner, pid, self_pid()))
                    return StateOutcome::kTakenOver;
            }
        }

        if (waits >= wait.max_waits) return StateOutcome::kTimedOut;
        qel_time_sleep(wait.sleep_ms);
        ++waits;
    }
}

}  // namespace qel::shm
