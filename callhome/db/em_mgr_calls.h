// The event manager's registry, as the database calls it. The event manager
// builds these; until then libwob leaves them to the host and the tests link
// doubles.
#pragma once

#include <stdint.h>

#include <wob/ch_event.h>

extern "C" {

// Registers a copy of spec for a subscriber (kind 0: a profile, with its
// name): the new event id, 0 when nothing was registered.
uint32_t ch_em_mgr_reg_event(ch_event_spec *spec, int kind, const char *name);
// Removes the registration with that id; 0 or an unknown id changes nothing.
void ch_em_mgr_unreg_event(uint32_t id);
// The event manager's settings back to their defaults (throttling on).
void ch_em_mgr_set_default_all_config(void);
// The event-throttle switch: 1 on, 0 off.
uint8_t ch_em_mgr_get_event_throttle_status(void);
// 4 when the switch already had that value, else 0.
int ch_em_mgr_set_event_throttle_status(uint8_t status);

}  // extern "C"
