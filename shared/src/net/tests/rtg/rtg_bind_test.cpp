// Routing client binding: the bind's checks, duplicates, bind results as
// the provider answers them (at once, later, pending then reported, refused),
// lookups, and unbinding with route tables and operations outstanding. Each
// case in a child: the registry and the pools are process-wide.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Sets a scripted provider behind the routing client calls and compares three views of each step:
// the codes the calls answer, the provider's own call counters, and the error or event records. A
// case creates its Routing first, sets the provider's fields before the bind they are to affect,
// and counts on fresh counters because of the child process. The bind call yields a client handle
// and an operation handle; the operation is waited for and fetched, and the client handle then
// serves lookups, table binds and the unbind. With hold set, accepted operations stay with the
// provider until the test takes them and provides their status, which gives the pending states a
// fixed point at which to be checked.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// One row of the argument checks. The test first builds arguments that would be accepted and then
// lets the row spoil them, so a row states just its difference from a good bind.
struct BindCase {
    const char *name;
    // Runs after the defaults are filled in and directly before the bind, so what it writes is
    // what the call sees.
    std::function<void(qel_rtg_bind_attr &, qel_rtg_bind_status_watch &, qel_async_req &)> change;
    // Decides whether the watch is passed at all. A change to the watch has no effect on the call
    // unless this is true.
    bool with_watch;
    uint32_t expected;
    // Null skips the record check; the accepted rows use that, and so does tag_129, which checks
    // just the code.
    const char *record;
};

// Holds no state of its own: everything a row touches is created inside its child process.
class RtgBindChecks : public ::testing::TestWithParam<BindCase> {};

// The expected code picks one of two endings. With 0 the bind is carried through wait, fetch and
// unbind, so an accepted row also shows that the handle works. With another code the row must
// leave no handle behind and must not have reached the provider.
TEST_P(RtgBindChecks, RefusedInOrderAndNothingKept) {
    EXPECT_IN_CHILD({
        const BindCase &c = GetParam();
        Routing r(RtgProvider::Options{.afi_mask = 3, .safi_mask = 3});
        qel_rtg_bind_attr attr = l3_attr();
        qel_rtg_bind_status_watch watch;
        qel_rtg_bind_status_watch_init(&watch);
        watch.callback = [](const qel_rtg_bind_status_info *) {};
        qel_async_req req = plain_req();
        c.change(attr, watch, req);
        test::ErrorMark mark;
        uint32_t client = 0;
        qel_async_handle h{};
        EXPECT_EQ(qel_rtg_bind_async(&attr, c.with_watch ? &watch : nullptr, &req, &client, &h), c.expected);
        if (c.record != nullptr) {
            // Exactly one, so a refusal that is recorded twice fails as well as one that is not
            // recorded.
            EXPECT_EQ(mark.count(c.record), 1u);
        }
        if (c.expected == 0) {
            // The wait has to come before the fetch, which answers QEL_ASYNC_PENDING as long as
            // the operation is open.
            EXPECT_EQ(qel_async_wait(&h), 0u);
            qel_rtg_bind_result res{};
            EXPECT_EQ(qel_rtg_bind_get_result(&h, &res), 0u);
            EXPECT_EQ(qel_rtg_unbind(&client), 0u);
        } else {
            // The handle started as 0, so a handle left over from a refused bind would show here.
            EXPECT_EQ(client, 0u);
            // The provider is new in this child, so a total of 0 proves that the refusal came
            // before it was asked.
            EXPECT_EQ(r.provider.calls().bind, 0u);
        }
    });
}

// At namespace scope because the row lambdas capture nothing and the attributes take a bare
// pointer: the characters must still exist while the bind runs. 128 is the longest length that
// these rows show as accepted.
const std::string k128(128, 't');
// One character more than the accepted length; the bind refuses it instead of shortening it.
const std::string k129(129, 't');

