// The policy shim registry: registration checks, deregistration, the op
// guard and the thread's current shim. The registry is process-wide, so
// each case runs in a child process.
#include <gtest/gtest.h>

#include <functional>

#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Checks how the shim registry takes, refuses and gives up registrations, and how an op id selects
// a shim for the calling thread. A table of edits to a good registration record compares the
// return code, the logged record and the registry's count. The later tests also start the services
// and bind a client, because copying, refused deregistration and the op guard show through a live
// binding. Shims have to be registered before the services start, since a started service refuses
// new ones.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Gives the iterator slots a non-null address. The cases that use it register a shim without
// starting the services.
void never_called() {}

// One row: a change to a good record, the state to set before the call, and what the call must
// return and log. A record can go with rc 0 too, as in next_without_itr_pair, so the two are
// checked separately.
struct RegCase {
    const char *name;
    std::function<void(qel_plc_shim_registration &)> edit;
    cerrno rc;
    const char *record;  // a record the call writes ("" for none)
    // Sets the started flag through the test hook alone; no services run in these cases.
    bool started = false;
    bool id_taken = false;  // shim 3 registered before
};

class Registration : public ::testing::TestWithParam<RegCase> {};

// A taken id is added before the count is read, so `before` includes it. For id_in_use the count
// stays at 1, yet the id is still registered because the earlier shim keeps it; for good the count
// goes from 0 to 1.
TEST_P(Registration, IsCheckedInOrder) {
    const RegCase &c = GetParam();
    EXPECT_IN_CHILD({
        if (c.id_taken) {
            ASSERT_EQ(policy().add(3), 0u);
        }
        const int before = qel_plc_get_num_reg_shims();
        qel_plc_shim_registration reg = TestPolicy::registration(3, {});
        c.edit(reg);
        qel_netinfra_test_set_started(c.started);
        ErrorMark mark;
        EXPECT_EQ(qel_plc_shim_register(&reg), c.rc);
        if (c.record[0] != '\0') {
            EXPECT_EQ(mark.count(c.record), 1u) << c.record;
        }
        EXPECT_EQ(qel_plc_get_num_reg_shims(), before + (c.rc == 0 ? 1 : 0));
        EXPECT_EQ(qel_plc_is_shim_registered(reg.shim_id), c.rc == 0 || c.id_taken);
    });
}

