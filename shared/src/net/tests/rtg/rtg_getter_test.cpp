// Reading routes: filters, getters paging through a provider's table with
// the resume key, busy reads, and a getter deleted during its read. Each
// case in a child.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Drives route reads through the client calls against a test provider: create a getter on a bound
// table, start a read, wait, fetch the result, walk the page, then advance the getter before the
// next read. read_page does the asynchronous half and page_of the walk, so a paging loop
// alternates the two with qel_rtg_getter_next. The getter is the state they share: page limit,
// filter, route list and resume key stay with it between reads. Other cases pin down the refusals,
// and what remains when a getter goes away with a read outstanding.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using Route = RtgProvider::Route;

// A client reading the main table of a provider that backs getter lists.
struct Reading : TableClient {
    // The getter_rlist option is what makes qel_rtg_create_getter succeed here; a plain
    // TableClient is refused with 0xa000005f in a later case. The async flag picks which kind of
    // read handler the provider offers.
    explicit Reading(bool async = true)
        : TableClient(RtgProvider::Options{.async_get_routes = async, .getter_rlist = true}) {}
};

// Reads one page: the start's refusal, else the fetch's code.
uint32_t read_page(qel_rtg_getter *g, uint32_t *status = nullptr) {
    qel_async_req req = plain_req();
    qel_async_handle h{};
    // A refused start leaves nothing to wait for, so its code goes straight back and status is not
    // written. A caller that passes status should set it beforehand.
    const uint32_t rc = qel_rtg_get_routes_async(g, &req, &h);
    if (rc != 0) return rc;
    // A wait that returns 0 says just that the operation ended. Whether the read worked comes from
    // the result call below, which can still fail after a good wait.
    EXPECT_EQ(qel_async_wait(&h), 0u);
    qel_rtg_get_routes_result res{};
    const uint32_t fetched = qel_rtg_get_routes_get_result(&h, &res);
    if (fetched == 0) {
        EXPECT_EQ(res.getter, g);
    }
    if (status != nullptr) *status = res.status;
    return fetched;
}

// The prefixes of the getter's page, with their next-hop counts.
std::vector<std::string> page_of(qel_rtg_getter *g) {
    // The list stays the getter's: it is borrowed for the walk and not deleted here.
    qel_rtg_rlist *list = nullptr;
    EXPECT_EQ(qel_rtg_getter_get_rlist(g, &list), 0u);
    std::vector<std::string> out;
    qel_rtg_route *first = nullptr;
    for (qel_rtg_route *r = qel_rtg_rlist_get_next_route(list, nullptr); r != nullptr;
         r = qel_rtg_rlist_get_next_route(list, r)) {
        if (first == nullptr) first = r;
        // The walk hands out the same record at every step, so the next step overwrites the
        // current route. That is why the prefixes are copied out as strings and no route pointers
        // are kept.
        EXPECT_EQ(r, first);  // the one scratch route
        uint64_t nhs = 0;
        EXPECT_EQ(qel_rtg_route_get_num_next_hops(r, &nhs), 0u);
        // The stored count and the next-hop walk are separate ways to the same number, so both are
        // taken and compared.
        size_t hops = 0;
        for (qel_rtg_next_hop *nh = qel_rtg_route_get_next_hop(r, nullptr); nh != nullptr;
             nh = qel_rtg_route_get_next_hop(r, nh))
            ++hops;
        EXPECT_EQ(hops, nhs);
        out.push_back(RtgProvider::read_route(r).prefix());
    }
    return out;
}