// Some rows also pin the order of the checks. In req_marker both the request and the attributes
// carry a bad marker, and the record expected is the request's RTERROR164, not RTERROR032, so the
// request is checked first. Reordering the checks in the library would change which record such a
// call leaves.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtgBindChecks,
    ::testing::Values(
        BindCase{"l3_unicast", [](auto &, auto &, auto &) {}, false, 0, nullptr},
        BindCase{"safi_left_unset", [](auto &a, auto &, auto &) { a.safi = QEL_RTG_UNSET; }, false, 0xa0000016,
                 "RTERROR037"},
        BindCase{"afi_mac", [](auto &a, auto &, auto &) { a.afi = 4; }, false, 0xa0000061, "RTERROR034"},
        BindCase{"afi_3", [](auto &a, auto &, auto &) { a.afi = 3; }, false, 0xa0000016, "RTERROR035"},
        BindCase{"afi_unset", [](auto &a, auto &, auto &) { a.afi = QEL_RTG_UNSET; }, false, 0xa0000016,
                 "RTERROR035"},
        BindCase{"mcast_safi", [](auto &a, auto &, auto &) { a.safi = 2; }, false, 0xa0000061, "RTERROR036"},
        BindCase{"mcast_scheme",
                 [](auto &a, auto &, auto &) {
                     a.afi = 2;
                     // Scheme 2 goes without a SAFI: this row leaves it unset and is accepted,
                     // while the next one sets it to 1 and is refused with RTERROR038. For the
                     // unchanged scheme it is the other way round, as safi_left_unset shows.
                     a.scheme = 2;
                     // Has to be written out, since the default attributes come with a SAFI
                     // already set.
                     a.safi = QEL_RTG_UNSET;
                 },
                 false, 0, nullptr},
        BindCase{"mcast_scheme_with_safi",
                 [](auto &a, auto &, auto &) {
                     a.scheme = 2;
                     // A SAFI that is fine by itself is refused in this combination, with
                     // 0xa0000061 and not with the 0xa0000016 of a missing one.
                     a.safi = 1;
                 },
                 false, 0xa0000061, "RTERROR038"},
        BindCase{"scheme_3", [](auto &a, auto &, auto &) { a.scheme = 3; }, false, 0xa0000016, "RTERROR039"},
        BindCase{"tag_128", [](auto &a, auto &, auto &) { a.tag = k128.c_str(); }, false, 0, nullptr},
        BindCase{"tag_129", [](auto &a, auto &, auto &) { a.tag = k129.c_str(); }, false, 0xa0000016, nullptr},
        BindCase{"attr_marker", [](auto &a, auto &, auto &) { a.magic = 0; }, false, 0xa000004a, "RTERROR032"},
        BindCase{"req_marker", [](auto &a, auto &, auto &q) { q.magic = a.magic = 0; }, false, 0xa000004a,
                 "RTERROR164"},
        BindCase{"watch", [](auto &, auto &, auto &) {}, true, 0, nullptr},
        BindCase{"watch_marker", [](auto &, auto &w, auto &) { w.magic = 1; }, true, 0xa000004a, "RTERROR040"},
        BindCase{"watch_callback", [](auto &, auto &w, auto &) { w.callback = nullptr; }, true, 0xa0000016,
                 "RTERROR041"}),
    [](const auto &info) { return info.param.name; });

