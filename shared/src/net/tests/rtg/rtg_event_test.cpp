// Route and table events: the client's callbacks, event requests, the
// provider's event reports (job kind 4), walks with their stop codes, a
// walk raced by two threads, many events through the pool, and events
// drained at unbind. Each case in a child.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Checks how events travel from a provider to a client's callbacks. An Events fixture registers
// its Walker with the client, the provider reports an event, and Walker::on_event receives the
// handle. The test then passes that handle to qel_rtg_event_walk with the Walker as user data, and
// the walk calls on_route or on_table, which record what they were given. The callbacks may run on
// a loop's thread, so the Walker's lists sit behind its mutex. The provider's call counters, above
// all event_dtor, show whether an event really ended.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using Route = RtgProvider::Route;

// What the client's event callbacks saw.
struct Walker {
    // Guards events and delivered. The counters and switches below are atomics instead; in_route
    // has no guard at all, so set it while no walk can be running.
    std::mutex mu;
    std::vector<uint32_t> events;       // handles, as the event callback got them
    std::vector<std::string> delivered;  // "rte <prefix>" and "tbl <table event>"
    // 0 turns the stop off, because on_route counts before it compares and so never sees route
    // number 0 here.
    std::atomic<uint32_t> stop_at{0};    // the route callback returns 7 on this route (1-based)
    // Counts over all walks of this Walker, not per walk; a test that walks repeatedly and wants a
    // count per walk must set it back to 0.
    std::atomic<uint32_t> routes{0};
    // Set it before the report. Events walked this way are not added to events, so take() would
    // wait for them in vain.
    std::atomic<bool> walk_in_callback{false};  // walk each event inside the event callback
    // Counts the walks that returned 0; a failed walk inside the callback shows up as a shortfall
    // here.
    std::atomic<uint32_t> walked{0};
    std::function<void()> in_route;  // runs in the route callback

    // user is the pointer given at registration, which the Events fixture sets to its own walker.
    static void on_event(uint32_t handle, void *user) {
        auto *w = static_cast<Walker *>(user);
        if (w->walk_in_callback) {
            qel_rtg_event_walk_result res{};
            // Here w goes in as the walk's user data, and the route and table callbacks get it
            // back as walk_user_data. No lock is held, since those callbacks take mu themselves.
            if (qel_rtg_event_walk(handle, w, &res) == 0) ++w->walked;
            return;
        }
        std::lock_guard lock(w->mu);
        w->events.push_back(handle);
    }
    static uint32_t on_route(const qel_rtg_event_rte_info *info) {
        auto *w = static_cast<Walker *>(info->walk_user_data);
        // Runs before mu is taken, so a hook that blocks does not shut out take() or another
        // callback.
        if (w->in_route) w->in_route();
        // With stop_at 2, the first route gives n = 1 and returns 0; the second gives n = 2 and
        // returns 7. The stopping route is still recorded, because the push comes before the
        // return.
        const uint32_t n = ++w->routes;
        std::lock_guard lock(w->mu);
        w->delivered.push_back("rte " + RtgProvider::read_route(info->route).prefix());
        return n == w->stop_at ? 7u : 0u;
    }
    static uint32_t on_table(const qel_rtg_event_tbl_info *info) {
        auto *w = static_cast<Walker *>(info->walk_user_data);
        std::lock_guard lock(w->mu);
        // The text holds event, value and reserved in that order, so event 3 with value 99 begins
        // "tbl 3 99 ".
        w->delivered.push_back("tbl " + std::to_string(info->table_event) + " " + std::to_string(info->value) +
                               " " + std::to_string(info->reserved));
        return 0;
    }
    // Removes and returns the oldest handle heard, waiting for one to arrive. If none comes, the
    // expectation fails and 0 is returned. The lock is dropped between the wait and the removal,
    // so two threads should not take from one Walker.
    uint32_t take() {
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard lock(mu);
            return !events.empty();
        }));
        std::lock_guard lock(mu);
        if (events.empty()) return 0;
        const uint32_t h = events.front();
        events.erase(events.begin());
        return h;
    }
};

// Starts from the init call because registration refuses a struct whose magic is wrong. It also
// needs cb together with another callback: cb alone is refused, as is tbl and rte without cb.
qel_rtg_event_reg_info walker_info() {
    qel_rtg_event_reg_info info;
    qel_rtg_event_reg_info_init(&info);
    info.cb = Walker::on_event;
    info.tbl = Walker::on_table;
    info.rte = Walker::on_route;
    return info;
}

