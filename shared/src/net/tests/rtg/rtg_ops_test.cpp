// Routing operations on the provider's side: the update, read and event
// operations (started here directly, with lists and getters made by hand),
// the sync worker's path and its records, provides, the provider's walk of
// its bindings, and the integrity check. Each case in a child.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "rtg_rlist.h"
#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Calls the provider-side entry points directly, where other tests reach them through the client
// library. TableRouting supplies the retained binding and table contexts these calls take, and
// HandList or a hand-filled getter stands for what the library would have built. An operation then
// runs in the provider's own async handler or through the sync worker, and ends with a callback
// into Heard or a wait. Latches, the hold flag and the sync hook stop it at a chosen point, so
// that a test can change or drop its inputs meanwhile. Later cases look at event records, repeated
// provides and binding walks.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// A client with a table, the provider registered, the services started;
// the client's and the table's bindings held for direct provider calls.
struct TableRouting : Routing {
    // The base brings up the provider and the services, then the client is bound, then its table,
    // as each step needs the one before. The two retains turn the handles into the context
    // pointers that the direct calls expect, and hold them until the destructor gives them back.
    explicit TableRouting(RtgProvider::Options options = {}) : Routing(std::move(options)) {
        client = up_client(heard_attr(heard));
        table = up_table(client);
        EXPECT_EQ(qel_rtg_retain_client_ctx(client, &binding), 0u);
        EXPECT_EQ(qel_rtg_retain_rtable_ctx(table, &rtable), 0u);
    }
    ~TableRouting() {
        // The retained contexts go back before the unbind, so the client is not torn down under
        // references this object still holds. The null check covers a retain that failed in the
        // constructor.
        if (binding != nullptr) rtg_release_bindings(&binding, &rtable);
        if (client != 0) {
            EXPECT_EQ(qel_rtg_unbind(&client), 0u);
        }
        // Operations may finish a little after their callback, hence the polling. Members are
        // destroyed after this body, so heard, which the callbacks write to, still exists during
        // the wait.
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
    }
    // The request carries a pointer to this object's Heard, so it must not be used after the
    // fixture is gone. Tests pass one request to several starts and tell the completions apart by
    // their count.
    qel_async_req heard_req() {
        qel_async_req req = plain_req();
        req.callback = Heard::on_done;
        req.user_data = &heard;
        return req;
    }
    Heard heard;
    uint32_t client = 0;
    uint32_t table = 0;
    // Both stay null until retained, and are passed to the provider calls as they are, with no
    // lookup by handle.
    qel_rtg_bind_ctx *binding = nullptr;
    qel_rtg_rtable_ctx *rtable = nullptr;
};

// A route list made by hand: held by the library, or backed by the
// provider with its scratch route and next hop.
struct HandList {
    qel_rtg_rlist list{};
    qel_rtg_shim_rlist_ctx ctx{};
    qel_rtg_route route{};
    qel_rtg_next_hop nh{};
    qel_rtg_shim_rlist_ops ops{};
    // Links the records to each other by address inside this object, so a copied or moved HandList
    // would still point into the old one. A test has to keep it in place until the operations
    // using it have completed.
    HandList(uint32_t usage, bool backed) {
        list.magic = rtg::kRlistMagic;
        list.usage = uint8_t(usage);
        // A list is either the library's own or the provider's. This flag, together with ops and
        // the scratch records below, has to tell the same story.
        list.qel_impl = backed ? 0 : 1;
        list.shim = &ctx;
        ctx.usage = usage;
        ctx.rlist = &list;
        // A list held by the library stops here: its ops and scratch pointers stay null, and there
        // is nothing to push back.
        if (!backed) return;
        // The handler table starts empty. A test that expects a push-back fills in the handlers
        // itself.
        list.ops = &ops;
        list.scratch_route = &route;
        list.scratch_nh = &nh;
        // The magic words mark the records as valid ones, and the back pointers lead from next hop
        // to route to list.
        route.magic = rtg::kRouteMagic;
        route.rlist = &list;
        nh.magic = rtg::kNhMagic;
        nh.route = &route;
    }
};

