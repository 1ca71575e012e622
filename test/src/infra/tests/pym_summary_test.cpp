// Result slots: the failure summary written within its budget and read back
// from bytes that another process may have filled with anything, and the
// slot a child fills.
#include "results.h"

#include "shm_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pym::summary_detail::encode_entry;

std::string printed(const uint8_t *summary, size_t len) {
    pym::OutBuffer out;
    pym::summary_print(out, summary, len, {3, 42, nullptr});
    return out.text();
}

TEST(SummaryEncode, EntryRoundTripsAndTextsAreCut) {
    uint8_t buf[PYM_RESULTS_SUMMARY_SIZE] = {};
    const std::string long_cond(300, 'c');
    size_t used = encode_entry(buf, 0, "f:leaf:", "a.c", 12, "body", nullptr);
    ASSERT_EQ(used, 3u + 6 + std::strlen("a.c:12:body"));
    EXPECT_EQ(buf[0], 6);  // the trailing ':' of the path is not kept
    EXPECT_EQ(buf[used - 1], 0);  // no condition
    const size_t second = encode_entry(buf, used, "f:x", "b.c", 1, "g", long_cond.c_str());
    EXPECT_EQ(buf[used + second - 1 - PYM_SUMMARY_TEXT_MAX], PYM_SUMMARY_TEXT_MAX);
    used += second;
    buf[used++] = PYM_SUMMARY_END;
    EXPECT_EQ(printed(buf, used), "---- f:leaf:[PROC 3 pid=42]\n     a.c:12:body()\n"
                                  "---- f:x:[PROC 3 pid=42]\n     b.c:1:g()\n     condition(" +
                                      std::string(PYM_SUMMARY_TEXT_MAX, 'c') + ")\n\n");
}

TEST(SummaryEncode, EntryThatPassesTheBudgetIsNotWritten) {
    uint8_t buf[PYM_RESULTS_SUMMARY_SIZE] = {};
    // 3 + 1 + 5 ("f:1:g") + 0 = 9 bytes, plus the end byte's reserve.
    EXPECT_EQ(encode_entry(buf, pym::kSummaryBudget - 10, "p", "f", 1, "g", nullptr), 9u);
    EXPECT_EQ(encode_entry(buf, pym::kSummaryBudget - 9, "p", "f", 1, "g", nullptr), 0u);
}

struct GarbageRow {
    const char *name;
    std::vector<uint8_t> bytes;
    size_t len;  // as the slot claims
    const char *out;
};

class SummaryRead : public ::testing::TestWithParam<GarbageRow> {};

// Each summary sits at the very end of its buffer, so that a read past the
// bytes claimed or past the summary's size is caught by ASan.
TEST_P(SummaryRead, StaysWithinItsBytes) {
    const GarbageRow &row = GetParam();
    std::vector<uint8_t> heap(row.bytes);
    EXPECT_EQ(printed(heap.data(), row.len < heap.size() ? row.len : heap.size()), row.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryRead,
    ::testing::Values(
        GarbageRow{"empty", {}, 0, "\n"},
        GarbageRow{"end_only", {PYM_SUMMARY_END}, 1, "\n"},
        GarbageRow{"truncated", {PYM_SUMMARY_TRUNCATED, PYM_SUMMARY_END}, 2,
                   "     <truncated summary from node=Unknown>\n\n"},
        GarbageRow{"length_past_end", {1, 'p', 200, 'x'}, 4, "\n"},
        GarbageRow{"claimed_short", {1, 'p', 1, 'w', 0, PYM_SUMMARY_END}, 4, "\n"},
        GarbageRow{"bad_length_byte", {1, 'p', 254, 'w', 0}, 5, "\n"},
        GarbageRow{"stops_at_malformed",
                   {1, 'p', 1, 'w', 1, 'c', 1, 'q', 250},
                   9,
                   "---- p:[PROC 3 pid=42]\n     w()\n     condition(c)\n\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A slot claiming more than it holds is read only to the summary's size.
TEST(SummaryRead, ClaimedLengthIsBoundedBySummarySize) {
    std::vector<uint8_t> all(PYM_RESULTS_SUMMARY_SIZE, 1);  // "entries" of 1-byte texts
    const std::string out = printed(all.data(), 0xFFFFFFFFu);
    EXPECT_FALSE(out.empty());
}

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// A suite as a child process sees it after its run, its slot named.
struct ChildSuite {
    pym_suite *s = nullptr;
    ChildSuite(const char *segment, int slot) {
        EXPECT_EQ(pym_create(&s), 0);
        EXPECT_EQ(pthread_mutex_init(&s->mutex, nullptr), 0);
        s->mutex_ready = true;
        s->shm_res = strdup(segment);
        s->slot_index = slot;
        s->executed = 3;
        s->failed = 1;
        s->checkpoints = 7;
        s->start_ms = pym_get_time();
    }
    ~ChildSuite() { pym_destroy(&s); }
};

TEST(OwnSlot, FilledWithinTheSegmentAndRefusedOutsideIt) {
    pym::ResultSegment seg;
    ASSERT_EQ(seg.create(2), 0);
    EXPECT_EQ(seg.slot(2), nullptr);
    EXPECT_EQ(seg.slot(-1), nullptr);
    seg.slot(1)->executed = PYM_RESULTS_UNSET;
    for (int outside : {2, -1, 1000}) {
        ChildSuite child(seg.name(), outside);
        EXPECT_FALSE(pym::results_fill_own_slot(child.s)) << outside;
    }
    EXPECT_EQ(seg.slot(1)->executed, PYM_RESULTS_UNSET);
    ChildSuite child(seg.name(), 1);
    ASSERT_TRUE(pym::results_fill_own_slot(child.s));
    const pym_results_slot *slot = seg.slot(1);
    EXPECT_EQ(slot->executed, 3u);
    EXPECT_EQ(slot->failed, 1u);
    EXPECT_EQ(slot->checkpoints, 7u);
    EXPECT_EQ(slot->summary_len, 1u);
    EXPECT_EQ(slot->summary[0], PYM_SUMMARY_END);
}

TEST(OwnSlot, NoSegmentNoSlot) {
    ChildSuite child("pym_res.absent", 0);
    EXPECT_FALSE(pym::results_fill_own_slot(child.s));
}

}  // namespace
