// The routing shim registry: the registration checks, route-list
// registration, deregistration, provider selection, the providers' init
// and fini, and the routing service's start and stop. Each case in a child:
// the registry is process-wide.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Checks registration on two levels. Bare records whose handlers do nothing go through the
// register calls to pin down status codes and the order of checks, while RtgProvider objects count
// their handler calls to show which provider a bind, a start or a stop reached. Registration comes
// before the start, since a running service refuses it; route lists are the exception. The
// variable below is never read: its initializer runs before main, and that call is its whole use.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// A handler of any slot's type that answers 0 (false).
template <class Fn>
struct Fake;
// Takes a function pointer type apart, so fn gets exactly the slot's signature. A type that is no
// plain function pointer matches only the undefined primary template and fails to compile.
template <class R, class... A>
struct Fake<R (*)(A...)> {
    static R fn(A...) { return R{}; }
};
// Fn cannot be deduced, so the caller names the slot's type. Naming a type with another signature
// than the slot's is then a compile error, not a bad call at run time.
template <class Fn>
Fn fake() {
    return &Fake<Fn>::fn;
}

// Name, unbinds and one member of each required pair: registrable.
qel_rtg_shim_registration minimal(uint32_t shim_id = 1) {
    qel_rtg_shim_registration r;
    // Must come first: r is uninitialized until here, and the slots not set below count as absent
    // only because the init nulls them.
    qel_rtg_shim_registration_init(&r);
    r.shim_id = shim_id;
    r.name = "minimal";
    // Two minimal() records clash even with different ids, because mask and options are equal. A
    // case that registers a second one has to change either of them.
    r.afi_mask = QEL_RTG_AFI_IPV4;
    r.safi_mask = QEL_RTG_SAFI_UNICAST;
    // Each pair needs exactly one of sync and async. The forms are mixed on purpose of coverage:
    // bind and rtable_upd are sync, bind_rtable and get_routes async, so a "both" row adds the
    // missing half and a "neither" row clears the one set here.
    r.bind.sync = fake<qel_rtg_shim_bind_sync_fn>();
    r.unbind = fake<qel_rtg_shim_bind_sync_fn>();
    r.bind_rtable.async = fake<qel_rtg_shim_rtable_async_fn>();
    r.unbind_rtable = fake<qel_rtg_shim_rtable_sync_fn>();
    r.rtable_upd.sync = fake<qel_rtg_shim_rtable_upd_sync_fn>();
    r.get_routes.async = fake<qel_rtg_shim_get_routes_async_fn>();
    return r;
}

// Sets the event handlers that have no sync and async form. The record is not registrable after
// this alone: the caller must still set an event_rte_upd, event_tbl_upd or event_aux_upd handler.
void with_events(qel_rtg_shim_registration &r) {
    r.register_callbacks = fake<qel_rtg_shim_callbacks_fn>();
    r.deregister_callbacks = fake<qel_rtg_shim_callbacks_fn>();
    r.event_walk = fake<qel_rtg_shim_event_fn>();
    r.event_dtor = fake<qel_rtg_shim_event_fn>();
}

// One row: a single deviation from the valid minimal() record, so the expected status can be put
// down to that change.
struct RegCase {
    const char *name;
    std::function<void(qel_rtg_shim_registration &)> change;
    uint32_t expected;
    // Null means the records are not looked at; it does not assert that none was written.
    const char *record;  // the error record it writes, or null
};

class RtgRegistration : public ::testing::TestWithParam<RegCase> {};

// The mark is taken after the change and right before the call, so that only records of this
// registration count. The closing count shows that a refused record takes up no slot: it is 1 for
// an accepted row and 0 for the rest.
TEST_P(RtgRegistration, ChecksInOrder) {
    EXPECT_IN_CHILD({
        const RegCase &c = GetParam();
        qel_rtg_shim_registration r = minimal();
        c.change(r);
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_shim_register(&r), c.expected);
        if (c.record != nullptr) {
            EXPECT_EQ(mark.count(c.record), 1u);
        }
        EXPECT_EQ(qel_rtg_get_num_reg_shims(), c.expected == 0 ? 1u : 0u);
    });
}

