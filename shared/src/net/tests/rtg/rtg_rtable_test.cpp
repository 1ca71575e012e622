// Route-table binding: table ids and attributes from the provider, binding
// and unbinding tables, lookups, and a table unbound while its provider
// still reads its record. Each case in a child.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Drives the route-table calls against a scripted provider and checks return codes, output
// variables, traced error records and the provider's call counts. The fixture registers the
// provider, starts the services and brings a client up, in that order, since a table bind is
// refused while its client is not up. A table bind then takes three steps: the start gives a
// handle, the provider supplies a status, and fetching the result settles whether the table can be
// used. The parameterized cases run this with a synchronous and an asynchronous provider handler;
// the last case puts an unbind in the middle of an open provider operation.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// With an up client.
struct ClientRouting : Routing {
    // The base is constructed first, so the provider is registered and the services run before the
    // body binds.
    explicit ClientRouting(RtgProvider::Options options = {}) : Routing(std::move(options)) {
        // The bind is waited for and its result fetched here, so a case starts with no client bind
        // in flight. Provider settings that a case changes afterwards, such as hold, cannot catch
        // this bind.
        client = up_client(l3_attr());
    }
    // This body runs before the base destructor, so the client is unbound while the services and
    // the provider are still there.
    ~ClientRouting() {
        if (client != 0) {
            EXPECT_EQ(qel_rtg_unbind(&client), 0u);
        }
    }
    uint32_t client = 0;
};

// The provider maps names to numbers: "default" gives 254 and "12" gives 12, while "red" is
// refused with 0xa0000002. All three reach it, hence the count of 3. A null argument and an
// unknown client both answer 0xa0000016, so the traced record is what tells them apart. The magic
// is restored before the unknown-client call to leave the handle as the one thing wrong.
TEST(RtgTableId, FromTheProvider) {
    EXPECT_IN_CHILD({
        ClientRouting r;
        qel_rtg_l3_ucast_rtable_info info;
        ASSERT_EQ(qel_rtg_l3_ucast_rtable_info_init(&info), 0u);
        EXPECT_STREQ(info.vrf_name, "default");
        EXPECT_STREQ(info.topo_name, "default");
        EXPECT_EQ(info.value, 0u);
        uint32_t id = 0;
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(r.client, &info, &id), 0u);
        EXPECT_EQ(id, 254u);
        info.vrf_name = "12";
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(r.client, &info, &id), 0u);
        EXPECT_EQ(id, 12u);
        // The provider's own refusal comes back as it is.
        info.vrf_name = "red";
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(r.client, &info, &id), 0xa0000002u);
        EXPECT_EQ(r.provider.calls().find_id, 3u);

        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(r.client, nullptr, &id), 0xa0000016u);
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(r.client, &info, nullptr), 0xa0000016u);
        EXPECT_EQ(mark.count("RTERROR085"), 2u);
        info.magic = 0;
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(r.client, &info, &id), 0xa000004au);
        EXPECT_EQ(mark.count("RTERROR086"), 1u);
        info.magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(0x1234, &info, &id), 0xa0000016u);
        EXPECT_EQ(mark.count("RTERROR088"), 1u);
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_info_init(nullptr), 0xa0000016u);
        EXPECT_EQ(mark.count("RTERROR057"), 1u);
    });
}

// Freeing clears the record and nulls both name pointers, so a name has to be read or copied
// before the free. Freeing null is allowed, whereas fetching into null is refused.
TEST(RtgTableId, AttributesAreTheProvidersUntilFreed) {
    EXPECT_IN_CHILD({
        ClientRouting r;
        qel_rtg_l3_ucast_rtable_attr attr{};
        ASSERT_EQ(qel_rtg_l3_ucast_rtable_get_attr(r.client, 254, &attr), 0u);
        EXPECT_EQ(attr.afi, QEL_RTG_AFI_IPV4);
        EXPECT_EQ(attr.safi, QEL_RTG_SAFI_UNICAST);
        EXPECT_STREQ(attr.vrf_name, "default");
        EXPECT_STREQ(attr.topo_name, "default");
        qel_rtg_l3_ucast_rtable_free_attr(&attr);
        EXPECT_EQ(attr.vrf_name, nullptr);
        EXPECT_EQ(attr.topo_name, nullptr);
        EXPECT_EQ(attr.afi, 0u);
        qel_rtg_l3_ucast_rtable_free_attr(nullptr);
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_get_attr(r.client, 254, nullptr), 0xa0000016u);
    });
}

