/*
 * Keeps a copy of each statistics entry the database mirrors, global and profile ones in a single
 * list guarded by a mutex. ha_reset installs the mirror functions as well as emptying the list, so
 * it comes before the updates under test.
 */
#include "ha_sync.h"

#include <cstring>
#include <mutex>

#include "db/hooks.h"

namespace wob::doubles {
namespace {

struct Log {
    std::mutex mu;
    std::vector<HaRecord> records;
};

Log &log() {
    static Log l;
    return l;
}

void record(uint32_t type, const char *name, const ch_stats_entry *entry, bool bulk) {
    if (entry == nullptr) return;
    HaRecord r{type, name == nullptr ? "" : std::string(name, strnlen(name, 32)), *entry,
               static_cast<uint8_t>(bulk ? 1 : 0)};
    // The copy outlives the call, so it must not keep a link to something the database may free.
    r.entry.link = nullptr;
    std::lock_guard lock(log().mu);
    log().records.push_back(r);
}

void global_entry(const ch_stats_entry *entry, bool bulk) { record(1001, nullptr, entry, bulk); }
void profile_entry(const char *profile, const ch_stats_entry *entry, bool bulk) {
    record(1002, profile, entry, bulk);
}

constexpr ch_db_stats_mirror kMirror{global_entry, profile_entry};

}  // namespace

std::vector<HaRecord> ha_records() {
    std::lock_guard lock(log().mu);
    return log().records;
}

void ha_reset() {
    ch_db_set_stats_mirror(&kMirror);
    std::lock_guard lock(log().mu);
    log().records.clear();
}

}  // namespace wob::doubles
