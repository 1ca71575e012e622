// Provider reports and the client's job queue: bind status, flow control
// lifted and repopulate, as jobs on the client's dispatch manager (in
// report order, one drain posted while it is busy) or inline for a client
// without one; and what an unbind does with queued jobs. Each case in a
// child.
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <thread>

#include "rtg_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

qel_rtg_shim_repopulate repopulate(uint32_t protocol, const char *tag, uint32_t table = QEL_RTG_UNSET) {
    qel_rtg_shim_repopulate r;
    qel_rtg_shim_repopulate_init(&r);
    r.protocol = protocol;
    r.tag = tag;
    r.table_id = table;
    r.value = 0x1122334455ull;
    r.detail = 3;
    return r;
}

TEST(RtgReports, ThreeWhileTheClientIsBusyRunInReportOrder) {
    EXPECT_IN_CHILD({
        Routing r;
        test::Loop loop(1, "rtg client");
        Heard heard;
        qel_rtg_bind_status_watch watch = heard_watch(heard);
        const Bound b = bind_and_wait(heard_attr(heard, loop.handle()), &watch);
        ASSERT_EQ(b.result.bind_status, 0u);
        // The library's own report of the bind.
        ASSERT_TRUE(heard.wait_for(1));
        loop.settle();
        RtgEvents events;
        test::Latch hold;
        ASSERT_TRUE(test::block_with(loop.handle(), hold));
        EXPECT_EQ(r.provider.report_flow_control_lifted(b.client), 0u);
        const qel_rtg_shim_repopulate rp = repopulate(QEL_RTG_PROTO_STATIC, "client");
        EXPECT_EQ(r.provider.report_repopulate(rp), 0u);
        EXPECT_EQ(r.provider.report_bind_status(b.client, 0, 5), 0u);
        EXPECT_EQ(heard.size(), 1u);
        hold.open();
        ASSERT_TRUE(heard.wait_for(4));
        EXPECT_EQ(heard.snapshot(), (std::vector<std::string>{"status", "flow", "repopulate", "status"}));
        for (size_t i = 1; i < 4; ++i) EXPECT_EQ(heard.threads[i], loop.thread_id());
        EXPECT_EQ(events.count("RTEVENT323"), 1u);
        uint32_t h = b.client;
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
    });
}

TEST(RtgReports, InlineForAClientWithoutDispatchManager) {
    EXPECT_IN_CHILD({
        Routing r;
        Heard heard;
        qel_rtg_bind_status_watch watch = heard_watch(heard);
        const Bound b = bind_and_wait(heard_attr(heard), &watch);
        ASSERT_EQ(b.result.bind_status, 0u);
        // The library's own report of the bind comes from the sync worker.
        ASSERT_TRUE(heard.wait_for(1));
        heard.clear();
        std::thread::id provider_thread;
        r.provider.run([&] { provider_thread = std::this_thread::get_id(); });
        EXPECT_EQ(r.provider.report_bind_status(b.client, 0, 9), 0u);
        EXPECT_EQ(r.provider.report_flow_control_lifted(b.client), 0u);
        // Each ran before its report returned, on the provider's thread.
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard.snapshot(), (std::vector<std::string>{"status", "flow"}));
        EXPECT_EQ(heard.threads[0], provider_thread);
        EXPECT_EQ(heard.threads[1], provider_thread);
        EXPECT_EQ(heard.values[1], b.client);
        uint32_t h = b.client;
        EXPECT_EQ(qel_rtg_unbind(&h), 0u);
    });
}