// A missing marker answers 0xa000004a and another scheme 0xa0000061. The remaining refusals share
// 0xa0000016, so for the handler rows with a record, its number tells which pair was at fault: 306
// for bind, 307 for bind_rtable, 308 for rtable_upd, 309 for get_routes. The row names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtgRegistration,
    ::testing::Values(
        RegCase{"minimal", [](auto &) {}, 0, nullptr},
        RegCase{"no_marker", [](auto &r) { r.magic = 0; }, 0xa000004a, nullptr},
        RegCase{"scheme_2", [](auto &r) { r.scheme = 2; }, 0xa0000061, nullptr},
        RegCase{"null_name", [](auto &r) { r.name = nullptr; }, 0xa0000016, nullptr},
        RegCase{"empty_name", [](auto &r) { r.name = ""; }, 0xa0000016, nullptr},
        RegCase{"no_unbind", [](auto &r) { r.unbind = nullptr; }, 0xa0000016, "RTERROR305"},
        RegCase{"no_unbind_rtable", [](auto &r) { r.unbind_rtable = nullptr; }, 0xa0000016, "RTERROR305"},
        RegCase{"bind_both", [](auto &r) { r.bind.async = fake<qel_rtg_shim_bind_async_fn>(); }, 0xa0000016,
                "RTERROR306"},
        RegCase{"bind_neither", [](auto &r) { r.bind.sync = nullptr; }, 0xa0000016, "RTERROR306"},
        RegCase{"bind_rtable_both", [](auto &r) { r.bind_rtable.sync = fake<qel_rtg_shim_rtable_sync_fn>(); },
                0xa0000016, "RTERROR307"},
        RegCase{"rtable_upd_neither", [](auto &r) { r.rtable_upd.sync = nullptr; }, 0xa0000016, "RTERROR308"},
        RegCase{"get_routes_both",
                [](auto &r) { r.get_routes.sync = fake<qel_rtg_shim_get_routes_sync_fn>(); }, 0xa0000016,
                "RTERROR309"},
        RegCase{"events_without_pair", [](auto &r) { with_events(r); }, 0xa0000016, nullptr},
        RegCase{"events_rte_async_only",
                [](auto &r) {
                    with_events(r);
                    // One half of one event pair is enough; the table and aux handlers stay null.
                    r.event_rte_upd.async = fake<qel_rtg_shim_event_rte_async_fn>();
                },
                0, nullptr},
        RegCase{"events_aux_only",
                [](auto &r) {
                    with_events(r);
                    // The aux handler alone also satisfies the rule that some update handler must
                    // be present.
                    r.event_aux_upd.sync = fake<qel_rtg_shim_event_aux_fn>();
                },
                0, nullptr},
        RegCase{"events_tbl_both",
                [](auto &r) {
                    with_events(r);
                    // The route pair is valid here, which leaves the doubled table pair below as
                    // the reason for the refusal.
                    r.event_rte_upd.sync = fake<qel_rtg_shim_event_rte_sync_fn>();
                    r.event_tbl_upd.sync = fake<qel_rtg_shim_event_tbl_sync_fn>();
                    r.event_tbl_upd.async = fake<qel_rtg_shim_event_tbl_async_fn>();
                },
                0xa0000016, nullptr},
        RegCase{"events_without_walk",
                [](auto &r) {
                    with_events(r);
                    r.event_walk = nullptr;
                    // With a valid pair in place, the missing walk handler is the only thing
                    // wrong.
                    r.event_rte_upd.sync = fake<qel_rtg_shim_event_rte_sync_fn>();
                },
                0xa0000016, nullptr},
        RegCase{"event_pair_without_callbacks",
                [](auto &r) {
                    // Sets the same doubled pair that events_tbl_both is refused for. It passes
                    // here because none of the handlers from with_events is set, so the event
                    // pairs go unchecked.
                    r.event_tbl_upd.sync = fake<qel_rtg_shim_event_tbl_sync_fn>();
                    r.event_tbl_upd.async = fake<qel_rtg_shim_event_tbl_async_fn>();
                },
                0, nullptr}),
    [](const auto &info) { return info.param.name; });