// The client still binds without these handlers; their absence shows only when a lookup is made,
// as QEL_NO_HANDLER.
TEST(RtgTableId, AProviderWithoutTheHandlers) {
    EXPECT_IN_CHILD({
        ClientRouting r(RtgProvider::Options{.with_l3 = false});
        qel_rtg_l3_ucast_rtable_info info;
        qel_rtg_l3_ucast_rtable_info_init(&info);
        uint32_t id = 0;
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_find_id(r.client, &info, &id), QEL_NO_HANDLER);
        qel_rtg_l3_ucast_rtable_attr attr{};
        EXPECT_EQ(qel_rtg_l3_ucast_rtable_get_attr(r.client, 254, &attr), QEL_NO_HANDLER);
    });
}

// The parameter selects the provider's table-bind handler: true for asynchronous, false for
// synchronous.
class RtgTableBind : public ::testing::TestWithParam<bool> {};

// Until the fetch, the handle exists but its id is refused with 0xa000006b, even when the
// provider's handler is synchronous. The guard on the provider's record is yielded before the
// unbind.
TEST_P(RtgTableBind, UpOnceTheResultIsFetched) {
    EXPECT_IN_CHILD({
        ClientRouting r(RtgProvider::Options{.async_bind_rtable = GetParam()});
        r.provider.hold = GetParam();
        qel_async_req req = plain_req();
        uint32_t table = 0;
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_bind_rtable_async(r.client, 254, &req, &table, &h), 0u);
        EXPECT_EQ(h.opcode, QEL_RTG_OP_BIND_RTABLE);
        uint32_t id = 0;
        EXPECT_EQ(qel_rtg_rtable_get_id(table, &id), 0xa000006bu);
        qel_rtg_bind_rtable_result res{};
        if (GetParam()) {
            // A pending answer does not use up the handle: the same one is waited on and fetched
            // again below.
            EXPECT_EQ(qel_rtg_bind_rtable_get_result(&h, &res), QEL_ASYNC_PENDING);
            // The operation must have reached the provider first, or there would be no element 0
            // to take.
            ASSERT_TRUE(r.provider.wait_held(1));
            // Completes the held operation with status 0, which the wait below depends on.
            EXPECT_EQ(r.provider.provide(r.provider.take_held()[0], 0), 0u);
        }
        ASSERT_EQ(qel_async_wait(&h), 0u);
        EXPECT_EQ(qel_rtg_bind_rtable_get_result(&h, &res), 0u);
        EXPECT_EQ(res.rtable_handle, table);
        EXPECT_EQ(res.status, 0u);
        EXPECT_EQ(qel_rtg_rtable_get_id(table, &id), 0u);
        EXPECT_EQ(id, 254u);
        // The provider's record names the binding.
        qel_rtg_shim_rtable_ctx *shim = nullptr;
        ASSERT_EQ(qel_rtg_shim_get_and_guard_rtable_ctx(table, &shim), 0u);
        EXPECT_EQ(shim->table_id, 254u);
        EXPECT_EQ(shim->rtable_handle, table);
        qel_rtg_shim_yield_rtable_ctx(table);
        EXPECT_EQ(qel_rtg_unbind_rtable(&table), 0u);
        EXPECT_EQ(table, 0u);
        EXPECT_EQ(r.provider.calls().last_unbind_value, uint32_t(QEL_RTG_UNBIND_BY_TABLE));
    });
}

// The start and the fetch both return 0 here; the refusal appears only in result.status, so a
// caller has to check all three. Afterwards the handle is unknown (0xa0000016), not merely down
// (0xa000006b), and there is nothing left to unbind.
TEST_P(RtgTableBind, AFailureStatusDropsTheHandle) {
    EXPECT_IN_CHILD({
        ClientRouting r(RtgProvider::Options{.async_bind_rtable = GetParam()});
        r.provider.rtable_status = 0xa0000005u;
        const TableBound t = bind_table_and_wait(r.client, 254);
        ASSERT_EQ(t.rc, 0u);
        EXPECT_EQ(t.fetch_rc, 0u);
        EXPECT_EQ(t.result.status, 0xa0000005u);
        uint32_t id = 0;
        EXPECT_EQ(qel_rtg_rtable_get_id(t.rtable, &id), 0xa0000016u);
    });
}

// The generated names end in "sync" or "async" instead of an index.
INSTANTIATE_TEST_SUITE_P(Handlers, RtgTableBind, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "async" : "sync"; });