// Each refused row breaks one rule, so the expected code names that rule. The good record fills
// the sync slot of bind, cmap set and pmap set: adding async gives "both" and clearing sync gives
// "neither", under the same code.
const RegCase kRegCases[] = {
    {"good", [](qel_plc_shim_registration &) {}, 0, ""},
    {"started", [](qel_plc_shim_registration &) {}, 0xa0000010, "PLERROR108: Policy service already initialized",
     true},
    {"no_marker", [](qel_plc_shim_registration &r) { r.magic = 0; }, 0xa000004a,
     "PLERROR104: Bad magic in shim registration struct"},
    {"null_name", [](qel_plc_shim_registration &r) { r.name = nullptr; }, 0xa0000016,
     "PLERROR105: shim registration errored"},
    {"empty_name", [](qel_plc_shim_registration &r) { r.name = ""; }, 0xa0000016,
     "PLERROR105: shim registration errored"},
    {"id_0", [](qel_plc_shim_registration &r) { r.shim_id = 0; }, 0xa0000016, "PLERROR332: shim id 0"},
    {"id_7", [](qel_plc_shim_registration &r) { r.shim_id = 7; }, 0xa0000016, "PLERROR332: shim id 7"},
    {"id_in_use", [](qel_plc_shim_registration &) {}, 0xa0000011, "PLERROR332: shim id 3 - is already in use", false,
     true},
    {"no_unbind", [](qel_plc_shim_registration &r) { r.handlers.unbind = nullptr; }, 0xa0000016,
     "PLERROR304: shim id 3 - unbind handler is NULL"},
    {"bind_both",
     [](qel_plc_shim_registration &r) {
         r.handlers.bind_async = [](qel_plc_shim_info *, qel_plc_shim_bind_ctx *, uint32_t) { return cerrno{0}; };
     },
     0xa0000016, "PLERROR325: shim id 3 - bind handler sync and async"},
    {"bind_neither", [](qel_plc_shim_registration &r) { r.handlers.bind_sync = nullptr; }, 0xa0000016,
     "PLERROR325"},
    {"cmap_set_both",
     [](qel_plc_shim_registration &r) {
         r.handlers.cmap_set_async = [](qel_plc_shim_info *, qel_plc_shim_bind_ctx *, qel_plc_olist_req *,
                                        uint32_t) { return cerrno{0}; };
     },
     0xa0000016, "PLERROR326: shim id 3 - cmap set handler sync and async"},
    {"cmap_set_neither", [](qel_plc_shim_registration &r) { r.handlers.cmap_set_sync = nullptr; }, 0xa0000016,
     "PLERROR326"},
    {"pmap_set_neither", [](qel_plc_shim_registration &r) { r.handlers.pmap_set_sync = nullptr; }, 0xa0000016,
     "PLERROR327: shim id 3 - pmap set handler sync and async"},
    {"itr_a_only", [](qel_plc_shim_registration &r) { r.handlers.cmap_itr_a = never_called; }, 0xa0000016,
     "PLERROR330: shim id 3 - cmap itr handler mismatch"},
    {"itr_pair_without_next",
     [](qel_plc_shim_registration &r) { r.handlers.cmap_itr_a = r.handlers.cmap_itr_b = never_called; },
     0xa0000016, "PLERROR328: shim id 3 - cmap itr handler sync and async"},
    {"itr_pair_both_next",
     [](qel_plc_shim_registration &r) {
         // Setting a and b together satisfies the check behind PLERROR330; what is left is that
         // both next slots are filled, where the pair needs exactly one.
         r.handlers.cmap_itr_a = r.handlers.cmap_itr_b = never_called;
         r.handlers.cmap_itr_next_sync = r.handlers.cmap_itr_next_async = never_called;
     },
     0xa0000016, "PLERROR328"},
    {"itr_pair_one_next",
     [](qel_plc_shim_registration &r) {
         // Fills a, b and the async next and leaves the sync next null, the one complete iterator
         // set in this table.
         r.handlers.cmap_itr_a = r.handlers.cmap_itr_b = r.handlers.cmap_itr_next_async = never_called;
     },
     0, ""},
    {"next_without_itr_pair",
     [](qel_plc_shim_registration &r) { r.handlers.cmap_itr_next_sync = r.handlers.cmap_itr_next_async = never_called; },
     0, "PLERROR329: shim id 3 - cmap itr handler mismatch"},
};

INSTANTIATE_TEST_SUITE_P(Checks, Registration, ::testing::ValuesIn(kRegCases),
                         [](const ::testing::TestParamInfo<RegCase> &i) { return std::string(i.param.name); });

// A null record gives the same code as a bad field, 0xa0000016, so the PLERROR103 record is what
// tells the two apart.
TEST(PlcRegistry, NullRecordsAreRefused) {
    EXPECT_IN_CHILD({
        ErrorMark mark;
        EXPECT_EQ(qel_plc_shim_register(nullptr), 0xa0000016u);
        EXPECT_EQ(mark.count("PLERROR103: invalid/NULL registration struct"), 1u);
        EXPECT_EQ(qel_plc_shim_registration_init(nullptr), 0xa0000016u);
    });
}

// Ids 1 to 6 fill the registry; no further registration gets in.
TEST(PlcRegistry, SixShimsThenNoMore) {
    EXPECT_IN_CHILD({
        for (uint32_t id = 1; id <= 6; ++id) ASSERT_EQ(policy().add(id), 0u) << id;
        EXPECT_EQ(qel_plc_get_num_reg_shims(), 6);
        for (uint32_t id = 0; id <= 7; ++id) {
            qel_plc_shim_registration reg = TestPolicy::registration(id, {});
            // A full registry has no code of its own: 1 to 6 fail as taken with 0xa0000011, while
            // 0 and 7 fail as out of range with 0xa0000016.
            EXPECT_EQ(qel_plc_shim_register(&reg), id >= 1 && id <= 6 ? 0xa0000011u : 0xa0000016u) << id;
        }
        EXPECT_EQ(qel_plc_get_num_reg_shims(), 6);
        EXPECT_FALSE(qel_plc_is_shim_registered(0));
        EXPECT_FALSE(qel_plc_is_shim_registered(9));
    });
}

