// A standby as the platform's HA layer drives one: call-home started in a
// child (it has no stop), statistics records of a peer applied to it, then
// read back through the client API.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <qel/qel_ppm.h>
#include <tp/tp_control.h>
#include <wob/ch_ha.h>
#include <wob/ch_lib.h>

#include "test_support.h"

namespace {

ch_stats_entry entry(const char *type, const char *subtype, uint16_t transport, uint16_t subscription,
                     uint32_t success) {
    ch_stats_entry e{};
    std::strcpy(e.key.event_type, type);
    std::strcpy(e.key.event_subtype, subtype);
    e.key.transport_method = transport;
    e.key.subscribed_type = subscription;
    e.success = success;
    return e;
}

void apply(int32_t type, const ch_stats_entry &e) {
    std::string bytes;
    if (type == 1002) bytes.assign("ops").resize(32, '\0');
    bytes.append(reinterpret_cast<const char *>(&e), sizeof e);
    const ch_ha_sync_record r{type, static_cast<int32_t>(bytes.size()), bytes.data()};
    ch_ha_apply_sync_data(&r);
}

using Key = std::tuple<std::string, std::string, uint16_t, uint16_t, uint32_t>;

// The walk from a zeroed cursor, which must end with 6 within bound steps.
std::vector<Key> walk(const char *profile, size_t bound) {
    std::vector<Key> keys;
    ch_stats_entry cursor{};
    uint32_t rc;
    while ((rc = profile == nullptr ? ch_lib_get_global_stats_entry(&cursor)
                                    : ch_lib_get_profile_stats_entry(profile, &cursor)) == 0) {
        keys.emplace_back(cursor.key.event_type, cursor.key.event_subtype, cursor.key.transport_method,
                          cursor.key.subscribed_type, cursor.success);
        if (keys.size() > bound) {
            ADD_FAILURE() << "the walk does not end";
            break;
        }
    }
    EXPECT_EQ(rc, 6u);
    return keys;
}

TEST(HaStandby, PeerStatsRecordsLeaveAWalkThatEndsAndListsEachKeyOnce) {
    qel::test::TempDir dir{"wob_ha_standby"};
    const auto r = qel::test::run_in_child([&] {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        ASSERT_EQ(qel_ppm_set_string("wob.pf.root", dir.path().c_str()), 0);
        tp_control_set_store((dir / "store").c_str());
        ASSERT_EQ(ch_lib_start(), 0u);
        ASSERT_EQ(ch_lib_add_profile("ops"), 0u);

        ch_stats_entry trailing = entry("syslog", "s", 2, 1, 2);
        trailing.key.event_type[20] = 'Z';  // after the NUL: the same key
        const ch_stats_entry records[] = {
            entry("syslog", "s", 2, 1, 1),
            trailing,
            entry("", "", 2, 0, 3),  // all zero but transport and success
            entry("", "", 2, 1, 3),
            entry("config", "x", 16705, 8, 5),
            entry("config", "x", 1, 16705, 5),
            entry("config", "x", 1, 8, 4),
        };
        for (int32_t type : {1001, 1002})
            for (const ch_stats_entry &e : records) apply(type, e);

        const std::vector<Key> want = {{"config", "x", 1, 8, 4}, {"syslog", "s", 2, 1, 2}};
        EXPECT_EQ(walk(nullptr, std::size(records)), want);
        EXPECT_EQ(walk("ops", std::size(records)), want);
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

}  // namespace
