// Channel attributes: the defaults and what validation refuses.
#include <qel/qel_ipc.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(IpcAttr, InitFillsTheDefaultsOverAZeroedRecord) {
    qel_ipc_attr a;
    // A nonzero fill shows any byte that the init leaves unwritten.
    std::memset(&a, 0xa5, sizeof a);
    ASSERT_EQ(qel_ipc_attr_init(&a, QEL_IPC_ROLE_SERVER), 0u);
    qel_ipc_attr want;
    // Zeroes the padding of the expected record too, since memcmp compares every byte and not just
    // the fields.
    std::memset(&want, 0, sizeof want);
    want.type = 1;
    want.mode = 1;
    want.role = 1;
    want.max_clients = 1;
    want.msg_count = 128;
    want.low_water_pct = 30;
    want.high_water_pct = 70;
    want.msg_size = 128;
    want.reserved2 = 8;
    EXPECT_EQ(std::memcmp(&a, &want, sizeof a), 0) << "padding included";
    EXPECT_EQ(qel_ipc_attr_is_valid(&a), 0u);
    EXPECT_EQ(qel_ipc_attr_init(nullptr, 0), QEL_IPC_E(22));

    qel_ipc_send_attr s;
    std::memset(&s, 0xa5, sizeof s);
    ASSERT_EQ(qel_ipc_send_attr_init(&s), 0u);
    // The OR is 0 only if each of the four fields is 0.
    EXPECT_EQ(s.dest_ep | s.reserved | s.timeout_ms | s.priority, 0u);
    EXPECT_EQ(qel_ipc_send_attr_init(nullptr), QEL_IPC_E(22));
}

struct Case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(qel_ipc_attr &);
    uint32_t want;
};

// Each entry changes one field of a valid record. Type 3, mode 2 and close flags 1 pass while the
// next value up is refused; 0 is a valid mode but not a valid type. The crossed percentages put
// the low mark at 80, above the default high mark of 70, and still pass.
const Case kCases[] = {
    {"type 0", [](qel_ipc_attr &a) { a.type = 0; }, QEL_IPC_E(22)},
    {"type 3", [](qel_ipc_attr &a) { a.type = 3; }, 0},
    {"type 4", [](qel_ipc_attr &a) { a.type = 4; }, QEL_IPC_E(22)},
    {"mode 0", [](qel_ipc_attr &a) { a.mode = 0; }, 0},
    {"mode 2", [](qel_ipc_attr &a) { a.mode = 2; }, 0},
    {"mode 3", [](qel_ipc_attr &a) { a.mode = 3; }, QEL_IPC_E(22)},
    {"role 2", [](qel_ipc_attr &a) { a.role = 2; }, QEL_IPC_E(22)},
    {"close flags 1", [](qel_ipc_attr &a) { a.close_flags = 1; }, 0},
    {"close flags 2", [](qel_ipc_attr &a) { a.close_flags = 2; }, QEL_IPC_E(22)},
    // Checked only when a server opens.
    {"message count 7", [](qel_ipc_attr &a) { a.msg_count = 7; }, 0},
    {"message size 4097", [](qel_ipc_attr &a) { a.msg_size = 4097; }, 0},
    {"percentages crossed", [](qel_ipc_attr &a) { a.low_water_pct = 80; }, 0},
};

class IpcAttrValid : public ::testing::TestWithParam<Case> {};

TEST_P(IpcAttrValid, ChecksTypeModeRoleAndCloseFlagsOnly) {
    qel_ipc_attr a;
    ASSERT_EQ(qel_ipc_attr_init(&a, QEL_IPC_ROLE_CLIENT), 0u);
    // Applied after the init, so the other fields keep their valid defaults and the result depends
    // on this change alone.
    GetParam().change(a);
    EXPECT_EQ(qel_ipc_attr_is_valid(&a), GetParam().want) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Fields, IpcAttrValid, ::testing::ValuesIn(kCases));

TEST(IpcAttr, NullIsInvalid) { EXPECT_EQ(qel_ipc_attr_is_valid(nullptr), QEL_IPC_E(22)); }

}  // namespace