// What the hand list's push-back handlers saw.
std::atomic<int> g_pushed_routes{0};
std::atomic<int> g_pushed_nhs{0};
// The code both handlers return: 0 accepts the record, anything else refuses it. These are globals
// because the handlers get no user data; each test runs in its own child, so the counters start
// from 0 there.
std::atomic<uint32_t> g_push_answer{0};
// Counts the call before answering, so a refused push is counted too.
uint32_t push_route(qel_rtg_shim_rlist_ctx *, qel_rtg_route *) {
    ++g_pushed_routes;
    return g_push_answer;
}
uint32_t push_nh(qel_rtg_shim_rlist_ctx *, qel_rtg_route *, qel_rtg_next_hop *) {
    ++g_pushed_nhs;
    return g_push_answer;
}

// The parameter chooses between the provider's async handler and the sync worker for the operation
// under test.
class RtgUpdate : public ::testing::TestWithParam<bool> {};

// On the sync path the gate holds the worker in the hook until opt has been changed to 5 and has
// gone out of scope. The provider still has to see 77, which it can get only from a copy made at
// the start. On the async path the gate is opened beforehand, so nothing waits on it. The second
// start passes no options, and the provider then records 0xffffffff.
TEST_P(RtgUpdate, TheProviderGetsTheListAndACopyOfTheOptions) {
    EXPECT_IN_CHILD({
        TableRouting r(RtgProvider::Options{.async_rtable_upd = GetParam()});
        HandList hl(QEL_RTG_RLIST_USAGE_UPDATE, false);
        test::Latch gate;
        r.provider.sync_hook = [&] { gate.wait(); };
        if (GetParam()) gate.open();
        qel_async_req req = r.heard_req();
        qel_async_handle h{};
        {
            qel_rtg_rtable_upd_option opt{QEL_INIT_MAGIC, 77};
            ASSERT_EQ(qel_rtg_shim_rtable_upd_async(r.binding, r.rtable, &hl.list, &opt, &req, &h), 0u);
            opt.value = 5;
        }
        EXPECT_EQ(h.opcode, QEL_RTG_OP_RTABLE_UPD);
        gate.open();
        ASSERT_TRUE(r.heard.wait_for(1));
        EXPECT_EQ(r.provider.last_rlist, &hl.ctx);
        EXPECT_EQ(r.provider.last_option, 77u);
        // Without options the provider gets none.
        ASSERT_EQ(qel_rtg_shim_rtable_upd_async(r.binding, r.rtable, &hl.list, nullptr, &req, &h), 0u);
        ASSERT_TRUE(r.heard.wait_for(2));
        EXPECT_EQ(r.provider.last_option, 0xffffffffu);
        EXPECT_EQ(r.provider.calls().rtable_upd, 2u);
    });
}

// Push-back is part of starting an update: the count and the state are checked before the
// completion is waited for. When the provider refuses the push, the start returns 0xa0000005, not
// the handler's own 0xa0000069, and the list stays in its state, so the next hop still counts as
// out.
TEST_P(RtgUpdate, APendingRouteGoesToTheProviderFirst) {
    // The totals across the three starts are one route push, one refused next-hop push, and none
    // for the idle list, so the sum stays at 2. g_push_answer still holds the refusal during the
    // last start, so its success also shows that no handler was asked. The action of 255 and the
    // hop count of 0 are checked after the completion, because the scratch route is cleared once
    // the provider has provided.
    EXPECT_IN_CHILD({
        TableRouting r(RtgProvider::Options{.async_rtable_upd = GetParam()});
        HandList hl(QEL_RTG_RLIST_USAGE_UPDATE, true);
        hl.ops.push_back_route = push_route;
        hl.ops.push_back_nh = push_nh;
        qel_async_req req = r.heard_req();
        qel_async_handle h{};
        // The client's last route is still out: it is pushed back, then
        // the update starts; the scratch records are reset once provided.
        hl.list.state = rtg::kRlistRouteOut;
        hl.route.action = 1;
        hl.route.num_nhs = 2;
        ASSERT_EQ(qel_rtg_shim_rtable_upd_async(r.binding, r.rtable, &hl.list, nullptr, &req, &h), 0u);
        EXPECT_EQ(g_pushed_routes, 1);
        EXPECT_EQ(hl.list.state, rtg::kRlistPushed);
        ASSERT_TRUE(r.heard.wait_for(1));
        EXPECT_EQ(hl.route.action, 255u);
        EXPECT_EQ(hl.route.num_nhs, 0u);
        // A next hop still out, which the provider refuses: no update.
        hl.list.state = rtg::kRlistNhOut;
        hl.route.num_nhs = 3;
        g_push_answer = 0xa0000069u;
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_shim_rtable_upd_async(r.binding, r.rtable, &hl.list, nullptr, &req, &h), 0xa0000005u);
        EXPECT_EQ(mark.count("RTERROR329"), 1u);
        EXPECT_EQ(g_pushed_nhs, 1);
        EXPECT_EQ(hl.list.state, rtg::kRlistNhOut);
        EXPECT_EQ(r.provider.calls().rtable_upd, 1u);
        // Nothing out: nothing is pushed.
        hl.list.state = rtg::kRlistIdle;
        ASSERT_EQ(qel_rtg_shim_rtable_upd_async(r.binding, r.rtable, &hl.list, nullptr, &req, &h), 0u);
        ASSERT_TRUE(r.heard.wait_for(2));
        EXPECT_EQ(g_pushed_routes + g_pushed_nhs, 2);
    });
}