TEST(RtgGetter, PagesOfThreeUntilAnEmptyPage) {
    EXPECT_IN_CHILD({
        for (bool async : {true, false}) {
            SCOPED_TRACE(async ? "async" : "sync");
            Reading t(async);
            std::vector<Route> routes;
            for (int i = 1; i <= 7; ++i)
                routes.push_back(RtgProvider::make(1, "10.0.0." + std::to_string(i), 32, {"192.0.2.1", "192.0.2.2"}));
            t.provider.set_table(254, routes);
            qel_rtg_getter *g = nullptr;
            ASSERT_EQ(qel_rtg_create_getter(t.table, &g), 0u);
            // A getter without a read has no page to step past. The call must also leave it fresh,
            // since the first read is still expected to send 0 as its continue value.
            EXPECT_FALSE(qel_rtg_getter_next(g));  // never read
            ASSERT_EQ(qel_rtg_getter_set_max_routes(g, 3), 0u);
            uint64_t max = 0;
            EXPECT_EQ(qel_rtg_getter_get_max_routes(g, &max), 0u);
            EXPECT_EQ(max, 3u);
            std::vector<std::vector<std::string>> pages;
            std::vector<uint32_t> continues;
            // Seven routes at three a page give pages of 3, 3, 1 and 0, so four rounds are enough.
            // The bound of five keeps a getter that never ends from looping forever.
            for (int i = 0; i < 5; ++i) {
                ASSERT_EQ(read_page(g), 0u);
                // Taken right after the read, because the next read overwrites it.
                continues.push_back(t.provider.last_continue);
                pages.push_back(page_of(g));
                const bool more = qel_rtg_getter_next(g);
                EXPECT_EQ(more, !pages.back().empty());
                if (!more) break;
                // The resume key is the page's last route's.
                const qel_rtg_l3_ucast_getter *key = qel_rtg_downcast_l3_ucast_getter(g);
                Route last;
                last.l3.prefix = key->prefix;
                last.l3.prefix_len = key->prefix_len;
                EXPECT_EQ(last.prefix(), pages.back().back());
            }
            EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{
                                 {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32"},
                                 {"10.0.0.4/32", "10.0.0.5/32", "10.0.0.6/32"},
                                 {"10.0.0.7/32"},
                                 {}}));
            // The first read carries the prefix-match setting, the later ones 1.
            EXPECT_EQ(continues, (std::vector<uint32_t>{0, 1, 1, 1}));
            EXPECT_EQ(qel_rtg_delete_getter(&g), 0u);
            EXPECT_EQ(g, nullptr);
            // The last read's operation may still hold the list on the provider's thread.
            EXPECT_TRUE(test::eventually([&] { return t.provider.live_lists() == 0; }));
        }
    });
}

// With hold set, the provider keeps the first read, so a second start on the same getter meets
// 0xa0000010. Providing it with 5 shows the two levels of outcome: wait and result call return 0,
// while the provider's 5 arrives in res.status. Fetching the result does not free the getter for
// another read; qel_rtg_getter_next does. The bad magic and the null getter are tried after that
// step, so their codes are not mixed up with the busy one.
TEST(RtgGetter, BusyReadsAndSettings) {
    EXPECT_IN_CHILD({
        Reading t;
        t.provider.hold = true;
        qel_rtg_getter *g = nullptr;
        ASSERT_EQ(qel_rtg_create_getter(t.table, &g), 0u);
        qel_async_req req = plain_req();
        qel_async_handle h{}, h2{};
        ASSERT_EQ(qel_rtg_get_routes_async(g, &req, &h), 0u);
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_get_routes_async(g, &req, &h2), 0xa0000010u);
        EXPECT_EQ(mark.count("RTERROR158"), 1u);
        ASSERT_TRUE(t.provider.wait_held(1));
        for (uint32_t op : t.provider.take_held()) t.provider.run([&] { t.provider.provide(op, 5); });
        ASSERT_EQ(qel_async_wait(&h), 0u);
        qel_rtg_get_routes_result res{};
        EXPECT_EQ(qel_rtg_get_routes_get_result(&h, &res), 0u);
        EXPECT_EQ(res.status, 5u);
        // Still busy until advanced; the empty page ends it.
        EXPECT_EQ(qel_rtg_get_routes_async(g, &req, &h2), 0xa0000010u);
        EXPECT_FALSE(qel_rtg_getter_next(g));
        EXPECT_FALSE(qel_rtg_getter_next(nullptr));

        EXPECT_EQ(qel_rtg_getter_set_prefix_match(g, 1), 0u);
        EXPECT_EQ(qel_rtg_getter_set_prefix_match(g, 2), 0xa0000016u);
        req.magic = 0;
        EXPECT_EQ(qel_rtg_get_routes_async(g, &req, &h2), 0xa000004au);
        EXPECT_EQ(qel_rtg_get_routes_async(nullptr, &req, &h2), 0xa0000016u);

        // Filters: only route type 0; a getter points to one, its deletion
        // leaves the filter.
        qel_rtg_filter *f = nullptr;
        for (auto [type, rc] : {std::pair{1u, 0xa000005fu}, {4u, 0xa000005fu}, {5u, 0xa0000016u}}) {
            // Types 1 and 4 get another code than type 5, which is answered like a bad argument.
            // In all three cases the output pointer has to stay null.
            EXPECT_EQ(qel_rtg_create_filter(type, &f), rc);
            EXPECT_EQ(f, nullptr);
        }
        ASSERT_EQ(qel_rtg_create_filter(0, &f), 0u);
        EXPECT_EQ(qel_rtg_getter_set_filter(g, f), 0u);
        qel_rtg_filter *got = nullptr;
        EXPECT_EQ(qel_rtg_getter_get_filter(g, &got), 0u);
        EXPECT_EQ(got, f);
        EXPECT_EQ(qel_rtg_delete_getter(&g), 0u);
        EXPECT_NE(qel_rtg_downcast_l3_ucast_filter(f), nullptr);
        EXPECT_EQ(qel_rtg_delete_filter(&f), 0u);
        EXPECT_EQ(f, nullptr);
    });
}

