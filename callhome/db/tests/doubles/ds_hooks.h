// Test double of the signature engine's hooks on the database (profile
// created, removed, enabled or disabled, the mandatory settings changed, the
// engine's settings reset): each call is recorded under a mutex of its own,
// as the engine's, with the profile's name and enabled flag (or the flag
// handed over) and whether the database lock was held.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wob::doubles {

struct DsCall {
    std::string hook;  // "create", "remove", "status", "mandatory", "set_all_default"
    std::string name;  // the profile's name; empty for "mandatory"
    int flag;          // the profile's enabled flag, or the mandatory flag
    bool lock_held;

    bool operator==(const DsCall &) const = default;
};

std::vector<DsCall> ds_calls();
// Hands the hooks to the database and forgets the calls.
void ds_reset();
// The engine's mutex, for tests that take it as the engine would.
std::mutex &ds_mutex();

}  // namespace wob::doubles