// The continue value depends on the getter's request count. With requests at 0 the provider is
// sent prefix_match, and from the second read on it is sent 1.
TEST_P(RtgUpdate, AReadCountsItsRequests) {
    // The first getter sends 0 and then 1 while requests goes from 1 to 2. The second getter is
    // new and sends 1 at once, because its prefix_match is 1. A continue value of 1 can therefore
    // mean either a later read or a first read with prefix match.
    EXPECT_IN_CHILD({
        TableRouting r(RtgProvider::Options{.async_get_routes = GetParam()});
        HandList hl(QEL_RTG_RLIST_USAGE_GETTER, true);
        qel_rtg_getter g{};
        g.magic = rtg::kGetterMagic;
        g.rlist = &hl.list;
        g.prefix_match = 0;
        qel_async_req req = r.heard_req();
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_shim_get_routes_async(r.binding, r.rtable, &hl.list, &g, &req, &h), 0u);
        ASSERT_TRUE(r.heard.wait_for(1));
        EXPECT_EQ(r.provider.last_continue, 0u);
        EXPECT_EQ(r.provider.last_getter, &g);
        EXPECT_EQ(r.provider.last_rlist, &hl.ctx);
        EXPECT_EQ(g.requests, 1u);
        ASSERT_EQ(qel_rtg_shim_get_routes_async(r.binding, r.rtable, &hl.list, &g, &req, &h), 0u);
        ASSERT_TRUE(r.heard.wait_for(2));
        EXPECT_EQ(r.provider.last_continue, 1u);
        EXPECT_EQ(g.requests, 2u);
        // A fresh getter with prefix match asks with it.
        qel_rtg_getter prefix{};
        prefix.magic = rtg::kGetterMagic;
        prefix.rlist = &hl.list;
        prefix.prefix_match = 1;
        ASSERT_EQ(qel_rtg_shim_get_routes_async(r.binding, r.rtable, &hl.list, &prefix, &req, &h), 0u);
        ASSERT_TRUE(r.heard.wait_for(3));
        EXPECT_EQ(r.provider.last_continue, 1u);
    });
}

// Runs the cases once per handler kind, named sync for false and async for true.
INSTANTIATE_TEST_SUITE_P(Handlers, RtgUpdate, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "async" : "sync"; });

// Here the parameter sets the kind of the event handlers; with_events is on in both runs, as the
// provider offers no callbacks without it.
class RtgEventUpdate : public ::testing::TestWithParam<bool> {};

