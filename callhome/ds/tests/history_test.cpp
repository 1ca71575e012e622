// Active events, the failure history, run and download statistics: their
// lists, their copies, the HA records they send (byte by byte) and the
// execution-limit check's commands on the engine queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <wob/ch_ha.h>

#include "common/shim_hook.h"
#include "ds/active.h"
#include "ds/model/dnld_stats.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/model/run_stats.h"
#include "ds_fixture.h"

namespace {

using wob::ds::test::EngineTest;
using wob::ds::test::MainCmd;
using wob::ds::test::make_info;
using wob::ds::test::take_main_cmds;

// One captured HA record. The payload is kept in a string with its length, so embedded NUL bytes
// count in the comparisons.
struct Sent {
    int32_t type;
    std::string data;
    uint8_t bulk;
};
// The hook has no context argument, so it collects here. SetUp empties the vector, and tests empty
// it again to look at later records alone.
std::vector<Sent> g_sent;

void watch(const ch_ha_sync_record *record, uint8_t flag) {
    g_sent.push_back({record->type, std::string(static_cast<const char *>(record->data), record->size), flag});
}

// A char array of n bytes as a record holds it: field("77", 9) is two digits and seven NULs. Text
// longer than n is cut with no terminator.
std::string field(const std::string &text, size_t n) {
    std::string f = text.substr(0, n);
    f.resize(n, '\0');
    return f;
}
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string le64(int64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

class History : public EngineTest {
protected:
    // The hook goes in after the engine is set up and comes out before it is torn down, so g_sent
    // holds what the test body caused.
    void SetUp() override {
        EngineTest::SetUp();
        g_sent.clear();
        ch_shim_set_ha_sync_hook(watch);
    }
    void TearDown() override {
        ch_shim_set_ha_sync_hook(nullptr);
        EngineTest::TearDown();
    }
    // Takes the list through the copy call and frees the returned array. A null array with count 0
    // yields an empty vector.
    static std::vector<ds_failure_t> failures() {
        ds_failure_t *array = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(call_home_ds_failure_copy(&array, &count), 0);
        std::vector<ds_failure_t> out(array, array + count);
        std::free(array);
        return out;
    }
};

// The record is 144 bytes: id 9, name 32, three zero bytes that align the stage at offset 44, the
// stage, its letter in 16 bytes at 48, the error in 64, then seconds and nanoseconds. The padding
// is compared too, so it must be zero when sent.
TEST_F(History, FailureRecordIsByteExact) {
    ASSERT_EQ(call_home_ds_failure_add("77", "broken", DS_FAIL_SIGN_VERIFY, "bad sign"), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const ds_failure_t f = failures().at(0);
    const std::string expected = field("77", 9) + field("broken", 32) + std::string(3, '\0') + le32(4) +
                                 field("S", 16) + field("bad sign", 64) + le64(f.time.tv_sec) +
                                 le64(f.time.tv_nsec);
    EXPECT_EQ(g_sent[0].type, CH_HA_SYNC_DS_FAILURE);
    EXPECT_EQ(g_sent[0].data, expected);
    EXPECT_EQ(g_sent[0].bulk, 0);
    EXPECT_GT(f.time.tv_sec, 0);
}

TEST_F(History, FailureAddUpdatesOneEntryPerIdValue) {
    ds_info_t *info = make_info("12");
    // The record itself stands for the id here, while the next call gives the text "012". Both
    // have the value 12, so the second call rewrites the first entry's name, stage and error
    // instead of adding one.
    ASSERT_EQ(call_home_ds_failure_add(info, info->name, DS_FAIL_DOWNLOAD, "first"), 0);
    ASSERT_EQ(call_home_ds_failure_add("012", "renamed", DS_FAIL_ACTION, std::string(80, 'e').c_str()), 0);
    // A new id with a null name, which is stored as an empty string. Sorted by value, 3 comes
    // before 12 although it was added later.
    ASSERT_EQ(call_home_ds_failure_add("3", nullptr, DS_FAIL_PARSE, "p"), 0);
    // An empty id reports success but adds nothing and sends nothing, so two entries and three
    // records are expected below.
    EXPECT_EQ(call_home_ds_failure_add("", "x", DS_FAIL_PARSE, "ignored"), 0);
    const auto f = failures();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_STREQ(f[0].id, "3");
    EXPECT_STREQ(f[0].name, "");
    EXPECT_STREQ(f[1].id, "12");
    EXPECT_STREQ(f[1].name, "renamed");
    EXPECT_EQ(f[1].stage, static_cast<uint32_t>(DS_FAIL_ACTION));
    // The error field has 64 bytes, so 80 characters are cut to 63 and a NUL.
    EXPECT_EQ(std::string(f[1].error), std::string(63, 'e'));
    ASSERT_EQ(g_sent.size(), 3u);
    // Offset 48 is the stage letter, after 9 + 32 + 3 + 4 bytes.
    EXPECT_EQ(g_sent[1].data.substr(48, 2), std::string("A\0", 2));
    call_home_ds_info_free(info);
}

TEST_F(History, FailureDeleteSendsOnlyTheId) {
    call_home_ds_failure_del("5");  // none: nothing sent
    EXPECT_TRUE(g_sent.empty());
    ASSERT_EQ(call_home_ds_failure_add("5", "n", DS_FAIL_REGISTER, "t"), 0);
    g_sent.clear();
    // "05" finds the entry stored as "5", and the record carries the stored spelling. It keeps the
    // full 144 bytes, with the 135 after the id zero.
    call_home_ds_failure_del("05");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].data, field("5", 9) + std::string(135, '\0'));
    EXPECT_TRUE(failures().empty());
}

// The apply calls are the receiving side of the sync. They must not send, or a change would go
// back to the peer it came from.
TEST_F(History, StandbyAppliesWithoutSending) {
    ds_failure_t rec{};
    std::strcpy(rec.id, "9");
    std::strcpy(rec.name, "from peer");
    rec.stage = DS_FAIL_PARSE;
    std::strcpy(rec.error, "e");
    rec.time = {1600000000, 7};
    call_home_ds_failure_entry_apply(&rec);  // added with the sender's time
    auto f = failures();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].time.tv_sec, 1600000000);
    EXPECT_EQ(f[0].time.tv_nsec, 7);
    rec.stage = DS_FAIL_ACTION;
    std::memset(rec.name, 'x', sizeof rec.name);  // no NUL: cut to 31
    call_home_ds_failure_entry_apply(&rec);
    f = failures();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].stage, static_cast<uint32_t>(DS_FAIL_ACTION));
    EXPECT_EQ(std::string(f[0].name), std::string(31, 'x'));
    call_home_ds_failure_del_apply("009");
    EXPECT_TRUE(failures().empty());
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(History, BulkSyncAndClear) {
    // Added out of order: by value the sync sends 4, 30, 100, while a text sort would put 100
    // first.
    for (const char *id : {"30", "4", "100"}) ASSERT_EQ(call_home_ds_failure_add(id, "", DS_FAIL_FILE_SAVE, "f"), 0);
    g_sent.clear();
    call_home_ds_failure_gsync();
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].data.substr(0, 2), std::string("4\0", 2));
    EXPECT_EQ(g_sent[2].data.substr(0, 4), std::string("100\0", 4));
    for (const Sent &s : g_sent) EXPECT_EQ(s.bulk, 1);
    g_sent.clear();
    // Clearing is local: the list is emptied without a record to the peer.
    call_home_ds_failure_clear();
    EXPECT_TRUE(failures().empty());
    EXPECT_TRUE(g_sent.empty());
    // Starts from wrong values to show that an empty list still overwrites both outputs.
    ds_failure_t *array = reinterpret_cast<ds_failure_t *>(1);
    uint32_t count = 5;
    EXPECT_EQ(call_home_ds_failure_copy(&array, &count), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
}