// A client with event callbacks on the main table of a provider with
// events.
struct Events : TableClient {
    // The base class brings up provider and client first, so the body can register on a live
    // client handle. A qdm of 0 means no loop is given for the client; tests that need its
    // callbacks on a known thread pass a loop's handle.
    explicit Events(qel_dm_handle qdm = 0, bool async_events = true)
        : TableClient(RtgProvider::Options{.async_events = async_events, .with_events = true}, qdm) {
        const qel_rtg_event_reg_info info = walker_info();
        EXPECT_EQ(qel_rtg_register_callbacks(client, &info, &walker, &reg), 0u);
        // The registration handle is the client handle itself, not a new number.
        EXPECT_EQ(reg, client);
    }
    Walker walker;
    uint32_t reg = 0;
};

std::vector<Route> five_routes() {
    std::vector<Route> routes;
    for (int i = 1; i <= 5; ++i) routes.push_back(RtgProvider::make(1, "10.9.0." + std::to_string(i), 32));
    return routes;
}

// Each refusal changes one thing from an acceptable struct or call. The provider's count of 1
// after six attempts shows that the four early refusals and the duplicate never reached it.
// Deregistering zeroes reg and frees the client to register again.
TEST(RtgEventCallbacks, RegistrationRule) {
    EXPECT_IN_CHILD({
        TableClient t(RtgProvider::Options{.with_events = true});
        uint32_t reg = 0;
        qel_rtg_event_reg_info info;
        qel_rtg_event_reg_info_init(&info);
        info.tbl = Walker::on_table;
        info.rte = Walker::on_route;
        RtgEvents events;
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_register_callbacks(t.client, &info, nullptr, &reg), 0xa0000016u);  // no cb
        EXPECT_EQ(mark.count("total: 2"), 1u);
        info.cb = Walker::on_event;
        info.tbl = nullptr;
        info.rte = nullptr;
        EXPECT_EQ(qel_rtg_register_callbacks(t.client, &info, nullptr, &reg), 0xa0000016u);  // cb alone
        info.res = [] {};
        info.magic = 0;
        EXPECT_EQ(qel_rtg_register_callbacks(t.client, &info, nullptr, &reg), 0xa000004au);
        info.magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_rtg_register_callbacks(0x777, &info, nullptr, &reg), 0xa0000016u);
        EXPECT_EQ(qel_rtg_register_callbacks(t.client, &info, nullptr, &reg), 0u);  // cb and res
        EXPECT_EQ(qel_rtg_register_callbacks(t.client, &info, nullptr, &reg), 0xa0000011u);
        EXPECT_EQ(t.provider.calls().register_callbacks, 1u);
        EXPECT_EQ(qel_rtg_deregister_callbacks(&reg), 0u);
        EXPECT_EQ(reg, 0u);
        EXPECT_EQ(t.provider.calls().deregister_callbacks, 1u);
        EXPECT_EQ(qel_rtg_register_callbacks(t.client, &info, nullptr, &reg), 0u);
        EXPECT_EQ(qel_rtg_deregister_callbacks(nullptr), 0xa0000016u);
        qel_rtg_event_reg_info_init(nullptr);  // traced, ignored
    });
}

// One request and the code its start must return. The fields go into the request unchanged, so a
// row can hold values that are meant to be refused.
struct ReqCase {
    const char *name;
    bool route;  // a route-event request, else a table-event request
    // The rows accept a detach of 0 or 1 and refuse 2. A protocol must be a single bit, such as
    // 0x400, or QEL_RTG_PROTO_ALL; 0x3 has two bits and 0 has none, so both are refused.
    uint32_t detach, protocol;
    // nullptr means no mask. A mask goes with a single protocol and is refused together with
    // QEL_RTG_PROTO_ALL.
    const char *mask;
    // Used by route requests, where neither may be 0; table rows leave both at 0 and the test
    // ignores them.
    uint32_t cls, attr;
    // Sends the request from a second client while the table still belongs to the first, which
    // must be refused.
    bool other_client;
    uint32_t rc;
};

class RtgEventRequests : public ::testing::TestWithParam<ReqCase> {};