// The callbacks are registered first, since an event operation needs the registration context that
// this creates. The provider's copies are read under event_mu, because its own thread may have
// written them.
TEST_P(RtgEventUpdate, TheProviderGetsCopiesOfTheRequests) {
    // The route request and its mask string go out of scope before the completion is awaited, so
    // what the provider recorded must come from copies. Of the 200 characters in the mask 127 are
    // kept. The table request has no mask, which the provider records as "-".
    EXPECT_IN_CHILD({
        TableRouting r(RtgProvider::Options{.async_events = GetParam(), .with_events = true});
        ASSERT_EQ(qel_rtg_shim_register_callbacks(r.binding), 0u);
        EXPECT_EQ(r.provider.calls().register_callbacks, 1u);
        qel_async_req req = r.heard_req();
        qel_async_handle h{};
        {
            const std::string long_mask(200, 'm');
            qel_rtg_event_rte_req rte{QEL_INIT_MAGIC, r.client, r.table, 1, 0x400, long_mask.c_str(), 5, 6};
            ASSERT_EQ(qel_rtg_shim_event_rte_upd_async(r.binding, r.rtable, &rte, &req, &h), 0u);
            EXPECT_EQ(h.opcode, QEL_RTG_OP_EVENT_RTE_UPD);
        }
        ASSERT_TRUE(r.heard.wait_for(1));
        {
            std::lock_guard lock(r.provider.event_mu);
            EXPECT_EQ(r.provider.last_rte.detach, 1u);
            EXPECT_EQ(r.provider.last_rte.protocol, 0x400u);
            EXPECT_EQ(r.provider.last_rte.cls, 5u);
            EXPECT_EQ(r.provider.last_rte.attr, 6u);
            EXPECT_EQ(r.provider.last_mask, std::string(127, 'm'));
        }
        qel_rtg_event_tbl_req tbl{QEL_INIT_MAGIC, r.client, r.table, 0, 0x3, QEL_RTG_PROTO_ALL, nullptr};
        ASSERT_EQ(qel_rtg_shim_event_tbl_upd_async(r.binding, r.rtable, &tbl, &req, &h), 0u);
        EXPECT_EQ(h.opcode, QEL_RTG_OP_EVENT_TBL_UPD);
        ASSERT_TRUE(r.heard.wait_for(2));
        {
            std::lock_guard lock(r.provider.event_mu);
            EXPECT_EQ(r.provider.last_tbl.events, 0x3u);
            EXPECT_EQ(r.provider.last_tbl.protocol, QEL_RTG_PROTO_ALL);
            EXPECT_EQ(r.provider.last_mask, "-");
        }
        EXPECT_EQ(qel_rtg_shim_deregister_callbacks(r.binding), 0u);
        EXPECT_EQ(r.provider.calls().deregister_callbacks, 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Handlers, RtgEventUpdate, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "async" : "sync"; });

// There are two different ways to get nowhere. A provider without event handlers is refused at the
// start with QEL_NO_HANDLER. A provider that has them, but whose client never registered
// callbacks, lets the start succeed and the operation fail later on the worker.
TEST(RtgEventUpdateChecks, WithoutCallbacksOrHandlers) {
    // The inner block ends the first fixture before the second provider comes up. The requests can
    // carry zero handles because the direct calls take the binding and table contexts as
    // arguments. In the second part the wait returns 0, and the call count of 0 shows that the
    // provider's handler was not reached.
    EXPECT_IN_CHILD({
        qel_rtg_event_rte_req rte{QEL_INIT_MAGIC, 0, 0, 0, 0x400, nullptr, 1, 1};
        qel_rtg_event_tbl_req tbl{QEL_INIT_MAGIC, 0, 0, 0, 1, 0x400, "mask"};
        {
            TableRouting plain;
            qel_async_req req = plain.heard_req();
            qel_async_handle h{};
            EXPECT_EQ(qel_rtg_shim_register_callbacks(plain.binding), QEL_NO_HANDLER);
            EXPECT_EQ(qel_rtg_shim_event_rte_upd_async(plain.binding, plain.rtable, &rte, &req, &h), QEL_NO_HANDLER);
            EXPECT_EQ(qel_rtg_shim_event_tbl_upd_async(plain.binding, plain.rtable, &tbl, &req, &h), QEL_NO_HANDLER);
        }
        // Callbacks never registered: the sync worker finds no reg ctx and
        // the operation completes with 0xa0000002.
        RtgProvider::Options o{.shim_id = 2, .with_events = true};
        TableRouting r(o);
        qel_async_req req = plain_req();
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_shim_event_tbl_upd_async(r.binding, r.rtable, &tbl, &req, &h), 0u);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        EXPECT_EQ(r.provider.calls().event_tbl_upd, 0u);
    });
}

// An operation's context can be viewed through an accessor for its kind. Asking a route-event
// operation for its table-event record gives null and one RTERROR347, while the matching accessor
// returns the stored request.
TEST(RtgEventUpdateChecks, TheRecordOfAnotherOpcodeIsRefused) {
    // The guard taken on the held operation keeps its context usable, and the yield at the end
    // gives it back; ctx must not be used after that. The provide comes before the yield for this
    // reason. The route-list accessor returns null, since an event operation carries no list.
    EXPECT_IN_CHILD({
        TableRouting r(RtgProvider::Options{.async_events = true, .with_events = true});
        ASSERT_EQ(qel_rtg_shim_register_callbacks(r.binding), 0u);
        r.provider.hold = true;
        qel_rtg_event_rte_req rte{QEL_INIT_MAGIC, r.client, r.table, 0, 0x400, nullptr, 1, 1};
        qel_async_req req = r.heard_req();
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_shim_event_rte_upd_async(r.binding, r.rtable, &rte, &req, &h), 0u);
        ASSERT_TRUE(r.provider.wait_held(1));
        const uint32_t op = r.provider.take_held()[0];
        qel_async_ctx *ctx = nullptr;
        ASSERT_EQ(qel_rtg_shim_op_guard(op, &ctx), 0u);
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_shim_get_event_tbl_ctx(ctx), nullptr);
        EXPECT_EQ(mark.count("RTERROR347"), 1u);
        shim_event_rte_ctx *ev = qel_rtg_shim_get_event_rte_ctx(ctx);
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->protocol, 0x400u);
        EXPECT_NE(qel_rtg_shim_get_reg_ctx(ctx), nullptr);
        EXPECT_EQ(qel_rtg_shim_get_reg_ctx(ctx)->client_handle, r.client);
        EXPECT_EQ(qel_rtg_shim_get_rlist_ctx(ctx), nullptr);
        EXPECT_EQ(qel_rtg_shim_provide_event_rte_upd_result(ctx, 0), 0u);
        EXPECT_EQ(qel_rtg_shim_op_yield(ctx), 0u);
        ASSERT_TRUE(r.heard.wait_for(1));
    });
}