// Passes one null at a time with the other arguments good, so each refusal has a single cause. The
// four nulls of the bind share one record, which is why RTERROR161 is counted to 4, while the two
// init calls have a record each. The two status lookups separate a missing output pointer from a
// handle that names nothing; both answer 0xa0000016.
TEST(RtgBind, NullArgumentsAndInits) {
    EXPECT_IN_CHILD({
        Routing r;
        qel_rtg_bind_attr attr = l3_attr();
        qel_async_req req = plain_req();
        uint32_t client = 0;
        qel_async_handle h{};
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_bind_async(nullptr, nullptr, &req, &client, &h), 0xa0000016u);
        EXPECT_EQ(qel_rtg_bind_async(&attr, nullptr, nullptr, &client, &h), 0xa0000016u);
        EXPECT_EQ(qel_rtg_bind_async(&attr, nullptr, &req, nullptr, &h), 0xa0000016u);
        EXPECT_EQ(qel_rtg_bind_async(&attr, nullptr, &req, &client, nullptr), 0xa0000016u);
        EXPECT_EQ(mark.count("RTERROR161"), 4u);
        EXPECT_EQ(qel_rtg_bind_attr_init(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_bind_status_watch_init(nullptr), 0xa0000016u);
        EXPECT_EQ(mark.count("RTERROR084"), 1u);
        EXPECT_EQ(mark.count("RTERROR083"), 1u);
        qel_rtg_bind_result res;
        EXPECT_EQ(qel_rtg_bind_get_result(nullptr, &res), 0xa0000016u);
        EXPECT_EQ(qel_rtg_unbind(nullptr), 0xa0000016u);
        uint32_t status = 0;
        EXPECT_EQ(qel_rtg_get_bind_status(1, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_get_bind_status(12345, &status), 0xa0000016u);
        EXPECT_EQ(qel_rtg_walk_bind_ctx(nullptr, &status), 0xa0000016u);
    });
    // This part runs in the parent, with no Routing: the init has to work before anything is
    // started. The structure is declared without an initializer, so the values checked below come
    // from the call.
    qel_rtg_bind_attr a;
    ASSERT_EQ(qel_rtg_bind_attr_init(&a), 0u);
    // The bind compares this marker and answers 0xa000004a when it differs, so attributes that
    // skipped the init are refused.
    EXPECT_EQ(a.magic, QEL_INIT_MAGIC);
    // AFI and SAFI start out unset on purpose to the checks: a caller who fills in neither is
    // refused, as the afi_unset and safi_left_unset rows show, and does not get a default family.
    EXPECT_EQ(a.afi, QEL_RTG_UNSET);
    EXPECT_EQ(a.scheme, 1u);
    EXPECT_EQ(a.safi, QEL_RTG_UNSET);
    EXPECT_EQ(a.value1, QEL_RTG_UNSET);
    EXPECT_EQ(a.value2, QEL_RTG_UNSET);
    EXPECT_EQ(a.hold_time, 0u);
    EXPECT_EQ(a.options, 0u);
    // A client may stay untagged. It can still be a duplicate of another untagged one, but a
    // lookup by name with a null tag does not find it.
    EXPECT_EQ(a.tag, nullptr);
}

// Seven binds are tried before the unbinds and five reach the provider: the first, the untagged
// one, and those that differ in protocol, family or options. The two duplicates are refused by the
// library itself, so they do not show in the provider's count. After the refusal the first client
// must still be up, and once all five are unbound the same attributes can be bound again.
TEST(RtgBind, DuplicatesAreRefusedUntilTheFirstGoes) {
    EXPECT_IN_CHILD({
        Routing r;
        Heard heard;
        uint32_t first = up_client(l3_attr());
        test::ErrorMark mark;
        // Other hold time and callbacks still make a duplicate.
        qel_rtg_bind_attr same = heard_attr(heard);
        same.hold_time = 30;
        EXPECT_EQ(bind_and_wait(same).rc, 0xa0000011u);
        EXPECT_EQ(mark.count("RTERROR165"), 1u);
        uint32_t status = 1;
        EXPECT_EQ(qel_rtg_get_bind_status(first, &status), 0u);
        EXPECT_EQ(status, 0u);
        // Two untagged clients alike are duplicates too.
        uint32_t untagged = up_client(l3_attr(QEL_RTG_AFI_IPV4, nullptr));
        EXPECT_EQ(bind_and_wait(l3_attr(QEL_RTG_AFI_IPV4, nullptr)).rc, 0xa0000011u);
        // Any of protocol, family or options differing is not.
        qel_rtg_bind_attr other = l3_attr();
        other.protocol = QEL_RTG_PROTO_BGP;
        uint32_t by_protocol = up_client(other);
        uint32_t by_afi = up_client(l3_attr(QEL_RTG_AFI_IPV6));
        other = l3_attr();
        other.options = QEL_RTG_BIND_OPT_READONLY;
        uint32_t by_options = up_client(other);
        EXPECT_EQ(r.provider.calls().bind, 5u);
        for (uint32_t *h : {&first, &untagged, &by_protocol, &by_afi, &by_options}) EXPECT_EQ(qel_rtg_unbind(h), 0u);
        uint32_t again = up_client(l3_attr());
        EXPECT_EQ(qel_rtg_unbind(&again), 0u);
    });
}

// The duplicate check and the registration have to be one step for this to hold. If two threads
// could both pass the check before either was registered, admitted or the provider's bind count
// would exceed 1.
TEST(RtgBind, OfEightAtOnceExactlyOneIsAdmitted) {
    EXPECT_IN_CHILD({
        Routing r;
        constexpr int kThreads = 8;
        std::vector<Bound> results(kThreads);
        test::Latch go;
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // Holds the threads back until all eight exist, so that the binds overlap and do
                // not run one after another.
                go.wait();
                // Each thread writes its own element of a vector sized beforehand, so no lock is
                // needed; the joins make the results visible to the loop below.
                results[i] = bind_and_wait(l3_attr());
            });
        go.open();
        for (std::thread &t : threads) t.join();
        int admitted = 0;
        for (Bound &b : results) {
            // Runs after all joins, and the winner is unbound no earlier than here. An unbind
            // inside the threads would free the attributes and let a later thread be admitted too.
            if (b.rc == 0) {
                ++admitted;
                EXPECT_EQ(b.result.bind_status, 0u);
                EXPECT_EQ(qel_rtg_unbind(&b.client), 0u);
            } else {
                // The losers must get the duplicate code; another failure would hide a race behind
                // the right number of winners.
                EXPECT_EQ(b.rc, 0xa0000011u);
            }
        }
        EXPECT_EQ(admitted, 1);
        EXPECT_EQ(r.provider.calls().bind, 1u);
    });
}