// The seven stage values index the letters in order. A value past the end falls back to "U", the
// letter of stage 0.
TEST_F(History, StageTexts) {
    const char *letters = "UDFPSRA";
    for (uint32_t s = 0; s < 7; ++s) EXPECT_EQ(call_home_ds_failure_stage2letter(s), std::string(1, letters[s]));
    EXPECT_STREQ(call_home_ds_failure_stage2letter(7), "U");
    EXPECT_STREQ(call_home_ds_failure_stage2word(DS_FAIL_SIGN_VERIFY), "Sign verification");
    EXPECT_STREQ(call_home_ds_failure_stage2word(99), "Unknown");
}

TEST_F(History, RunStatisticsRecordIsByteExact) {
    ds_info_t *info = make_info("12345678");
    std::strcpy(info->name, "sig name");
    info->exec_limit = 9;
    info->run_stats = {3, 40, 90, {}, {}, 0, 0};
    // Two flags are set, yet the flags byte of the record is 1. Two zero bytes after it align the
    // limit at offset 44, and four 32-bit numbers bring the record to 60 bytes.
    info->content->flags = DS_FLAG_DEINSTALL_AT_LIMIT | DS_FLAG_PREREQ;
    call_home_ds_run_stats_ha_sync(info, true);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].type, CH_HA_SYNC_DS_RUN_STATS);
    EXPECT_EQ(g_sent[0].data, field("12345678", 9) + field("sig name", 32) + std::string("\1\0\0", 3) +
                                  le32(9) + le32(3) + le32(40) + le32(90));
    EXPECT_EQ(g_sent[0].bulk, 1);
    call_home_ds_info_free(info);
}

