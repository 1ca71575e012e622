// The statistics table: key order, creation, counters and the inqueue clamp,
// iteration, clearing and applying a peer's entry.
#include <qel/qel_time.h>
#include <wob/ch_stats.h>
#include <wob/ch_trace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/stats/stats.h"
#include "trace_capture.h"

namespace {

using wob::test::TraceCapture;

// Zeroes the whole struct first because the table tells keys apart by their raw bytes, padding
// after the text included. The copies leave out the NUL and check no length, so type and subtype
// must be shorter than their fields.
ch_stats_key key(const char *type, const char *subtype, uint16_t transport, uint16_t kind = 1) {
    ch_stats_key k;
    std::memset(&k, 0, sizeof k);
    std::memcpy(k.event_type, type, std::strlen(type));
    std::memcpy(k.event_subtype, subtype, std::strlen(subtype));
    k.transport_method = transport;
    k.subscribed_type = kind;
    return k;
}

// Gives each test its own empty table, set up before the body and destroyed after it, so counts
// and walk lengths never carry over.
class StatsTable : public ::testing::Test {
protected:
    void SetUp() override { ch_stats_init(&table_); }
    void TearDown() override { ch_stats_destroy(&table_); }

    // Every entry as ch_stats_get_entry walks them, and the result that ends
    // the walk; a walk longer than the table fails instead of running on.
    std::vector<ch_stats_entry> walk(uint32_t *end = nullptr) {
        std::vector<ch_stats_entry> out;
        // A zeroed cursor has an empty event type, which asks for the first entry. Each successful
        // call overwrites the cursor with the entry it found, and that key is the position the
        // next call continues from.
        ch_stats_entry cursor{};
        uint32_t rc;
        while ((rc = ch_stats_get_entry(&table_, &cursor)) == 0) {
            out.push_back(cursor);
            // Tested after the push, so a complete walk of 4 entries reaches 4 > 4 and passes,
            // while a fifth result proves that an entry came twice.
            if (out.size() > static_cast<size_t>(qel_queue_size(&table_))) {
                ADD_FAILURE() << "the walk does not end";
                break;
            }
        }
        if (end != nullptr) *end = rc;
        return out;
    }

    qel_queue table_{};
};

// Pins the byte layout that the sort order and the exchange of entries depend on. The two text
// fields fill bytes 0 to 63, and 0x0102 follows as 02 01.
TEST(StatsLayout, KeyAndEntryBytes) {
    ch_stats_key k = key("syslog", "x", 0x0102, 0x0304);
    const auto *b = reinterpret_cast<const unsigned char *>(&k);
    EXPECT_EQ(b[64], 0x02);  // little-endian, as stored
    EXPECT_EQ(b[65], 0x01);
    EXPECT_EQ(b[66], 0x04);
    EXPECT_EQ(b[67], 0x03);
    EXPECT_EQ(offsetof(ch_stats_entry, success), 84u);
    EXPECT_EQ(offsetof(ch_stats_entry, failed), 88u);
}

TEST_F(StatsTable, FirstSuccessOfNewKeyClampsInqueueAndStampsTime) {
    const ch_stats_key k = key("syslog", "", 2);
    timespec before{}, after{};
    // The capture must exist before the update, since the checks below read the lines the update
    // writes.
    TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    // Reading the clock on both sides brackets the stamp, so the test needs no fixed time. Whole
    // seconds are compared, and equal ones pass.
    qel_time_get_timespec_realtime(&before);
    ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_SUCCESS, 2);
    qel_time_get_timespec_realtime(&after);

    ch_stats_entry *e = ch_stats_find_entry(&table_, &k);
    ASSERT_NE(e, nullptr);
    // The new entry starts with nothing waiting, so taking 2 from 0 is clamped instead of wrapping
    // to a huge unsigned number. The success counter still rises by the full 2.
    EXPECT_EQ(e->inqueue, 0u);
    EXPECT_EQ(e->success, 2u);
    EXPECT_GE(e->last_success.tv_sec, before.tv_sec);
    EXPECT_LE(e->last_success.tv_sec, after.tv_sec);
    const std::string text = trace.text();
    EXPECT_NE(text.find("Updating stats entry <syslog, >, transport_method 2, subscription 1"),
              std::string::npos);
    EXPECT_NE(text.find("Could not decrease 2 from inqueue counter 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Increase success counter by 2"), std::string::npos);
}