// The tag of 128 characters passes the bind's length check but is stored as 127. The lookup finds
// it by the full 128 and by the first 127, so the lookup shortens its argument the same way; if
// one side changed alone, a client with a tag of 128 could not be found by its own name. The
// guarded context is yielded before the unbind, and bind->tag is not used after that.
TEST(RtgBind, ATagIsKeptAndFoundAsItsFirst127Characters) {
    EXPECT_IN_CHILD({
        Routing r;
        const std::string tag(128, 'x');
        uint32_t h = up_client(l3_attr(QEL_RTG_AFI_IPV4, tag.c_str()));
        uint32_t found = 0;
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_STATIC, tag.c_str(), &found), 0u);
        EXPECT_EQ(found, h);
        found = 0;
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_STATIC, tag.substr(0, 127).c_str(), &found), 0u);
        EXPECT_EQ(found, h);
        // The provider sees the binding's own copy.
        qel_rtg_shim_bind_ctx *bind = nullptr;
        ASSERT_EQ(qel_rtg_shim_get_and_guard_bind_ctx(h, &bind), 0u);
        EXPECT_EQ(std::string(bind->tag), tag.substr(0, 127));
        EXPECT_NE(bind->tag, tag.c_str());
        EXPECT_EQ(bind->client_handle, h);
        qel_rtg_shim_yield_bind_ctx(h);
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
    });
}

// found starts as 7 so that the failed lookups can be seen to leave it alone. A match needs the
// protocol and the whole tag: "osp" does not find "ospf". For the pending client the order
// matters: hold is set before its bind, the lookup then answers 0xa000006b, and it succeeds after
// the provider has provided status 0 and the result has been fetched.
TEST(RtgBind, FindHandle) {
    EXPECT_IN_CHILD({
        Routing r(RtgProvider::Options{.async_bind = true});
        uint32_t h = up_client(l3_attr(QEL_RTG_AFI_IPV4, "ospf"));
        uint32_t found = 7;
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_STATIC, nullptr, &found), 0xa0000002u);
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_BGP, "ospf", &found), 0xa0000002u);
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_STATIC, "osp", &found), 0xa0000002u);
        EXPECT_EQ(found, 7u);
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_STATIC, "ospf", nullptr), 0xa0000016u);
        // A binding not up yet is found, but refused.
        r.provider.hold = true;
        qel_rtg_bind_attr pending_attr = l3_attr(QEL_RTG_AFI_IPV6, "pending");
        qel_async_req req = plain_req();
        uint32_t pending = 0;
        qel_async_handle ph{};
        ASSERT_EQ(qel_rtg_bind_async(&pending_attr, nullptr, &req, &pending, &ph), 0u);
        uint32_t status = 0;
        EXPECT_EQ(qel_rtg_get_bind_status(pending, &status), 0u);
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_STATIC, "pending", &found), 0xa000006bu);
        qel_rtg_bind_result res{};
        EXPECT_EQ(qel_rtg_bind_get_result(&ph, &res), QEL_ASYNC_PENDING);
        ASSERT_TRUE(r.provider.wait_held(1));
        EXPECT_EQ(r.provider.provide(r.provider.take_held()[0], 0), 0u);
        EXPECT_EQ(qel_rtg_bind_get_result(&ph, &res), 0u);
        EXPECT_EQ(qel_rtg_client_find_handle(QEL_RTG_PROTO_STATIC, "pending", &found), 0u);
        EXPECT_EQ(found, pending);
        // The walk visits both, each held and up, and stops when told.
        std::vector<uint32_t> seen;
        EXPECT_EQ(qel_rtg_walk_bind_ctx(
                      [](qel_rtg_bind_ctx *b, void *arg) {
                          // Holds for both clients because the pending one was provided and
                          // fetched before the walk.
                          EXPECT_EQ(qel_rtg_is_client_bind_up(b), 0u);
                          // The value is a placeholder; the vector's size is what counts the
                          // visits. It comes in through the argument because a lambda with
                          // captures would not convert to a function pointer.
                          static_cast<std::vector<uint32_t> *>(arg)->push_back(0);
                          // True goes on to the next binding. The second walk returns false and is
                          // answered 0xa0000004, so a stopped walk can be told from a complete
                          // one.
                          return true;
                      },
                      &seen),
                  0u);
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_EQ(qel_rtg_walk_bind_ctx([](qel_rtg_bind_ctx *, void *) { return false; }, &seen), 0xa0000004u);
        EXPECT_EQ(qel_rtg_unbind(&pending), 0u);
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
    });
}

// ---- Bind results ----

struct ResultCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char *name;
    // Goes into the provider's async_bind option: whether the bind is answered later or at once.
    bool async;
    // Whether the bind is given a watch; the binding itself must come out the same either way.
    bool watch;
};

// Shared by the success and the failure test, so each of the four rows runs twice, eight tests in
// all.
class RtgBindResult : public ::testing::TestWithParam<ResultCase> {};