TEST_F(History, RunStatisticsCopyInIdOrder) {
    ds_run_stats_t *array = reinterpret_cast<ds_run_stats_t *>(1);
    uint32_t count = 3;
    EXPECT_EQ(call_home_ds_statistics_copy(&array, &count), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
    ds_info_t *a = make_info("8"), *b = make_info("2");
    a->run_stats.exec_count = 5;
    a->exec_limit = 7;
    // The copy's flags field keeps the low 8 bits, so 0x1234 comes out as 0x34.
    a->content->flags = 0x1234;
    ASSERT_EQ(call_home_ds_info_list_insert(a), 0);
    ASSERT_EQ(call_home_ds_info_list_insert(b), 0);
    ASSERT_EQ(call_home_ds_statistics_copy(&array, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(array[0].id, "2");
    EXPECT_STREQ(array[1].id, "8");
    EXPECT_EQ(array[1].exec_count, 5u);
    EXPECT_EQ(array[1].exec_limit, 7u);
    EXPECT_EQ(array[1].flags, 0x34);
    EXPECT_STREQ(array[1].name, "sig 8");
    std::free(array);
}

struct LimitCase {
    uint32_t limit;
    uint32_t count;
    bool deinstall;
    std::vector<MainCmd> queued;
};
class Limit : public EngineTest, public ::testing::WithParamInterface<LimitCase> {};
TEST_P(Limit, QueuesAtTheLimit) {
    const LimitCase &c = GetParam();
    ds_info_t *info = make_info("31");
    info->exec_limit = c.limit;
    info->run_stats.exec_count = c.count;
    if (c.deinstall) info->content->flags |= DS_FLAG_DEINSTALL_AT_LIMIT;
    // The check queues a command and leaves the record alone, so the test still frees it.
    call_home_ds_max_exec_limit_check(info);
    EXPECT_EQ(take_main_cmds(), c.queued);
    call_home_ds_info_free(info);
}
// Reaching or passing the limit queues 1000 when the deinstall flag is set and 1001 when it is
// not. A count of 2 against 3 queues nothing, and a limit of 0 means no limit, even after 1000
// runs.
INSTANTIATE_TEST_SUITE_P(Cases, Limit,
                         ::testing::Values(LimitCase{3, 3, true, {{1000, "31"}}},
                                           LimitCase{3, 3, false, {{1001, "31"}}},
                                           LimitCase{3, 4, false, {{1001, "31"}}},
                                           LimitCase{3, 2, true, {}}, LimitCase{0, 0, true, {}},
                                           LimitCase{0, 1000, false, {}}));

TEST_F(History, DownloadStatistics) {
    // Two starts and one failure leave one download in the queue: 2 - 1 = 1, with failed at 1.
    call_home_ds_dnld_statistics_update(DS_DNLD_ONDEMAND, DS_DNLD_STARTED);
    call_home_ds_dnld_statistics_update(DS_DNLD_ONDEMAND, DS_DNLD_STARTED);
    call_home_ds_dnld_statistics_update(DS_DNLD_ONDEMAND, DS_DNLD_FAILED);
    call_home_ds_dnld_statistics_update(2, DS_DNLD_STARTED);  // no such kind
    ds_dnld_stats_t *array = nullptr;
    uint32_t count = 0;
    // The copy returns both kinds, so the unused one comes back as zeros with a zero time.
    ASSERT_EQ(call_home_ds_dnld_statistics_copy(&array, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(array[0].kind, 0u);
    EXPECT_EQ(array[0].in_queue + array[0].failed + array[0].success, 0u);
    EXPECT_EQ(array[0].last.tv_sec, 0);
    EXPECT_EQ(array[1].kind, 1u);
    EXPECT_EQ(array[1].in_queue, 1u);
    EXPECT_EQ(array[1].failed, 1u);
    EXPECT_GT(array[1].last.tv_sec, 0);
    ASSERT_EQ(g_sent.size(), 3u);
    const ds_dnld_stats_t e = array[1];
    EXPECT_EQ(g_sent[2].type, CH_HA_SYNC_DS_DNLD_STATS);
    // In the record the success count, 0 here, comes first of the three counters, while
    // ds_dnld_stats_t holds it last.
    EXPECT_EQ(g_sent[2].data, le32(1) + field("Ondemand", 16) + le32(0) + le32(1) + le32(1) +
                                  le64(e.last.tv_sec) + le64(e.last.tv_nsec));
    std::free(array);

    // A download that ends after a clear finds none in queue.
    call_home_ds_dnld_statistics_clear();
    // The success counts, but the queue counter must stay at 0 rather than go below it. The entry
    // also keeps its kind across the clear.
    call_home_ds_dnld_statistics_update(DS_DNLD_ONDEMAND, DS_DNLD_SUCCEEDED);
    ASSERT_EQ(call_home_ds_dnld_statistics_copy(&array, &count), 0);
    EXPECT_EQ(array[1].in_queue, 0u);
    EXPECT_EQ(array[1].success, 1u);
    EXPECT_EQ(array[1].kind, 1u);
    std::free(array);

    g_sent.clear();
    call_home_ds_dnld_statistics_gsync();
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].data.substr(4, 9), std::string("Periodic\0", 9));
    EXPECT_EQ(g_sent[1].bulk, 1);
    EXPECT_STREQ(call_home_ds_dnld_stat_type2str(5), "Unknown");
}

TEST_F(History, DownloadStatisticsApply) {
    ds_dnld_stats_t rec{DS_DNLD_PERIODIC, 4, 5, 6, {1650000000, 3}};
    call_home_ds_dnld_stats_entry_apply(&rec);
    rec.kind = 2;
    call_home_ds_dnld_stats_entry_apply(&rec);  // ignored
    ds_dnld_stats_t *array = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(call_home_ds_dnld_statistics_copy(&array, &count), 0);
    EXPECT_EQ(array[0].success, 6u);
    EXPECT_EQ(array[0].last.tv_sec, 1650000000);
    EXPECT_EQ(array[1].success, 0u);
    std::free(array);
    EXPECT_TRUE(g_sent.empty());
}

class Active : public EngineTest {};

// The list keeps pointers to the caller's records, not copies, so the records must stay where they
// are while listed.
TEST_F(Active, FindsByEventIdInOrderOfAddition) {
    std::vector<ds_active_event_t> recs(5);
    for (uint32_t i = 0; i < recs.size(); ++i) recs[i].event_id = 10 + i;
    recs[3].event_id = 11;  // a second entry with an id
    for (auto &r : recs) ASSERT_EQ(call_home_ds_active_add(&r), 0);
    EXPECT_EQ(call_home_ds_active_add(&recs[0]), 3);  // already listed
    EXPECT_EQ(call_home_ds_active_lkup(11), &recs[1]);
    EXPECT_EQ(call_home_ds_active_del(&recs[1]), 0);
    EXPECT_EQ(call_home_ds_active_lkup(11), &recs[3]);
    EXPECT_EQ(call_home_ds_active_del(&recs[1]), 1);
    // Unregistration clears the id before the entry leaves.
    recs[0].event_id = 0;
    // The lookup goes by the id the entry holds now, so 10 is gone and 0 finds it. The delete goes
    // by address and still works.
    EXPECT_EQ(call_home_ds_active_lkup(10), nullptr);
    EXPECT_EQ(call_home_ds_active_lkup(0), &recs[0]);
    EXPECT_EQ(call_home_ds_active_del(&recs[0]), 0);
    EXPECT_EQ(call_home_ds_active_lkup(99), nullptr);
    std::vector<ds_active_event_t *> listed;
    for (qel_list_elem *e = qel_list_get_head(wob::ds::engine().active.list()); e; e = e->next)
        listed.push_back(static_cast<ds_active_event_t *>(e->data));
    EXPECT_EQ(listed, (std::vector<ds_active_event_t *>{&recs[2], &recs[3], &recs[4]}));
}

TEST_F(Active, RandomOperationsMatchAWalk) {
    // The fixed seed repeats the same 20000 steps on each run, so a failure can be reproduced.
    std::mt19937 rng(3137);
    std::vector<ds_active_event_t> recs(300);
    std::vector<ds_active_event_t *> order;  // the reference: a plain list
    for (int step = 0; step < 20000; ++step) {
        ds_active_event_t *r = &recs[rng() % recs.size()];
        const bool listed = std::find(order.begin(), order.end(), r) != order.end();
        switch (rng() % 3) {
        case 0:
            if (listed) break;
            r->event_id = 1 + rng() % 400;
            ASSERT_EQ(call_home_ds_active_add(r), 0);
            order.push_back(r);
            break;
        case 1:
            ASSERT_EQ(call_home_ds_active_del(r), listed ? 0 : 1);
            if (listed) order.erase(std::find(order.begin(), order.end(), r));
            break;
        default: {
            // Listed ids run from 1 to 400, so 0 and 401 are lookups that must find nothing.
            const uint32_t eid = rng() % 402;
            ds_active_event_t *expected = nullptr;
            // The first match in order of addition is the right answer when ids repeat.
            for (ds_active_event_t *o : order)
                if (o->event_id == eid) {
                    expected = o;
                    break;
                }
            ASSERT_EQ(call_home_ds_active_lkup(eid), expected) << eid;
        }
        }
    }
}

}  // namespace
