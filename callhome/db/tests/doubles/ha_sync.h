// Test double of the HA records of statistics entries as the database
// reaches them: every record is kept, in call order.
#pragma once

#include <wob/ch_stats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wob::doubles {

struct HaRecord {
    uint32_t type;            // 1001 global, 1002 profile
    std::string profile_name; // 1002 only
    ch_stats_entry entry;     // copy; its link is cleared
    uint8_t bulk;
};

std::vector<HaRecord> ha_records();
// Hands the mirror to the database and forgets the records.
void ha_reset();

}  // namespace wob::doubles