// Status 0 from the provider: the result says 0, the binding is up, and a
// watch hears the library's own report of it.
TEST_P(RtgBindResult, StatusZeroIsUpAndReported) {
    // The result and the status lookup are checked straight after the fetch, but the watch's
    // report may arrive later and is waited for. The unbind sets the caller's handle to 0, which
    // is why it is given a copy and b.client stays usable.
    EXPECT_IN_CHILD({
        const ResultCase &c = GetParam();
        Routing r(RtgProvider::Options{.async_bind = c.async});
        Heard heard;
        qel_rtg_bind_status_watch watch = heard_watch(heard);
        const Bound b = bind_and_wait(heard_attr(heard), c.watch ? &watch : nullptr);
        ASSERT_EQ(b.rc, 0u);
        EXPECT_EQ(b.fetch_rc, 0u);
        EXPECT_EQ(b.result.client_handle, b.client);
        EXPECT_EQ(b.result.bind_status, 0u);
        uint32_t status = 1;
        EXPECT_EQ(qel_rtg_get_bind_status(b.client, &status), 0u);
        EXPECT_EQ(status, 0u);
        if (c.watch) {
            // Must come before values is read: the report is delivered on another thread and the
            // vector may still be empty.
            ASSERT_TRUE(heard.wait_for(1));
            // Compares the whole list, so a second report or an event of another kind fails too.
            EXPECT_EQ(heard.snapshot(), std::vector<std::string>{"status"});
            EXPECT_EQ(heard.values[0], 0u);
        }
        uint32_t h = b.client;
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
        EXPECT_EQ(h, 0u);
        EXPECT_TRUE(eventually_is(r.provider.calls().unbind, 1u));
        if (!c.watch) {
            // Checked after the unbind has reached the provider, so an event caused by the unbind
            // would be noticed as well.
            EXPECT_EQ(heard.size(), 0u);
        }
    });
}

// A failure status: the result carries it, the fetch answers 0, and the
// handle is gone without the provider's unbind.
TEST_P(RtgBindResult, FailureStatusDropsTheHandle) {
    // The failure is visible in bind_status alone: the bind and the fetch both answer 0, so a
    // caller who looks just at the return codes would take the binding for good. The handle is
    // already refused by the status lookup and the unbind afterwards, and even a client with a
    // watch hears nothing. The second bind shows that the failed one no longer counts as a
    // duplicate.
    EXPECT_IN_CHILD({
        const ResultCase &c = GetParam();
        Routing r(RtgProvider::Options{.async_bind = c.async});
        r.provider.bind_status = 0xa0000005u;
        Heard heard;
        qel_rtg_bind_status_watch watch = heard_watch(heard);
        const Bound b = bind_and_wait(heard_attr(heard), c.watch ? &watch : nullptr);
        ASSERT_EQ(b.rc, 0u);
        EXPECT_EQ(b.fetch_rc, 0u);
        EXPECT_EQ(b.result.bind_status, 0xa0000005u);
        uint32_t status = 0;
        EXPECT_EQ(qel_rtg_get_bind_status(b.client, &status), 0xa0000016u);
        uint32_t h = b.client;
        EXPECT_EQ(qel_rtg_unbind(&h), 0xa0000016u);
        EXPECT_EQ(r.provider.calls().unbind, 0u);
        EXPECT_EQ(heard.size(), 0u);
        // The attributes are free again.
        r.provider.bind_status = 0;
        uint32_t again = up_client(heard_attr(heard));
        EXPECT_EQ(qel_rtg_unbind(&again), 0u);
    });
}

// All four combinations of the two switches, since an answer given inside the bind call and one
// given later must lead to the same state.
INSTANTIATE_TEST_SUITE_P(Cases, RtgBindResult,
                         ::testing::Values(ResultCase{"sync", false, false}, ResultCase{"sync_watch", false, true},
                                           ResultCase{"async", true, false}, ResultCase{"async_watch", true, true}),
                         [](const auto &info) { return info.param.name; });

// One row of the pending binds: what the provider reports after its first answer, and the state
// that this leaves.
struct PendingCase {
    const char *name;
    // Decides whether the report counts: with a watch the state follows it, without one it does
    // not.
    bool watch;
    // The status handed to report_bind_status; with a watch, 0 brings the binding up.
    uint32_t report;
    uint32_t state_after;  // qel_rtg_get_bind_status: 0 up, 1 not
};

class RtgPendingBind : public ::testing::TestWithParam<PendingCase> {};

