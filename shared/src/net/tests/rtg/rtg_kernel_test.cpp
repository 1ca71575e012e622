// The whole road of a route update against the kernel: client, service,
// the test provider's kernel mode, rtnetlink. Each case in a child in its
// own network namespace with a veth pair up; libnl-route-3's route cache
// is the reference reader.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Sends route lists through the client and the provider into a real kernel table, then compares
// what the kernel holds with what was sent. Kernel::send writes, Kernel::read goes back through a
// getter, and reference() reads the table independently with libnl. All three meet in one text
// form, "prefix via gateways", so whole tables compare as sets of strings. The namespace has to be
// made before the Kernel object: unshare moves the calling thread, and threads and sockets created
// afterwards belong to the new namespace.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using Route = RtgProvider::Route;

// A fresh network namespace: lo and a veth pair up, 192.0.2.1/24 and
// 2001:db8:ff::1/64 on veth0, the peer's .2 and ::2 on veth1.
bool fresh_namespace() {
    // Needs the privilege to create network namespaces; without it the function returns false and
    // the case stops at its ASSERT. The commands run below inherit the new namespace.
    if (unshare(CLONE_NEWNET) != 0) return false;
    // The order matters: the veth pair has to exist before addresses are put on it, and a veth end
    // has carrier once both ends are up. nodad skips duplicate address detection, during which an
    // IPv6 address is still tentative. The two prefixes make the gateways used in the tests
    // on-link.
    for (const char *cmd : {"ip link set lo up", "ip link add veth0 type veth peer name veth1",
                            "ip addr add 192.0.2.1/24 dev veth0", "ip addr add 192.0.2.2/24 dev veth1",
                            "ip -6 addr add 2001:db8:ff::1/64 dev veth0 nodad",
                            "ip -6 addr add 2001:db8:ff::2/64 dev veth1 nodad", "ip link set veth0 up",
                            "ip link set veth1 up"})
        if (std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
}

// What libnl's route cache sees of a table: "prefix via gateway[,gateway]"
// of the routes under 10.0.0.0/8 or 2001:db8:1::/48.
std::set<std::string> reference(uint32_t table = 254) {
    // Each call opens its own socket and dumps the routes afresh, so the answer is the kernel's
    // state at the time of the call.
    std::set<std::string> out;
    nl_sock *sk = nl_socket_alloc();
    nl_cache *cache = nullptr;
    // The conditions run left to right, so no cache has been handed out when one fails and the
    // socket is all there is to free. ADD_FAILURE matters because the function then returns an
    // empty set, which the checks after a delete would take for success.
    if (sk == nullptr || nl_connect(sk, NETLINK_ROUTE) != 0 || rtnl_route_alloc_cache(sk, AF_UNSPEC, 0, &cache) != 0) {
        ADD_FAILURE() << "libnl";
        if (sk != nullptr) nl_socket_free(sk);
        return out;
    }
    for (nl_object *o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
        // A libnl cache hands out generic objects. This one was filled by rtnl_route_alloc_cache,
        // so its objects are routes and the cast holds.
        auto *r = reinterpret_cast<rtnl_route *>(o);
        if (rtnl_route_get_table(r) != table) continue;
        char buf[128];
        std::string dst = nl_addr2str(rtnl_route_get_dst(r), buf, sizeof buf);
        if (dst.rfind("10.", 0) != 0 && dst.rfind("2001:db8:1:", 0) != 0) continue;
        if (dst.find('/') == std::string::npos)
            dst += rtnl_route_get_family(r) == AF_INET ? "/32" : "/128";
        std::string via;
        for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
            // A next hop without a gateway, such as a device route, adds nothing to the text. buf
            // can be used again because dst was already copied into a string.
            nl_addr *gw = rtnl_route_nh_get_gateway(rtnl_route_nexthop_n(r, i));
            if (gw != nullptr) via += (via.empty() ? "" : ",") + std::string(nl_addr2str(gw, buf, sizeof buf));
        }
        out.insert(dst + " via " + via);
    }
    // The objects and their addresses belong to the cache, so it is freed after the loop, when out
    // holds just copied strings.
    nl_cache_free(cache);
    nl_socket_free(sk);
    return out;
}

std::string described(const Route &r) {
    std::string via;
    for (const auto &h : r.hops) via += (via.empty() ? "" : ",") + h.addr();
    return r.prefix() + " via " + via;
}

