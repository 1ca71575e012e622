// Test double of the event manager's throttle switch, kept by the registry
// double (on from the start and after em_reset).
#include "db/em_mgr_calls.h"
#include "em_registry.h"

uint8_t ch_em_mgr_get_event_throttle_status(void) {
    return static_cast<uint8_t>(wob::doubles::em_throttle_status());
}

int ch_em_mgr_set_event_throttle_status(uint8_t status) {
    if (wob::doubles::em_throttle_status() == status) return 4;
    wob::doubles::em_set_throttle_status(status);
    return 0;
}
