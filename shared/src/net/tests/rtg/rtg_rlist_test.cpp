// Routes, next hops and route lists: the action rule, the address setters,
// library-held and provider-backed lists with their push-back and storage
// limit, updates in batches, and a list deleted while an asynchronous
// update still holds it. Each case that needs the service in a child.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Exercises the qel_rtg C calls through gtest and checks return codes, output arguments and what
// the test provider recorded. Standalone records and address setters run directly in the test
// process. The other tests run in a child around a TableClient, which brings up a provider and a
// bound table. From there a test creates a list for the table, appends routes, gives a route its
// action before its next hops, sends the update, and resets the list before filling it again.
// Provider options choose who stores the routes and whether an update completes asynchronously, so
// the same steps can be run over different paths.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using Route = RtgProvider::Route;

std::string ipv4(uint32_t i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

// Reads the address member that the family selects. A family other than AF_INET is read as
// sockaddr_in6, and if inet_ntop does not support it the result is an empty string. The buffer has
// the IPv6 size, which is also enough for IPv4 text.
std::string text_of(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    // Both arms are cast to const void * because the two address types are unrelated and the
    // conditional needs one common type.
    const void *a = ss.ss_family == AF_INET ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(ss).sin_addr)
                                            : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr);
    return inet_ntop(ss.ss_family, a, buf, sizeof buf) != nullptr ? buf : "";
}

// Walks standalone records, made without a table or a list, through their unset, set and deleted
// states. Output variables are often preloaded with a value that is not expected back, so a call
// that left them alone would show.
TEST(RtgRoute, FreshRecordsAndTheirFields) {
    qel_rtg_route *route = nullptr;
    ASSERT_EQ(qel_rtg_create_route(QEL_RTG_ROUTE_TYPE_L3_UCAST, &route), 0u);
    uint32_t v = 0;
    // Reading an unset field returns an error code and still writes the output: v goes from 0 to
    // the unset value. A caller therefore has to look at the return code and not only at the
    // value.
    EXPECT_EQ(qel_rtg_route_get_action(route, &v), 0xa000003du);
    EXPECT_EQ(v, QEL_RTG_UNSET8);
    qel_rtg_route_status status{};
    EXPECT_EQ(qel_rtg_route_get_status(route, &status), 0xa000003du);
    // Unlike action and status, the next-hop count of a fresh route reads successfully as zero.
    // Starting from 9 shows that the zero was written by the call.
    uint64_t nhs = 9;
    EXPECT_EQ(qel_rtg_route_get_num_next_hops(route, &nhs), 0u);
    EXPECT_EQ(nhs, 0u);
    EXPECT_EQ(qel_rtg_route_set_action(route, 4), 0xa0000016u);
    EXPECT_EQ(qel_rtg_route_set_action(route, QEL_RTG_ROUTE_ACTION_DEL), 0u);
    // 0x105 has a bit above the low byte, so the value read back tells masking from refusal: 0x105
    // & 0xff is 5. The detail beside it comes back whole.
    const qel_rtg_route_status set{0x105, 77};
    EXPECT_EQ(qel_rtg_route_set_status(route, &set), 0u);
    EXPECT_EQ(qel_rtg_route_get_status(route, &status), 0u);
    EXPECT_EQ(status.status, 5u);  // 8 bits kept
    EXPECT_EQ(status.detail, 77u);
    // The eight bytes of the value all differ, so a truncated or reordered copy would not compare
    // equal.
    const qel_rtg_route_owner owner{3, 0x1122334455667788ull};
    qel_rtg_route_owner got{};
    EXPECT_EQ(qel_rtg_route_set_owner(route, &owner), 0u);
    EXPECT_EQ(qel_rtg_route_get_owner(route, &got), 0u);
    EXPECT_EQ(got.id, 3u);
    EXPECT_EQ(got.value, owner.value);
    // A standalone route takes no next hops.
    qel_rtg_next_hop *nh = nullptr;
    // The route already has the DEL action here, so this refusal comes from its standing outside a
    // list. A listed route without an action is refused with 0xa000000e instead.
    EXPECT_EQ(qel_rtg_route_append_next_hop(route, &nh), 0xa0000001u);
    EXPECT_EQ(nh, nullptr);
    EXPECT_NE(qel_rtg_downcast_l3_ucast_route(route), nullptr);
    EXPECT_EQ(qel_rtg_downcast_l3_ucast_route(nullptr), nullptr);
    // Deleting clears the caller's pointer, which makes a second delete of the same variable
    // succeed and do nothing. Passing no variable at all is an argument error.
    EXPECT_EQ(qel_rtg_delete_route(&route), 0u);
    EXPECT_EQ(route, nullptr);
    EXPECT_EQ(qel_rtg_delete_route(&route), 0u);
    EXPECT_EQ(qel_rtg_delete_route(nullptr), 0xa0000016u);
    // An unknown route type has its own code, 0xa000005f, apart from the 0xa0000016 given for a
    // missing output pointer. The route variable is null at this point, so no record is lost.
    EXPECT_EQ(qel_rtg_create_route(1, &route), 0xa000005fu);
    EXPECT_EQ(qel_rtg_create_route(0, nullptr), 0xa0000016u);

    // A standalone next hop stores any action of 10-12.
    ASSERT_EQ(qel_rtg_create_next_hop(0, &nh), 0u);
    // The values go downwards on purpose. Under a listed UPDATE route a 10 following an 11 is
    // refused, but a standalone next hop has no route whose previous action could rule it out.
    for (uint32_t a : {12u, 11u, 10u}) EXPECT_EQ(qel_rtg_next_hop_set_action(nh, a), 0u);
    EXPECT_EQ(qel_rtg_next_hop_set_action(nh, 13), 0xa0000016u);
    // Reads 10, the last accepted value, which shows that the refused 13 did not overwrite it.
    EXPECT_EQ(qel_rtg_next_hop_get_action(nh, &v), 0u);
    EXPECT_EQ(v, 10u);
    EXPECT_EQ(qel_rtg_next_hop_get_status(nh, &v), 0xa000003du);
    const uint32_t nh_status = 5;
    EXPECT_EQ(qel_rtg_next_hop_set_status(nh, &nh_status), 0u);
    EXPECT_EQ(qel_rtg_next_hop_get_status(nh, &v), 0u);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(qel_rtg_delete_next_hop(&nh), 0u);
    EXPECT_EQ(nh, nullptr);
    // The 9 shows that type 0 really writes its result, which is also 0. Type 1 is refused as a
    // bad argument here, while creating a route of that type gives 0xa000005f.
    uint8_t nh_type = 9;
    EXPECT_EQ(qel_rtg_route_type_to_nh_type(0, &nh_type), 0u);
    EXPECT_EQ(nh_type, 0u);
    EXPECT_EQ(qel_rtg_route_type_to_nh_type(1, &nh_type), 0xa0000016u);
}

