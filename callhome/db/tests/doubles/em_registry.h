// Test double of the event manager's registry as the database reaches it
// (registration, removal, the settings reset, which puts throttling back
// on): ids count up from 1, every registration and every removal is
// recorded, under a mutex of its own as the real one.
#pragma once

#include <wob/ch_event.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wob::doubles {

struct Registration {
    uint32_t id;
    ch_event_spec spec;
    int kind;
    std::string name;
    bool lock_held;  // the database lock was held (by trylock)
};

// Registrations in place, in id order.
std::vector<Registration> em_registrations();
// Every id handed to ch_em_mgr_unreg_event, in call order.
std::vector<uint32_t> em_unregistered();
// The next ch_em_mgr_reg_event answers 0 and records nothing.
void em_fail_next_registration();
// The throttle switch (1 on) and how often the settings were reset.
int em_throttle_status();
void em_set_throttle_status(int on);
int em_default_all_config_calls();
// Hands the registry to the database and forgets everything; ids start
// again from 1, throttling on.
void em_reset();

}  // namespace wob::doubles
