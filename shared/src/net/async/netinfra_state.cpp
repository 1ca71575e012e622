// Process-wide state of the network services that the services below the
// start and stop read: the started flag and the registered dispatch manager.
#include <qel/qel_netinfra.h>

#include <atomic>

#include "netinfra_seam.h"
#include "netinfra_state.h"

namespace {

std::atomic<bool> started{false};
std::atomic<qel_dm_handle> registered_qdm{0};

constexpr uint32_t kInvalid = 0xa0000016u;
constexpr uint32_t kAlready = 0xa0000010u;

}  // namespace

namespace qel::net {

void netinfra_set_started(bool value) { started.store(value, std::memory_order_release); }

}  // namespace qel::net

extern "C" {

QEL_API bool qel_netinfra_is_init(void) { return started.load(std::memory_order_acquire); }

QEL_API void qel_netinfra_test_set_started(bool value) { qel::net::netinfra_set_started(value); }

QEL_API uint32_t qel_netinfra_register_qdm(qel_dm_handle qdm) {
    if (qdm == 0 || qel_dm_is_handle(qdm) == 0) return kInvalid;
    qel_dm_handle none = 0;
    // Stored once for the life of the process: a second caller loses.
    if (!registered_qdm.compare_exchange_strong(none, qdm, std::memory_order_acq_rel))
        return kAlready;
    return 0;
}

QEL_API qel_dm_handle qel_netinfra_get_qdm(void) {
    return registered_qdm.load(std::memory_order_acquire);
}

QEL_API bool qel_is_both_set_or_both_unset(const void *a, const void *b) {
    return (a == nullptr) == (b == nullptr);
}

QEL_API uint32_t qel_is_either_or_neither_set(const void *a, const void *b) {
    if (a != nullptr && b != nullptr) return 0xffffffffu;
    return (a != nullptr || b != nullptr) ? 1u : 0u;
}

}  // extern "C"