// ---- The sync worker's path and the records ----

TEST(RtgSyncPath, RecordsOfEachPath) {
    // Two binds happen per fixture, one for the client and one for the table, which explains the
    // counts of 2. The sync path writes RTEVENT310 and RTEVENT311, the async path RTEVENT312 and
    // RTEVENT313. The sync fixture is destroyed before counting, because its last record can come
    // after the bind has already completed. The second RtgEvents counts from its own creation, so
    // the earlier sync records do not show up in it.
    EXPECT_IN_CHILD({
        RtgEvents events;
        // The end step's record follows the provide: count once the
        // services stopped.
        { TableRouting sync; }
        EXPECT_EQ(events.count("RTEVENT310"), 2u);
        EXPECT_EQ(events.count("RTEVENT311"), 2u);
        EXPECT_EQ(events.count("RTEVENT313"), 0u);
        EXPECT_EQ(events.count("'bind.sync' client handle"), 1u);
        RtgEvents async_events;
        TableRouting async(RtgProvider::Options{.shim_id = 3, .async_bind = true, .async_bind_rtable = true});
        EXPECT_EQ(async_events.count("RTEVENT310"), 0u);
        EXPECT_EQ(async_events.count("RTEVENT312"), 2u);
        EXPECT_EQ(async_events.count("RTEVENT313"), 2u);
        EXPECT_EQ(async_events.count("handler 'bind_rtable.async' shim 3 ended, status 'success'"), 1u);
    });
}