// One row of the address table, used for both setters. The length is passed on only for prefix
// rows, so next-hop rows carry 0 there.
struct AddrCase {
    const char *name;
    bool prefix;  // else a next-hop address
    uint32_t afi;
    const char *text;
    uint16_t len;
    uint32_t rc;
    // Zero means that the setter refused before it touched the record. Too long a length, an
    // unknown address family and null text do so, while text that fails to parse leaves the family
    // already set.
    int family;        // written, also on a parse failure
    const char *back;  // the address read back on success
};

class RtgAddress : public ::testing::TestWithParam<AddrCase> {};

// Both records start zeroed, which is what lets a family of 0 stand for an untouched record. The
// row picks one setter, and the checks then read the record that this setter was given.
TEST_P(RtgAddress, SetsFamilyAndAddress) {
    const AddrCase &c = GetParam();
    qel_rtg_l3_ucast_route r{};
    qel_rtg_l3_ucast_next_hop n{};
    const uint32_t rc = c.prefix ? qel_rtg_l3_ucast_prefix_set(c.afi, c.text, c.len, &r)
                                 : qel_rtg_l3_ucast_nh_addr_set(c.afi, c.text, &n);
    EXPECT_EQ(rc, c.rc);
    const sockaddr_storage &ss = c.prefix ? r.prefix : n.addr;
    EXPECT_EQ(ss.ss_family, c.family);
    // After a refusal only the code and the family are specified, so the address and the length
    // are not compared.
    if (rc != 0) return;
    EXPECT_EQ(text_of(ss), c.back);
    if (c.prefix) {
        EXPECT_EQ(r.prefix_len, c.len);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtgAddress,
    ::testing::Values(AddrCase{"v4_host", true, QEL_RTG_AFI_IPV4, "10.1.2.3", 32, 0, AF_INET, "10.1.2.3"},
                      // Bits beyond the length are kept as given.
                      AddrCase{"v4_net_bits_kept", true, QEL_RTG_AFI_IPV4, "10.1.2.3", 8, 0, AF_INET, "10.1.2.3"},
                      AddrCase{"v4_too_long", true, QEL_RTG_AFI_IPV4, "10.1.2.3", 33, 0xa0000016, 0, ""},
                      AddrCase{"v6_host", true, QEL_RTG_AFI_IPV6, "2001:db8::1", 128, 0, AF_INET6, "2001:db8::1"},
                      AddrCase{"v6_too_long", true, QEL_RTG_AFI_IPV6, "2001:db8::1", 129, 0xa0000016, 0, ""},
                      AddrCase{"v4_text_as_v6", true, QEL_RTG_AFI_IPV6, "10.0.0.1", 64, 0xa000000e, AF_INET6, ""},
                      AddrCase{"v4_malformed", true, QEL_RTG_AFI_IPV4, "10.0.0.256", 32, 0xa000000e, AF_INET, ""},
                      AddrCase{"v4_empty", true, QEL_RTG_AFI_IPV4, "", 32, 0xa000000e, AF_INET, ""},
                      AddrCase{"afi_3", true, 3, "10.0.0.1", 32, 0xa000005f, 0, ""},
                      AddrCase{"null_text", true, QEL_RTG_AFI_IPV4, nullptr, 32, 0xa0000016, 0, ""},
                      AddrCase{"nh_v4", false, QEL_RTG_AFI_IPV4, "192.0.2.1", 0, 0, AF_INET, "192.0.2.1"},
                      AddrCase{"nh_v6", false, QEL_RTG_AFI_IPV6, "fe80::1", 0, 0, AF_INET6, "fe80::1"},
                      AddrCase{"nh_v6_text_as_v4", false, QEL_RTG_AFI_IPV4, "fe80::1", 0, 0xa000000e, AF_INET, ""},
                      AddrCase{"nh_trailing", false, QEL_RTG_AFI_IPV4, "192.0.2.1 ", 0, 0xa000000e, AF_INET, ""},
                      AddrCase{"nh_afi_0", false, 0, "192.0.2.1", 0, 0xa000005f, 0, ""},
                      AddrCase{"nh_null_text", false, QEL_RTG_AFI_IPV6, nullptr, 0, 0xa0000016, 0, ""}),
    [](const auto &info) { return info.param.name; });

// The next-hop action rule along one route of a list: each next hop is
// appended, then given its action; the route's previous action follows the
// accepted ones only.
struct RuleCase {
    const char *name;
    uint32_t route_action;
    uint32_t first;  // what an appended next hop starts with
    // A step stands for a newly appended next hop and not for a second change of the same one, so
    // a list of steps is also the order of the next hops along the route.
    std::vector<std::pair<uint32_t, uint32_t>> steps;  // action, rc
};

// In update_back_to_add, 11 is accepted, 10 is refused as a step back, the next 11 passes because
// the refused 10 did not become the previous action, and 12 moves on. Values outside 10 to 12 give
// 0xa0000016, whereas a value in range that breaks the rule gives 0xa0000001. ADD and REPLACE
// start a next hop at 10 and DEL at 12, the one value they accept; UPDATE starts it at 255 and
// leaves the choice to the client.
const RuleCase kRules[] = {
    {"add", QEL_RTG_ROUTE_ACTION_ADD, 10, {{10, 0}, {11, 0xa0000001}, {12, 0xa0000001}, {10, 0}}},
    {"replace", QEL_RTG_ROUTE_ACTION_REPLACE, 10, {{10, 0}, {12, 0xa0000001}}},
    {"del", QEL_RTG_ROUTE_ACTION_DEL, 12, {{12, 0}, {10, 0xa0000001}, {11, 0xa0000001}}},
    {"update_in_order", QEL_RTG_ROUTE_ACTION_UPDATE, 255, {{10, 0}, {10, 0}, {11, 0}, {12, 0}, {12, 0}}},
    {"update_back_to_add", QEL_RTG_ROUTE_ACTION_UPDATE, 255, {{11, 0}, {10, 0xa0000001}, {11, 0}, {12, 0}}},
    {"update_after_del", QEL_RTG_ROUTE_ACTION_UPDATE, 255, {{12, 0}, {11, 0xa0000001}, {10, 0xa0000001}}},
    {"out_of_range", QEL_RTG_ROUTE_ACTION_UPDATE, 255, {{9, 0xa0000016}, {13, 0xa0000016}, {10, 0}}},
};

// All rows share one table, but a row gets its own list and route, so the previous action of one
// row cannot influence the next.
TEST(RtgRoute, NextHopActionRule) {
    EXPECT_IN_CHILD({
        TableClient t;
        for (const RuleCase &c : kRules) {
            SCOPED_TRACE(c.name);
            qel_rtg_rlist *list = nullptr;
            ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
            qel_rtg_route *route = nullptr;
            ASSERT_EQ(qel_rtg_rlist_append_route(list, 0, &route), 0u);
            // The action has to be in place before the first append: a route without one refuses
            // next hops, and the starting action of a next hop depends on it.
            ASSERT_EQ(qel_rtg_route_set_action(route, c.route_action), 0u);
            for (const auto &[action, rc] : c.steps) {
                qel_rtg_next_hop *nh = nullptr;
                ASSERT_EQ(qel_rtg_route_append_next_hop(route, &nh), 0u);
                uint32_t first = 0;
                qel_rtg_next_hop_get_action(nh, &first);
                // The getter's return code is not checked, only the value. It was preset to 0,
                // which no row expects, so a getter that wrote nothing would fail here.
                EXPECT_EQ(first, c.first);
                // A refused next hop is left in the route with its starting action, and the
                // following step appends another one after it.
                EXPECT_EQ(qel_rtg_next_hop_set_action(nh, action), rc) << action;
            }
            EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        }
    });
}

// A route without action takes no next hop: nothing is made or counted.
TEST(RtgRoute, ARouteWithoutActionTakesNoNextHop) {
    // The refusal is checked for both kinds of storage, since a provider-backed append could
    // otherwise have pushed the pending route before it noticed the missing action.
    EXPECT_IN_CHILD({
        for (bool backed : {false, true}) {
            SCOPED_TRACE(backed ? "backed" : "library-held");
            TableClient t(RtgProvider::Options{.upd_rlist = backed});
            // Push logging is switched on before the list exists, so that the empty log at the end
            // covers all the calls made on the list.
            t.provider.log_pushes = true;
            qel_rtg_rlist *list = nullptr;
            ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
            qel_rtg_route *route = nullptr;
            ASSERT_EQ(qel_rtg_rlist_append_route(list, 0, &route), 0u);
            test::ErrorMark mark;
            qel_rtg_next_hop *nh = nullptr;
            EXPECT_EQ(qel_rtg_route_append_next_hop(route, &nh), 0xa000000eu);
            // Besides returning a code, the refusal is reported once under this identifier, so
            // neither a silent nor a doubled report passes.
            EXPECT_EQ(mark.count("RTERROR349"), 1u);
            EXPECT_EQ(nh, nullptr);
            uint64_t n = 9;
            EXPECT_EQ(qel_rtg_route_get_num_next_hops(route, &n), 0u);
            EXPECT_EQ(n, 0u);
            // Asking for the successor of null yields the first next hop, so null here means that
            // the chain is empty as well as the count.
            EXPECT_EQ(qel_rtg_route_get_next_hop(route, nullptr), nullptr);
            // Nothing was pushed back for it either.
            EXPECT_TRUE(t.provider.pushed().empty());
            EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        }
    });
}

// The next-hop count's top value reads as "not set": neither an append nor
// the provider's setter reaches it.
TEST(RtgRoute, NextHopCountStopsBelowItsUnsetValue) {
    // The loop makes 65534 next hops. One more would bring the count to 65535, so it is refused
    // and the output pointer stays null. Walking the chain checks the real number of records
    // independently of the counter. The second half sets the count on a scratch route without
    // making any next hops, and the same boundary holds there.
    EXPECT_IN_CHILD({
        TableClient t;
        qel_rtg_rlist *list = nullptr;
        ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
        qel_rtg_route *route = nullptr;
        ASSERT_EQ(qel_rtg_rlist_append_route(list, 0, &route), 0u);
        ASSERT_EQ(qel_rtg_route_set_action(route, QEL_RTG_ROUTE_ACTION_ADD), 0u);
        qel_rtg_next_hop *nh = nullptr;
        for (uint32_t i = 0; i < 65534; ++i) ASSERT_EQ(qel_rtg_route_append_next_hop(route, &nh), 0u) << i;
        nh = nullptr;
        EXPECT_EQ(qel_rtg_route_append_next_hop(route, &nh), 0xa0000007u);
        EXPECT_EQ(nh, nullptr);
        uint64_t n = 0;
        EXPECT_EQ(qel_rtg_route_get_num_next_hops(route, &n), 0u);
        EXPECT_EQ(n, 65534u);
        size_t chained = 0;
        for (qel_rtg_next_hop *h = qel_rtg_route_get_next_hop(route, nullptr); h != nullptr;
             h = qel_rtg_route_get_next_hop(route, h))
            ++chained;
        EXPECT_EQ(chained, 65534u);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);

        qel_rtg_route *scratch = nullptr;
        ASSERT_EQ(qel_rtg_shim_create_route(QEL_RTG_ROUTE_TYPE_L3_UCAST, &scratch), 0u);
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_shim_route_set_num_next_hops(scratch, 65535), 0xa0000007u);
        EXPECT_EQ(mark.count("RTERROR354"), 1u);
        EXPECT_EQ(qel_rtg_shim_route_set_num_next_hops(scratch, 65534), 0u);
        EXPECT_EQ(qel_rtg_route_get_num_next_hops(scratch, &n), 0u);
        EXPECT_EQ(n, 65534u);
        EXPECT_EQ(qel_rtg_shim_delete_route(&scratch), 0u);
    });
}