TEST_P(RtgEventRequests, CheckedThenStarted) {
    const ReqCase c = GetParam();
    EXPECT_IN_CHILD({
        Events t;
        uint32_t other = 0;
        if (c.other_client) other = up_client(l3_attr(QEL_RTG_AFI_IPV4, "other"));
        const uint32_t client = c.other_client ? other : t.client;
        qel_async_req req = plain_req();
        qel_async_handle h{};
        uint32_t rc = 0;
        if (c.route) {
            qel_rtg_event_rte_req r;
            qel_rtg_event_rte_req_init(&r);
            // The list is positional and must follow the struct's field order. It replaces the
            // whole struct, so the magic set by the init call is carried over by hand.
            r = {r.magic, client, t.table, c.detach, c.protocol, c.mask, c.cls, c.attr};
            rc = qel_rtg_event_rte_upd_async(&r, &req, &h);
        } else {
            qel_rtg_event_tbl_req r;
            qel_rtg_event_tbl_req_init(&r);
            // 0x55 is an arbitrary event set that is looked for again in last_tbl.events, to show
            // that it reached the provider intact.
            r = {r.magic, client, t.table, c.detach, 0x55, c.protocol, c.mask};
            rc = qel_rtg_event_tbl_upd_async(&r, &req, &h);
        }
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            // Changed after the start call has returned 0. The status must still read 0 below, so
            // a result picked up at completion would give itself away as 9.
            t.provider.event_status = 9;
            ASSERT_EQ(qel_async_wait(&h), 0u);
            uint32_t status = 0;
            EXPECT_EQ(c.route ? qel_rtg_event_rte_upd_get_result(&h, &status)
                              : qel_rtg_event_tbl_upd_get_result(&h, &status),
                      0u);
            EXPECT_EQ(status, 0u);  // what the provider answered when it accepted
            // The provider's record of the last request is read under its own mutex.
            std::lock_guard lock(t.provider.event_mu);
            // The provider notes a missing mask as "-", which keeps it apart from an empty one.
            EXPECT_EQ(t.provider.last_mask, c.mask != nullptr ? c.mask : "-");
            if (c.route) {
                EXPECT_EQ(t.provider.last_rte.cls, c.cls);
            } else {
                EXPECT_EQ(t.provider.last_tbl.events, 0x55u);
            }
        } else {
            // Both counters are added so that a refused request fails the test even if it reached
            // the provider as the wrong kind.
            EXPECT_EQ(t.provider.calls().event_rte_upd + t.provider.calls().event_tbl_upd, 0u);
        }
        if (other != 0) {
            EXPECT_EQ(qel_rtg_unbind(&other), 0u);
        }
    });
}

// Rows differ from an accepted one in a single respect where possible: rte_one passes with class 1
// and attribute 2, while rte_attr_0 and rte_class_0 each zero one of them. The name becomes part
// of the test's name, so it must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RtgEventRequests,
    ::testing::Values(ReqCase{"tbl_all", false, 0, QEL_RTG_PROTO_ALL, nullptr, 0, 0, false, 0},
                      ReqCase{"tbl_one_with_mask", false, 1, 0x400, "eth*", 0, 0, false, 0},
                      ReqCase{"tbl_two_bits", false, 0, 0x3, nullptr, 0, 0, false, 0xa0000016},
                      ReqCase{"tbl_no_bit", false, 0, 0, nullptr, 0, 0, false, 0xa0000016},
                      ReqCase{"tbl_all_with_mask", false, 0, QEL_RTG_PROTO_ALL, "x", 0, 0, false, 0xa0000016},
                      ReqCase{"tbl_detach_2", false, 2, 0x400, nullptr, 0, 0, false, 0xa0000016},
                      ReqCase{"tbl_other_client", false, 0, 0x400, nullptr, 0, 0, true, 0xa0000016},
                      ReqCase{"rte_one", true, 0, 0x400, nullptr, 1, 2, false, 0},
                      ReqCase{"rte_attr_0", true, 0, 0x400, nullptr, 1, 0, false, 0xa0000016},
                      ReqCase{"rte_class_0", true, 0, 0x400, nullptr, 0, 2, false, 0xa0000016},
                      ReqCase{"rte_all_with_mask", true, 0, QEL_RTG_PROTO_ALL, "x", 1, 2, false, 0xa0000016}),
    [](const auto &info) { return info.param.name; });

