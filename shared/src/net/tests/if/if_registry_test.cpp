// The interface shim registry: the registration checks in order, the first
// failure kept until a clear, names copied, backup, clear and restore, and a
// slot deregistered while threads read through it.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "if_test_util.h"

namespace qel::nettest {
namespace {

// Drives the shim registry through its public calls and reads each outcome from the return code,
// the number of filled slots and the error records written. The kept failure is read out of a
// fresh backup by first_failure(). IfTest empties the registry before a test and puts the
// process's entries back after it, so tests can reuse slot numbers freely. Registrations start as
// complete stub records; the table cases then damage one part, while the later tests combine calls
// whose order matters, such as backup, clear and restore.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// The cases need these three only as non-null pointers, to show which combinations of iterator
// slots registration accepts.
cerrno stub_bd_start(qel_if_shim_bind_info *, uint32_t, void *, void **) { return 0; }
cerrno stub_bd_next(qel_if_shim_bind_info *, uint32_t, void *, void *) { return 0; }
cerrno stub_bd_end(qel_if_shim_bind_info *, uint32_t, void *) { return 0; }

// Takes a whole backup just to read one field, and frees it on return. A failed backup gives
// 0xffffffff, so it cannot pass for 0, which means no failure is kept.
cerrno first_failure() {
    std::unique_ptr<qel_if_shim_reg_backup, FreeDeleter> b(qel_if_backup_shim_reg());
    return b != nullptr ? b->first_failure : 0xffffffffu;
}

// One row of the table. rc is both the code the call must return and the one that must then be
// kept; records lists codes expected once each, besides the IFERROR301 that the test body demands
// for every refusal.
struct CheckCase {
    const char *name;
    // Applied to a valid record for slot 3 just before it is registered.
    std::function<void(qel_if_shim_registration &)> change;
    uint32_t occupy;  // slots registered first, as a bit mask
    cerrno rc;
    std::vector<const char *> records;
};

// GoogleTest finds this by argument lookup and prints the case name in failures; without it the
// parameter would be shown as raw bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

// IfTest is already a testing::Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class IfRegistrationCheck : public IfTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(IfRegistrationCheck, FirstFailingCheckDecidesAndIsKept) {
    const CheckCase &c = GetParam();
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) {
        const qel_if_shim_registration r = stub_registration(i);
        // Bit i fills slot i: 1u << 3 takes just the slot the case wants, 0xff takes slots 0 to 7.
        if ((c.occupy & (1u << i)) != 0) {
            ASSERT_EQ(qel_if_shim_register(&r), 0u);
        }
    }
    qel_if_shim_registration r = stub_registration(3);
    c.change(r);
    // Counted after the filling, so a refusal must leave this number as it is, for example 8 for
    // the full registry.
    const uint32_t before = qel_if_get_num_shim_reg();
    // Made after the set-up, so the counts below concern the one call under test.
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_shim_register(&r), c.rc);
    for (const char *code : c.records) EXPECT_EQ(mark.count(code), 1u) << code;
    if (c.rc == 0) {
        EXPECT_EQ(qel_if_get_num_shim_reg(), before + 1);
        EXPECT_TRUE(mark.none());
        EXPECT_EQ(first_failure(), 0u);
    } else {
        EXPECT_EQ(qel_if_get_num_shim_reg(), before);
        EXPECT_EQ(mark.count("IFERROR301"), 1u);
        EXPECT_EQ(first_failure(), c.rc);
    }
}

// The last argument turns the case name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IfRegistrationCheck,
    ::testing::Values(
        CheckCase{"required_slots_only", [](auto &) {}, 0, 0, {}},
        CheckCase{"index_above_7", [](auto &r) { r.index = 8; }, 0, QEL_IF_ERR_INDEX, {}},
        CheckCase{"registry_full", [](auto &) {}, 0xff, QEL_IF_ERR_FULL, {}},
        CheckCase{"slot_occupied", [](auto &) {}, 1u << 3, QEL_IF_ERR_IN_USE, {}},
        CheckCase{"no_name", [](auto &r) { r.name = nullptr; }, 0, QEL_IF_ERR_INVALID, {}},
        CheckCase{"empty_name", [](auto &r) { r.name = ""; }, 0, QEL_IF_ERR_INVALID, {}},
        CheckCase{"no_deregister_events", [](auto &r) { r.ops.deregister_events = nullptr; }, 0,
                  QEL_IF_ERR_INVALID, {"IFERROR285"}},
        CheckCase{"no_bind", [](auto &r) { r.ops.bind = nullptr; }, 0, QEL_IF_ERR_INVALID, {"IFERROR285"}},
        CheckCase{"iterator_start_only", [](auto &r) { r.ops.bd_iter_start = stub_bd_start; }, 0,
                  QEL_IF_ERR_INVALID, {"IFERROR299"}},
        CheckCase{"iterator_without_start",
                  [](auto &r) {
                      // Next and end without a start give IFERROR324, where a start on its own
                      // gives IFERROR299.
                      r.ops.bd_iter_next = stub_bd_next;
                      r.ops.bd_iter_end = stub_bd_end;
                  },
                  0, QEL_IF_ERR_INVALID, {"IFERROR324"}},
        CheckCase{"iterator_whole",
                  [](auto &r) {
                      // The iterator slots are all or nothing: the three together pass, as does
                      // none of them in required_slots_only.
                      r.ops.bd_iter_start = stub_bd_start;
                      r.ops.bd_iter_next = stub_bd_next;
                      r.ops.bd_iter_end = stub_bd_end;
                  },
                  0, 0, {}},
        // Both groups are checked and recorded before the code is kept.
        CheckCase{"required_and_iterator",
                  [](auto &r) {
                      r.ops.unbind = nullptr;
                      r.ops.bd_iter_end = stub_bd_end;
                  },
                  0, QEL_IF_ERR_INVALID, {"IFERROR285", "IFERROR324"}}),
    [](const auto &info) { return std::string(info.param.name); });

