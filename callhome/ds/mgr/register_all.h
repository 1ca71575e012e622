// The walks over every installed signature that keep registrations in step
// with the configuration. REQUIRES: the all-lock, or the signature mutex
// with the database lock held by the caller.
#pragma once

#include <stdint.h>

namespace wob::ds {

// Registers every installed signature in list order: 0 (all-registered
// from now on), or 1021 with every one unregistered again, the flag as it
// was.
uint32_t all_ds_register();
// Unregisters every one, errors ignored.
void all_ds_unregister();
// all_ds_unregister, then the flag cleared.
void unregister_all_step();

}  // namespace wob::ds
