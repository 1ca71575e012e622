// The network services' process-wide state: the dispatch manager stored once,
// and the two slot-pair predicates.
#include <gtest/gtest.h>
#include <qel/qel_dm.h>
#include <qel/qel_netinfra.h>

#include "test_support.h"

namespace {

TEST(NetinfraState, SlotPairPredicates) {
    int a = 0, b = 0;
    struct Row {
        const void *x, *y;
        bool both_or_none;
        uint32_t either;
    };
    const Row rows[] = {
        {nullptr, nullptr, true, 0u},
        {&a, nullptr, false, 1u},
        {nullptr, &b, false, 1u},
        {&a, &b, true, 0xffffffffu},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(qel_is_both_set_or_both_unset(r.x, r.y), r.both_or_none);
        EXPECT_EQ(qel_is_either_or_neither_set(r.x, r.y), r.either);
    }
}

TEST(NetinfraState, NotStartedUntilTheServicesStart) { EXPECT_FALSE(qel_netinfra_is_init()); }

// The stored dispatch manager stays for the life of the process: each case
// runs in a child of its own.
TEST(NetinfraState, DispatchManagerIsStoredOnceAndOnlyALiveOne) {
    EXPECT_IN_CHILD({
        EXPECT_EQ(qel_netinfra_get_qdm(), 0u);
        EXPECT_EQ(qel_netinfra_register_qdm(0), 0xa0000016u);
        EXPECT_EQ(qel_netinfra_register_qdm(0x12345678u), 0xa0000016u);
        qel_dm_handle first = 0, second = 0;
        ASSERT_EQ(qel_dm_create(&first, "netinfra first", 0), 0);
        ASSERT_EQ(qel_dm_create(&second, "netinfra second", 0), 0);
        EXPECT_EQ(qel_netinfra_register_qdm(first), 0u);
        EXPECT_EQ(qel_netinfra_register_qdm(second), 0xa0000010u);
        EXPECT_EQ(qel_netinfra_get_qdm(), first);
    });
}

}  // namespace