// A route event and a table event reported, heard and walked on the
// client's thread; each ends with the provider's destructor.
TEST(RtgEventWalk, RoutesAndTablesReachTheirCallbacks) {
    // The walks refused for a null argument must leave the event intact, since the third walk of
    // the same handle succeeds. The event for table 12 is heard but delivers nothing, yet it still
    // ends: three events give three destructor calls but only three recorded lines, two of them
    // from the first event.
    EXPECT_IN_CHILD({
        test::Loop loop(1, "rtg client");
        Events t(loop.handle());
        const std::vector<Route> routes = five_routes();
        ASSERT_EQ(t.provider.report_route_event(t.client, t.table, {routes[0], routes[1]}), 0u);
        const uint32_t ev = t.walker.take();
        ASSERT_NE(ev, 0u);
        qel_rtg_event_walk_result res{};
        EXPECT_EQ(qel_rtg_event_walk(ev, nullptr, &res), 0xa0000016u);
        EXPECT_EQ(qel_rtg_event_walk(ev, &t.walker, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_event_walk(ev, &t.walker, &res), 0u);
        EXPECT_EQ(res.result, 0u);
        EXPECT_EQ(t.provider.calls().event_dtor, 1u);
        // Walked once only.
        EXPECT_EQ(qel_rtg_event_walk(ev, &t.walker, &res), 0xa0000002u);
        EXPECT_EQ(res.result, QEL_RTG_ERR_NOT_WALKED);

        ASSERT_EQ(t.provider.report_table_event(t.client, 254, 3, 99), 0u);
        EXPECT_EQ(qel_rtg_event_walk(t.walker.take(), &t.walker, &res), 0u);
        // A table the client has not bound.
        ASSERT_EQ(t.provider.report_table_event(t.client, 12, 3, 99), 0u);
        EXPECT_EQ(qel_rtg_event_walk(t.walker.take(), &t.walker, &res), 0xa0000002u);
        EXPECT_EQ(t.provider.calls().event_dtor, 3u);
        std::lock_guard lock(t.walker.mu);
        EXPECT_EQ(t.walker.delivered, (std::vector<std::string>{"rte 10.9.0.1/32", "rte 10.9.0.2/32",
                                                                 "tbl 3 99 " + std::to_string(QEL_RTG_UNSET)}));
    });
}

// The route callback stops the walk on the second of five routes.
TEST(RtgEventWalk, AStopCodeEndsTheDelivery) {
    // Of five routes two are delivered. The walk's return code says that the client stopped it,
    // res.result carries the callback's own 7, and the provider is told the same code as the
    // caller. Stopping early still ends the event.
    EXPECT_IN_CHILD({
        Events t;
        t.walker.stop_at = 2;
        ASSERT_EQ(t.provider.report_route_event(t.client, t.table, five_routes()), 0u);
        RtgEvents events;
        qel_rtg_event_walk_result res{};
        EXPECT_EQ(qel_rtg_event_walk(t.walker.take(), &t.walker, &res), 0xa0000004u);
        EXPECT_EQ(res.result, 7u);
        EXPECT_EQ(t.walker.routes, 2u);
        EXPECT_EQ(t.provider.last_walk_report, 0xa0000004u);
        EXPECT_EQ(events.count(" rte 2 client result"), 1u);
        EXPECT_EQ(t.provider.calls().event_dtor, 1u);
    });
}

// A walk whose provider fails returns that failure; the event still ends.
TEST(RtgEventWalk, AProviderFailureIsReturnedAndTheEventEnds) {
    // A failed walk uses the event up just as a good one does, so it cannot be tried again: the
    // second walk gets the code of a handle that is gone.
    EXPECT_IN_CHILD({
        Events t;
        t.provider.walk_status = 0xa000000c;
        ASSERT_EQ(t.provider.report_route_event(t.client, t.table, five_routes()), 0u);
        const uint32_t ev = t.walker.take();
        qel_rtg_event_walk_result res{};
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_event_walk(ev, &t.walker, &res), 0xa000000cu);
        EXPECT_EQ(mark.count("RTERROR209"), 1u);
        EXPECT_EQ(res.result, 0u);
        EXPECT_EQ(t.provider.calls().event_dtor, 1u);
        EXPECT_EQ(qel_rtg_event_walk(ev, &t.walker, &res), 0xa0000002u);
    });
}