// The bind gives the proof. The services start after the caller's record was changed, so a service
// that still read that record would meet the null bind_sync and id 5; instead the bind reaches
// shim 4 once.
TEST(PlcRegistry, RegistrationCopiesTheSlotsAndKeepsTheName) {
    EXPECT_IN_CHILD({
        qel_plc_shim_registration reg = TestPolicy::registration(4, {});
        ASSERT_EQ(qel_plc_shim_register(&reg), 0u);
        // The service took its copy: changing the caller's record changes
        // nothing of the registered shim.
        reg.handlers.bind_sync = nullptr;
        reg.shim_id = 5;
        EXPECT_TRUE(qel_plc_is_shim_registered(4));
        EXPECT_FALSE(qel_plc_is_shim_registered(5));
        ASSERT_EQ(start_services(), 0u);
        unbind(bound_client(QEL_PLC_CLIENT_TEST, 1));
        EXPECT_EQ(policy().counts(4).binds.load(), 1u);
        EXPECT_EQ(policy().counts(4).init.load(), 1u);
        stop_services();
    });
}

// A second deregistration finds nothing and returns the same 0xa0000002 as id 9, which is outside
// 1 to 6. Adding 2 again must succeed, so the entry itself has to be cleared and not just the
// count.
TEST(PlcRegistry, DeregisterFreesTheIdForANewRegistration) {
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(2), 0u);
        EXPECT_EQ(qel_plc_shim_deregister(2), 0u);
        EXPECT_EQ(qel_plc_get_num_reg_shims(), 0);
        EXPECT_FALSE(qel_plc_is_shim_registered(2));
        EXPECT_EQ(qel_plc_shim_deregister(2), 0xa0000002u);
        EXPECT_EQ(qel_plc_shim_deregister(9), 0xa0000002u);
        EXPECT_EQ(policy().add(2), 0u);
        EXPECT_TRUE(qel_plc_is_shim_registered(2));
    });
}

// Bindings keep pointers to the entries: a shim stays registered while the
// services run and while a binding that went to it lives.
TEST(PlcRegistry, DeregisterIsRefusedWhileItsShimIsInUse) {
    // The same 0xa0000010 comes back for two reasons in turn: first the services run, then they
    // have stopped but the client's binding lives on. The late unbind still has to reach shim 2's
    // handler; after it nothing holds the entry.
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(2), 0u);
        ASSERT_EQ(start_services(), 0u);
        EXPECT_EQ(qel_plc_shim_deregister(2), 0xa0000010u);
        const uint32_t client = bound_client(QEL_PLC_CLIENT_TEST, 1);
        stop_services();
        // The client never unbound: its binding outlives the stop.
        EXPECT_EQ(qel_plc_shim_deregister(2), 0xa0000010u);
        unbind(client);
        EXPECT_EQ(policy().counts(2).unbinds.load(), 1u);
        EXPECT_EQ(qel_plc_shim_deregister(2), 0u);
    });
}

TEST(PlcRegistry, ShimAllocatorFreesWhatItGives) {
    void *p = qel_plc_shim_malloc(64);
    ASSERT_NE(p, nullptr);
    qel_plc_shim_free(p);
    // Null has to be accepted; there is no result to check, so a crash would be the failure.
    qel_plc_shim_free(nullptr);
}

