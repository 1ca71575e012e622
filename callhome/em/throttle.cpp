// Stand-in for event throttling until it lands: nothing is held back.
#include "em/throttle.h"

namespace {
uint8_t g_status = 1;
}

extern "C" {
void ch_em_init_event_throttle(void) { g_status = 1; }
uint32_t ch_em_do_event_throttle(uint32_t, const ch_event *) { return 0; }
void ch_em_handle_event_throttle_timer(void) {}
uint8_t ch_em_get_event_throttle_status(void) { return g_status; }
uint32_t ch_em_set_event_throttle_status(uint32_t status) {
    if (uint8_t(status) == g_status) return 4;
    g_status = uint8_t(status);
    return 0;
}
uint32_t ch_em_set_default_event_throttle_status(void) { return ch_em_set_event_throttle_status(1); }
uint32_t ch_em_get_all_et_entry(void **array, uint32_t *count) {
    *array = nullptr;
    *count = 0;
    return 0;
}
}
