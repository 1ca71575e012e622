// A channel's segments besides the control segment: rings shaped by the
// control segment, the large-data heap (zero-filled, attached by a second
// open, refused when left with another chunk size), and removal by name.
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_shm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chan_layout.h"
#include "shm_root.h"

namespace {

// Nothing reads this pointer: it is kept for its initializer, which runs instance() before the
// tests; they reach the root through root().
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

bool exists(const char *entry) {
    const auto left = qel::test::ShmRootEnvironment::root().entries();
    return std::find(left.begin(), left.end(), entry) != left.end();
}

// The control block is a plain heap object filled by hand, since the shape comes from its name,
// msg_count and msg_size alone. Ring 0 is opened first, because ring 5 takes it as its store.
TEST(IpcOpenRing, OpensTheEndpointsRingWithTheChannelsShape) {
    auto ctl = std::make_unique<qel_ipc_ctl>();
    std::strcpy(ctl->name, "rc");
    ctl->msg_count = 16;
    ctl->msg_size = 64;
    // other starts non-null, so the null check below proves that a refused open clears its output.
    qel_ring *r0 = nullptr, *r5 = nullptr, *other = reinterpret_cast<qel_ring *>(1);
    ASSERT_EQ(qel_ipc_open_ring(ctl.get(), 0, nullptr, &r0), 0u);
    ASSERT_EQ(qel_ipc_open_ring(ctl.get(), 5, r0, &r5), 0u);
    EXPECT_TRUE(exists("rc.0"));
    EXPECT_TRUE(exists("rc.5"));
    EXPECT_EQ(qel_ring_get_size(r5), 16u);
    EXPECT_EQ(qel_ring_get_num(r5), 5u);
    EXPECT_EQ(qel_ring_get_free_count(r0), 16u);

    // Ring numbers end at 31, so 32 is the first one refused.
    EXPECT_EQ(qel_ipc_open_ring(ctl.get(), 32, r0, &other), QEL_IPC_E(22));
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(qel_ipc_open_ring(ctl.get(), 6, nullptr, &other), QEL_IPC_E(22)) << "no store";
    // Ring 5 still exists with 64-byte messages, so asking for 128 under the same name gives E(17)
    // instead of a reshaped ring.
    ctl->msg_size = 128;
    EXPECT_EQ(qel_ipc_open_ring(ctl.get(), 5, r0, &other), QEL_IPC_E(17)) << "left with another shape";
    // Filling the whole array leaves no terminator. This comes last, and the cleanup spells out
    // "rc", because the name is unusable from here on.
    std::memset(ctl->name, 'n', sizeof ctl->name);
    EXPECT_EQ(qel_ipc_open_ring(ctl.get(), 1, r0, &other), QEL_IPC_E(22)) << "unterminated name";
    qel_ring_close(&r5);
    qel_ring_close(&r0);
    qel_ipc_cleanup("rc");
}

TEST(IpcHeap, CreatesZeroFilledHeapNamedAfterTheChannel) {
    uint32_t h = 0, again = 0;
    ASSERT_EQ(qel_ipc_init_large_data_heap("chan", 128, 8192 + 2048, &h), 0u);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(exists("chan.heap"));

    auto *p = static_cast<uint8_t *>(qel_mem_vchunk_malloc(h, 300));
    ASSERT_NE(p, nullptr);
    // Dirties the chunk before freeing it: if the next allocation gets the same bytes back, only
    // clearing can make them zero.
    std::memset(p, 0xff, 300);
    ASSERT_EQ(qel_mem_vchunk_free(h, p), 0);
    p = static_cast<uint8_t *>(qel_mem_vchunk_malloc(h, 300));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + 300, [](uint8_t b) { return b == 0; }));

    ASSERT_EQ(qel_ipc_init_large_data_heap("chan", 128, 8192 + 2048, &again), 0u);
    // A chunk handle taken through h resolves through again to the same address, so both opens see
    // one heap.
    EXPECT_EQ(qel_mem_vchunk_handle_to_addr(again, qel_mem_vchunk_addr_to_handle(h, p)), p);
    EXPECT_EQ(qel_mem_vchunk_free(h, p), 0);
    EXPECT_EQ(qel_mem_vchunk_close(&again), 0);
    EXPECT_EQ(qel_mem_vchunk_close(&h), 0);
    // E(2) reports only the absent control segment; the heap is removed all the same, as the next
    // check shows.
    EXPECT_EQ(qel_ipc_cleanup("chan"), QEL_IPC_E(2)) << "no control segment";
    EXPECT_FALSE(exists("chan.heap"));
}

TEST(IpcHeap, RefusesAHeapLeftWithAnotherChunkSizeAndBadArguments) {
    uint32_t h = 0, other = 7;
    ASSERT_EQ(qel_ipc_init_large_data_heap("left", 128, 8192 + 2048, &h), 0u);
    // Only the chunk size differs, 2048 against 128; other starts at 7 to show that the refusal
    // zeroes it.
    EXPECT_EQ(qel_ipc_init_large_data_heap("left", 2048, 8192 + 2048, &other), QEL_IPC_E(22));
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(qel_mem_vchunk_close(&h), 0);
    qel_ipc_cleanup("left");

    EXPECT_EQ(qel_ipc_init_large_data_heap(nullptr, 128, 8192, &h), QEL_IPC_E(22));
    EXPECT_EQ(qel_ipc_init_large_data_heap("", 128, 8192, &h), QEL_IPC_E(22));
    EXPECT_EQ(qel_ipc_init_large_data_heap("x", 128, 8192, nullptr), QEL_IPC_E(22));
}

// Leaves a 64-byte segment behind under name: closing drops the mapping, not the entry. A failed
// ASSERT returns from this helper only, not from the calling test.
void make(const std::string &name) {
    qel_shm_segment seg{};
    int existed = 0;
    ASSERT_EQ(qel_shm_open(name.c_str(), 64, &seg, &existed), 0) << name;
    qel_shm_close(&seg);
}

TEST(IpcCleanup, RemovesRingsHeapAndControlSegment) {
    const std::string ch(32, 'c');  // the longest name: no segment name is cut
    // The ring numbers have gaps, so a removal that stopped at the first missing ring would leave
    // .7 and .31 behind.
    const std::vector<std::string> mine = {ch, ch + ".0", ch + ".7", ch + ".31", ch + ".heap"};
    for (const std::string &n : mine) make(n);
    make("other.0");
    ASSERT_EQ(qel_ipc_cleanup(ch.c_str()), 0u);
    const std::vector<std::string> left = qel::test::ShmRootEnvironment::root().entries();
    for (const std::string &n : mine)
        EXPECT_EQ(std::count(left.begin(), left.end(), n), 0) << n;
    EXPECT_EQ(std::count(left.begin(), left.end(), "other.0"), 1);

    EXPECT_EQ(qel_ipc_cleanup(ch.c_str()), QEL_IPC_E(2)) << "nothing left to remove";
    qel_ipc_cleanup("other");
}

TEST(IpcCleanup, RefusesBadNames) {
    EXPECT_EQ(qel_ipc_cleanup(nullptr), QEL_IPC_E(22));
    EXPECT_EQ(qel_ipc_cleanup(""), QEL_IPC_E(22));
    // One character above the 32 that the test above accepts.
    EXPECT_EQ(qel_ipc_cleanup(std::string(33, 'x').c_str()), QEL_IPC_E(22));
}

}  // namespace
