// Statistics of the service and of each profile, and their HA mirror.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "trace_capture.h"

namespace {

using namespace wob::test;
using wob::doubles::HaRecord;
using wob::doubles::ha_records;

// Zeroing the struct first keeps the bytes behind each string zero, which the memcmp in same_key
// relies on. Each strncpy stops one byte short, so an overlong name is cut and still ends in a
// zero.
ch_send_info send_info(const char *profile, const char *type, const char *subtype,
                       uint16_t transport, uint16_t kind) {
    ch_send_info info;
    std::memset(&info, 0, sizeof info);
    std::strncpy(info.profile_name, profile, sizeof info.profile_name - 1);
    std::strncpy(info.stats_key.event_type, type, sizeof info.stats_key.event_type - 1);
    std::strncpy(info.stats_key.event_subtype, subtype, sizeof info.stats_key.event_subtype - 1);
    info.stats_key.transport_method = transport;
    info.stats_key.subscribed_type = kind;
    return info;
}

// The entry e is both cursor and result: each call gets what the previous one filled in and moves
// on from there. A null p walks the global table. The loop ends at the first answer other than 0,
// so an empty table and an error both give a short list.
std::vector<ch_stats_entry> walk(ch_profile *p) {
    std::vector<ch_stats_entry> out;
    ch_stats_entry e;
    std::memset(&e, 0, sizeof e);
    while (ch_db_get_stats_entry(p, &e) == 0) out.push_back(e);
    return out;
}

// Compares raw bytes, including those behind the strings, so both keys must have been built from
// zeroed memory.
bool same_key(const ch_stats_entry &e, const ch_send_info &i) {
    return std::memcmp(&e.key, &i.stats_key, sizeof e.key) == 0;
}

using DbStats = UserProfileTest;

TEST_F(DbStats, OneKeyThroughQueueSuccessAndFailureInBothTables) {
    const ch_send_info info = send_info("USER", "syslog", "", 2, 2);  // name without case
    // Two messages enter the queue; the success and the failure that follow each take one out
    // again, so inqueue runs 2, 1, 0.
    ch_db_update_stats(&info, 2, CH_STATS_COUNTER_INQUEUE);
    ch_db_update_stats(&info, 1, CH_STATS_COUNTER_SUCCESS);
    ch_db_update_stats(&info, 1, CH_STATS_COUNTER_FAILED);
    for (ch_profile *table : {static_cast<ch_profile *>(nullptr), p}) {
        const auto entries = walk(table);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(same_key(entries[0], info));
        EXPECT_EQ(entries[0].inqueue, 0u);
        EXPECT_EQ(entries[0].success, 1u);
        EXPECT_EQ(entries[0].failed, 1u);
        EXPECT_NE(entries[0].last_success.tv_sec, 0);
    }
    // Each update mirrors the changed global entry, then the profile's.
    const auto records = ha_records();
    // Three updates times two tables make six records: update i leaves its global record at 2 * i
    // and its profile record at 2 * i + 1.
    ASSERT_EQ(records.size(), 6u);
    const uint32_t inqueue_after[] = {2, 1, 0};
    for (size_t i = 0; i < 3; ++i) {
        const HaRecord &g = records[2 * i], &pr = records[2 * i + 1];
        EXPECT_EQ(g.type, 1001u);
        EXPECT_EQ(pr.type, 1002u);
        // The record carries the profile's stored name, not the spelling "USER" that the update
        // used.
        EXPECT_EQ(pr.profile_name, "user");
        EXPECT_EQ(g.bulk, 0);
        EXPECT_EQ(pr.bulk, 0);
        EXPECT_TRUE(same_key(g.entry, info));
        EXPECT_EQ(g.entry.inqueue, inqueue_after[i]);
        EXPECT_EQ(pr.entry.inqueue, inqueue_after[i]);
    }
}

TEST_F(DbStats, NoProfileOrAGoneProfileCountsOnlyGlobally) {
    TraceCapture trace;
    const ch_send_info none = send_info("", "test", "", 1, 8);
    ch_db_update_stats(&none, 1, CH_STATS_COUNTER_INQUEUE);
    const ch_send_info gone = send_info("gone", "test", "", 2, 8);
    ch_db_update_stats(&gone, 1, CH_STATS_COUNTER_INQUEUE);
    // The two keys differ only in transport, 1 and 2, and that is enough for two separate entries.
    EXPECT_EQ(walk(nullptr).size(), 2u);
    EXPECT_TRUE(walk(p).empty());
    EXPECT_TRUE(trace.has("CH-DB-TRACE", "No need to update profile's stats."));
    EXPECT_TRUE(trace.has("CH-DB-TRACE", "Profile \"gone\" not exist, no need to update stats"));
    for (const HaRecord &r : ha_records()) EXPECT_EQ(r.type, 1001u);
}

TEST_F(DbStats, CountZeroCreatesNothing) {
    TraceCapture trace;
    const ch_send_info info = send_info("user", "crash", "system crash", 1, 1);
    // The key has no entry yet, so a count of 0 must neither add one nor send a mirror record;
    // what remains is the error trace.
    ch_db_update_stats(&info, 0, CH_STATS_COUNTER_INQUEUE);
    EXPECT_TRUE(walk(nullptr).empty());
    EXPECT_TRUE(walk(p).empty());
    EXPECT_TRUE(ha_records().empty());
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Stats entry not found."));
}

TEST_F(DbStats, WalkFollowsKeyOrderAndAnswers5And6) {
    // The types go in out of alphabetical order, so a walk in insertion order would fail the
    // checks below. The empty profile name keeps all three out of p's table.
    for (const char *t : {"syslog", "crash", "inventory"}) {
        const ch_send_info info = send_info("", t, "", 1, 1);
        ch_db_update_stats(&info, 1, CH_STATS_COUNTER_INQUEUE);
    }
    const auto entries = walk(nullptr);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_STREQ(entries[0].key.event_type, "crash");
    EXPECT_STREQ(entries[1].key.event_type, "inventory");
    EXPECT_STREQ(entries[2].key.event_type, "syslog");
    ch_stats_entry unknown;
    std::memset(&unknown, 0, sizeof unknown);
    std::strcpy(unknown.key.event_type, "nothing");
    // A cursor whose key is not in the table answers 5, unlike the 6 below, where p has no entries
    // to walk.
    EXPECT_EQ(ch_db_get_stats_entry(nullptr, &unknown), 5);
    ch_stats_entry empty;
    std::memset(&empty, 0, sizeof empty);
    EXPECT_EQ(ch_db_get_stats_entry(p, &empty), 6);
}

TEST_F(DbStats, ClearZeroesAndMirrorsEveryEntry) {
    ch_profile *other = add("other");
    const ch_send_info a = send_info("user", "crash", "system crash", 1, 1);
    const ch_send_info b = send_info("other", "syslog", "", 2, 2);
    const ch_send_info c = send_info("", "test", "", 2, 8);
    // a and b each count globally and in their profile, c only globally: three global and two
    // profile entries, hence the five records expected after the clear.
    for (const ch_send_info *i : {&a, &b, &c}) ch_db_update_stats(i, 3, CH_STATS_COUNTER_INQUEUE);
    // Drops the records made by the updates, so that what follows comes from the clear alone.
    wob::doubles::ha_reset();
    ch_db_clear_all_stats();
    for (ch_profile *table : {static_cast<ch_profile *>(nullptr), p, other})
        for (const ch_stats_entry &e : walk(table)) {
            EXPECT_EQ(e.inqueue + e.success + e.failed + e.drop, 0u);
            EXPECT_EQ(e.last_success.tv_sec, 0);
        }
    // Clearing resets the counters but keeps the entries, so the walk still finds all three keys.
    EXPECT_EQ(walk(nullptr).size(), 3u);
    // Global entries first, then each profile in queue order.
    const auto records = ha_records();
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].type, 1001u);
    // "other" was added after "user" yet comes first, so the order here is the queue's and not
    // that of creation.
    EXPECT_EQ(records[3].profile_name, "other");
    EXPECT_EQ(records[4].profile_name, "user");
    for (const HaRecord &r : records) {
        EXPECT_EQ(r.bulk, 0);
        EXPECT_EQ(r.entry.inqueue, 0u);
    }
}

