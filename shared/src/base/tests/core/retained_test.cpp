#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "retained.h"

namespace {

std::vector<uint32_t> g_released;

void release_record(uint32_t handle) noexcept { g_released.push_back(handle); }

using Held = qel::Retained<int, release_record>;

// Whatever way a holder ends, its reference is dropped exactly once, and
// not at all when handed on or when nothing was retained.
TEST(Retained, DropsTheReferenceOnceWhateverTheExit) {
    int record = 0;
    g_released.clear();
    { Held held(7, &record); }
    { Held none(8, nullptr); }
    {
        Held first(9, &record);
        Held moved(std::move(first));
        moved.reset();
        moved.reset();
    }
    {
        Held target(10, &record);
        target = Held(11, &record);
    }
    {
        Held kept(12, &record);
        EXPECT_EQ(kept.release(), &record);
    }
    EXPECT_EQ(g_released, (std::vector<uint32_t>{7, 9, 10, 11}));
}

}  // namespace