// Two threads walk one event: one walks it, the other is refused while
// the first is still delivering.
TEST(RtgEventWalk, OfTwoThreadsOneWalks) {
    EXPECT_IN_CHILD({
        Events t;
        for (int round = 0; round < 20; ++round) {
            // New latches for each round, since an opened one would no longer hold the next
            // round's winner.
            test::Latch entered, release;
            t.walker.routes = 0;
            // Holds the winning walk inside its delivery, so the other thread's call is certain to
            // meet a walk in progress. The hook captures this round's latches by reference.
            t.walker.in_route = [&] {
                entered.open();
                release.wait();
            };
            ASSERT_EQ(t.provider.report_route_event(t.client, t.table, {five_routes()[0]}), 0u);
            const uint32_t ev = t.walker.take();
            // 0xffffffff marks a thread that has not returned yet; the main thread polls these
            // values while the walks run, hence the atomics.
            std::atomic<uint32_t> rcs[2] = {0xffffffffu, 0xffffffffu};
            test::Latch go;
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i)
                threads.emplace_back([&, i] {
                    go.wait();
                    qel_rtg_event_walk_result res{};
                    rcs[i] = qel_rtg_event_walk(ev, &t.walker, &res);
                });
            go.open();
            ASSERT_TRUE(entered.wait());
            // The loser returns while the winner is held in its callback.
            ASSERT_TRUE(test::eventually([&] { return rcs[0] != 0xffffffffu || rcs[1] != 0xffffffffu; }));
            // Must come before the joins, as the winner waits on this latch inside its callback
            // and would never finish.
            release.open();
            for (auto &th : threads) th.join();
            const uint32_t a = rcs[0], b = rcs[1];
            // Either thread may win, so the codes are compared as a sorted pair: 0 for the winner
            // and 0xa0000010 for the one refused.
            EXPECT_EQ(std::min(a, b), 0u);
            EXPECT_EQ(std::max(a, b), 0xa0000010u);
            EXPECT_EQ(t.walker.routes, 1u);
            // Cleared after both joins and before the latches it refers to go out of scope.
            t.walker.in_route = nullptr;
        }
        EXPECT_EQ(t.provider.calls().event_dtor, 20u);
    });
}

// Twice the pool's handles go through it: walked events are freed.
TEST(RtgEventWalk, TwentyThousandEventsWalked) {
    // Each event is walked inside its own callback, so its handle is back before many more are
    // needed; if walks kept their handles, the pool would run dry at 10,000. The counts are read
    // straight after the report with no wait, so all the walks must be done by the time it
    // returns.
    EXPECT_IN_CHILD({
        Events t;
        t.walker.walk_in_callback = true;
        const std::vector<Route> one = {five_routes()[0]};
        ASSERT_EQ(t.provider.report_route_event(t.client, t.table, one, 20000), 0u);
        EXPECT_EQ(t.walker.walked, 20000u);
        EXPECT_EQ(t.walker.routes, 20000u);
        EXPECT_EQ(t.provider.calls().event_dtor, 20000u);
    });
}

// With the pool's 10,000 handles taken by events not yet walked, a report
// fails and leaves nothing behind; walked, the events free their handles.
TEST(RtgEventWalk, AFullPoolRefusesAReportWithoutLeaks) {
    // One event is taken and 9,999 more are reported, which makes 10,000. The refused report must
    // not add a handle, or the size check would fail. The handles are copied out under mu and the
    // lock is released before walking, because on_table takes the same mutex and would deadlock.
    EXPECT_IN_CHILD({
        Events t;
        ASSERT_EQ(t.provider.report_table_event(t.client, 254, 1, 0), 0u);
        std::vector<uint32_t> handles = {t.walker.take()};
        uint32_t rc = 0;
        for (int i = 1; i < 10000 && rc == 0; ++i) rc = t.provider.report_table_event(t.client, 254, 1, 0);
        ASSERT_EQ(rc, 0u);
        EXPECT_NE(t.provider.report_table_event(t.client, 254, 1, 0), 0u);
        {
            std::lock_guard lock(t.walker.mu);
            handles.insert(handles.end(), t.walker.events.begin(), t.walker.events.end());
            t.walker.events.clear();
        }
        ASSERT_EQ(handles.size(), 10000u);
        qel_rtg_event_walk_result res{};
        for (uint32_t h : handles) ASSERT_EQ(qel_rtg_event_walk(h, &t.walker, &res), 0u);
        EXPECT_EQ(t.provider.report_table_event(t.client, 254, 1, 0), 0u);
    });
}