// The provider answers "pending" and reports the status later, from its
// own thread: a watch follows the report, a client without one comes up
// only through its bind result.
TEST_P(RtgPendingBind, TheReportDecides) {
    // The fetch succeeds but carries QEL_ASYNC_PENDING as the status, and until the binding is up
    // a table bind answers 0xa000006b. The state is read right after report_bind_status returns,
    // without waiting, so the change has to be in place by then; just the delivery to the watch
    // may lag. Even a binding that never came up is unbound normally and reaches the provider's
    // unbind.
    EXPECT_IN_CHILD({
        const PendingCase &c = GetParam();
        Routing r(RtgProvider::Options{.async_bind = true});
        r.provider.bind_accept = QEL_SHIM_BIND_PENDING;
        Heard heard;
        qel_rtg_bind_status_watch watch = heard_watch(heard);
        const Bound b = bind_and_wait(heard_attr(heard), c.watch ? &watch : nullptr);
        ASSERT_EQ(b.rc, 0u);
        EXPECT_EQ(b.fetch_rc, 0u);
        EXPECT_EQ(b.result.bind_status, QEL_ASYNC_PENDING);
        uint32_t status = 0;
        EXPECT_EQ(qel_rtg_get_bind_status(b.client, &status), 0u);
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(bind_table_and_wait(b.client, 254).rc, 0xa000006bu);
        EXPECT_EQ(r.provider.report_bind_status(b.client, c.report, 77), 0u);
        EXPECT_EQ(qel_rtg_get_bind_status(b.client, &status), 0u);
        EXPECT_EQ(status, c.state_after);
        if (c.watch) {
            // The state was already right above; the wait is for the callback, which may come
            // later.
            ASSERT_TRUE(heard.wait_for(1));
            EXPECT_EQ(heard.values[0], c.report);
        } else {
            // Neither report is passed on to a client that gave no watch.
            EXPECT_EQ(heard.size(), 0u);
        }
        uint32_t h = b.client;
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
        EXPECT_TRUE(eventually_is(r.provider.calls().unbind, 1u));
    });
}

// watch_up is the one row that ends up. plain_0 gets the same report of 0 and stays at 1, because
// its bind result has already been fetched as pending.
INSTANTIATE_TEST_SUITE_P(Cases, RtgPendingBind,
                         ::testing::Values(PendingCase{"watch_up", true, 0, 0}, PendingCase{"watch_down", true, 1, 1},
                                           PendingCase{"plain_0", false, 0, 1}, PendingCase{"plain_1", false, 1, 1}),
                         [](const auto &info) { return info.param.name; });

// Shows what a fetch uses up. Early fetches and a fetch as the wrong kind leave the operation in
// place, so the right fetch still succeeds later; that one consumes it, and the next answers
// 0xa0000002. The second provide carries 5 and the fetched status is still 0, so the first answer
// stands.
TEST(RtgBind, AResultFetchedEarlyIsPendingAndAnotherOpcodeRefused) {
    EXPECT_IN_CHILD({
        Routing r(RtgProvider::Options{.async_bind = true});
        r.provider.hold = true;
        qel_rtg_bind_attr attr = l3_attr();
        qel_async_req req = plain_req();
        uint32_t client = 0;
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_bind_async(&attr, nullptr, &req, &client, &h), 0u);
        EXPECT_EQ(h.opcode, QEL_RTG_OP_BIND);
        test::ErrorMark mark;
        qel_rtg_bind_result res{};
        EXPECT_EQ(qel_rtg_bind_get_result(&h, &res), QEL_ASYNC_PENDING);
        EXPECT_EQ(qel_rtg_bind_get_result(&h, &res), QEL_ASYNC_PENDING);
        EXPECT_EQ(mark.count("RTERROR048"), 2u);
        qel_rtg_bind_rtable_result rt{};
        EXPECT_EQ(qel_rtg_bind_rtable_get_result(&h, &rt), 0xa000002au);
        EXPECT_EQ(mark.count("RTERROR047"), 1u);
        ASSERT_TRUE(r.provider.wait_held(1));
        const uint32_t op = r.provider.take_held()[0];
        EXPECT_EQ(r.provider.provide(op, 0), 0u);
        // A second provide is refused and delivers nothing.
        EXPECT_EQ(r.provider.provide(op, 5), QEL_ASYNC_ALREADY_PROVIDED);
        EXPECT_EQ(qel_rtg_bind_get_result(&h, &res), 0u);
        EXPECT_EQ(res.bind_status, 0u);
        EXPECT_EQ(qel_rtg_bind_get_result(&h, &res), 0xa0000002u);
        EXPECT_EQ(mark.count("RTERROR046"), 1u);
        EXPECT_EQ(qel_rtg_unbind(&client), 0u);
    });
}

// Here the provider turns the bind down when asked, so the code comes from the bind call itself
// and not through bind_status as in the failure test above. The operation must be given back and
// the attributes freed, which the second bind shows. The unbind count ends at 1, for that second
// client alone.
TEST(RtgBind, AProviderThatRefusesTheBindKeepsNothing) {
    EXPECT_IN_CHILD({
        Routing r(RtgProvider::Options{.async_bind = true});
        r.provider.bind_accept = 0xa0000005u;
        EXPECT_EQ(bind_and_wait(l3_attr()).rc, 0xa0000005u);
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        r.provider.bind_accept = 0;
        uint32_t h = up_client(l3_attr());
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
        EXPECT_TRUE(eventually_is(r.provider.calls().unbind, 1u));
    });
}

// ---- Unbind ----