// A bind waits on the sync worker while its client unbinds: the worker
// step finds no binding and the bind completes with 0xa0000002.
TEST(RtgSyncPath, ABindQueuedBehindAnotherWhileItsClientUnbinds) {
    // The first bind blocks the worker inside the hook, so the second is sure to be queued when
    // its client unbinds. The provider's bind count stays at 1, which shows that the second bind
    // never reached it. The waiter must be asleep on its futex before the gate opens; otherwise
    // the wait might find the operation already ended, and the wake-up would go untested. waited
    // starts at 1, so the 0 has to come from the call.
    EXPECT_IN_CHILD({
        RtgProvider p;
        ASSERT_EQ(p.register_shim(), 0u);
        Started started;
        test::Latch entered;
        test::Latch gate;
        std::atomic<int> calls{0};
        p.sync_hook = [&] {
            // Only the first call stops here, and later ones pass straight through. Opening
            // entered before waiting tells the main thread that the worker is now stuck in the
            // first bind.
            if (calls++ == 0) {
                entered.open();
                gate.wait();
            }
        };
        qel_rtg_bind_attr first = l3_attr(QEL_RTG_AFI_IPV4, "first");
        qel_rtg_bind_attr second = l3_attr(QEL_RTG_AFI_IPV4, "second");
        qel_async_req req = plain_req();
        uint32_t c1 = 0;
        uint32_t c2 = 0;
        qel_async_handle h1{};
        qel_async_handle h2{};
        ASSERT_EQ(qel_rtg_bind_async(&first, nullptr, &req, &c1, &h1), 0u);
        ASSERT_TRUE(entered.wait());
        ASSERT_EQ(qel_rtg_bind_async(&second, nullptr, &req, &c2, &h2), 0u);
        test::ErrorMark mark;
        ASSERT_EQ(qel_rtg_unbind(&c2), 0u);
        // A waiter, asleep before the worker goes on, wakes with 0.
        std::atomic<pid_t> tid{0};
        uint32_t waited = 1;
        std::thread waiter([&] {
            // Published before the wait, so that the main thread can look for this thread's futex
            // sleep. Until then tid is 0, which the polling condition rules out first.
            tid = test::thread_tid();
            waited = qel_async_wait(&h2);
        });
        ASSERT_TRUE(test::eventually([&] { return tid != 0 && test::blocked_on_futex(tid); }));
        gate.open();
        waiter.join();
        EXPECT_EQ(waited, 0u);
        qel_rtg_bind_result res{};
        EXPECT_EQ(qel_rtg_bind_get_result(&h2, &res), 0xa0000002u);
        EXPECT_EQ(mark.count("RTERROR344"), 1u);
        EXPECT_EQ(p.calls().bind, 1u);
        ASSERT_EQ(qel_async_wait(&h1), 0u);
        EXPECT_EQ(qel_rtg_bind_get_result(&h1, &res), 0u);
        EXPECT_EQ(qel_rtg_unbind(&c1), 0u);
    });
}