TEST_F(StatsTable, CountersByKind) {
    const ch_stats_key k = key("test", "sub", 1, 8);
    // Each outcome also takes its count from inqueue: 5 waiting, less 1 failed, 2 dropped and 1
    // sent, leaves 1.
    ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_INQUEUE, 5);
    ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_FAILED, 1);
    ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_DROP, 2);
    ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_SUCCESS, 1);
    // The pointer is kept across the later updates: they change the entry in place, so the checks
    // below see the new values through it.
    ch_stats_entry *e = ch_stats_find_entry(&table_, &k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->inqueue, 1u);
    EXPECT_EQ(e->failed, 1u);
    EXPECT_EQ(e->drop, 2u);
    EXPECT_EQ(e->success, 1u);

    // More outcomes than waiting: inqueue stops at 0, the outcome counts in full.
    ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_DROP, 4);
    EXPECT_EQ(e->inqueue, 0u);
    // The drop of 4 meets only 1 waiting, yet drop goes from 2 to 6.
    EXPECT_EQ(e->drop, 6u);

    // An unknown kind changes nothing, but a new key still gets its entry.
    TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    ch_stats_update_counter(&table_, &k, 7, 3);
    EXPECT_EQ(e->inqueue, 0u);
    EXPECT_NE(trace.text().find("Could not update counter type 7"), std::string::npos);
    const ch_stats_key other = key("test", "other", 1, 8);
    ch_stats_update_counter(&table_, &other, 9, 1);
    ASSERT_NE(ch_stats_find_entry(&table_, &other), nullptr);
    // The entry was created before the kind was looked at, so it exists with untouched counters.
    EXPECT_EQ(ch_stats_find_entry(&table_, &other)->inqueue, 0u);
}

TEST_F(StatsTable, CountZeroCreatesNothing) {
    const ch_stats_key k = key("syslog", "", 2);
    // Kinds 0 to 3 are tried with a count of 0. If one of them created an entry, the lookup below
    // would find it.
    for (int kind = 0; kind < 4; ++kind) ch_stats_update_counter(&table_, &k, kind, 0);
    EXPECT_EQ(ch_stats_find_entry(&table_, &k), nullptr);
    uint32_t end = 0;
    EXPECT_TRUE(walk(&end).empty());
    // 6 is also the result for an empty table, so a caller needs no separate check before it
    // starts a walk.
    EXPECT_EQ(end, 6u);
}

TEST_F(StatsTable, OrderIsKeyBytesAndWalkEndsWithSix) {
    // Inserted out of order; transport 1 sorts before 2, and 0x0100 (bytes 00 01)
    // before 2 (bytes 02 00): the order is that of the bytes, not the numbers.
    const ch_stats_key keys[] = {key("b", "", 2), key("b", "", 0x0100), key("b", "", 1),
                                 key("a", "z", 2)};
    for (const auto &k : keys) ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_INQUEUE, 1);
    uint32_t end = 0;
    const auto entries = walk(&end);
    EXPECT_EQ(end, 6u);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_STREQ(entries[0].key.event_type, "a");
    // The three "b" keys differ first in the low byte of the transport: 00 for 0x0100, 01 for 1
    // and 02 for 2.
    EXPECT_EQ(entries[1].key.transport_method, 0x0100);
    EXPECT_EQ(entries[2].key.transport_method, 1);
    EXPECT_EQ(entries[3].key.transport_method, 2);
    for (const auto &e : entries) EXPECT_EQ(e.inqueue, 1u);
}