// The late record has two faults at once, and the status shows which check comes first: 0xa0000010
// for the running service, not 0xa000004a for the cleared marker. A null record still answers
// 0xa0000016 while running, so that check is earlier still.
TEST(RtgRegistrationState, RefusedWhileStartedBeforeTheMarker) {
    // After the stop the record needs its marker back and also another address family, since with
    // IPv4 it would clash with the first registration.
    EXPECT_IN_CHILD({
        qel_rtg_shim_registration r = minimal();
        ASSERT_EQ(qel_rtg_shim_register(&r), 0u);
        Started started;
        qel_rtg_shim_registration late = minimal(2);
        late.magic = 0;
        EXPECT_EQ(qel_rtg_shim_register(&late), 0xa0000010u);
        EXPECT_EQ(qel_rtg_shim_register(nullptr), 0xa0000016u);
        started.stop();
        late.magic = QEL_INIT_MAGIC;
        late.afi_mask = QEL_RTG_AFI_IPV6;
        EXPECT_EQ(qel_rtg_shim_register(&late), 0u);
    });
}

// A record is a duplicate if its id is taken, or if its family bits overlap those of a registered
// one with equal options. The overlap record shows the second rule: id 2 with IPv6 is refused next
// to id 1, and passes once only its options differ.
TEST(RtgRegistrationState, DuplicatesAndTheSeventh) {
    // The seventh record has no name, which would answer 0xa0000016 by itself. Getting 0xa000001c
    // shows that the full registry is noticed before the name is checked.
    EXPECT_IN_CHILD({
        qel_rtg_shim_registration a = minimal(1);
        a.afi_mask = QEL_RTG_AFI_IPV4 | QEL_RTG_AFI_IPV6;
        ASSERT_EQ(qel_rtg_shim_register(&a), 0u);
        qel_rtg_shim_registration same_id = minimal(1);
        same_id.afi_mask = 0x8;
        EXPECT_EQ(qel_rtg_shim_register(&same_id), 0xa0000011u);
        qel_rtg_shim_registration overlap = minimal(2);
        overlap.afi_mask = QEL_RTG_AFI_IPV6;
        EXPECT_EQ(qel_rtg_shim_register(&overlap), 0xa0000011u);
        // The same bits with other options.
        overlap.options = QEL_RTG_SHIM_OPT_ALT;
        EXPECT_EQ(qel_rtg_shim_register(&overlap), 0u);
        for (uint32_t id = 3; id <= 6; ++id) {
            qel_rtg_shim_registration r = minimal(id);
            // Gives each record its own options, from 0x800 for id 3 to 0x4000 for id 6. They all
            // share the IPv4 bit and would otherwise be duplicates.
            r.options = 0x100u << id;
            ASSERT_EQ(qel_rtg_shim_register(&r), 0u) << id;
        }
        EXPECT_EQ(qel_rtg_get_num_reg_shims(), 6u);
        qel_rtg_shim_registration seventh = minimal(7);
        seventh.name = nullptr;
        EXPECT_EQ(qel_rtg_shim_register(&seventh), 0xa000001cu);
    });
}

// Needs no child process: the inits only write the caller's record and register nothing.
TEST(RtgRegistrationState, InitsWriteTheDefaults) {
    EXPECT_EQ(qel_rtg_shim_registration_init(nullptr), 0xa0000016u);
    EXPECT_EQ(qel_rtg_shim_registration_rlist_init(nullptr), 0xa0000016u);
    qel_rtg_shim_registration r;
    // Fills the record with a pattern first, so a field the init skips shows up as 0xab bytes and
    // cannot pass as zero by luck.
    std::memset(&r, 0xab, sizeof r);
    ASSERT_EQ(qel_rtg_shim_registration_init(&r), 0u);
    EXPECT_EQ(r.magic, QEL_INIT_MAGIC);
    EXPECT_EQ(r.scheme, 1u);
    EXPECT_EQ(r.shim_id, 0u);
    EXPECT_EQ(r.bind.sync, nullptr);
    EXPECT_EQ(r.event_dtor, nullptr);
}

// ---- Route-list operations ----

bool yes_route(qel_rtg_shim_rlist_ctx *, uint32_t) { return true; }

