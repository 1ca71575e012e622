// Network-services start and stop: the one place that calls up into every
// family, in the order the services depend on each other.
#include <qel/qel_async.h>
#include <qel/qel_if_lnx.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_plc.h>
#include <qel/qel_rtg.h>

#include <mutex>

#include "error_record.h"
#include "netinfra_state.h"

namespace {

std::mutex &netinfra_mutex() {
    static std::mutex *const mu = new std::mutex;  // never destroyed
    return *mu;
}

constexpr uint32_t kStarted = 0xa0000010u;
constexpr uint32_t kStopped = 0xa0000002u;
constexpr uint32_t kBusy = 0xa0000010u;

// Set while this thread starts or stops the services, so that a start or
// stop hook that calls back in is refused instead of waiting on the mutex
// its own thread holds.
thread_local bool t_in_hooks = false;

// The mutex, held by a thread marked as running the hooks; empty (and the
// refusal recorded) when the thread already runs them.
class HookScope {
public:
    explicit HookScope(const char *call) {
        if (t_in_hooks) {
            QEL_ERROR_RECORD("ERROR: %s: %s() called from a network-services start or stop hook", "ADERROR032",
                             call);
            return;
        }
        lock_ = std::unique_lock(netinfra_mutex());
        t_in_hooks = true;
    }
    ~HookScope() {
        if (lock_) t_in_hooks = false;
    }
    HookScope(const HookScope &) = delete;
    HookScope &operator=(const HookScope &) = delete;
    explicit operator bool() const { return lock_.owns_lock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace

extern "C" {

QEL_API uint32_t qel_netinfra_init(uint32_t arg) {
    const HookScope scope("qel_netinfra_init");
    if (!scope) return kBusy;
    if (qel_netinfra_is_init()) return kStarted;
    if (const cerrno rc = qel_if_shim_register_shims(); rc != 0) return rc;
    if (const cerrno rc = qel_async_impl_init(); rc != 0) return rc;
    if (const uint32_t rc = qel_rtg_init(arg); rc != 0) {
        qel_async_impl_fini();
        return rc;
    }
    if (const cerrno rc = qel_plc_init(arg); rc != 0) {
        qel_async_impl_fini();
        qel_rtg_fini();
        return rc;
    }
    if (const cerrno rc = qel_if_setup(arg); rc != 0) {
        qel_async_impl_fini();
        qel_rtg_fini();
        qel_plc_fini();
        return rc;
    }
    qel::net::netinfra_set_started(true);
    return 0;
}

QEL_API uint32_t qel_netinfra_fini(void) {
    const HookScope scope("qel_netinfra_fini");
    if (!scope) return kBusy;
    if (!qel_netinfra_is_init()) return kStopped;
    qel_async_impl_drain_ops();
    qel_rtg_fini();
    qel_plc_fini();
    qel_if_fini();
    qel_async_impl_fini();
    qel_if_shim_deregister_shims();
    qel::net::netinfra_set_started(false);
    return 0;
}

}  // extern "C"
