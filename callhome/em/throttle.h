// Stand-in for event throttling until it lands: nothing is held back.
#pragma once

#include <stdint.h>

#include <wob/ch_event.h>

extern "C" {
void ch_em_init_event_throttle(void);
uint32_t ch_em_do_event_throttle(uint32_t event_id, const ch_event *event);
void ch_em_handle_event_throttle_timer(void);
uint8_t ch_em_get_event_throttle_status(void);
uint32_t ch_em_set_event_throttle_status(uint32_t status);
uint32_t ch_em_set_default_event_throttle_status(void);
uint32_t ch_em_get_all_et_entry(void **array, uint32_t *count);
}
