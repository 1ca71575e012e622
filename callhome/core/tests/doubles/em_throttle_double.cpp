// Test double of the event manager's throttle switch: on from the start.
#include <atomic>

#include "core/em_mgr_calls.h"

namespace {
std::atomic<uint8_t> g_throttle{1};
}

uint8_t ch_em_mgr_get_event_throttle_status(void) { return g_throttle.load(); }

int ch_em_mgr_set_event_throttle_status(uint8_t status) {
    return g_throttle.exchange(status) == status ? 4 : 0;
}