std::vector<Route> v4_routes(uint32_t n, const char *gw, uint32_t action = QEL_RTG_ROUTE_ACTION_ADD) {
    std::vector<Route> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(RtgProvider::make(1,
                                        "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                                            "." + std::to_string(i & 255),
                                        32, {gw}, action));
    return out;
}

// Starts at ::1 and counts in hex, so route 1000 is 2001:db8:1::3e8. The number fills one address
// group, which limits n to 65535.
std::vector<Route> v6_routes(uint32_t n, const char *gw, uint32_t action = QEL_RTG_ROUTE_ACTION_ADD) {
    std::vector<Route> out;
    char text[64];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(text, sizeof text, "2001:db8:1::%x", i + 1);
        out.push_back(RtgProvider::make(2, text, 128, {gw}, action));
    }
    return out;
}

std::set<std::string> described(const std::vector<Route> &routes) {
    std::set<std::string> out;
    for (const Route &r : routes) out.insert(described(r));
    return out;
}

// A client of the kernel provider on the main table.
struct Kernel : TableClient {
    // Both list kinds are backed by the provider; async concerns the update handler alone. Events
    // stay off unless a case asks for them.
    explicit Kernel(bool async, bool events = false)
        : TableClient(RtgProvider::Options{.async_rtable_upd = async,
                                           .with_events = events,
                                           .upd_rlist = true,
                                           .getter_rlist = true,
                                           .kernel = true}) {
        // Caps an update list at 1000 routes, which is why 10000 routes are expected to take
        // exactly 10 updates.
        provider.upd_capacity = 1000;
    }
    // Sends the routes through one list in batches; the statuses the
    // kernel gave, in order.
    std::vector<uint32_t> send(const std::vector<Route> &routes) {
        // Returned in sending order, so statuses[i] belongs to routes[i] even when the routes went
        // out in several lists.
        std::vector<uint32_t> statuses;
        qel_rtg_rlist *list = nullptr;
        EXPECT_EQ(qel_rtg_create_rlist(table, 0, &list), 0u);
        // The statuses are read between the send and the reset: before the send there are none,
        // and the reset empties the list for the next batch.
        auto flush = [&] {
            EXPECT_EQ(send_update(list), 0u);
            for (qel_rtg_route *r = qel_rtg_rlist_get_next_route(list, nullptr); r != nullptr;
                 r = qel_rtg_rlist_get_next_route(list, r))
                statuses.push_back(RtgProvider::read_route(r).status);
            EXPECT_EQ(qel_rtg_reset_rlist(list), 0u);
        };
        for (const Route &r : routes) {
            uint32_t rc = RtgProvider::append(list, r);
            // A full list did not take the route, so it is sent off and the same route is appended
            // again. With 1000 per list this first happens at route 1001. A second refusal is a
            // failure.
            if (rc == QEL_RTG_STORAGE_FULL) {
                flush();
                rc = RtgProvider::append(list, r);
            }
            EXPECT_EQ(rc, 0u);
        }
        // The mark goes on before the last flush, so it travels with the final list. That flush is
        // unconditional, so a list that is just full is sent here and not earlier.
        qel_rtg_rlist_set_last_in_batch(list);
        flush();
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        return statuses;
    }
    // The table read back through a getter in pages of page routes, as
    // the reference describes them.
    std::set<std::string> read(uint64_t page) {
        std::set<std::string> out;
        qel_rtg_getter *g = nullptr;
        EXPECT_EQ(qel_rtg_create_getter(table, &g), 0u);
        EXPECT_EQ(qel_rtg_getter_set_max_routes(g, page), 0u);
        size_t pages = 0;
        // The body runs at least once because a getter can be advanced only after a read. An empty
        // page ends the loop; the limit of 1000 pages stops a read that would never finish.
        do {
            qel_async_req req = plain_req();
            qel_async_handle h{};
            EXPECT_EQ(qel_rtg_get_routes_async(g, &req, &h), 0u);
            EXPECT_EQ(qel_async_wait(&h), 0u);
            qel_rtg_get_routes_result res{};
            EXPECT_EQ(qel_rtg_get_routes_get_result(&h, &res), 0u);
            qel_rtg_rlist *list = nullptr;
            qel_rtg_getter_get_rlist(g, &list);
            size_t in_page = 0;
            for (qel_rtg_route *r = qel_rtg_rlist_get_next_route(list, nullptr); r != nullptr;
                 r = qel_rtg_rlist_get_next_route(list, r), ++in_page) {
                const std::string d = described(RtgProvider::read_route(r));
                // Same selection as in reference(), so both leave out the veth routes. in_page
                // still counts those, because the page limit applies to whatever the provider
                // returned.
                if (d.rfind("10.", 0) == 0 || d.rfind("2001:db8:1:", 0) == 0) out.insert(d);
            }
            EXPECT_LE(in_page, page);
            ++pages;
        } while (qel_rtg_getter_next(g) && pages < 1000);
        EXPECT_EQ(qel_rtg_delete_getter(&g), 0u);
        return out;
    }
};

