// A channel's large-data heap: its segment name, zero-filled allocations, a
// second open attaching, and a heap left with another chunk size refused.
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "shm_root.h"

namespace {

// Each test works under a channel name of its own, opens the heap through the IPC call and then
// uses it through the vchunk calls. Closing the handles comes first, then qel_ipc_cleanup.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

bool exists(const char *entry) {
    const auto left = qel::test::ShmRootEnvironment::root().entries();
    return std::find(left.begin(), left.end(), entry) != left.end();
}

TEST(IpcHeap, CreatesZeroFilledHeapNamedAfterTheChannel) {
    uint32_t h = 0, again = 0;
    ASSERT_EQ(qel_ipc_init_large_data_heap("chan", 128, 8192 + 2048, &h), 0u);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(exists("chan.heap"));

    auto *p = static_cast<uint8_t *>(qel_mem_vchunk_malloc(h, 300));
    ASSERT_NE(p, nullptr);
    // Dirtying the chunk first gives the zero check something to catch: if malloc returned the
    // same memory uncleared, 0xff bytes would show.
    std::memset(p, 0xff, 300);
    ASSERT_EQ(qel_mem_vchunk_free(h, p), 0);
    p = static_cast<uint8_t *>(qel_mem_vchunk_malloc(h, 300));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + 300, [](uint8_t b) { return b == 0; }));

    ASSERT_EQ(qel_ipc_init_large_data_heap("chan", 128, 8192 + 2048, &again), 0u);
    // A handle taken through h must resolve through again to the very same address, so both opens
    // reach one heap.
    EXPECT_EQ(qel_mem_vchunk_handle_to_addr(again, qel_mem_vchunk_addr_to_handle(h, p)), p);
    EXPECT_EQ(qel_mem_vchunk_free(h, p), 0);
    EXPECT_EQ(qel_mem_vchunk_close(&again), 0);
    EXPECT_EQ(qel_mem_vchunk_close(&h), 0);
    // The return code reports the missing control segment, yet the heap's entry must still be gone
    // afterwards.
    EXPECT_EQ(qel_ipc_cleanup("chan"), QEL_IPC_E(2)) << "no control segment";
    EXPECT_FALSE(exists("chan.heap"));
}

TEST(IpcHeap, RefusesAHeapLeftWithAnotherChunkSizeAndBadArguments) {
    // other starts at 7 so that the 0 expected later proves the refused call wrote to it.
    uint32_t h = 0, other = 7;
    ASSERT_EQ(qel_ipc_init_large_data_heap("left", 128, 8192 + 2048, &h), 0u);
    EXPECT_EQ(qel_ipc_init_large_data_heap("left", 2048, 8192 + 2048, &other), QEL_IPC_E(22));
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(qel_mem_vchunk_close(&h), 0);
    qel_ipc_cleanup("left");

    EXPECT_EQ(qel_ipc_init_large_data_heap(nullptr, 128, 8192, &h), QEL_IPC_E(22));
    EXPECT_EQ(qel_ipc_init_large_data_heap("", 128, 8192, &h), QEL_IPC_E(22));
    EXPECT_EQ(qel_ipc_init_large_data_heap("x", 128, 8192, nullptr), QEL_IPC_E(22));
}

}  // namespace
