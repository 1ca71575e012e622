// Test double of the signature engine's hooks (ch_ds_on_profile_create,
// _remove, _status_change, ch_ds_on_mandatory_cfg_change): each call is
// recorded under a mutex of its own, as the engine's, with the profile's name
// and enabled flag (or the flag handed over) and whether the database lock
// was held.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wob::doubles {

struct DsCall {
    std::string hook;  // "create", "remove", "status", "mandatory"
    std::string name;  // the profile's name; empty for "mandatory"
    int flag;          // the profile's enabled flag, or the mandatory flag
    bool lock_held;

    bool operator==(const DsCall &) const = default;
};

std::vector<DsCall> ds_calls();
void ds_reset();
// The engine's mutex, for tests that take it as the engine would.
std::mutex &ds_mutex();

}  // namespace wob::doubles