TEST(RtgUnbind, EndsTablesAndOperations) {
    // Builds four tables in two states: t1 and t2 are up before hold is set, t3 and t4 stay with
    // the provider. The unbind must end all four, so the provider counts 4 table unbinds although
    // just two were ever completed.
    EXPECT_IN_CHILD({
        Routing r(RtgProvider::Options{.async_bind_rtable = true});
        uint32_t client = up_client(l3_attr());
        const uint32_t t1 = up_table(client, 254);
        const uint32_t t2 = up_table(client, 7);
        // Two table binds outstanding: one heard by callback, one waited for.
        r.provider.hold = true;
        Heard heard;
        qel_async_req with_cb = plain_req();
        with_cb.callback = Heard::on_done;
        with_cb.user_data = &heard;
        qel_async_req without = plain_req();
        uint32_t t3 = 0;
        uint32_t t4 = 0;
        qel_async_handle h3{};
        qel_async_handle h4{};
        ASSERT_EQ(qel_rtg_bind_rtable_async(client, 8, &with_cb, &t3, &h3), 0u);
        ASSERT_EQ(qel_rtg_bind_rtable_async(client, 9, &without, &t4, &h4), 0u);
        ASSERT_TRUE(r.provider.wait_held(2));
        uint32_t waited = 1;
        std::atomic<pid_t> tid{0};
        std::thread waiter([&] {
            // Published before the wait, so the test can see this thread asleep before it unbinds.
            // Without that the unbind could run first and no waiter would be woken.
            tid = test::thread_tid();
            // Starts as 1 and is read after the join. The wait answers 0 although the table bind
            // was cut short; the fetch that follows is what tells, with 0xa0000002.
            waited = qel_async_wait(&h4);
        });
        ASSERT_TRUE(test::eventually([&] { return tid != 0 && test::blocked_on_futex(tid); }));
        RtgEvents events;
        ASSERT_EQ(qel_rtg_unbind(&client), 0u);
        waiter.join();
        EXPECT_EQ(waited, 0u);
        qel_rtg_bind_rtable_result res{};
        EXPECT_EQ(qel_rtg_bind_rtable_get_result(&h4, &res), 0xa0000002u);
        EXPECT_EQ(events.count("RTEVENT172"), 2u);
        // The provider saw every table unbound with the client's value.
        EXPECT_EQ(r.provider.calls().unbind_rtable, 4u);
        EXPECT_EQ(r.provider.calls().unbind_values_by_client, 4u);
        uint32_t id = 0;
        for (uint32_t t : {t1, t2, t3, t4}) EXPECT_EQ(qel_rtg_rtable_get_id(t, &id), 0xa0000016u);
        // The provider still provides what it accepted: nothing is heard
        // (a waiter's operation was completed already).
        for (const uint32_t op : r.provider.take_held()) {
            // The provider still holds operation ids that the unbind has ended, and a late answer
            // to them must be harmless.
            const uint32_t rc = r.provider.provide(op, 0);
            // An answer of 0 would mean that the status was accepted for a binding that is gone.
            EXPECT_TRUE(rc == 0xa0000002u || rc == QEL_ASYNC_ALREADY_PROVIDED) << rc;
        }
        EXPECT_EQ(heard.size(), 0u);
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        EXPECT_TRUE(eventually_is(r.provider.calls().unbind, 1u));
    });
}

// Twenty rounds on one Routing, because a single round may happen to run the two unbinds one after
// the other.
TEST(RtgUnbind, TwoAtOnceEndTheBindingOnce) {
    EXPECT_IN_CHILD({
        Routing r;
        for (int round = 0; round < 20; ++round) {
            const uint32_t client = up_client(l3_attr());
            // Gives the binding a table, so that ending it twice would show in the table count as
            // well.
            up_table(client);
            // Each thread needs its own copy: the unbind writes 0 to the handle it is given, so a
            // shared one would be a race and could hand the second call a 0.
            uint32_t a = client;
            uint32_t b = client;
            test::Latch go;
            // Neither accepted outcome contains 1, so a result that was not written fails.
            uint32_t ra = 1;
            uint32_t rb = 1;
            std::thread ta([&] {
                go.wait();
                ra = qel_rtg_unbind(&a);
            });
            std::thread tb([&] {
                go.wait();
                rb = qel_rtg_unbind(&b);
            });
            go.open();
            // Both joins come before ra and rb are read, since these are plain variables.
            ta.join();
            tb.join();
            // Both succeed, or the loser finds the handle already gone.
            EXPECT_TRUE((ra == 0 && rb == 0) || (ra == 0 && rb == 0xa0000016u) || (rb == 0 && ra == 0xa0000016u))
                << ra << " " << rb;
            // The counters run on through the rounds: 1 after the first, 20 after the last. One
            // unbind too many in some round would therefore fail here or in a later one.
            EXPECT_TRUE(eventually_is(r.provider.calls().unbind, uint32_t(round + 1)));
            EXPECT_EQ(r.provider.calls().unbind_rtable, uint32_t(round + 1));
        }
    });
}