// Unlike a failure status, a refused start is returned by the bind call itself, leaving the table
// handle 0 and nothing for a lookup to find.
TEST(RtgTableBindChecks, RefusedWithoutHarm) {
    // Holding the second client's bind keeps that client down for the 0xa000006b check. The bind
    // is then provided and fetched, so the later 0xa0000007 can come only from the provider's
    // refusal.
    EXPECT_IN_CHILD({
        ClientRouting r(RtgProvider::Options{.async_bind = true, .async_bind_rtable = true});
        qel_async_req req = plain_req();
        uint32_t table = 0;
        qel_async_handle h{};
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_bind_rtable_async(r.client, 1, nullptr, &table, &h), 0xa0000016u);
        EXPECT_EQ(qel_rtg_bind_rtable_async(r.client, 1, &req, nullptr, &h), 0xa0000016u);
        EXPECT_EQ(mark.count("RTERROR102"), 2u);
        req.magic = 0;
        EXPECT_EQ(qel_rtg_bind_rtable_async(r.client, 1, &req, &table, &h), 0xa000004au);
        EXPECT_EQ(mark.count("RTERROR103"), 1u);
        req.magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_rtg_bind_rtable_async(0x999, 1, &req, &table, &h), 0xa0000016u);
        EXPECT_EQ(mark.count("RTERROR104"), 1u);
        // A client bound but not up yet.
        r.provider.hold = true;
        qel_rtg_bind_attr attr = l3_attr(QEL_RTG_AFI_IPV6);
        uint32_t pending = 0;
        qel_async_handle ph{};
        ASSERT_EQ(qel_rtg_bind_async(&attr, nullptr, &req, &pending, &ph), 0u);
        EXPECT_EQ(qel_rtg_bind_rtable_async(pending, 1, &req, &table, &h), 0xa000006bu);
        EXPECT_EQ(mark.count("RTERROR018"), 1u);
        // The provider refuses the start: the handle is not kept.
        ASSERT_TRUE(r.provider.wait_held(1));
        r.provider.provide(r.provider.take_held()[0], 0);
        qel_rtg_bind_result br{};
        ASSERT_EQ(qel_rtg_bind_get_result(&ph, &br), 0u);
        r.provider.hold = false;
        r.provider.rtable_accept = 0xa0000007u;
        table = 0;
        EXPECT_EQ(qel_rtg_bind_rtable_async(pending, 1, &req, &table, &h), 0xa0000007u);
        EXPECT_EQ(table, 0u);
        uint32_t found = 0;
        EXPECT_EQ(qel_rtg_rtable_find_handle(pending, 1, &found), 0xa0000002u);
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        EXPECT_EQ(qel_rtg_unbind(&pending), 0u);
    });
}

// The caller's variable is zeroed even when the provider fails, but an unknown handle is left as
// it was. The call count of 1 shows that neither the repeated nor the null unbind reached the
// provider. After a provider failure the unbind cannot be retried, because the handle is already
// gone.
TEST(RtgTableUnbind, TwiceAndAProviderFailure) {
    EXPECT_IN_CHILD({
        ClientRouting r;
        uint32_t table = up_table(r.client);
        const uint32_t copy = table;
        EXPECT_EQ(qel_rtg_unbind_rtable(&table), 0u);
        EXPECT_EQ(table, 0u);
        uint32_t again = copy;
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_unbind_rtable(&again), 0xa0000016u);
        EXPECT_EQ(again, copy);
        EXPECT_EQ(mark.count("RTERROR108"), 1u);
        EXPECT_EQ(qel_rtg_unbind_rtable(nullptr), 0xa0000016u);
        EXPECT_EQ(r.provider.calls().unbind_rtable, 1u);
        // The provider's failure is the result; the table is gone anyway.
        r.provider.unbind_rtable_status = 0xa0000005u;
        table = up_table(r.client);
        const uint32_t second = table;
        EXPECT_EQ(qel_rtg_unbind_rtable(&table), 0xa0000005u);
        EXPECT_EQ(mark.count("RTERROR112"), 1u);
        EXPECT_EQ(table, 0u);
        uint32_t id = 0;
        EXPECT_EQ(qel_rtg_rtable_get_id(second, &id), 0xa0000016u);
    });
}

