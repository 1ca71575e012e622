/*
 * Keeps event registrations in memory and gives the database a table of functions that add to and
 * remove from them. em_reset installs this table and restores the starting state, so it has to run
 * before the first registration. Everything sits in one Registry behind its mutex, and the readers
 * return copies that stay valid after the lock is released.
 */
#include "em_registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "db/hooks.h"
#include "db_lock_probe.h"

namespace wob::doubles {
namespace {

struct Registry {
    std::mutex mu;
    uint32_t next_id = 1;
    bool fail_next = false;
    int throttle = 1;
    int default_all_calls = 0;
    std::vector<Registration> registrations;
    std::vector<uint32_t> unregistered;
};

Registry &registry() {
    static Registry r;
    return r;
}

uint32_t reg_event(const ch_event_spec *spec, int32_t kind, const char *name) {
    const bool held = database_lock_held();
    auto &r = registry();
    std::lock_guard lock(r.mu);
    // A forced failure lasts for one call: the flag is cleared, no id is used up and 0 goes back.
    // A null spec fails the same way and also uses up a pending forced failure.
    if (r.fail_next || spec == nullptr) {
        r.fail_next = false;
        return 0;
    }
    // At most 31 bytes of the name are read, so a longer one is kept cut.
    Registration reg{r.next_id++, *spec, kind,
                     name == nullptr ? "" : std::string(name, strnlen(name, 31)), held};
    r.registrations.push_back(reg);
    return reg.id;
}

void unreg_event(uint32_t id) {
    auto &r = registry();
    std::lock_guard lock(r.mu);
    // Noted even if no registration has this id, so removing an id twice shows as two entries.
    r.unregistered.push_back(id);
    std::erase_if(r.registrations, [id](const Registration &reg) { return reg.id == id; });
}

void set_default_all_config() {
    auto &r = registry();
    std::lock_guard lock(r.mu);
    r.throttle = 1;
    ++r.default_all_calls;
}

constexpr ch_db_event_registry kRegistry{reg_event, unreg_event, set_default_all_config};

}  // namespace

std::vector<Registration> em_registrations() {
    std::lock_guard lock(registry().mu);
    return registry().registrations;
}

std::vector<uint32_t> em_unregistered() {
    std::lock_guard lock(registry().mu);
    return registry().unregistered;
}

void em_fail_next_registration() {
    std::lock_guard lock(registry().mu);
    registry().fail_next = true;
}

void em_reset() {
    ch_db_set_event_registry(&kRegistry);
    Registry &r = registry();
    std::lock_guard lock(r.mu);
    r.next_id = 1;
    r.fail_next = false;
    r.throttle = 1;
    r.default_all_calls = 0;
    r.registrations.clear();
    r.unregistered.clear();
}

int em_throttle_status() {
    std::lock_guard lock(registry().mu);
    return registry().throttle;
}

void em_set_throttle_status(int on) {
    std::lock_guard lock(registry().mu);
    registry().throttle = on;
}

int em_default_all_config_calls() {
    std::lock_guard lock(registry().mu);
    return registry().default_all_calls;
}

}  // namespace wob::doubles