// Reports the service refuses, and route reports of a non-event list.
TEST(RtgEventReports, RefusedReports) {
    // One event struct is reused and altered step by step, so each refusal has its own cause.
    // Creating a list in an rte that already holds one is refused, and the first list remains to
    // be deleted. After the refused report the update list still belongs to the test, as its
    // successful deletion shows.
    EXPECT_IN_CHILD({
        Events t(0, true);
        qel_rtg_shim_event ev;
        qel_rtg_shim_event_init(&ev);
        EXPECT_EQ(qel_rtg_shim_report_event(&ev), 0xa0000016u);  // client 0
        ev.client_handle = t.client;
        ev.magic = 0;
        EXPECT_EQ(qel_rtg_shim_report_event(&ev), 0xa000004au);
        EXPECT_EQ(qel_rtg_shim_report_event(nullptr), 0xa0000016u);
        ev.magic = QEL_INIT_MAGIC;
        ev.client_handle = 0x777;
        EXPECT_EQ(qel_rtg_shim_report_event(&ev), 0xa0000002u);
        // A client without event callbacks.
        uint32_t plain = up_client(l3_attr(QEL_RTG_AFI_IPV4, "plain"));
        ev.client_handle = plain;
        EXPECT_EQ(qel_rtg_shim_report_event(&ev), 0xa000006bu);
        EXPECT_EQ(qel_rtg_unbind(&plain), 0u);

        shim_event_tbl tbl;
        qel_rtg_shim_event_tbl_init(&tbl);
        tbl.client_handle = t.client;
        EXPECT_EQ(qel_rtg_shim_report_event_tbl(&tbl), 0xa000004au);  // event handle 0
        shim_event_rte rte;
        qel_rtg_shim_event_rte_init(&rte);
        EXPECT_EQ(qel_rtg_shim_event_rte_create_rlist(t.table, 0, &rte), 0u);
        EXPECT_EQ(qel_rtg_shim_event_rte_create_rlist(t.table, 0, &rte), 0xa0000011u);
        qel_rtg_delete_rlist(&rte.rlist_handle);
        // An update list named as an event's list is refused without harm.
        qel_rtg_rlist *upd = nullptr;
        ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &upd), 0u);
        rte.client_handle = t.client;
        rte.event_handle = 1;
        rte.rlist_handle = upd;
        EXPECT_EQ(qel_rtg_shim_report_event_rte(&rte), 0xa0000016u);
        EXPECT_EQ(qel_rtg_delete_rlist(&upd), 0u);
    });
}

// Unbinding a client with two completions and an event queued: both
// operations end unheard, the event ends as an unbind ends it.
TEST(RtgEventReports, UnbindDrainsCompletionsAndAnEvent) {
    // The latch blocks the client's thread so that work piles up behind it: two completions and
    // one event make the 3 in the trace. Unbind has to come before hold.open(), otherwise the
    // callbacks would run and be heard. The destructor call is awaited, as it may come later than
    // the unbind.
    EXPECT_IN_CHILD({
        test::Loop loop(1, "rtg client");
        Events t(loop.handle());
        loop.settle();
        test::Latch hold;
        ASSERT_TRUE(test::block_with(loop.handle(), hold));
        qel_async_req req = plain_req();
        req.callback = Heard::on_done;
        req.user_data = &t.heard;
        for (int i = 0; i < 2; ++i) {
            qel_rtg_event_tbl_req r;
            qel_rtg_event_tbl_req_init(&r);
            r.client_handle = t.client;
            r.rtable_handle = t.table;
            // No mask is set beside it, since a mask with all protocols is refused.
            r.protocol = QEL_RTG_PROTO_ALL;
            qel_async_handle h{};
            // The handle h is dropped at the end of each pass; the completion is meant for the
            // callback in req, not for a wait.
            ASSERT_EQ(qel_rtg_event_tbl_upd_async(&r, &req, &h), 0u);
        }
        t.provider.run([] {});  // both completions queued
        ASSERT_EQ(t.provider.report_route_event(t.client, t.table, five_routes()), 0u);
        RtgEvents events;
        EXPECT_EQ(qel_rtg_unbind(&t.client), 0u);
        hold.open();
        loop.settle();
        EXPECT_EQ(events.count("drained client queue: 3"), 1u);
        EXPECT_EQ(t.heard.size(), 0u);
        EXPECT_TRUE(test::eventually([&] { return t.provider.calls().event_dtor == 1; }));
        std::lock_guard lock(t.walker.mu);
        EXPECT_TRUE(t.walker.events.empty());
    });
}

}  // namespace
}  // namespace qel::nettest