// The provider provides from its own thread while the client unbinds: every
// operation ends, each callback at most once, and nothing is left.
TEST(RtgUnbind, WhileTheProviderProvidesOnItsThread) {
    // Each round starts fifty table binds and unbinds without waiting for them, so the unbind can
    // meet operations that are open, being provided or already done.
    EXPECT_IN_CHILD({
        Routing r(RtgProvider::Options{.async_bind_rtable = true});
        test::Loop loop(1, "rtg client");
        for (int round = 0; round < 10; ++round) {
            // The callbacks keep a pointer to it, so it must outlive them. That is why the
            // provider and the loop are let finish before the round ends.
            Heard heard;
            qel_rtg_bind_attr attr = heard_attr(heard, loop.handle());
            uint32_t client = up_client(attr);
            qel_async_req req = plain_req();
            req.callback = Heard::on_done;
            req.user_data = &heard;
            int started = 0;
            for (int i = 0; i < 50; ++i) {
                uint32_t t = 0;
                qel_async_handle h{};
                // The ids run from 0 to 49, so no table is asked for twice in a round. Both
                // handles are dropped: completions are heard through the callback, and the unbind
                // ends the tables.
                if (qel_rtg_bind_rtable_async(client, uint32_t(i), &req, &t, &h) == 0) ++started;
            }
            // Without this, a refused start would make the limit checked below mean little.
            EXPECT_EQ(started, 50);
            EXPECT_EQ(qel_rtg_unbind(&client), 0u);
            // An empty job on the provider's thread, followed by the settling of the loop, so that
            // callbacks under way have landed before they are counted.
            r.provider.run([] {});
            loop.settle();
            // An upper limit and not an exact number, because how many answers beat the unbind
            // differs from run to run. More than 50 would mean that some callback ran twice.
            EXPECT_LE(heard.size(), 50u);
            // Whichever side ended an operation, its slot must come back; a leak would carry over
            // into the next round.
            EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        }
        EXPECT_TRUE(eventually_is(r.provider.calls().unbind, 10u));
    });
}

// Going down ends the tables but not the binding. The report has the provider unbind two tables,
// the one that was up and the one still pending, with the value for a binding that went down. The
// counts are read as soon as the report returns, so this work is done within it. The client handle
// stays valid at status 1, and a later report of 0 brings it up again without a new bind.
TEST(RtgUnbind, AWatchedBindingGoingDownLosesItsTables) {
    // The answers given to the held operations near the end are not checked, because those
    // operations already ended with the report.
    EXPECT_IN_CHILD({
        Routing r(RtgProvider::Options{.async_bind_rtable = true});
        Heard heard;
        qel_rtg_bind_status_watch watch = heard_watch(heard);
        const Bound b = bind_and_wait(heard_attr(heard), &watch);
        ASSERT_EQ(b.result.bind_status, 0u);
        // The library's own report of the bind, from the sync worker.
        ASSERT_TRUE(heard.wait_for(1));
        const uint32_t table = up_table(b.client);
        r.provider.hold = true;
        uint32_t t2 = 0;
        qel_async_req req = plain_req();
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_bind_rtable_async(b.client, 3, &req, &t2, &h), 0u);
        ASSERT_TRUE(r.provider.wait_held(1));
        EXPECT_EQ(r.provider.report_bind_status(b.client, 0xa0000001u), 0u);
        EXPECT_EQ(r.provider.calls().last_unbind_value, uint32_t(QEL_RTG_UNBIND_BIND_DOWN));
        EXPECT_EQ(r.provider.calls().unbind_rtable, 2u);
        uint32_t id = 0;
        EXPECT_EQ(qel_rtg_rtable_get_id(table, &id), 0xa0000016u);
        // Its pending operations ended: their fetch says so.
        qel_rtg_bind_rtable_result res{};
        EXPECT_EQ(qel_rtg_bind_rtable_get_result(&h, &res), 0xa0000002u);
        uint32_t status = 0;
        EXPECT_EQ(qel_rtg_get_bind_status(b.client, &status), 0u);
        EXPECT_EQ(status, 1u);
        // Up again by report; the binding is the same.
        EXPECT_EQ(r.provider.report_bind_status(b.client, 0), 0u);
        EXPECT_EQ(qel_rtg_get_bind_status(b.client, &status), 0u);
        EXPECT_EQ(status, 0u);
        for (const uint32_t op : r.provider.take_held()) r.provider.provide(op, 0);
        uint32_t client = b.client;
        EXPECT_EQ(qel_rtg_unbind(&client), 0u);
    });
}

}  // namespace
}  // namespace qel::nettest