// Table 5 is bound once by one client and twice by another. The search matches client and id and
// gives the earlier binding, then the later one once the first is unbound. A failed search leaves
// the output alone, so found stays 3.
TEST(RtgTableLookup, FirstLiveBindingOfTheClient) {
    // Each successful retain is paired with a release: the pair is released through its pointers,
    // which become null, and the single table by its handle. The extra client is unbound by hand
    // because the fixture ends only its own.
    EXPECT_IN_CHILD({
        ClientRouting r;
        uint32_t other = up_client(l3_attr(QEL_RTG_AFI_IPV6, "other"));
        uint32_t others = up_table(other, 5);
        uint32_t first = up_table(r.client, 5);
        uint32_t second = up_table(r.client, 5);
        uint32_t found = 0;
        EXPECT_EQ(qel_rtg_rtable_find_handle(r.client, 5, &found), 0u);
        EXPECT_EQ(found, first);
        EXPECT_EQ(qel_rtg_rtable_find_handle(other, 5, &found), 0u);
        EXPECT_EQ(found, others);
        EXPECT_EQ(qel_rtg_unbind_rtable(&first), 0u);
        EXPECT_EQ(qel_rtg_rtable_find_handle(r.client, 5, &found), 0u);
        EXPECT_EQ(found, second);
        found = 3;
        EXPECT_EQ(qel_rtg_rtable_find_handle(r.client, 6, &found), 0xa0000002u);
        EXPECT_EQ(found, 3u);
        EXPECT_EQ(qel_rtg_rtable_find_handle(r.client, 5, nullptr), 0xa0000016u);
        // A route-table binding and its client, held as a pair.
        qel_rtg_bind_ctx *b = nullptr;
        qel_rtg_rtable_ctx *t = nullptr;
        ASSERT_EQ(rtg_retain_and_check_bindings(second, &b, &t), 0u);
        EXPECT_EQ(qel_rtg_is_client_bind_up(b), 0u);
        rtg_release_bindings(&b, &t);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(rtg_retain_and_check_bindings(0x4444, &b, &t), 0xa0000016u);
        qel_rtg_rtable_ctx *held = nullptr;
        EXPECT_EQ(qel_rtg_retain_rtable_ctx(second, nullptr), 0xa0000016u);
        ASSERT_EQ(qel_rtg_retain_rtable_ctx(second, &held), 0u);
        qel_rtg_release_rtable_ctx(second);
        EXPECT_EQ(qel_rtg_unbind(&other), 0u);
    });
}

// The provider holds the route-table binding for an operation and reads
// its record while the client unbinds the table: the record stays until
// the provider lets go (under ASan a freed record would be caught).
TEST(RtgTableUnbind, WhileTheProviderReadsItsRecord) {
    // Two latches fix the order: the provider gets the record, the client unbinds, the provider
    // reads. The initial values 0, 9 and 1 differ from the expected 42, QEL_RTG_UNBIND_BY_TABLE
    // and 0, so a lambda that stopped early would fail the checks.
    EXPECT_IN_CHILD({
        ClientRouting r(RtgProvider::Options{.async_bind_rtable = true});
        r.provider.hold = true;
        qel_async_req req = plain_req();
        uint32_t table = 0;
        qel_async_handle h{};
        ASSERT_EQ(qel_rtg_bind_rtable_async(r.client, 42, &req, &table, &h), 0u);
        ASSERT_TRUE(r.provider.wait_held(1));
        const uint32_t op = r.provider.take_held()[0];
        test::Latch got;
        test::Latch unbound;
        uint32_t seen_id = 0;
        uint32_t seen_value = 9;
        uint32_t provided = 1;
        r.provider.post([&] {
            qel_async_ctx *ctx = nullptr;
            // A failed ASSERT here leaves only the posted lambda, not the whole case.
            ASSERT_EQ(qel_rtg_shim_op_guard(op, &ctx), 0u);
            // The record is reached through the guarded operation and has no guard of its own, so
            // it may be used only until the yield below.
            qel_rtg_shim_rtable_ctx *rt = qel_rtg_shim_get_rtable_ctx(ctx);
            ASSERT_NE(rt, nullptr);
            // Opened only once the record is in hand; any earlier and the unbind could run before
            // the lookup.
            got.open();
            // Passing this point means the unbind has returned, so it does not wait for the
            // provider to let go.
            unbound.wait();
            seen_id = rt->table_id;
            // The unbind writes its reason into the record the provider is still holding.
            seen_value = rt->unbind_value;
            // The provider's result is still accepted with 0 after the unbind; it is the client's
            // fetch that reports the table gone.
            provided = qel_rtg_shim_provide_bind_rtable_result(ctx, 0);
            // Comes last because it ends the hold on the record; the values read were copied out
            // before it.
            qel_rtg_shim_op_yield(ctx);
        });
        ASSERT_TRUE(got.wait());
        EXPECT_EQ(qel_rtg_unbind_rtable(&table), 0u);
        unbound.open();
        r.provider.run([] {});
        EXPECT_EQ(seen_id, 42u);
        EXPECT_EQ(seen_value, uint32_t(QEL_RTG_UNBIND_BY_TABLE));
        EXPECT_EQ(provided, 0u);
        // The table went before its result: the fetch says so.
        qel_rtg_bind_rtable_result res{};
        EXPECT_EQ(qel_rtg_bind_rtable_get_result(&h, &res), 0xa0000002u);
    });
}

}  // namespace
}  // namespace qel::nettest