TEST(RtgReports, RefusedRecordsAndClients) {
    EXPECT_IN_CHILD({
        Routing r;
        // A client without callbacks or watch.
        uint32_t plain = up_client(l3_attr(QEL_RTG_AFI_IPV4, "plain"));
        test::ErrorMark mark;
        EXPECT_EQ(qel_rtg_shim_report_bind_status(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_shim_report_flow_control_lifted(nullptr), 0xa0000016u);
        qel_rtg_shim_bind_status bs{};
        EXPECT_EQ(qel_rtg_shim_report_bind_status(&bs), 0xa000004au);
        qel_rtg_shim_flow_control fc{};
        EXPECT_EQ(qel_rtg_shim_report_flow_control_lifted(&fc), 0xa000004au);
        EXPECT_EQ(r.provider.report_bind_status(0x7777, 0), 0xa0000002u);
        EXPECT_EQ(mark.count("RTERROR360"), 1u);
        EXPECT_EQ(r.provider.report_flow_control_lifted(0x7777), 0xa0000002u);
        EXPECT_EQ(mark.count("RTERROR364"), 1u);
        // No callback: nothing to call, and that is fine.
        EXPECT_EQ(r.provider.report_flow_control_lifted(plain), 0u);
        EXPECT_EQ(r.provider.report_bind_status(plain, 0), 0u);
        EXPECT_EQ(qel_rtg_shim_bind_status_init(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_shim_flow_control_init(nullptr), 0xa0000016u);
        EXPECT_EQ(qel_rtg_shim_repopulate_init(nullptr), 0xa0000016u);
        qel_rtg_shim_repopulate rp;
        ASSERT_EQ(qel_rtg_shim_repopulate_init(&rp), 0u);
        EXPECT_EQ(rp.magic, QEL_INIT_MAGIC);
        EXPECT_EQ(rp.table_id, QEL_RTG_UNSET);
        EXPECT_EQ(rp.protocol, 0u);
        EXPECT_EQ(qel_rtg_unbind(&plain), 0u);
    });
}

struct RepopulateCase {
    const char *name;
    qel_rtg_shim_repopulate report;
    bool null_report;
    uint32_t expected;
    // What the two repopulating clients ("client" bound to table 254, and
    // "second", a BGP client) heard, as table ids (0: nothing).
    uint32_t first_heard;
    uint32_t second_heard;
};

class RtgRepopulate : public ::testing::TestWithParam<RepopulateCase> {};

TEST_P(RtgRepopulate, Table) {
    EXPECT_IN_CHILD({
        const RepopulateCase &c = GetParam();
        Routing r;
        Heard first;
        Heard second;
        uint32_t a = up_client(heard_attr(first));
        up_table(a, 254);
        qel_rtg_bind_attr battr = heard_attr(second, 0, "second");
        battr.protocol = QEL_RTG_PROTO_BGP;
        uint32_t b = up_client(battr);
        // One more without a repopulate callback.
        qel_rtg_bind_attr none = l3_attr(QEL_RTG_AFI_IPV4, "none");
        none.protocol = QEL_RTG_PROTO_OSPF;
        uint32_t n = up_client(none);
        qel_rtg_shim_repopulate report = c.report;
        uint32_t rc = 0;
        r.provider.run([&] { rc = qel_rtg_shim_report_repopulate(c.null_report ? nullptr : &report); });
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(first.size(), c.first_heard != 0 ? 1u : 0u);
        EXPECT_EQ(second.size(), c.second_heard != 0 ? 1u : 0u);
        if (c.first_heard != 0 && first.size() == 1) {
            EXPECT_EQ(first.values[0], c.first_heard);
        }
        if (c.second_heard != 0 && second.size() == 1) {
            EXPECT_EQ(second.values[0], c.second_heard);
        }
        for (uint32_t *h : {&a, &b, &n}) EXPECT_EQ(qel_rtg_unbind(h), 0u);
    });
}

qel_rtg_shim_repopulate unmarked() {
    qel_rtg_shim_repopulate r = repopulate(QEL_RTG_PROTO_STATIC, "client");
    r.magic = 0;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtgRepopulate,
    ::testing::Values(
        RepopulateCase{"null", {}, true, 0xa0000016, 0, 0},
        RepopulateCase{"protocol_0", repopulate(0, "client"), false, 0xa0000016, 0, 0},
        RepopulateCase{"every_protocol_with_tag", repopulate(QEL_RTG_PROTO_ALL, "client"), false, 0xa0000016, 0, 0},
        RepopulateCase{"two_protocols", repopulate(0x3, "client"), false, 0xa0000016, 0, 0},
        RepopulateCase{"no_marker", unmarked(), false, 0xa000004a, 0, 0},
        RepopulateCase{"no_such_tag", repopulate(QEL_RTG_PROTO_STATIC, "nobody"), false, 0xa0000002, 0, 0},
        RepopulateCase{"no_tag", repopulate(QEL_RTG_PROTO_STATIC, nullptr), false, 0xa0000002, 0, 0},
        RepopulateCase{"other_protocol", repopulate(QEL_RTG_PROTO_RIP, "client"), false, 0xa0000002, 0, 0},
        RepopulateCase{"no_callback", repopulate(QEL_RTG_PROTO_OSPF, "none"), false, 0xa000006b, 0, 0},
        RepopulateCase{"every_table", repopulate(QEL_RTG_PROTO_STATIC, "client"), false, 0, QEL_RTG_UNSET, 0},
        RepopulateCase{"its_table", repopulate(QEL_RTG_PROTO_STATIC, "client", 254), false, 0, 254, 0},
        RepopulateCase{"table_not_bound", repopulate(QEL_RTG_PROTO_STATIC, "client", 7), false, 0xa000006f, 0, 0},
        RepopulateCase{"second", repopulate(QEL_RTG_PROTO_BGP, "second"), false, 0, 0, QEL_RTG_UNSET},
        RepopulateCase{"every_client", repopulate(QEL_RTG_PROTO_ALL, nullptr), false, 0, QEL_RTG_UNSET,
                       QEL_RTG_UNSET},
        // Every client for one table: those without it fail, the first
        // failure is the answer, the others still hear it.
        RepopulateCase{"every_client_one_table", repopulate(QEL_RTG_PROTO_ALL, nullptr, 254), false, 0xa000006f,
                       254, 0}),
    [](const auto &info) { return info.param.name; });

// Completions and reports queued for a client that unbinds: they end
// unheard, the drain says how many.
TEST(RtgReports, UnbindDrainsWhatIsQueued) {
    EXPECT_IN_CHILD({
        Routing r(RtgProvider::Options{.async_bind_rtable = true});
        test::Loop loop(1, "rtg client");
        Heard heard;
        uint32_t client = up_client(heard_attr(heard, loop.handle()));
        loop.settle();
        test::Latch hold;
        ASSERT_TRUE(test::block_with(loop.handle(), hold));
        qel_async_req req = plain_req();
        req.callback = Heard::on_done;
        req.user_data = &heard;
        for (uint32_t table : {1u, 2u}) {
            uint32_t t = 0;
            qel_async_handle h{};
            ASSERT_EQ(qel_rtg_bind_rtable_async(client, table, &req, &t, &h), 0u);
        }
        // Both completions queued behind the held job, then one report.
        r.provider.run([] {});
        EXPECT_EQ(r.provider.report_flow_control_lifted(client), 0u);
        RtgEvents events;
        EXPECT_EQ(qel_rtg_unbind(&client), 0u);
        hold.open();
        loop.settle();
        EXPECT_EQ(events.count("drained client queue: 3"), 1u);
        EXPECT_EQ(heard.size(), 0u);
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
    });
}

// Reports race an unbind from the provider's thread: whatever a report
// queued after the unbind's drain ends with the binding, and no callback
// runs once the unbind has returned.
TEST(RtgReports, RacingAnUnbindLeaveNothingBehind) {
    EXPECT_IN_CHILD({
        Routing r;
        test::Loop loop(1, "rtg client");
        for (int round = 0; round < 30; ++round) {
            Heard heard;
            uint32_t client = up_client(heard_attr(heard, loop.handle()));
            loop.settle();
            test::Latch hold;
            ASSERT_TRUE(test::block_with(loop.handle(), hold));
            std::atomic<bool> stop{false};
            qel_rtg_shim_flow_control fc;
            qel_rtg_shim_flow_control_init(&fc);
            fc.client_handle = client;
            r.provider.post([&] {
                while (!stop) qel_rtg_shim_report_flow_control_lifted(&fc);
            });
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
            EXPECT_EQ(qel_rtg_unbind(&client), 0u);
            const size_t after_unbind = heard.size();
            stop = true;
            r.provider.run([] {});
            hold.open();
            loop.settle();
            EXPECT_EQ(heard.size(), after_unbind);
        }
    });
}

}  // namespace
}  // namespace qel::nettest