// Fills the update group completely and leaves the getter group as the init left it, which is a
// registrable record. Cases break it by clearing one update handler or by setting a single getter
// handler.
qel_rtg_shim_registration_rlist whole_update_group() {
    qel_rtg_shim_registration_rlist r;
    qel_rtg_shim_registration_rlist_init(&r);
    auto &u = r.upd_rlist;
    u.create = fake<qel_rtg_rlist_create_fn>();
    u.reset = u.del = fake<qel_rtg_rlist_fn>();
    u.get_num_routes = fake<qel_rtg_rlist_count_fn>();
    u.push_back_route = fake<qel_rtg_rlist_push_route_fn>();
    u.push_back_nh = fake<qel_rtg_rlist_push_nh_fn>();
    // Answers true, where a fake would answer false.
    u.append_route = yes_route;
    u.append_nh = fake<qel_rtg_rlist_append_nh_fn>();
    u.get_first_route = u.get_next_route = fake<qel_rtg_rlist_read_route_fn>();
    u.get_first_nh = u.get_next_nh = fake<qel_rtg_rlist_read_nh_fn>();
    return r;
}

// A group with some handlers set and others null is refused, whichever of the two groups it is; a
// group left empty is fine. The shim id must already be registered, so 6 answers 0xa0000002 while
// 5 is known.
TEST(RtgRlistRegistration, GroupsWholeOrEmpty) {
    // A shim takes one route list, and a second answers 0xa0000011. The success near the end
    // therefore also proves that the refused calls before it stored nothing.
    EXPECT_IN_CHILD({
        qel_rtg_shim_registration r = minimal(5);
        ASSERT_EQ(qel_rtg_shim_register(&r), 0u);
        qel_rtg_shim_registration_rlist partial = whole_update_group();
        partial.upd_rlist.get_next_nh = nullptr;
        EXPECT_EQ(qel_rtg_shim_register_rlist(5, &partial), 0xa0000016u);
        qel_rtg_shim_registration_rlist getter_partial = whole_update_group();
        getter_partial.getter_rlist.create = fake<qel_rtg_rlist_create_fn>();
        EXPECT_EQ(qel_rtg_shim_register_rlist(5, &getter_partial), 0xa0000016u);
        qel_rtg_shim_registration_rlist whole = whole_update_group();
        whole.magic = 0;
        EXPECT_EQ(qel_rtg_shim_register_rlist(5, &whole), 0xa000004au);
        whole.magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_rtg_shim_register_rlist(5, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_shim_register_rlist(6, &whole), 0xa0000002u);
        // Any time, also while the services run.
        Started started;
        EXPECT_EQ(qel_rtg_shim_register_rlist(5, &whole), 0u);
        EXPECT_EQ(qel_rtg_shim_register_rlist(5, &whole), 0xa0000011u);
    });
}

// ---- Selection ----

struct SelectCase {
    const char *name;
    uint32_t afi;
    // Options of the bind, not of the provider; the two have separate constants.
    uint32_t options;
    uint32_t served_by;  // shim id, 0 for none
};

class RtgSelection : public ::testing::TestWithParam<SelectCase> {};

// Checks the bind counters of all three providers, not just the expected one, so a bind that also
// tried another provider would fail the row.
TEST_P(RtgSelection, FirstMatchingSlot) {
    EXPECT_IN_CHILD({
        const SelectCase &c = GetParam();
        // Slot 0: IPv4, options 0; slot 1: both families, option bit 0;
        // slot 2: IPv6, options 0.
        RtgProvider a(RtgProvider::Options{.shim_id = 10, .afi_mask = QEL_RTG_AFI_IPV4});
        RtgProvider b(RtgProvider::Options{.shim_id = 11, .options = QEL_RTG_SHIM_OPT_ALT});
        RtgProvider v6(RtgProvider::Options{.shim_id = 12, .afi_mask = QEL_RTG_AFI_IPV6});
        ASSERT_EQ(a.register_shim(), 0u);
        ASSERT_EQ(b.register_shim(), 0u);
        ASSERT_EQ(v6.register_shim(), 0u);
        Started started;
        qel_rtg_bind_attr attr = l3_attr(c.afi);
        attr.options = c.options;
        test::ErrorMark mark;
        const Bound bound = bind_and_wait(attr);
        if (c.served_by == 0) {
            // No match is an error of its own, with a record that differs from the one for an
            // empty registry, RTERROR163.
            EXPECT_EQ(bound.rc, 0xa0000002u);
            EXPECT_EQ(mark.count("RTERROR343"), 1u);
        } else {
            EXPECT_EQ(bound.rc, 0u);
        }
        EXPECT_EQ(a.calls().bind, c.served_by == 10 ? 1u : 0u);
        EXPECT_EQ(b.calls().bind, c.served_by == 11 ? 1u : 0u);
        EXPECT_EQ(v6.calls().bind, c.served_by == 12 ? 1u : 0u);
        if (bound.rc == 0) {
            // The binding has to end here, since it would survive the stop at the end of the
            // scope. The call takes a pointer to the handle and bound is const, hence the copy.
            uint32_t h = bound.client;
            EXPECT_EQ(qel_rtg_unbind(&h), 0u);
        }
    });
}