// A list or getter whose routes the provider keeps calls the provider when
// it goes: the provider stays registered until it has gone, even past the
// client's unbind and the services' stop.
class RtgProviderOutlived : public ::testing::TestWithParam<bool> {};

// Both storage options are on, so either parameter value yields one list kept by the provider. The
// sequence is unbind, wait until the provider has seen it, stop the services, then try to
// deregister: 0xa0000010 while the list lives, 0 once it is deleted. The delete after the stop
// must still reach the provider, because that is what brings its live count back to 0.
TEST_P(RtgProviderOutlived, DeregistrationWaitsForTheList) {
    const bool getter = GetParam();
    EXPECT_IN_CHILD({
        TableClient t(RtgProvider::Options{.upd_rlist = true, .getter_rlist = true});
        qel_rtg_rlist *list = nullptr;
        qel_rtg_getter *g = nullptr;
        if (getter)
            ASSERT_EQ(qel_rtg_create_getter(t.table, &g), 0u);
        else
            ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
        EXPECT_EQ(t.provider.live_lists(), 1u);
        ASSERT_EQ(qel_rtg_unbind(&t.client), 0u);
        EXPECT_TRUE(eventually_is(t.provider.calls().unbind, 1u));
        t.started->stop();
        EXPECT_EQ(t.provider.deregister(), 0xa0000010u);
        if (getter)
            EXPECT_EQ(qel_rtg_delete_getter(&g), 0u);
        else
            EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        EXPECT_EQ(t.provider.live_lists(), 0u);
        EXPECT_EQ(t.provider.deregister(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Lists, RtgProviderOutlived, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Getter" : "UpdateList"; });

TEST(RtgRlist, LibraryHeldKeepsItsRoutesInOrder) {
    // Follows one list from creation through reading, reset and reuse to deletion. A null route
    // starts the walk and a route passed in yields its successor. The test values are refused one
    // field at a time, and reading back 65534, 254 and 1 afterwards shows that none of the three
    // refusals changed anything. After the reset the walk, the count and a new append are all
    // checked, since a reset must leave a usable list.
    EXPECT_IN_CHILD({
        TableClient t;
        qel_rtg_rlist *list = nullptr;
        EXPECT_EQ(qel_rtg_create_rlist(t.table, 0, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_create_rlist(0x777, 0, &list), 0xa0000016u);
        EXPECT_EQ(list, nullptr);
        ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
        uint32_t handle = 0;
        EXPECT_EQ(qel_rtg_rlist_get_route_table(list, &handle), 0u);
        EXPECT_EQ(handle, t.table);
        const std::vector<Route> routes = {
            RtgProvider::make(1, "10.0.0.1", 32, {"192.0.2.1", "192.0.2.2"}),
            RtgProvider::make(2, "2001:db8::", 64, {"fe80::1"}, QEL_RTG_ROUTE_ACTION_DEL),
            RtgProvider::make(1, "10.0.0.2", 32),
        };
        for (const Route &r : routes) ASSERT_EQ(RtgProvider::append(list, r), 0u);
        uint64_t n = 0;
        EXPECT_EQ(qel_rtg_rlist_get_num_routes(list, &n), 0u);
        EXPECT_EQ(n, 3u);
        std::vector<std::string> read;
        for (qel_rtg_route *r = qel_rtg_rlist_get_next_route(list, nullptr); r != nullptr;
             r = qel_rtg_rlist_get_next_route(list, r)) {
            // The walk is flattened to a route's prefix followed by its next hops, so one
            // comparison covers the order of routes, the order of next hops and which route owns
            // them.
            const Route got = RtgProvider::read_route(r);
            read.push_back(got.prefix());
            // The number after the slash is the action here, not a prefix length: fe80::1/12 is a
            // next hop that took 12 from its DEL route.
            for (const auto &h : got.hops) read.push_back(h.addr() + "/" + std::to_string(h.action));
        }
        EXPECT_EQ(read, (std::vector<std::string>{"10.0.0.1/32", "192.0.2.1/10", "192.0.2.2/10", "2001:db8::/64",
                                                  "fe80::1/12", "10.0.0.2/32"}));
        // Test values: in range kept, out of range refused without harm.
        EXPECT_EQ(qel_rtg_wbt_rlist_set_pred(list, 65534, 254, 1), 0u);
        for (auto [f, a, b] : {std::tuple{65535u, 0u, 0u}, {0u, 255u, 0u}, {0u, 0u, 255u}})
            EXPECT_EQ(qel_rtg_wbt_rlist_set_pred(list, f, a, b), 0xa0000016u);
        EXPECT_EQ(qel_rtg_wbt_rlist_set_pred(nullptr, 0, 0, 0), 0xa0000016u);
        uint32_t f = 0, a = 0, b = 0;
        EXPECT_EQ(qel_rtg_wbt_rlist_get_pred(list, &f, &a, &b), 0u);
        EXPECT_EQ(std::tuple(f, a, b), std::tuple(65534u, 254u, 1u));
        EXPECT_EQ(qel_rtg_wbt_rlist_get_pred(nullptr, &f, &a, &b), 0xa0000016u);
        // Reset frees them; the list takes routes again.
        EXPECT_EQ(qel_rtg_reset_rlist(list), 0u);
        EXPECT_EQ(qel_rtg_rlist_get_next_route(list, nullptr), nullptr);
        EXPECT_EQ(qel_rtg_rlist_get_num_routes(list, &n), 0u);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(RtgProvider::append(list, routes[0]), 0u);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        EXPECT_EQ(qel_rtg_delete_rlist(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_rlist_set_last_in_batch(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_rlist_get_next_route(nullptr, nullptr), nullptr);
    });
}

// Route A with two next hops, then route B: each goes back to the provider
// before the next hand-out, B when the update starts.
TEST(RtgRlist, ProviderBackedPushesBackBeforeEachHandOut) {
    EXPECT_IN_CHILD({
        TableClient t(RtgProvider::Options{.upd_rlist = true});
        t.provider.log_pushes = true;
        qel_rtg_rlist *list = nullptr;
        ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
        EXPECT_EQ(t.provider.live_lists(), 1u);
        qel_rtg_route *a = nullptr;
        ASSERT_EQ(qel_rtg_rlist_append_route(list, 0, &a), 0u);
        *qel_rtg_downcast_l3_ucast_route(a) = RtgProvider::make(1, "10.0.0.1", 32).l3;
        qel_rtg_route_set_action(a, QEL_RTG_ROUTE_ACTION_ADD);
        EXPECT_TRUE(t.provider.pushed().empty());
        for (const char *hop : {"192.0.2.1", "192.0.2.2"}) {
            qel_rtg_next_hop *nh = nullptr;
            // The first pass pushes the route itself, so the prefix and action of A must be
            // complete before this call.
            ASSERT_EQ(qel_rtg_route_append_next_hop(a, &nh), 0u);
            // The address is filled in after the append that handed out the record, so it travels
            // with the next hand-out. That is why only the first next hop is in the log when the
            // loop ends.
            qel_rtg_l3_ucast_nh_addr_set(1, hop, qel_rtg_downcast_l3_ucast_next_hop(nh));
        }
        EXPECT_EQ(t.provider.pushed(), (std::vector<std::string>{"route 10.0.0.1/32", "nh 192.0.2.1"}));
        qel_rtg_route *b = nullptr;
        ASSERT_EQ(qel_rtg_rlist_append_route(list, 0, &b), 0u);
        EXPECT_EQ(b, a);  // the one scratch route
        *qel_rtg_downcast_l3_ucast_route(b) = RtgProvider::make(1, "10.0.0.2", 32).l3;
        qel_rtg_route_set_action(b, QEL_RTG_ROUTE_ACTION_DEL);
        EXPECT_EQ(t.provider.pushed().size(), 3u);
        uint32_t status = 1;
        EXPECT_EQ(send_update(list, &status), 0u);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(t.provider.pushed(), (std::vector<std::string>{"route 10.0.0.1/32", "nh 192.0.2.1",
                                                                 "nh 192.0.2.2", "route 10.0.0.2/32"}));
        const std::vector<Route> table = t.provider.table(254);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].prefix(), "10.0.0.1/32");
        EXPECT_EQ(table[0].hops.size(), 2u);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        EXPECT_TRUE(test::eventually([&] { return t.provider.live_lists() == 0; }));
    });
}

// A provider-backed list at the provider's limit: the refused append adds
// nothing and leaves the list full; sent, it is handed over (appends refused
// until a reset); reset, it fills again.
TEST(RtgRlist, ProviderBackedRefusesAtCapacityUntilSentAndReset) {
    // With a limit of two, the third append is refused twice with the same code and the count
    // stays 2, so a refusal changes no state. After the send the refusal code is 0xa0000001
    // instead, which tells a list handed over from one that is full. The reset lets the third
    // prefix in, and the table grows from 2 to 3 because updates add up. With room for one next
    // hop, the append helper passes on the storage code of the second one.
    EXPECT_IN_CHILD({
        TableClient t(RtgProvider::Options{.upd_rlist = true});
        t.provider.upd_capacity = 2;
        qel_rtg_rlist *list = nullptr;
        ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
        for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(RtgProvider::append(list, RtgProvider::make(1, ipv4(i), 32)), 0u);
        qel_rtg_route *r = nullptr;
        EXPECT_EQ(qel_rtg_rlist_append_route(list, 0, &r), QEL_RTG_STORAGE_FULL);
        EXPECT_EQ(qel_rtg_rlist_append_route(list, 0, &r), QEL_RTG_STORAGE_FULL);
        uint64_t n = 0;
        EXPECT_EQ(qel_rtg_rlist_get_num_routes(list, &n), 0u);
        EXPECT_EQ(n, 2u);
        // Once the batch is taken the provider has room again and says so.
        EXPECT_EQ(t.heard.size(), 0u);
        EXPECT_EQ(send_update(list), 0u);
        EXPECT_EQ(t.provider.table(254).size(), 2u);
        ASSERT_TRUE(t.heard.wait_for(1));
        EXPECT_EQ(t.heard.snapshot(), std::vector<std::string>{"flow"});
        // Handed over: reset first.
        EXPECT_EQ(qel_rtg_rlist_append_route(list, 0, &r), 0xa0000001u);
        EXPECT_EQ(qel_rtg_reset_rlist(list), 0u);
        ASSERT_EQ(RtgProvider::append(list, RtgProvider::make(1, ipv4(2), 32)), 0u);
        EXPECT_EQ(send_update(list), 0u);
        EXPECT_EQ(t.provider.table(254).size(), 3u);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);

        // Next hops are bounded too.
        t.provider.nh_capacity = 1;
        ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
        EXPECT_EQ(RtgProvider::append(list, RtgProvider::make(1, ipv4(3), 32, {"192.0.2.1", "192.0.2.2"})),
                  QEL_RTG_STORAGE_FULL);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
    });
}

struct BatchCase {
    const char *name;
    // When set, the provider stores the routes and reports its own limit; otherwise the library
    // holds them and the test has to count.
    bool backed;
    // Selects whether the provider completes the table update asynchronously, independently of who
    // stores the routes.
    bool async;
};

class RtgBatches : public ::testing::TestWithParam<BatchCase> {};

// 10,000 routes through a list of 100: every route reaches the provider
// once, the last batch is marked, and the table holds them all; then they
// are replaced and deleted the same way. Each route comes back with the
// provider's status.
TEST_P(RtgBatches, TenThousandRoutesThroughAHundredRouteList) {
    const BatchCase c = GetParam();
    // Runs the same 10,000 prefixes twice, first as ADD and then as DEL. After the first run the
    // provider must have seen 100 updates, one batch end and each prefix exactly once, so a route
    // lost or sent twice at a batch boundary is caught. After the second run the table must be
    // empty.
    EXPECT_IN_CHILD({
        TableClient t(RtgProvider::Options{.async_rtable_upd = c.async, .upd_rlist = c.backed});
        t.provider.upd_capacity = 100;
        t.provider.route_status = 3;
        constexpr uint32_t kRoutes = 10000;
        auto run = [&](uint32_t action) {
            // Each run has its own list, reused for all of its batches by resetting it.
            qel_rtg_rlist *list = nullptr;
            ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
            uint32_t in_list = 0;
            // Sends what has been collected and makes the list usable again. It returns void
            // because the ASSERT macros leave the function they stand in with a plain return.
            auto send_and_reset = [&] {
                ASSERT_EQ(send_update(list), 0u);
                // The route statuses come back with the list.
                if (!c.backed) {
                    qel_rtg_route_status s{};
                    // The status has to be read before the reset, which frees the routes. Only the
                    // first route is sampled, and only for a library-held list, whose routes can
                    // still be walked after the send.
                    ASSERT_EQ(qel_rtg_route_get_status(qel_rtg_rlist_get_next_route(list, nullptr), &s), 0u);
                    EXPECT_EQ(s.status, 3u);
                }
                // A list that was sent has to be reset before it is filled again: a
                // provider-backed one refuses appends until then, and a library-held one would
                // still contain the old batch.
                ASSERT_EQ(qel_rtg_reset_rlist(list), 0u);
                in_list = 0;
            };
            for (uint32_t i = 0; i < kRoutes; ++i) {
                const Route r = RtgProvider::make(1, ipv4(i), 32, {"192.0.2.1"}, action);
                // A library-held list has no limit: the client keeps to 100.
                if (!c.backed && in_list == 100) send_and_reset();
                uint32_t rc = RtgProvider::append(list, r);
                // The refused append added nothing, so the same route is appended again once there
                // is room. Dropping this retry would lose one route per batch.
                if (rc == QEL_RTG_STORAGE_FULL) {
                    send_and_reset();
                    rc = RtgProvider::append(list, r);
                }
                ASSERT_EQ(rc, 0u) << i;
                ++in_list;
            }
            // A full list is sent only when the next route arrives: routes 100, 200 and so on up
            // to 9900 trigger 99 sends. The final hundred is still in the list here, is marked,
            // and goes out as the hundredth update.
            ASSERT_EQ(qel_rtg_rlist_set_last_in_batch(list), 0u);
            ASSERT_EQ(send_update(list), 0u);
            EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
        };
        run(QEL_RTG_ROUTE_ACTION_ADD);
        EXPECT_EQ(t.provider.updates(), kRoutes / 100);
        EXPECT_EQ(t.provider.batch_ends(), 1u);
        const auto seen = t.provider.seen();
        EXPECT_EQ(seen.size(), kRoutes);
        for (const auto &[prefix, times] : seen) ASSERT_EQ(times, 1u) << prefix;
        EXPECT_EQ(t.provider.table(254).size(), kRoutes);
        run(QEL_RTG_ROUTE_ACTION_DEL);
        EXPECT_TRUE(t.provider.table(254).empty());
        // The last operation's end may come just after its result.
        EXPECT_TRUE(test::eventually([&] { return t.provider.live_lists() == 0; }));
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, RtgBatches,
                         ::testing::Values(BatchCase{"held_sync", false, false}, BatchCase{"held_async", false, true},
                                           BatchCase{"backed_sync", true, false},
                                           BatchCase{"backed_async", true, true}),
                         [](const auto &info) { return info.param.name; });

// An update's checks before it reaches the provider.
TEST(RtgUpdate, RefusedUpdatesLeaveTheListAsItWas) {
    // Refuses updates for one reason at a time and confirms that the provider was not called, then
    // sends the same list with success. A bad option magic is reported even with a null list, so
    // the magic is checked before the list. The provider's call count is still 1 at the end, so
    // the refusals for the two special clients did not reach it either.
    EXPECT_IN_CHILD({
        TableClient t;
        qel_rtg_rlist *list = nullptr;
        ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
        ASSERT_EQ(RtgProvider::append(list, RtgProvider::make(1, "10.0.0.1", 32)), 0u);
        qel_async_req req = plain_req();
        qel_async_handle h{};
        qel_rtg_rtable_upd_option opt;
        EXPECT_EQ(qel_rtg_rtable_upd_option_init(&opt), 0u);
        EXPECT_EQ(qel_rtg_rtable_upd_option_init(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_rtable_upd_async(list, &opt, nullptr, &h), 0xa0000016u);
        EXPECT_EQ(qel_rtg_rtable_upd_async(nullptr, &opt, &req, &h), 0xa0000016u);
        opt.magic = 0;
        EXPECT_EQ(qel_rtg_rtable_upd_async(nullptr, &opt, &req, &h), 0xa000004au);  // before the list
        opt.magic = QEL_INIT_MAGIC;
        req.magic = 0;
        EXPECT_EQ(qel_rtg_rtable_upd_async(list, &opt, &req, &h), 0xa000004au);
        EXPECT_EQ(t.provider.calls().rtable_upd, 0u);
        // The option word reaches the provider.
        req = plain_req();
        opt.value = 42;
        ASSERT_EQ(qel_rtg_rtable_upd_async(list, &opt, &req, &h), 0u);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        qel_rtg_rtable_upd_result res{};
        EXPECT_EQ(qel_rtg_rtable_upd_get_result(&h, &res), 0u);
        EXPECT_EQ(t.provider.last_option, 42u);
        EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);

        // A read-only client, and one without repopulate callback.
        for (auto [opts, repopulate, rc] : {std::tuple{1u, true, 0xa0000001u}, {0u, false, 0xa0000002u}}) {
            // One round has options 1, which makes the client read-only, and the other has no
            // repopulate callback. Binding, the table and the list all succeed in both; only the
            // update is refused, with a different code for each.
            qel_rtg_bind_attr a = heard_attr(t.heard, 0, repopulate ? "ro" : "norepop");
            a.options = opts;
            if (!repopulate) a.repopulate = nullptr;
            uint32_t c = up_client(a);
            const uint32_t tb = up_table(c);
            ASSERT_EQ(qel_rtg_create_rlist(tb, 0, &list), 0u);
            EXPECT_EQ(send_update(list), rc);
            EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
            // A list of a table since unbound.
            ASSERT_EQ(qel_rtg_create_rlist(tb, 0, &list), 0u);
            // The call takes a pointer to the handle and tb is const, so a copy is passed. The
            // list was created beforehand and still refers to the table.
            uint32_t unbound = tb;
            EXPECT_EQ(qel_rtg_unbind_rtable(&unbound), 0u);
            // The code is now 0xa0000016 and no longer the client's own rc, so the vanished table
            // is noticed before the client's rights or callback are considered. The list can still
            // be deleted afterwards.
            EXPECT_EQ(send_update(list), 0xa0000016u);
            EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
            EXPECT_EQ(qel_rtg_unbind(&c), 0u);
        }
        EXPECT_EQ(t.provider.calls().rtable_upd, 1u);
    });
}

// The client unbinds while an asynchronous update is outstanding and
// deletes its list at once; the provider then finishes with the list,
// which the operation still holds.
TEST(RtgUpdate, AListDeletedDuringAnOutstandingUpdateLivesUntilItsProvide) {
    // The operation must keep the list alive on its own after both client and list handle are
    // gone. This is tried with routes held by the library and by the provider, since different
    // storage has to survive in the two cases.
    EXPECT_IN_CHILD({
        for (bool backed : {false, true}) {
            SCOPED_TRACE(backed ? "backed" : "library-held");
            TableClient t(RtgProvider::Options{.async_rtable_upd = true, .upd_rlist = backed});
            // Holding keeps the update outstanding, so the unbind and the delete are certain to
            // happen before the provider finishes.
            t.provider.hold = true;
            qel_rtg_rlist *list = nullptr;
            ASSERT_EQ(qel_rtg_create_rlist(t.table, 0, &list), 0u);
            for (uint32_t i = 0; i < 50; ++i)
                ASSERT_EQ(RtgProvider::append(list, RtgProvider::make(1, ipv4(i), 32, {"192.0.2.1"})), 0u);
            qel_async_req req = plain_req();
            // The callback is set so that a completion delivered after the unbind would be
            // recorded, which the last check of the round rules out.
            req.callback = Heard::on_done;
            req.user_data = &t.heard;
            qel_async_handle h{};
            ASSERT_EQ(qel_rtg_rtable_upd_async(list, nullptr, &req, &h), 0u);
            // Waits until the provider really has the operation. Without this the unbind could
            // overtake the request and the test would no longer cover an update in progress.
            ASSERT_TRUE(t.provider.wait_held(1));
            EXPECT_EQ(qel_rtg_unbind(&t.client), 0u);
            // The delete succeeds and clears the client's pointer at once, although the routes are
            // read only afterwards.
            EXPECT_EQ(qel_rtg_delete_rlist(&list), 0u);
            EXPECT_EQ(list, nullptr);
            // The provider reads all 50 routes now, then provides.
            for (uint32_t op : t.provider.take_held()) t.provider.run([&] { t.provider.provide(op, 0); });
            // All 50 distinct prefixes were read after the delete, so neither the list nor its
            // routes were released early.
            EXPECT_EQ(t.provider.seen().size(), 50u);
            // The operation and its hold on the list may end shortly after the provider's call
            // returns, so both counts are polled instead of being read once.
            EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
            EXPECT_TRUE(test::eventually([&] { return t.provider.live_lists() == 0; }));
            EXPECT_EQ(t.heard.size(), 0u);  // no late callback
        }
    });
}

}  // namespace
}  // namespace qel::nettest