// The op guard makes the op id's shim the thread's current shim, which picks
// the bind record a shim is given; zero shim bits leave it as it was.
TEST(PlcRegistry, OpGuardSetsTheThreadsCurrentShim) {
    // Holding both async binds keeps their operations open, so the op ids stay usable until
    // release(). A held id is the client's op id with the shim's number in the mask bits: clearing
    // them from ops2[0] gives b.handle.op_id.
    EXPECT_IN_CHILD({
        PolicyScript held;
        held.bind = Slot::kAsync;
        held.hold = true;
        ASSERT_EQ(policy().add(2, held), 0u);
        ASSERT_EQ(policy().add(5, held), 0u);
        ASSERT_EQ(start_services(), 0u);
        const Bind b = bind_client(QEL_PLC_CLIENT_TEST, 1);
        ASSERT_EQ(b.rc, 0u);
        const std::vector<uint32_t> ops2 = policy().held(2);
        const std::vector<uint32_t> ops5 = policy().held(5);
        ASSERT_EQ(ops2.size(), 1u);
        ASSERT_EQ(ops5.size(), 1u);
        EXPECT_EQ((ops2[0] & QEL_PLC_OP_ID_SHIM_MASK) >> QEL_PLC_OP_ID_SHIM_SHIFT, 2u);
        EXPECT_EQ((ops5[0] & QEL_PLC_OP_ID_SHIM_MASK) >> QEL_PLC_OP_ID_SHIM_SHIFT, 5u);
        EXPECT_EQ(ops2[0] & ~QEL_PLC_OP_ID_SHIM_MASK, b.handle.op_id);

        std::thread([&] {
            // A new thread starts without a current shim. An ASSERT that fails here leaves just
            // the lambda, and the join still follows.
            qel_async_ctx *ctx = nullptr;
            ASSERT_EQ(qel_plc_shim_op_guard(ops5[0], &ctx), 0u);
            EXPECT_EQ(qel_plc_shim_get_bind_ctx(ctx), policy().counts(5).last_bind.load());
            EXPECT_EQ(qel_plc_shim_op_yield(ctx), 0u);
            // The bare op id has zero shim bits, so the thread keeps shim 5 from the guard before,
            // although that guard was already yielded.
            ASSERT_EQ(qel_plc_shim_op_guard(b.handle.op_id, &ctx), 0u);
            EXPECT_EQ(qel_plc_shim_get_bind_ctx(ctx), policy().counts(5).last_bind.load());
            EXPECT_EQ(qel_plc_shim_op_yield(ctx), 0u);
            // Nonzero shim bits replace the current shim, so the same binding now gives shim 2's
            // record.
            ASSERT_EQ(qel_plc_shim_op_guard(ops2[0], &ctx), 0u);
            EXPECT_EQ(qel_plc_shim_get_bind_ctx(ctx), policy().counts(2).last_bind.load());
            EXPECT_EQ(qel_plc_shim_op_yield(ctx), 0u);
        }).join();
        // A thread without a current shim is given the binding's latest record.
        std::thread([&] {
            qel_async_ctx *ctx = nullptr;
            // The bare id sets no shim, and the fallback is shim 5's record here, not shim 2's.
            ASSERT_EQ(qel_plc_shim_op_guard(b.handle.op_id, &ctx), 0u);
            EXPECT_EQ(qel_plc_shim_get_bind_ctx(ctx), policy().counts(5).last_bind.load());
            EXPECT_EQ(qel_plc_shim_op_yield(ctx), 0u);
        }).join();

        qel_async_ctx *ctx = nullptr;
        EXPECT_EQ(qel_plc_shim_op_guard(b.handle.op_id | QEL_PLC_OP_ID_SHIM_MASK, &ctx), 0xa0000016u);
        EXPECT_EQ(qel_plc_shim_op_guard(b.handle.op_id, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_plc_shim_op_guard(0x1ffe, &ctx), 0xa0000002u);

        policy().release(2, 0);
        policy().release(5, 0);
        const Fetched f = wait_and_fetch(b.handle);
        EXPECT_EQ(f.rc, 0u);
        EXPECT_EQ(f.result.status, 0u);
        unbind(b.client);
        stop_services();
    });
}

}  // namespace
}  // namespace qel::nettest