// The first provide decides the outcome: the second, with status 3, is answered with
// QEL_ASYNC_ALREADY_PROVIDED, and the result still shows status 0.
TEST(RtgProvide, TwiceDeliversOnce) {
    // Holding the table bind gives the test the operation number, so it can provide twice itself.
    // The second provide must not lead to a second callback, hence the final count of 1. The null
    // arguments at the end are all answered with 0xa0000016.
    EXPECT_IN_CHILD({
        TableRouting r(RtgProvider::Options{.async_bind_rtable = true});
        r.provider.hold = true;
        qel_async_req req = r.heard_req();
        uint32_t t = 0;
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_bind_rtable_async(r.client, 9, &req, &t, &h), 0u);
        ASSERT_TRUE(r.provider.wait_held(1));
        const uint32_t op = r.provider.take_held()[0];
        test::ErrorMark mark;
        EXPECT_EQ(r.provider.provide(op, 0), 0u);
        EXPECT_EQ(r.provider.provide(op, 3), QEL_ASYNC_ALREADY_PROVIDED);
        EXPECT_EQ(mark.count("RTERROR325"), 1u);
        ASSERT_TRUE(r.heard.wait_for(1));
        qel_rtg_bind_rtable_result res{};
        EXPECT_EQ(qel_rtg_bind_rtable_get_result(&h, &res), 0u);
        EXPECT_EQ(res.status, 0u);
        EXPECT_EQ(r.heard.size(), 1u);
        EXPECT_EQ(qel_rtg_shim_op_guard(op, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_shim_op_yield(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_shim_provide_bind_result(nullptr, 0), 0xa0000016u);
    });
}

// Clients are shared out by address family: a and c go to the IPv4 provider and b to the IPv6 one,
// and each walk lists its own in binding order.
TEST(RtgProvider, WalksOnlyItsOwnBindings) {
    // The walk's callback returns the visit count minus one, so the first visit returns 0 and that
    // stops the walk. With two bindings to see, visited stays at 1 and the walk itself returns
    // 0xa0000004. The lookups after the unbinds tell a null output pointer, 0xa0000016, from a
    // handle that leads to nothing, 0xa0000002.
    EXPECT_IN_CHILD({
        RtgProvider v4(RtgProvider::Options{.shim_id = 1, .afi_mask = QEL_RTG_AFI_IPV4});
        RtgProvider v6(RtgProvider::Options{.shim_id = 2, .afi_mask = QEL_RTG_AFI_IPV6});
        ASSERT_EQ(v4.register_shim(), 0u);
        ASSERT_EQ(v6.register_shim(), 0u);
        Started started;
        uint32_t a = up_client(l3_attr(QEL_RTG_AFI_IPV4, "a"));
        uint32_t b = up_client(l3_attr(QEL_RTG_AFI_IPV6, "b"));
        uint32_t c = up_client(l3_attr(QEL_RTG_AFI_IPV4, "c"));
        EXPECT_EQ(v4.served_clients(), (std::vector<uint32_t>{a, c}));
        EXPECT_EQ(v6.served_clients(), std::vector<uint32_t>{b});
        int visited = 0;
        EXPECT_EQ(qel_rtg_shim_walk_bind_ctx(
                      v4.info(), [](qel_rtg_shim_bind_ctx *, void *n) -> uint32_t { return ++*static_cast<int *>(n) - 1; },
                      &visited),
                  0xa0000004u);
        EXPECT_EQ(visited, 1);
        EXPECT_EQ(qel_rtg_shim_walk_bind_ctx(nullptr, [](qel_rtg_shim_bind_ctx *, void *) -> uint32_t { return 1; },
                                             &visited),
                  0xa0000016u);
        for (uint32_t *h : {&a, &b, &c}) EXPECT_EQ(qel_rtg_unbind(h), 0u);
        EXPECT_EQ(qel_rtg_shim_get_and_guard_bind_ctx(a, nullptr), 0xa0000016u);
        qel_rtg_shim_bind_ctx *bind = nullptr;
        EXPECT_EQ(qel_rtg_shim_get_and_guard_bind_ctx(a, &bind), 0xa0000002u);
        qel_rtg_shim_rtable_ctx *rt = nullptr;
        EXPECT_EQ(qel_rtg_shim_get_and_guard_rtable_ctx(0x55, &rt), 0xa0000002u);
    });
}

// Needs no client, provider or service, so it runs in the test process itself. Freeing null has to
// be accepted.
TEST(RtgProvider, MemoryForTheClient) {
    void *p = qel_rtg_shim_malloc(64);
    ASSERT_NE(p, nullptr);
    qel_rtg_shim_free(p);
    qel_rtg_shim_free(nullptr);
}

// A record with a wrong kind word stops the process.
TEST(RtgIntegrity, AWrongKindWordAborts) {
    // Uses run_in_child directly because the child is meant to die, and the parent then checks
    // which signal ended it.
    const test::ChildResult r = test::run_in_child([] {
        // A zeroed block in place of a binding, so the kind word read from it is 0 and not that of
        // a real record.
        qel_rtg_bind_ctx *garbage = reinterpret_cast<qel_rtg_bind_ctx *>(new uint32_t[64]());
        qel_async_req req = plain_req();
        qel_async_handle h{};
        qel_rtg_shim_bind_async(garbage, &req, &h);
    });
    // If the call returned, the child would end without SIGABRT and this comparison would fail;
    // describe(r) then reports how it did end.
    EXPECT_EQ(r.signal, SIGABRT) << test::describe(r);
}

}  // namespace
}  // namespace qel::nettest