TEST_F(DbStats, BulkResyncSendsEveryEntryWithFlag1) {
    const ch_send_info a = send_info("user", "crash", "system crash", 1, 1);
    const ch_send_info b = send_info("user", "syslog", "", 2, 2);
    ch_db_update_stats(&a, 1, CH_STATS_COUNTER_INQUEUE);
    ch_db_update_stats(&b, 1, CH_STATS_COUNTER_DROP);
    wob::doubles::ha_reset();
    ch_db_gsync_global_stats();
    ch_db_gsync_all_profile_stats();
    const auto records = ha_records();
    // Two keys, each present globally and in "user", give two records of type 1001 and then two of
    // type 1002.
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].type, i < 2 ? 1001u : 1002u);
        EXPECT_EQ(records[i].bulk, 1);
    }
}

TEST_F(DbStats, ApplyOverwritesWithoutMirroring) {
    const ch_send_info info = send_info("user", "crash", "system crash", 1, 1);
    ch_db_update_stats(&info, 5, CH_STATS_COUNTER_INQUEUE);
    wob::doubles::ha_reset();
    ch_stats_entry rec;
    std::memset(&rec, 0, sizeof rec);
    rec.key = info.stats_key;
    rec.success = 7;
    rec.drop = 2;
    // Applying replaces the counters instead of adding to them: the 5 in inqueue becomes the
    // record's 0, and success becomes 7.
    ch_db_apply_global_stats_entry(&rec);
    // p has no entry under this key, so applying the record adds one next to "crash". It sorts
    // behind it, which is why it is read at index 1.
    std::strcpy(rec.key.event_type, "inventory");
    ch_db_apply_profile_stats_entry(p, &rec);
    const auto global = walk(nullptr);
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0].inqueue, 0u);
    EXPECT_EQ(global[0].success, 7u);
    const auto mine = walk(p);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_STREQ(mine[1].key.event_type, "inventory");
    EXPECT_EQ(mine[1].drop, 2u);
    EXPECT_TRUE(ha_records().empty());
}

// The entries belong to the profile: LeakSanitizer finds any left behind by
// a removal, a failed start or the reset of the database.
TEST_F(DbStats, EntriesGoWithTheirProfile) {
    add("second");
    for (const char *name : {"user", "second", kBuiltin}) {
        const ch_send_info info = send_info(name, "crash", "system crash", 1, 1);
        ch_db_update_stats(&info, 1, CH_STATS_COUNTER_INQUEUE);
    }
    // The two ways out are both taken: "user" leaves by removal, "second" by the reset, while the
    // built-in profile stays with its entry.
    ASSERT_EQ(ch_rm_profile(p), 0);
    ch_set_default_profile_database();
    EXPECT_EQ(profile_names(), std::vector<std::string>{kBuiltin});
    EXPECT_EQ(walk(builtin()).size(), 1u);  // a reset only zeroes
}

}  // namespace