// Value 1 does not affect the choice: options 0 and 1 both reach shim 10, 2 and 3 both reach shim
// 11. Value 2 asks for the alternative provider, and 6 still finds it although no provider offers
// the extra bit. Value 4 alone finds nobody; it does not fall back to a provider with options 0.
INSTANTIATE_TEST_SUITE_P(Cases, RtgSelection,
                         ::testing::Values(SelectCase{"v4_plain", QEL_RTG_AFI_IPV4, 0, 10},
                                           SelectCase{"v4_readonly", QEL_RTG_AFI_IPV4, 1, 10},
                                           SelectCase{"v6_plain", QEL_RTG_AFI_IPV6, 0, 12},
                                           SelectCase{"v4_alt", QEL_RTG_AFI_IPV4, 2, 11},
                                           SelectCase{"v6_alt_readonly", QEL_RTG_AFI_IPV6, 3, 11},
                                           SelectCase{"alt_with_more_bits", QEL_RTG_AFI_IPV4, 6, 11},
                                           SelectCase{"other_bit_only", QEL_RTG_AFI_IPV4, 4, 0}),
                         [](const auto &info) { return info.param.name; });

// Both remaining providers could serve this bind. They may be registered together because their
// option values differ as a whole, ALT against ALT with 0x100, while the bind matches either. The
// slot number then decides, not the order of registration: the third provider came last but sits
// in slot 0.
TEST(RtgSelectionSlots, LowerSlotServesAndAFreedSlotIsTakenAgain) {
    EXPECT_IN_CHILD({
        RtgProvider first(RtgProvider::Options{.shim_id = 1, .afi_mask = QEL_RTG_AFI_IPV4});
        RtgProvider second(RtgProvider::Options{.shim_id = 2, .afi_mask = QEL_RTG_AFI_IPV4 | QEL_RTG_AFI_IPV6,
                                                .options = QEL_RTG_SHIM_OPT_ALT});
        RtgProvider third(RtgProvider::Options{.shim_id = 3, .afi_mask = QEL_RTG_AFI_IPV6,
                                               .options = QEL_RTG_SHIM_OPT_ALT | 0x100});
        ASSERT_EQ(first.register_shim(), 0u);
        ASSERT_EQ(second.register_shim(), 0u);
        ASSERT_EQ(first.deregister(), 0u);
        // Slot 0 is free again: the IPv6 provider takes it and serves
        // before the one in slot 1.
        ASSERT_EQ(third.register_shim(), 0u);
        Started started;
        qel_rtg_bind_attr attr = l3_attr(QEL_RTG_AFI_IPV6);
        attr.options = QEL_RTG_BIND_OPT_ALT_SHIM;
        uint32_t h = up_client(attr);
        EXPECT_EQ(third.calls().bind, 1u);
        EXPECT_EQ(second.calls().bind, 0u);
        EXPECT_EQ(third.served_clients(), std::vector<uint32_t>{h});
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
    });
}

// ---- Deregistration ----