class RtgKernel : public ::testing::TestWithParam<bool> {};

// The replace list names the same destinations with gateway 192.0.2.3. Since the gateway is part
// of the compared text, an old route left beside the new one would show up as an extra string. The
// delete list then names the gateway that the replace put in place.
TEST_P(RtgKernel, TenThousandIPv4RoutesAddedReadReplacedDeleted) {
    const bool async = GetParam();
    EXPECT_IN_CHILD({
        ASSERT_TRUE(fresh_namespace());
        Kernel k(async);
        const std::vector<Route> routes = v4_routes(10000, "192.0.2.2");
        for (uint32_t s : k.send(routes)) ASSERT_EQ(s, 0u);
        EXPECT_EQ(k.provider.updates(), 10u);
        const std::set<std::string> want = described(routes);
        EXPECT_EQ(reference(), want);
        EXPECT_EQ(k.read(4000), want);
        const std::vector<Route> replaced = v4_routes(10000, "192.0.2.3", QEL_RTG_ROUTE_ACTION_REPLACE);
        for (uint32_t s : k.send(replaced)) ASSERT_EQ(s, 0u);
        EXPECT_EQ(reference(), described(replaced));
        for (uint32_t s : k.send(v4_routes(10000, "192.0.2.3", QEL_RTG_ROUTE_ACTION_DEL))) ASSERT_EQ(s, 0u);
        EXPECT_TRUE(reference().empty());
    });
}

