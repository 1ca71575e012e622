#include "ha_sync.h"

#include <cstring>
#include <mutex>

#include "db/ha_sync_calls.h"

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

int record(uint32_t type, const char *name, const ch_stats_entry *entry, uint8_t bulk) {
    if (entry == nullptr) return 1;
    HaRecord r{type, name == nullptr ? "" : std::string(name, strnlen(name, 32)), *entry, bulk};
    r.entry.link = nullptr;
    std::lock_guard lock(log().mu);
    log().records.push_back(r);
    return 0;
}

}  // namespace

std::vector<HaRecord> ha_records() {
    std::lock_guard lock(log().mu);
    return log().records;
}

void ha_reset() {
    std::lock_guard lock(log().mu);
    log().records.clear();
}

}  // namespace wob::doubles

int ch_ha_sync_global_stats_entry(ch_stats_entry *entry, uint8_t bulk) {
    return wob::doubles::record(1001, nullptr, entry, bulk);
}

int ch_ha_sync_profile_stats_entry(const char *profile_name, ch_stats_entry *entry, uint8_t bulk) {
    return wob::doubles::record(1002, profile_name, entry, bulk);
}