TEST(RtgDeregistration, RefusedWhileRunningOrReferred) {
    // Walks one provider through every state: unknown id, running, stopped with a live binding,
    // and unreferenced. The status starts at 9 so that the 0 must come from the call. The
    // provider's unbind may run after qel_rtg_unbind returns, so the case waits for it before it
    // deregisters.
    EXPECT_IN_CHILD({
        RtgProvider p(7);
        ASSERT_EQ(p.register_shim(), 0u);
        EXPECT_EQ(qel_rtg_shim_deregister(8), 0xa0000002u);
        auto started = std::make_unique<Started>();
        EXPECT_EQ(p.deregister(), 0xa0000010u);
        uint32_t h = up_client(l3_attr());
        started->stop();
        // Stopped, but the binding survives the stop and its end calls the
        // provider.
        EXPECT_EQ(p.deregister(), 0xa0000010u);
        uint32_t status = 9;
        EXPECT_EQ(qel_rtg_get_bind_status(h, &status), 0u);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
        EXPECT_TRUE(eventually_is(p.calls().unbind, 1u));
        EXPECT_EQ(p.deregister(), 0u);
        EXPECT_EQ(qel_rtg_get_num_reg_shims(), 0u);
        EXPECT_EQ(p.deregister(), 0xa0000002u);
        EXPECT_EQ(p.register_shim(), 0u);
    });
}

// ---- Start and stop ----

TEST(RtgStart, NoProviderMakesNothing) {
    // The start itself succeeds without providers. Raising the started flag by hand, without
    // qel_rtg_init, gets the second bind past the check for a started service and on to the
    // missing pool, which answers 0xa0000016. The flag is lowered again before the scope ends.
    EXPECT_IN_CHILD({
        Started started;
        test::ErrorMark mark;
        const Bound b = bind_and_wait(l3_attr());
        EXPECT_EQ(b.rc, 0xa0000002u);
        EXPECT_EQ(mark.count("RTERROR163"), 1u);
        // No pool exists: a provider registered after the stop finds none
        // until the next start.
        started.stop();
        RtgProvider p(1);
        ASSERT_EQ(p.register_shim(), 0u);
        qel_netinfra_test_set_started(true);
        EXPECT_EQ(bind_and_wait(l3_attr()).rc, 0xa0000016u);
        qel_netinfra_test_set_started(false);
    });
}

// Runs the two inits by hand instead of using Started, so provider and pools are there but the
// started flag is not. The status equals that of a bind without providers; only the record,
// RTERROR162 instead of 163, tells them apart.
TEST(RtgStart, BindRefusedWhileNotStarted) {
    EXPECT_IN_CHILD({
        RtgProvider p(1);
        ASSERT_EQ(p.register_shim(), 0u);
        ASSERT_EQ(qel_async_impl_init(), 0u);
        ASSERT_EQ(qel_rtg_init(0), 0u);
        test::ErrorMark mark;
        EXPECT_EQ(bind_and_wait(l3_attr()).rc, 0xa0000002u);
        EXPECT_EQ(mark.count("RTERROR162"), 1u);
        qel_rtg_fini();
        qel_async_impl_fini();
    });
}

// The start goes through the slots in order and returns the failing provider's own status. A
// provider without an init counts as started, so its fini runs in the undo too. The second start
// succeeds, and its stop brings the totals to two fini calls for slot 1 but one for slot 2, whose
// first init failed.
TEST(RtgStart, InitGetsTheAsyncQdmAndAFailureUndoesTheStart) {
    // The borrowed fini must be in the record before register_shim is called. The async service
    // has to be up before qel_rtg_init, because the providers' init is given its dispatch manager.
    EXPECT_IN_CHILD({
        RtgProvider without_init(RtgProvider::Options{.shim_id = 1, .afi_mask = QEL_RTG_AFI_IPV4});
        RtgProvider with_init(
            RtgProvider::Options{.shim_id = 2, .afi_mask = QEL_RTG_AFI_IPV6, .with_init = true});
        RtgProvider failing(RtgProvider::Options{
            .shim_id = 3, .afi_mask = QEL_RTG_AFI_IPV4, .options = QEL_RTG_SHIM_OPT_ALT, .with_init = true});
        // Slot 0 has fini only, slot 1 both, slot 2 fails its init.
        without_init.registration().fini = with_init.registration().fini;
        ASSERT_EQ(without_init.register_shim(), 0u);
        ASSERT_EQ(with_init.register_shim(), 0u);
        ASSERT_EQ(failing.register_shim(), 0u);
        failing.init_status = 0xa0000005u;
        ASSERT_EQ(qel_async_impl_init(), 0u);
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_init(0), 0xa0000005u);
        EXPECT_EQ(mark.count("RTERROR378"), 1u);
        EXPECT_EQ(with_init.calls().init, 1u);
        EXPECT_EQ(with_init.info()->qdm, qel_async_impl_get_qdm());
        EXPECT_NE(with_init.info()->qdm, 0u);
        // The slots before the failing one ran their fini, the failing
        // one did not.
        EXPECT_EQ(without_init.calls().fini, 1u);
        EXPECT_EQ(with_init.calls().fini, 1u);
        EXPECT_EQ(failing.calls().fini, 0u);
        // The pools went with the failed start: a bind finds no pool.
        qel_netinfra_test_set_started(true);
        EXPECT_EQ(bind_and_wait(l3_attr()).rc, 0xa0000016u);
        qel_netinfra_test_set_started(false);
        // The providers stay registered; the next start runs every init.
        failing.init_status = 0;
        EXPECT_EQ(qel_rtg_init(0), 0u);
        EXPECT_EQ(failing.calls().init, 2u);
        qel_rtg_fini();
        EXPECT_EQ(failing.calls().fini, 1u);
        EXPECT_EQ(with_init.calls().fini, 2u);
        qel_async_impl_fini();
    });
}

