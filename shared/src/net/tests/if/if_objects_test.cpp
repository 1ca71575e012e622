// MAC filters, the lookups offered to the shims in index order, the
// bridge-domain iterator across shims, and the statistics list request.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "if_test_util.h"

namespace qel::nettest {
namespace {

// Calls the interface library's object functions against test shims placed in numbered slots, and
// checks the code the caller gets, the calls that reached a shim and the IFERROR records left
// behind. Each test adds its shims first, then binds an application, makes its calls and destroys
// the application at the end. answer_objects sets what a shim returns from then on, so its place
// between the calls matters. The counts of logged calls show which requests were refused before a
// shim saw them. Nothing reads g_env; it exists for the call that initialises it.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using IfObjectsTest = IfTest;

TEST_F(IfObjectsTest, MacFilters) {
    TestIfShim &with = add_shim(0, {.mac_filters = true});
    TestIfShim &without = add_shim(1);
    uint32_t app = bind();
    int cookie = 0;
    EXPECT_EQ(qel_if_add_mac_filter(app, with.handle(1), 7, &cookie), 0u);
    EXPECT_EQ(qel_if_remove_mac_filter(app, with.handle(1), 8, &cookie), 0u);
    EXPECT_EQ(qel_if_remove_all_mac_filters(app, with.handle(1)), 0u);
    const auto log = with.object_log();
    // The log holds the calls in the order made, so index 0 is the add and index 2 the remove-all.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].op, "add_mac");
    EXPECT_EQ(log[0].kind, 7u);
    EXPECT_EQ(log[2].op, "remove_all_mac");

    test::ErrorMark mark;
    EXPECT_EQ(qel_if_add_mac_filter(app, without.handle(1), 7, &cookie), QEL_NO_HANDLER);
    EXPECT_EQ(qel_if_remove_all_mac_filters(app, without.handle(1)), QEL_NO_HANDLER);
    EXPECT_EQ(mark.count("\"IFERROR208\": shim=1, unsupported functionality called"), 1u);
    EXPECT_EQ(mark.count("\"IFERROR210\""), 1u);
    EXPECT_EQ(qel_if_add_mac_filter(app, with.handle(1), 7, nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR109: invalid arguments"), 1u);
    EXPECT_EQ(qel_if_remove_mac_filter(app, 0, 7, &cookie), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("\"IFERROR111\""), 1u);
    // The top three bits of this handle are 5, and the shims sit in slots 0 and 1, so the answer
    // is not-found, unlike the no-handler answer of a shim without filters.
    EXPECT_EQ(qel_if_add_mac_filter(app, uint64_t{5} << 61, 7, &cookie), QEL_IF_ERR_NOT_FOUND);
    with.answer_objects(QEL_IF_ERR_FULL);
    EXPECT_EQ(qel_if_add_mac_filter(app, with.handle(1), 7, &cookie), QEL_IF_ERR_FULL);
    // Three accepted calls plus the one answered with full make 4; the null cookie, the zero
    // handle and the unknown slot never reached this shim.
    EXPECT_EQ(with.object_calls(), 4u);
    qel_if_destroy(&app);
}

TEST_F(IfObjectsTest, LookupsGoToTheShimsInOrder) {
    TestIfShim &first = add_shim(0, {.lookups = true});
    TestIfShim &second = add_shim(2, {.lookups = true});
    uint32_t app = bind();
    // No-handler from one shim passes the lookup on to the next, here from slot 0 over the empty
    // slot 1 to slot 2.
    first.answer_objects(QEL_NO_HANDLER);
    EXPECT_EQ(qel_if_get_port_channel_from_id(app, 1, 2, 3, 4), 0u);
    ASSERT_EQ(second.object_log().size(), 1u);
    const auto call = second.object_log()[0];
    EXPECT_EQ(call.op, "lookup_by_id");
    EXPECT_EQ(call.kind, QEL_IF_OBJ_PORT_CHANNEL);
    EXPECT_EQ(call.ifh_or_value, 1u);
    // The arguments 1, 2, 3, 4 are logged as ifh_or_value 1 followed by v, so v[2] is the last
    // one.
    EXPECT_EQ(call.v[2], 4u);

    // Any other error ends the search: the second shim's count stays at 1.
    first.answer_objects(QEL_IF_ERR_NO_MEMORY);
    EXPECT_EQ(qel_if_get_bd_from_name(app, 1, 2, 3, 4), QEL_IF_ERR_NO_MEMORY);
    EXPECT_EQ(first.object_log().back().op, "bd_from_name");
    EXPECT_EQ(first.object_log().back().kind, QEL_IF_OBJ_BRIDGE_DOMAIN);
    EXPECT_EQ(second.object_calls(), 1u);

    // When every shim declines, the caller gets no-handler itself.
    second.answer_objects(QEL_NO_HANDLER);
    first.answer_objects(QEL_NO_HANDLER);
    EXPECT_EQ(qel_if_get_bd_from_id(app, 1, 2, 3, 4), QEL_NO_HANDLER);

    const uint32_t calls = first.object_calls() + second.object_calls();
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_get_port_channel_from_id(app, 1, 0, 3, 4), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_get_bd_from_id(app, 1, 2, 3, 0), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_get_port_channel_member_count(app, 0, 2, 3, 4), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR753: invalid arguments"), 1u);
    EXPECT_EQ(mark.count("IFERROR766: invalid arguments"), 1u);
    EXPECT_EQ(mark.count("IFERROR751: invalid arguments"), 1u);
    // Even with valid arguments the member count and state calls go to no shim, although both
    // shims serve lookups; the unchanged total below proves it.
    EXPECT_EQ(qel_if_get_port_channel_member_count(app, 1, 2, 3, 4), QEL_NO_HANDLER);
    EXPECT_EQ(qel_if_get_port_channel_state(app, 1, 2, 3, 4), QEL_NO_HANDLER);
    EXPECT_EQ(first.object_calls() + second.object_calls(), calls);
    EXPECT_EQ(qel_if_get_port_channel_state(app + 0x100, 1, 2, 3, 4), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR422"), 1u);
    qel_if_destroy(&app);
}

TEST_F(IfObjectsTest, BridgeDomainIterationAcrossShims) {
    TestIfShim &s0 = add_shim(0, {.bd_iterator = true});
    TestIfShim &s2 = add_shim(2, {.bd_iterator = true});
    s0.answer_objects(QEL_NO_HANDLER);
    s2.set_bridge_domains({10, 20});
    uint32_t app = bind(), other = bind();

    qel_if_bd_iteration_filter filter;
    qel_if_bd_iteration_filter_init(&filter);
    // A null filter must be tolerated; there is no result to check, so returning is the test.
    qel_if_bd_iteration_filter_init(nullptr);
    qel_if_bd_iterator *it = nullptr;
    ASSERT_EQ(qel_if_bd_iterator_start(app, &filter, &it), 0u);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->app_handle, app);
    // Slot 0 declined the start, so the iterator records slot 2, and later steps go there.
    EXPECT_EQ(it->shim_index, 2u);
    std::vector<uint64_t> ids;
    uint64_t id = 0;
    while (qel_if_bd_iterator_get_next(app, it, &id) == 0) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{10, 20}));

    test::ErrorMark mark;
    // Only the application that started an iterator may use it; being bound is not enough, and a
    // refused end leaves the iterator usable.
    EXPECT_EQ(qel_if_bd_iterator_get_next(other, it, &id), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR803: invalid iterator or bd_id"), 1u);
    EXPECT_EQ(qel_if_bd_iterator_end(other, it), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR805"), 1u);
    // An index that names no serving shim is refused, not followed.
    it->shim_index = 5;
    EXPECT_EQ(qel_if_bd_iterator_get_next(app, it, &id), QEL_IF_ERR_INVALID);
    // This marker gets no-handler, whereas the unserved index 5 was invalid.
    it->shim_index = QEL_IF_BD_NO_SHIM;
    EXPECT_EQ(qel_if_bd_iterator_get_next(app, it, &id), QEL_NO_HANDLER);
    // The index is put back so that the end reaches the shim that began the iteration.
    it->shim_index = 2;
    EXPECT_EQ(qel_if_bd_iterator_end(app, it), 0u);
    EXPECT_EQ(s2.object_log().back().op, "bd_end");

    // A filter that is merely zeroed, without the init call, is refused.
    qel_if_bd_iteration_filter raw{};
    EXPECT_EQ(qel_if_bd_iterator_start(app, &raw, &it), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_bd_iterator_start(app, nullptr, &it), QEL_IF_ERR_INVALID);
    // Of the two refusals above, just one leaves this record.
    EXPECT_EQ(mark.count("IFERROR801"), 1u);
    EXPECT_EQ(qel_if_bd_iterator_start(app + 0x100, &filter, &it), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("\"IFERROR800\""), 1u);
    s2.answer_objects(QEL_NO_HANDLER);
    EXPECT_EQ(qel_if_bd_iterator_start(app, &filter, &it), QEL_NO_HANDLER);
    qel_if_destroy(&app);
    qel_if_destroy(&other);
}

TEST_F(IfObjectsTest, StatisticsListRequest) {
    TestIfShim &s = add_shim(0);
    uint32_t app = bind();
    const uint64_t ifh = s.handle(1);
    // A null list with count 0 is a valid request: it reaches the shim as one attribute call
    // carrying a 16-byte request structure.
    EXPECT_EQ(qel_if_get_stat_supported(app, ifh, nullptr, 0), QEL_NO_HANDLER);
    const auto calls = s.attr_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].len, 16u);
    qel_if_stat_list_req req;
    std::memcpy(&req, calls[0].given, sizeof req);
    EXPECT_EQ(req.count, 0u);
    EXPECT_EQ(req.list, nullptr);
    test::ErrorMark mark;
    // A count of 3 with no list to hold the entries is refused.
    EXPECT_EQ(qel_if_get_stat_supported(app, ifh, nullptr, 3), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR386: invalid arguments"), 1u);
    EXPECT_EQ(qel_if_get_stat_supported(app, 0, nullptr, 0), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("\"IFERROR385\""), 1u);
    qel_if_destroy(&app);
}

}  // namespace
}  // namespace qel::nettest