TEST_F(StatsTable, KeysEqualOnlyWhenPaddingIsZero) {
    const ch_stats_key clean = key("syslog", "", 2);
    ch_stats_key dirty = clean;
    // Both keys still read as "syslog" when printed. Only the byte at index 20 differs, and that
    // is enough to make them two entries.
    dirty.event_type[20] = 'x';  // after the NUL
    ch_stats_update_counter(&table_, &clean, CH_STATS_COUNTER_INQUEUE, 1);
    EXPECT_EQ(ch_stats_find_entry(&table_, &dirty), nullptr);
    ch_stats_update_counter(&table_, &dirty, CH_STATS_COUNTER_INQUEUE, 1);
    EXPECT_EQ(walk().size(), 2u);
}

TEST_F(StatsTable, WalkEndsOverEntriesWithAnEmptyTypeAndListsTheRestOnce) {
    // Such keys sort first; handed back, the first would restart the walk.
    for (const auto &k : {key("", "", 2), key("", "x", 1), key("a", "", 2), key("b", "", 2)})
        ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_INQUEUE, 1);
    uint32_t end = 0;
    const auto entries = walk(&end);
    EXPECT_EQ(end, 6u);
    // Four keys were counted but two are listed: the walk passes over the two with an empty type,
    // because an empty type in the cursor means "start again".
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_STREQ(entries[0].key.event_type, "a");
    EXPECT_STREQ(entries[1].key.event_type, "b");
}

TEST_F(StatsTable, IterationFromUnknownKeyGivesFive) {
    const ch_stats_key k = key("syslog", "", 2);
    ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_INQUEUE, 1);
    ch_stats_entry cursor{};
    cursor.key = key("never", "", 2);
    // 5 reports a position that is not in the table, while 6 reports that nothing follows. The
    // walk does not fall back to the nearest key.
    EXPECT_EQ(ch_stats_get_entry(&table_, &cursor), 5u);
}

TEST_F(StatsTable, ClearKeepsEntriesWithZeroCounters) {
    for (const char *t : {"a", "b", "c"}) {
        const ch_stats_key k = key(t, "", 2);
        ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_INQUEUE, 3);
        // Leaves inqueue at 2, success at 1 and a stamped time, so the clear has both counters and
        // a time to reset.
        ch_stats_update_counter(&table_, &k, CH_STATS_COUNTER_SUCCESS, 1);
    }
    ch_stats_clear(&table_);
    const auto entries = walk();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto &e : entries) {
        EXPECT_EQ(e.inqueue + e.success + e.failed + e.drop, 0u);
        // The time of the last success goes back to zero along with the counters, while the keys
        // stay listed.
        EXPECT_EQ(e.last_success.tv_sec, 0);
        EXPECT_EQ(e.last_success.tv_nsec, 0);
    }
}

TEST_F(StatsTable, ApplyCreatesOrOverwritesCountersOnly) {
    ch_stats_entry record{};
    record.link = reinterpret_cast<ch_stats_entry *>(0x1234);  // a sender's pointer: ignored
    record.key = key("syslog", "", 1);
    record.inqueue = 1;
    record.success = 2;
    record.failed = 3;
    record.drop = 4;
    record.last_success = {100, 5};
    ch_stats_apply_entry(&table_, &record);
    ch_stats_entry *e = ch_stats_find_entry(&table_, &record.key);
    ASSERT_NE(e, nullptr);
    // Compares 32 raw bytes from inqueue on in one step, so a value that lands in the wrong field
    // fails too.
    EXPECT_EQ(std::memcmp(&e->inqueue, &record.inqueue, 32), 0);
    // As the sole entry it has no successor, so a null link shows that the record's pointer was
    // not copied in.
    EXPECT_EQ(e->link, nullptr);

    record.success = 9;
    ch_stats_apply_entry(&table_, &record);
    // The second apply replaces the value instead of adding to it, giving 9 and not 11, and it
    // does so in the same entry, since e still sees it.
    EXPECT_EQ(e->success, 9u);
    EXPECT_EQ(walk().size(), 1u);
}

}  // namespace