// The stop decides for each pool separately. The table is unbound first, so its pool is empty and
// goes, while the client binding holds the other. After the next start the old handle still works,
// and a new client fits in beside it. The final count of two is the explicit table unbind plus
// table 254, which ends with its client.
TEST(RtgStart, StopKeepsAPoolInUseForTheNextStart) {
    // The old Started is reset before the new one is made. A plain assignment would construct the
    // new one first, and the old destructor would then run after the new start.
    EXPECT_IN_CHILD({
        RtgProvider p(1);
        ASSERT_EQ(p.register_shim(), 0u);
        auto started = std::make_unique<Started>();
        uint32_t kept = up_client(l3_attr(QEL_RTG_AFI_IPV4, "kept"));
        uint32_t table = up_table(kept);
        ASSERT_EQ(qel_rtg_unbind_rtable(&table), 0u);
        started->stop();
        // The client pool was kept with its binding; the route-table pool,
        // empty, went.
        uint32_t status = 1;
        EXPECT_EQ(qel_rtg_get_bind_status(kept, &status), 0u);
        qel_netinfra_test_set_started(true);
        qel_async_impl_init();
        EXPECT_EQ(bind_table_and_wait(kept, 254).rc, 0xa0000016u);
        qel_async_impl_fini();
        qel_netinfra_test_set_started(false);
        started.reset();
        started = std::make_unique<Started>();
        EXPECT_EQ(bind_table_and_wait(kept, 254).fetch_rc, 0u);
        uint32_t other = up_client(l3_attr(QEL_RTG_AFI_IPV4, "other"));
        EXPECT_EQ(qel_rtg_unbind(&other), 0u);
        EXPECT_EQ(qel_rtg_unbind(&kept), 0u);
        EXPECT_EQ(p.calls().unbind_rtable, 2u);
    });
}

// ---- Protocol names ----

TEST(RtgProtocolNames, OneBitEach) {
    // Covers 0, the 22 single bits from 0x1 to 0x200000, and the ways to miss: two bits at once
    // (0x3), the first bit past the last name (0x400000) and all bits set. A new protocol bit
    // needs a row here, and 0x400000 can then no longer stand for an unknown one.
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "none"},        {0x1, "test"},       {0x2, "app"},     {0x4, "connected"}, {0x8, "static"},
        {0x10, "RIP"},      {0x20, "EIGRP"},     {0x40, "IGRP"},   {0x80, "IGRP2"},    {0x100, "ISIS"},
        {0x200, "ESIS"},    {0x400, "OSPF"},     {0x800, "OPSFV3"}, {0x1000, "BGP"},   {0x2000, "LISP"},
        {0x4000, "HSRP"},   {0x8000, "NHRP"},    {0x10000, "MOBILE"}, {0x20000, "NEMO"}, {0x40000, "ND"},
        {0x80000, "ODR"},   {0x100000, "RPL"},   {0x200000, "LOCAL"}, {0x3, "unknown"},  {0x400000, "unknown"},
        {0xffffffffu, "unknown"},
    };
    for (const auto &[protocol, name] : cases) EXPECT_STREQ(qel_proto_to_string(protocol), name) << protocol;
}

}  // namespace
}  // namespace qel::nettest