// The filter reaches the provider, which reads only the IPv6 routes.
TEST(RtgGetter, TheFilterReachesTheProvider) {
    // The table alternates the families, so the two IPv6 routes are not neighbours and the
    // provider has to skip between them. The page keeps the table's order. The filter is deleted
    // after the getter that points to it.
    EXPECT_IN_CHILD({
        Reading t;
        t.provider.set_table(254, {RtgProvider::make(1, "10.0.0.1", 32), RtgProvider::make(2, "2001:db8::", 64),
                                   RtgProvider::make(1, "10.0.0.2", 32), RtgProvider::make(2, "2001:db8:1::", 48)});
        qel_rtg_filter *f = nullptr;
        ASSERT_EQ(qel_rtg_create_filter(0, &f), 0u);
        qel_rtg_downcast_l3_ucast_filter(f)->prefix.ss_family = AF_INET6;
        qel_rtg_getter *g = nullptr;
        ASSERT_EQ(qel_rtg_create_getter(t.table, &g), 0u);
        ASSERT_EQ(qel_rtg_getter_set_filter(g, f), 0u);
        ASSERT_EQ(read_page(g), 0u);
        EXPECT_EQ(page_of(g), (std::vector<std::string>{"2001:db8::/64", "2001:db8:1::/48"}));
        EXPECT_EQ(qel_rtg_delete_getter(&g), 0u);
        EXPECT_EQ(qel_rtg_delete_filter(&f), 0u);
    });
}

// The first refusal comes from what the provider offers and is logged once. An unknown table
// handle and a null output pointer are both answered with 0xa0000016 instead.
TEST(RtgGetter, ProvidersWithoutGetterListsAreRefused) {
    EXPECT_IN_CHILD({
        TableClient t;
        qel_rtg_getter *g = nullptr;
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_create_getter(t.table, &g), 0xa000005fu);
        EXPECT_EQ(mark.count("RTERROR331"), 1u);
        EXPECT_EQ(g, nullptr);
        EXPECT_EQ(qel_rtg_create_getter(0x777, &g), 0xa0000016u);
        EXPECT_EQ(qel_rtg_create_getter(t.table, nullptr), 0xa0000016u);
    });
}

// A getter deleted (and its table unbound) while the provider still
// fills it: the read's end frees it, and the result says the table went.
TEST(RtgGetter, AGetterDeletedDuringItsReadLivesUntilItsEnd) {
    // The unbind is given a copy of the handle, so t.table keeps its value. After both deletions
    // one list is still alive, because the held read needs it. The provider then provides with 0,
    // yet the result call returns 0xa0000002, since the table is gone by then. The list count is
    // polled, as the release may follow the wake-up of the waiter.
    EXPECT_IN_CHILD({
        Reading t;
        std::vector<Route> routes;
        for (int i = 1; i <= 20; ++i) routes.push_back(RtgProvider::make(1, "10.0.1." + std::to_string(i), 32));
        t.provider.set_table(254, routes);
        t.provider.hold = true;
        qel_rtg_getter *g = nullptr;
        ASSERT_EQ(qel_rtg_create_getter(t.table, &g), 0u);
        qel_async_req req = plain_req();
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_get_routes_async(g, &req, &h), 0u);
        ASSERT_TRUE(t.provider.wait_held(1));
        uint32_t table = t.table;
        EXPECT_EQ(qel_rtg_unbind_rtable(&table), 0u);
        EXPECT_EQ(qel_rtg_delete_getter(&g), 0u);
        EXPECT_EQ(t.provider.live_lists(), 1u);
        for (uint32_t op : t.provider.take_held()) t.provider.run([&] { t.provider.provide(op, 0); });
        ASSERT_EQ(qel_async_wait(&h), 0u);
        qel_rtg_get_routes_result res{};
        EXPECT_EQ(qel_rtg_get_routes_get_result(&h, &res), 0xa0000002u);
        EXPECT_TRUE(test::eventually([&] { return t.provider.live_lists() == 0; }));
    });
}

}  // namespace
}  // namespace qel::nettest