using IfRegistry = IfTest;

// A single refused registration blocks binds for the whole registry, even though the shim in slot
// 0 registered properly.
TEST_F(IfRegistry, FirstFailureRefusesBindsUntilCleared) {
    add_shim(0);
    const qel_if_shim_registration r = stub_registration(0);
    EXPECT_EQ(qel_if_shim_register(&r), QEL_IF_ERR_IN_USE);
    const qel_if_shim_registration big = stub_registration(9);
    EXPECT_EQ(qel_if_shim_register(&big), QEL_IF_ERR_INDEX);
    // The second refusal returned its own code, but the first one stays kept.
    EXPECT_EQ(first_failure(), QEL_IF_ERR_IN_USE);

    cerrno rc = 0;
    // The bind fails with the kept code itself, not one of its own.
    EXPECT_EQ(bind(0, nullptr, nullptr, &rc), 0u);
    EXPECT_EQ(rc, QEL_IF_ERR_IN_USE);
    // Drops the kept failure only. Slot 0 stays registered, which is why the next bind succeeds.
    qel_if_clear_shim_reg_error();
    uint32_t app = bind(0, nullptr, nullptr, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(qel_if_destroy(&app), 0u);
}

// A null record is refused and recorded but, unlike the refusals in the table, does not become the
// kept failure, so it would not block later binds.
TEST_F(IfRegistry, NullRecordLeavesTheFirstFailure) {
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_shim_register(nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_shim_registration_init(nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR300"), 1u);
    EXPECT_EQ(mark.count("IFERROR358"), 1u);
    EXPECT_EQ(first_failure(), 0u);
}

TEST_F(IfRegistry, DeregisterEmptiesTheSlot) {
    const qel_if_shim_registration r = stub_registration(5);
    ASSERT_EQ(qel_if_shim_register(&r), 0u);
    EXPECT_EQ(qel_if_get_num_shim_reg(), 1u);
    test::ErrorMark mark;
    // Index 8 is past the last slot, while 4 is in range but empty. The codes differ, yet both
    // calls write IFERROR302.
    EXPECT_EQ(qel_if_shim_deregister(8), QEL_IF_ERR_INDEX);
    EXPECT_EQ(qel_if_shim_deregister(4), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(mark.count("IFERROR302"), 2u);
    EXPECT_EQ(qel_if_shim_deregister(5), 0u);
    EXPECT_EQ(qel_if_get_num_shim_reg(), 0u);
    EXPECT_EQ(qel_if_shim_register(&r), 0u);  // the slot is free again
}

TEST_F(IfRegistry, NameIsCopiedAndBounded) {
    char name[100];
    // 99 characters and a terminator, long enough to show the stored name being cut to
    // QEL_IF_NAME_MAX - 1 characters.
    std::memset(name, 'n', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    const qel_if_shim_registration r = stub_registration(2, name);
    ASSERT_EQ(qel_if_shim_register(&r), 0u);
    // Overwrites the caller's buffer after registering: a registry that kept the pointer would now
    // show x's.
    std::memset(name, 'x', sizeof name - 1);
    std::unique_ptr<qel_if_shim_reg_backup, FreeDeleter> b(qel_if_backup_shim_reg());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->names[2]), std::string(QEL_IF_NAME_MAX - 1, 'n'));
}

TEST_F(IfRegistry, RestorePutsTheSnapshotBack) {
    const qel_if_shim_registration one = stub_registration(1, "one");
    const qel_if_shim_registration two = stub_registration(2, "two");
    ASSERT_EQ(qel_if_shim_register(&one), 0u);
    ASSERT_EQ(qel_if_shim_register(&two), 0u);
    const qel_if_shim_registration bad = stub_registration(1);
    // Refused on purpose, so that the snapshot also holds a kept failure to bring back.
    ASSERT_EQ(qel_if_shim_register(&bad), QEL_IF_ERR_IN_USE);
    std::unique_ptr<qel_if_shim_reg_backup, FreeDeleter> b(qel_if_backup_shim_reg());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->count, 2u);

    // Empties the slots and the kept failure together, unlike qel_if_clear_shim_reg_error.
    qel_if_clear_shim_reg();
    EXPECT_EQ(qel_if_get_num_shim_reg(), 0u);
    EXPECT_EQ(first_failure(), 0u);
    // Registrations made meanwhile are dropped (and freed) by the restore.
    const qel_if_shim_registration zero = stub_registration(0, "zero");
    const qel_if_shim_registration five = stub_registration(5, "five");
    ASSERT_EQ(qel_if_shim_register(&zero), 0u);
    ASSERT_EQ(qel_if_shim_register(&five), 0u);

    ASSERT_EQ(qel_if_restore_shim_reg(b.get()), 0u);
    EXPECT_EQ(qel_if_get_num_shim_reg(), 2u);
    EXPECT_EQ(first_failure(), QEL_IF_ERR_IN_USE);
    // Slot 0 was filled after the snapshot, so finding it empty shows that the restore replaces
    // the registry and does not merge into it.
    EXPECT_EQ(qel_if_shim_deregister(0), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(qel_if_shim_deregister(2), 0u);
    EXPECT_EQ(qel_if_shim_deregister(1), 0u);
    // The snapshot stays the caller's and serves again.
    ASSERT_EQ(qel_if_restore_shim_reg(b.get()), 0u);
    EXPECT_EQ(qel_if_get_num_shim_reg(), 2u);
    EXPECT_EQ(qel_if_restore_shim_reg(nullptr), QEL_IF_ERR_INVALID);
}

TEST_F(IfRegistry, HandleToNative) {
    TestIfShim::Options with;
    with.hdl_to_native = true;
    TestIfShim &s1 = add_shim(1, with);
    TestIfShim &s2 = add_shim(2);
    uint64_t native = 0;
    EXPECT_EQ(qel_if_shim_hdl_to_native_handle(s1.handle(42), &native), 0u);
    EXPECT_EQ(native, 42u);
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_shim_hdl_to_native_handle(s2.handle(1), &native), QEL_NO_HANDLER);
    EXPECT_EQ(mark.count("IFERROR309"), 1u);
    // Puts 3 in the top three bits of the handle, which select the slot; no shim sits in slot 3,
    // so nothing is found.
    EXPECT_EQ(qel_if_shim_hdl_to_native_handle(uint64_t{3} << 61, &native), QEL_IF_ERR_NOT_FOUND);
}

// Readers hold the copy they read through: a deregistration under them
// frees it only once they are done (ASan, TSan).
TEST_F(IfRegistry, DeregisteredWhileThreadsReadThroughIt) {
    TestIfShim::Options with;
    with.hdl_to_native = true;
    // Held directly and not through add_shim, because the main thread registers and deregisters it
    // over and over. Declared before the threads, it outlives their use of it.
    TestIfShim shim(1, with);
    ASSERT_EQ(shim.register_shim(), 0u);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> unexpected{0};
    std::atomic<uint32_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                cerrno rc = 0;
                // Six threads translate handles and two bind and destroy applications, so both
                // ways into the shim run against the churn.
                if (t < 6) {
                    uint64_t native = 0;
                    rc = qel_if_shim_hdl_to_native_handle(shim.handle(7), &native);
                } else {
                    uint32_t app = bind(0, nullptr, nullptr, &rc);
                    if (app != 0) qel_if_destroy(&app);
                }
                if (rc == 0) ++reads;
                // A call that lands between a deregister and the next register finds the slot
                // empty: NOT_FOUND for a handle, NO_SHIM for a bind. Other failures count as
                // unexpected.
                if (rc != 0 && rc != QEL_IF_ERR_NOT_FOUND && rc != QEL_IF_ERR_NO_SHIM) ++unexpected;
            }
        });
    }
    // Churn until the readers have met it often (bounded against a hang).
    for (int i = 0; (i < 2000 || reads.load() < 20000) && i < 5000000; ++i) {
        // Rounds go on until there were both 2000 of them and 20000 successful reads; the 5000000
        // limit ends the loop if the readers make no progress.
        ASSERT_EQ(shim.deregister(), 0u);
        ASSERT_EQ(shim.register_shim(), 0u);
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(unexpected.load(), 0u);
    // Read after the joins, when the counters are final: a bind that reached the shim must have
    // had its unbind, even if the slot was emptied in between.
    EXPECT_EQ(shim.binds(), shim.unbinds());
    EXPECT_EQ(shim.contract_breaches(), 0u);
}

}  // namespace
}  // namespace qel::nettest
