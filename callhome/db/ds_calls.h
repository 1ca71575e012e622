// The signature engine's hooks, as the database calls them. The engine
// builds these; until then libwob leaves them to the host and the tests link
// doubles. Each is called with the database lock held and takes the engine's
// mutex (lock order: database lock, engine mutex, event manager's mutex);
// their results are not examined.
#pragma once

#include <stdint.h>

#include "profile.h"

extern "C" {

// After the profile was created (or renamed to its current name).
int ch_ds_on_profile_create(ch_profile *profile);
// Before the profile goes away (or is renamed away from its name).
int ch_ds_on_profile_remove(ch_profile *profile);
// After the profile's enabled flag changed.
int ch_ds_on_profile_status_change(ch_profile *profile);
// After the service status (the new status) or the contact e-mail (whether
// it is now set) changed.
int ch_ds_on_mandatory_cfg_change(uint8_t flag);

}  // extern "C"