TEST_P(RtgKernel, AThousandIPv6RoutesAndNextHopUpdates) {
    const bool async = GetParam();
    // The update names 2001:db8:1::1 with one new hop marked ADD, and the kernel must end up with
    // both gateways, ::10 before ::11, on a single route. The closing delete lists that route with
    // its first gateway alone, and the table is still expected to be empty afterwards.
    EXPECT_IN_CHILD({
        ASSERT_TRUE(fresh_namespace());
        Kernel k(async);
        const std::vector<Route> routes = v6_routes(1000, "2001:db8:ff::10");
        for (uint32_t s : k.send(routes)) ASSERT_EQ(s, 0u);
        EXPECT_EQ(reference(), described(routes));
        EXPECT_EQ(k.read(400), described(routes));
        // UPDATE: a second next hop added to the route the kernel has.
        Route upd = RtgProvider::make(2, "2001:db8:1::1", 128, {"2001:db8:ff::11"}, QEL_RTG_ROUTE_ACTION_UPDATE);
        upd.hops[0].action = QEL_RTG_NH_ACTION_ADD;
        for (uint32_t s : k.send({upd})) ASSERT_EQ(s, 0u);
        const std::set<std::string> ref = reference();
        EXPECT_EQ(ref.count("2001:db8:1::1/128 via 2001:db8:ff::10,2001:db8:ff::11"), 1u);
        for (uint32_t s : k.send(v6_routes(1000, "2001:db8:ff::10", QEL_RTG_ROUTE_ACTION_DEL))) ASSERT_EQ(s, 0u);
        EXPECT_TRUE(reference().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, RtgKernel, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "async" : "sync"; });

// A route the kernel refuses carries its errno; the rest of the batch is
// applied.
TEST(RtgKernelRefusal, TheRefusedRouteCarriesItsErrno) {
    EXPECT_IN_CHILD({
        ASSERT_TRUE(fresh_namespace());
        Kernel k(false);
        std::vector<Route> routes = v4_routes(3, "192.0.2.2");
        routes[1] = RtgProvider::make(1, "10.0.0.1", 32, {"203.0.113.1"});  // no route to it
        const std::vector<uint32_t> statuses = k.send(routes);
        ASSERT_EQ(statuses.size(), 3u);
        EXPECT_EQ(statuses[0], 0u);
        EXPECT_EQ(statuses[1], uint32_t(ENETUNREACH));
        EXPECT_EQ(statuses[2], 0u);
        EXPECT_EQ(reference(), described(std::vector<Route>{routes[0], routes[2]}));
    });
}

// walk_user_data is the pointer handed to qel_rtg_event_walk, here the test's Heard. The prefix is
// copied out during the call, so nothing depends on info->route afterwards.
uint32_t on_route(const qel_rtg_event_rte_info *info) {
    static_cast<Heard *>(info->walk_user_data)->add(RtgProvider::read_route(info->route).prefix());
    return 0;
}

// A route added from outside reaches the client as an event whose walk
// delivers it.
TEST(RtgKernelEvents, ARouteAddedFromOutsideIsWalked) {
    // The subscription has to complete before the ip command runs, or the route could appear
    // before anyone listens for it. walked is static because the event callback is a plain
    // function pointer, and a lambda with captures would not convert to one.
    EXPECT_IN_CHILD({
        ASSERT_TRUE(fresh_namespace());
        Kernel k(false, true);
        static Heard walked;
        qel_rtg_event_reg_info info;
        qel_rtg_event_reg_info_init(&info);
        info.cb = [](uint32_t event, void *) {
            qel_rtg_event_walk_result res{};
            qel_rtg_event_walk(event, &walked, &res);
        };
        info.rte = on_route;
        uint32_t reg = 0;
        ASSERT_EQ(qel_rtg_register_callbacks(k.client, &info, nullptr, &reg), 0u);
        qel_rtg_event_rte_req req;
        qel_rtg_event_rte_req_init(&req);
        req.client_handle = k.client;
        req.rtable_handle = k.table;
        req.protocol = QEL_RTG_PROTO_ALL;
        req.cls = 1;
        req.attr = 1;
        qel_async_req areq = plain_req();
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_event_rte_upd_async(&req, &areq, &h), 0u);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        uint32_t status = 1;
        ASSERT_EQ(qel_rtg_event_rte_upd_get_result(&h, &status), 0u);
        ASSERT_EQ(std::system("ip route add 10.200.0.1/32 via 192.0.2.2"), 0);
        EXPECT_TRUE(test::eventually([&] {
            // Searches a copy of what was heard, since callbacks may add to it meanwhile and other
            // routes may have been walked too.
            for (const std::string &p : walked.snapshot())
                if (p == "10.200.0.1/32") return true;
            return false;
        }));
    });
}

// The client unbinds while an asynchronous update is outstanding: the
// provider still programs the list it holds, and no callback comes late.
TEST(RtgKernelUnbind, DuringAnOutstandingUpdate) {
    // The update is held at the provider while the client unbinds and deletes its list, so the
    // provider's hold is what keeps the routes alive. reference() is read without polling, which
    // relies on run() returning after the provide is done. The callback count is checked last,
    // once the list has been released, so that a late callback has had its chance to show.
    EXPECT_IN_CHILD({
        ASSERT_TRUE(fresh_namespace());
        Kernel k(true);
        k.provider.hold = true;
        qel_rtg_rlist *list = nullptr;
        ASSERT_EQ(qel_rtg_create_rlist(k.table, 0, &list), 0u);
        for (const Route &r : v4_routes(100, "192.0.2.2")) ASSERT_EQ(RtgProvider::append(list, r), 0u);
        qel_async_req req = plain_req();
        req.callback = Heard::on_done;
        req.user_data = &k.heard;
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_rtable_upd_async(list, nullptr, &req, &h), 0u);
        ASSERT_TRUE(k.provider.wait_held(1));
        EXPECT_EQ(qel_rtg_unbind(&k.client), 0u);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        for (uint32_t op : k.provider.take_held()) k.provider.run([&] { k.provider.provide(op, 0); });
        EXPECT_EQ(reference().size(), 100u);
        EXPECT_TRUE(test::eventually([&] { return k.provider.live_lists() == 0; }));
        EXPECT_EQ(k.heard.size(), 0u);
    });
}

}  // namespace
}  // namespace qel::nettest
