// Policy client binding: the fan-out to every registered shim and how the
// reports make its result, the completion and bind-status events, the bind's
// checks, its result, and unbinding. Each case registers its shims in a
// child process (the registry is process-wide).
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Runs policy client binds against scripted shims and checks both ends of each. A PolicyScript
// says how a shim answers: within the call, from its own thread, pending, held until released, or
// with a failure. start_with registers the scripts and starts the services; bind_client opens an
// operation, wait_and_fetch collects its result and unbind gives the binding up. Per-shim counters
// show who was called, while Heard, ErrorMark and PlcEvents show callbacks and records. Shims work
// on other threads, so a case waits with quiesce() or eventually() before it reads what they did.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// The failure the scripts report. Where two failures must be told apart, the second is kFail + 1.
constexpr uint32_t kFail = 0xa0000005u;
constexpr uint32_t kTest = QEL_PLC_CLIENT_TEST;

// Leaves the bind slot at the script's default, the one HandlerCallsAreTraced sees as bind.sync.
PolicyScript sync_shim(uint32_t status = 0) {
    PolicyScript s;
    s.status = status;
    return s;
}
PolicyScript async_shim(uint32_t status = 0) {
    PolicyScript s = sync_shim(status);
    s.bind = Slot::kAsync;
    return s;
}
// The shim answers the bind call itself with pending. async_shim(QEL_ASYNC_PENDING) differs: it
// accepts the call and reports pending afterwards. Both forms have a row in kFanCases.
PolicyScript pending_shim() {
    PolicyScript s = async_shim();
    s.accept = QEL_SHIM_BIND_PENDING;
    return s;
}
// With report_as_result a failure also becomes the return code of the fetch, as in the row
// internal_failure; a failure in an ordinary report shows in the result's status while the fetch
// still returns 0.
PolicyScript result_shim(uint32_t status) {
    PolicyScript s = async_shim(status);
    s.report_as_result = true;
    return s;
}

// Registers the scripts as shims 1, 2, ... and starts the services.
void start_with(const std::vector<PolicyScript> &shims) {
    // Shim ids start at 1 while the vector starts at 0, so shims[0] is shim 1. A failed ASSERT
    // leaves this helper only, and the case goes on.
    for (size_t i = 0; i < shims.size(); ++i) ASSERT_EQ(policy().add(uint32_t(i + 1), shims[i]), 0u) << i;
    ASSERT_EQ(start_services(), 0u);
}

// bound and kept together describe three ends: both true for a success, kept alone for a pending
// bind, and neither for a failure, which takes the client handle away.
struct FanCase {
    const char *name;
    std::vector<PolicyScript> shims;
    uint32_t status;  // the result's status
    cerrno rc;        // what the fetch returns
    bool bound;
    bool kept;  // the client handle still names the binding
};

class FanOut : public ::testing::TestWithParam<FanCase> {};

TEST_P(FanOut, EveryShimReportsBeforeTheResult) {
    const FanCase &c = GetParam();
    // A reported failure does not cut the fan-out short: binds is 1 at each shim in every row.
    // bind_status reads 0 for bound, 1 for a handle still waiting and 2 for a handle that is gone,
    // so one_failure_of_three gives status kFail, fetch code 0 and bind_status 2. For a failed
    // bind the expected unbind count of 0 holds from the start, so that check says something only
    // after quiesce() and the wait for the last operation to end.
    EXPECT_IN_CHILD({
        start_with(c.shims);
        const Bind b = bind_client(kTest, 7);
        ASSERT_EQ(b.rc, 0u);
        EXPECT_EQ(b.handle.opcode, QEL_PLC_OPCODE_BIND);
        const Fetched f = wait_and_fetch(b.handle);
        EXPECT_EQ(f.rc, c.rc);
        EXPECT_EQ(f.result.client_handle, b.client);
        EXPECT_EQ(f.result.status, c.status);
        for (size_t i = 1; i <= c.shims.size(); ++i) EXPECT_EQ(policy().counts(uint32_t(i)).binds.load(), 1u) << i;
        EXPECT_EQ(bind_status(b.client), c.kept ? (c.bound ? 0u : 1u) : 2u);
        if (c.kept) unbind(b.client);
        policy().quiesce();
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        // A bind that went through is unbound at each shim; a failed one at
        // none.
        for (size_t i = 1; i <= c.shims.size(); ++i)
            EXPECT_TRUE(test::eventually([&] { return policy().counts(uint32_t(i)).unbinds.load() == (c.kept ? 1u : 0u); }))
                << i;
        stop_services();
    });
}

// The rows follow one precedence: a failure outranks pending, and pending outranks success. In
// failure_beats_pending the reports are pending, 0 and kFail, and the status is kFail. A shim's
// QEL_SHIM_BIND_PENDING reaches the client as QEL_ASYNC_PENDING.
const FanCase kFanCases[] = {
    {"one_sync", {sync_shim()}, 0, 0, true, true},
    {"three_async", {async_shim(), async_shim(), async_shim()}, 0, 0, true, true},
    {"six_mixed",
     {sync_shim(), async_shim(), sync_shim(), async_shim(), sync_shim(), async_shim()},
     0,
     0,
     true,
     true},
    {"one_failure_of_three", {async_shim(), sync_shim(kFail), async_shim()}, kFail, 0, false, false},
    {"one_failure_of_six",
     {async_shim(), sync_shim(), async_shim(), sync_shim(), async_shim(kFail), sync_shim()},
     kFail,
     0,
     false,
     false},
    {"one_pending_of_three", {async_shim(), pending_shim(), sync_shim()}, QEL_ASYNC_PENDING, 0, false, true},
    {"sync_pending", {sync_shim(QEL_SHIM_BIND_PENDING), async_shim()}, QEL_ASYNC_PENDING, 0, false, true},
    {"reported_pending", {async_shim(QEL_ASYNC_PENDING)}, QEL_ASYNC_PENDING, 0, false, true},
    {"failure_beats_pending", {pending_shim(), sync_shim(), async_shim(kFail)}, kFail, 0, false, false},
    {"internal_failure", {result_shim(kFail), sync_shim()}, kFail, kFail, false, false},
    {"internal_success", {result_shim(0), sync_shim()}, 0, 0, true, true},
};

// The row names end up in the test names, where GoogleTest allows letters, digits and underscores
// and no duplicates.
INSTANTIATE_TEST_SUITE_P(Results, FanOut, ::testing::ValuesIn(kFanCases),
                         [](const ::testing::TestParamInfo<FanCase> &i) { return std::string(i.param.name); });

// Reports count per shim, in report order: the first failure wins.
TEST(PlcBind, TheFirstFailureInReportOrderIsTheStatus) {
    // The shims are released as 3, 2, 1 with success, kFail and kFail + 1. The status is kFail
    // because shim 2 failed before shim 1, although shim 1 has the lower id. The quiesce() between
    // the two failures fixes that order; without it both reports could be on their way at once and
    // either might arrive first.
    EXPECT_IN_CHILD({
        PolicyScript held = async_shim();
        held.hold = true;
        start_with({held, held, held});
        const Bind b = bind_client(kTest, 1);
        ASSERT_EQ(b.rc, 0u);
        policy().release(3, 0);
        policy().release(2, kFail);
        policy().quiesce();
        policy().release(1, kFail + 1);
        const Fetched f = wait_and_fetch(b.handle);
        EXPECT_EQ(f.rc, 0u);
        EXPECT_EQ(f.result.status, kFail);
        EXPECT_EQ(bind_status(b.client), 2u);
        stop_services();
    });
}

TEST(PlcBind, ASecondReportOfOneShimIsRefused) {
    // The script makes shim 1 report twice, and the results show 0 for the first report and
    // QEL_ASYNC_ALREADY_PROVIDED for the second. The extra report must not stand in for shim 2's,
    // nor complete the bind again, so exactly one c is heard. The result can be fetched without a
    // wait because the completion has already been heard.
    EXPECT_IN_CHILD({
        PolicyScript twice = async_shim();
        twice.reports = 2;
        start_with({twice, sync_shim()});
        Heard heard;
        const Bind b = bind_client(kTest, 1, 0, nullptr, &heard);
        ASSERT_EQ(b.rc, 0u);
        ASSERT_TRUE(heard.wait_for(1));
        policy().quiesce();
        EXPECT_EQ(policy().report_results(1), (std::vector<cerrno>{0, QEL_ASYNC_ALREADY_PROVIDED}));
        EXPECT_EQ(heard.kinds(), "c");
        qel_plc_bind_result r{};
        EXPECT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0u);
        unbind(b.client);
        stop_services();
    });
}

// The completion, then the bind-status event, both as jobs on the client's
// dispatch manager.
TEST(PlcBind, CompletionComesBeforeTheBindStatusEvent) {
    // In kinds() a c stands for a completion and a w for a watch event. A completion carries the
    // operation id and opcode in a and b; a watch event carries the client handle and the status.
    // Both must come from one thread that is not the caller's, which is how the case tells that
    // the loop ran them. bind_status is read before the fetch on purpose, since with a watch the
    // binding must not depend on the fetch.
    EXPECT_IN_CHILD({
        start_with({async_shim(), sync_shim(), async_shim()});
        test::Loop loop(1, "plc client");
        Heard heard;
        const qel_plc_bind_status_watch w = watch_for(heard);
        const Bind b = bind_client(kTest, 1, loop.handle(), &w, &heard);
        ASSERT_EQ(b.rc, 0u);
        ASSERT_TRUE(heard.wait_for(2));
        const std::vector<Heard::Item> items = heard.snapshot();
        ASSERT_EQ(heard.kinds(), "cw");
        EXPECT_EQ(items[0].a, b.handle.op_id);
        EXPECT_EQ(items[0].b, QEL_PLC_OPCODE_BIND);
        EXPECT_EQ(items[1].a, b.client);
        EXPECT_EQ(items[1].b, 0u);
        EXPECT_EQ(items[0].thread, items[1].thread);
        EXPECT_NE(items[0].thread, std::this_thread::get_id());
        // With a watch the shims' report made it bound already.
        EXPECT_EQ(bind_status(b.client), 0u);
        qel_plc_bind_result r{};
        EXPECT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0u);
        EXPECT_EQ(r.status, 0u);
        unbind(b.client);
        stop_services();
    });
}

TEST(PlcBind, AClientWithoutDispatchManagerIsCalledOnTheReportingThread) {
    // A dispatch manager handle of 0 means the client has none. With two shims the last reporter
    // is not fixed, so this child can check only that both callbacks share a thread and that it is
    // not the caller's.
    EXPECT_IN_CHILD({
        start_with({sync_shim(), async_shim()});
        Heard heard;
        const qel_plc_bind_status_watch w = watch_for(heard);
        const Bind b = bind_client(kTest, 1, 0, &w, &heard);
        ASSERT_EQ(b.rc, 0u);
        ASSERT_TRUE(heard.wait_for(2));
        ASSERT_EQ(heard.kinds(), "cw");
        // The last report comes from the async shim's thread or the sync
        // worker, whichever reported last; never the client's.
        const std::vector<Heard::Item> items = heard.snapshot();
        EXPECT_EQ(items[0].thread, items[1].thread);
        EXPECT_NE(items[0].thread, std::this_thread::get_id());
        qel_plc_bind_result r{};
        EXPECT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0u);
        unbind(b.client);

        // One async shim alone: its thread.
        stop_services();
    });
    // One shim leaves one possible last reporter, so here the callbacks' thread can be named: it
    // must be that of shim 1.
    EXPECT_IN_CHILD({
        start_with({async_shim()});
        Heard heard;
        const qel_plc_bind_status_watch w = watch_for(heard);
        const Bind b = bind_client(kTest, 1, 0, &w, &heard);
        ASSERT_EQ(b.rc, 0u);
        ASSERT_TRUE(heard.wait_for(2));
        for (const Heard::Item &i : heard.snapshot()) EXPECT_EQ(i.thread, policy().thread_of(1));
        qel_plc_bind_result r{};
        EXPECT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0u);
        unbind(b.client);
        stop_services();
    });
}

// A pending bind stays unbound until a shim's later word, which the watch
// hears.
TEST(PlcBind, PendingThenTheWatchReport) {
    // A pending result completes the bind, yet raises no watch event: c is heard alone, the status
    // is QEL_ASYNC_PENDING and bind_status is 1. A later report of 0 brings a w and turns
    // bind_status to 0; a report of kFail brings another w and turns it back to 1, with the client
    // handle still valid. The retain supplies the binding pointer that the report needs and holds
    // the binding, so it must be paired with the release before the unbind.
    EXPECT_IN_CHILD({
        start_with({pending_shim(), sync_shim()});
        test::Loop loop(1, "plc client");
        Heard heard;
        const qel_plc_bind_status_watch w = watch_for(heard);
        const Bind b = bind_client(kTest, 1, loop.handle(), &w, &heard);
        ASSERT_EQ(b.rc, 0u);
        ASSERT_TRUE(heard.wait_for(1));
        EXPECT_EQ(heard.kinds(), "c");
        qel_plc_bind_result r{};
        ASSERT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0u);
        EXPECT_EQ(r.status, QEL_ASYNC_PENDING);
        EXPECT_EQ(bind_status(b.client), 1u);

        qel_plc_client_bind *binding = nullptr;
        ASSERT_EQ(qel_plc_retain_client_ctx(b.client, &binding), 0u);
        qel_plc_report_bind_status(binding, 0);
        ASSERT_TRUE(heard.wait_for(2));
        EXPECT_EQ(bind_status(b.client), 0u);
        qel_plc_report_bind_status(binding, kFail);
        ASSERT_TRUE(heard.wait_for(3));
        EXPECT_EQ(bind_status(b.client), 1u);
        qel_plc_release_client_ctx(b.client);
        const std::vector<Heard::Item> items = heard.snapshot();
        EXPECT_EQ(heard.kinds(), "cww");
        EXPECT_EQ(items[1].b, 0u);
        EXPECT_EQ(items[2].b, kFail);
        unbind(b.client);
        stop_services();
    });
}

// The duplicate check and the taking of the handle are one step.
TEST(PlcBind, OfEightConcurrentBindsOfOnePairOneWins) {
    // The latch lets the eight threads start together, so that several can reach the duplicate
    // check at once. If the check and the taking of the pair were separate steps, two threads
    // could both pass, and won would be 2.
    EXPECT_IN_CHILD({
        start_with({sync_shim(), async_shim()});
        test::Latch go;
        std::vector<Bind> binds(8);
        std::vector<std::thread> threads;
        for (Bind &b : binds)
            threads.emplace_back([&] {
                go.wait();
                // b refers to an element of binds, not to a loop copy, so the capture stays valid
                // after the loop moves on. Each thread writes its own element, and the elements
                // are read after the joins, so no lock is needed.
                b = bind_client(kTest, 42);
            });
        go.open();
        for (std::thread &t : threads) t.join();
        int won = 0;
        for (const Bind &b : binds) {
            if (b.rc == 0) {
                ++won;
                EXPECT_EQ(wait_and_fetch(b.handle).rc, 0u);
                // The winner is unbound here, after the joins, so freeing the pair cannot let a
                // second thread win.
                unbind(b.client);
            } else {
                // The same code a duplicate gets without any race in
                // BindChecksItsArgumentsInOrder.
                EXPECT_EQ(b.rc, 0xa0000011u);
            }
        }
        EXPECT_EQ(won, 1);
        // Once unbound, the pair binds again.
        unbind(bound_client(kTest, 42));
        stop_services();
    });
}

TEST(PlcBind, BindChecksItsArgumentsInOrder) {
    // The order shows in the codes. Before the services start, a null argument still gives
    // 0xa0000016, and only a call with its arguments in place gets as far as 0xa0000002 for the
    // missing service; both blocks must therefore stay above start_services(). The watch may be
    // null. At the end a second bind of type 20, ID 3 is refused although the first one's result
    // has not been fetched: a pair is taken when its bind begins, not when its result is read.
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(1), 0u);
        qel_plc_bind_attr attr;
        ASSERT_EQ(qel_plc_bind_attr_init(&attr), 0u);
        EXPECT_EQ(attr.magic, QEL_INIT_MAGIC);
        qel_async_req req = request_for();
        uint32_t client = 0;
        qel_async_handle h{};
        {
            ErrorMark mark;
            EXPECT_EQ(qel_plc_bind_async(nullptr, nullptr, &req, &client, &h), 0xa0000016u);
            EXPECT_EQ(qel_plc_bind_async(&attr, nullptr, nullptr, &client, &h), 0xa0000016u);
            EXPECT_EQ(qel_plc_bind_async(&attr, nullptr, &req, nullptr, &h), 0xa0000016u);
            EXPECT_EQ(qel_plc_bind_async(&attr, nullptr, &req, &client, nullptr), 0xa0000016u);
            EXPECT_EQ(mark.count("PLERROR016: Null Argument"), 4u);
        }
        {
            ErrorMark mark;
            EXPECT_EQ(qel_plc_bind_async(&attr, nullptr, &req, &client, &h), 0xa0000002u);
            EXPECT_EQ(mark.count("PLERROR025: Policy service was not initialized"), 1u);
        }
        ASSERT_EQ(start_services(), 0u);
        struct Row {
            const char *what;
            // Receives all three structures and spoils one field, so that a row has a single
            // reason to be refused.
            std::function<void(qel_plc_bind_attr &, qel_plc_bind_status_watch &, qel_async_req &)> edit;
            // The watch is passed only in the rows that spoil it; the others bind with a null
            // watch.
            bool with_watch;
            cerrno rc;
            const char *record;
        };
        const Row rows[] = {
            {"request marker", [](auto &, auto &, auto &r) { r.magic = 1; }, false, 0xa000004a,
             "PLERROR017: Invalid magic in async_req"},
            {"attribute marker", [](auto &a, auto &, auto &) { a.magic = 1; }, false, 0xa000004a,
             "PLERROR027: Invalid magic in bind attributes"},
            {"type 21", [](auto &a, auto &, auto &) { a.type = 21; }, false, 0xa0000016,
             "PLERROR028: Invalid client type 21"},
            {"watch marker", [](auto &, auto &w, auto &) { w.magic = 1; }, true, 0xa000004a,
             "PLERROR033: Invalid magic in bind watch"},
            {"watch callback", [](auto &, auto &w, auto &) { w.callback = nullptr; }, true, 0xa0000016,
             "PLERROR034: NULL bind watch callback"},
        };
        Heard heard;
        for (const Row &row : rows) {
            // The structures are made anew for each row, so that one row's edit cannot reach the
            // next.
            qel_plc_bind_attr a;
            qel_plc_bind_attr_init(&a);
            // Set before the edit, so that the type 21 row can overwrite it.
            a.type = kTest;
            qel_plc_bind_status_watch w = watch_for(heard);
            qel_async_req r = request_for();
            row.edit(a, w, r);
            // A mark of its own per row keeps the records of earlier rows out of the count.
            ErrorMark mark;
            EXPECT_EQ(qel_plc_bind_async(&a, row.with_watch ? &w : nullptr, &r, &client, &h), row.rc) << row.what;
            EXPECT_EQ(mark.count(row.record), 1u) << row.what;
        }

        // Type 20 is the last one; a live pair is refused.
        Bind cli = bind_client(QEL_PLC_CLIENT_CLI, 3);
        ASSERT_EQ(cli.rc, 0u);
        {
            ErrorMark mark;
            EXPECT_EQ(bind_client(QEL_PLC_CLIENT_CLI, 3).rc, 0xa0000011u);
            EXPECT_EQ(mark.count("PLERROR130: Client type 20 ID 3 binding with duplicate type/ID"), 1u);
            EXPECT_EQ(mark.count("PLERROR014"), 1u);
        }
        EXPECT_EQ(wait_and_fetch(cli.handle).rc, 0u);
        unbind(cli.client);
        stop_services();
    });
}

TEST(PlcBind, WithoutShimsThereIsNothingToBindTo) {
    // Starting without a shim succeeds and merely writes an event, so events has to exist before
    // start_services(). The bind's 0xa0000002 is also the code for services that were not started;
    // the record, PLERROR026 instead of PLERROR025, tells the two apart. The handle counts sum to
    // 0, so the refused bind left no client behind.
    EXPECT_IN_CHILD({
        PlcEvents events;
        ASSERT_EQ(start_services(), 0u);
        EXPECT_EQ(events.count("PLEVENT070: Not initializing policy because no shim registered"), 1u);
        ErrorMark mark;
        EXPECT_EQ(bind_client(kTest, 1).rc, 0xa0000002u);
        EXPECT_EQ(mark.count("PLERROR026: No policy shim is registered"), 1u);
        qel_plc_handle_count c{};
        ASSERT_EQ(qel_plc_get_handle_count(&c), 0u);
        EXPECT_EQ(c.clients + c.cmaps + c.pmaps + c.classes, 0u);
        stop_services();
    });
}

TEST(PlcBind, TheResultIsFetchedOnceAndOnlyForABind) {
    // The shim is held, so the first fetch finds no result yet: it gives QEL_ASYNC_PENDING and
    // uses nothing up, and the later fetch still works. A copy of the handle with another opcode
    // is refused with 0xa000002a although its operation exists. The successful fetch ends the
    // operation, so one more fetch gives 0xa0000002. bind_status goes from 1 to 0 once the shim
    // has reported.
    EXPECT_IN_CHILD({
        PolicyScript held = async_shim();
        held.hold = true;
        start_with({held});
        const Bind b = bind_client(kTest, 1);
        ASSERT_EQ(b.rc, 0u);
        qel_plc_bind_result r{};
        {
            ErrorMark mark;
            EXPECT_EQ(qel_plc_bind_get_result(&b.handle, &r), QEL_ASYNC_PENDING);
            EXPECT_EQ(mark.count("PLERROR039"), 1u);
            qel_async_handle other = b.handle;
            other.opcode = QEL_PLC_OPCODE_CMAP_SET;
            EXPECT_EQ(qel_plc_bind_get_result(&other, &r), 0xa000002au);
            EXPECT_EQ(mark.count("PLERROR038"), 1u);
            EXPECT_EQ(qel_plc_bind_get_result(nullptr, &r), 0xa0000016u);
            EXPECT_EQ(qel_plc_bind_get_result(&b.handle, nullptr), 0xa0000016u);
            EXPECT_EQ(mark.count("PLERROR042: NULL argument"), 2u);
        }
        EXPECT_EQ(bind_status(b.client), 1u);
        policy().release(1, 0);
        const Fetched f = wait_and_fetch(b.handle);
        EXPECT_EQ(f.rc, 0u);
        EXPECT_EQ(bind_status(b.client), 0u);
        {
            ErrorMark mark;
            EXPECT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0xa0000002u);
            EXPECT_EQ(mark.count("PLERROR037"), 1u);
        }
        unbind(b.client);
        stop_services();
    });
}

TEST(PlcBind, ClientTypesHaveTheirNames) {
    // Indexed by the type number, so the order matters: 0 is NONE and 20 is CLI. A new type needs
    // an entry here and a higher bound in the loop below.
    const char *const names[] = {"NONE", "TEST", "RSVP", "DARVE", "YOB",  "NAT",         "FIREWALL",
                                 "IPS",  "GEX",  "BOLN", "HAV",   "IPMCAST", "TRAFFIC_DYN", "MUFT",
                                 "ZUT",  "ANCP", "KRO",  "LUPO",  "RIW",  "PLONK",       "CLI"};
    for (uint32_t t = 0; t <= 20; ++t) EXPECT_STREQ(qel_plc_client_type_to_name(t), names[t]) << t;
    // The first number past the table gives null, not a placeholder text.
    EXPECT_EQ(qel_plc_client_type_to_name(21), nullptr);
    const qel_plc_client_ids a{1, 2}, b{1, 2}, c{1, 3};
    // Equality needs both fields: a and c agree in the first and differ in the second. A null
    // argument compares as unequal.
    EXPECT_TRUE(qel_plc_compare_client_ids(&a, &b));
    EXPECT_FALSE(qel_plc_compare_client_ids(&a, &c));
    EXPECT_FALSE(qel_plc_compare_client_ids(&a, nullptr));
    EXPECT_EQ(qel_plc_bind_attr_init(nullptr), 0xa0000016u);
    EXPECT_EQ(qel_plc_bind_status_watch_init(nullptr), 0xa0000016u);
}

TEST(PlcBind, UnbindingTwiceFailsTheSecondTime) {
    // Unbind zeroes the caller's variable, so bound keeps the old handle for the second try. That
    // stale handle and a null pointer give the same code, 0xa0000016, and are told apart by the
    // records PLERROR132 and PLERROR131. The shim's unbind count of 1 shows that the second try
    // did not reach it.
    EXPECT_IN_CHILD({
        start_with({sync_shim()});
        const uint32_t bound = bound_client(kTest, 1);
        uint32_t client = bound;
        EXPECT_EQ(qel_plc_unbind(&client), 0u);
        EXPECT_EQ(client, 0u);
        client = bound;
        ErrorMark mark;
        EXPECT_EQ(qel_plc_unbind(&client), 0xa0000016u);
        EXPECT_EQ(mark.count("PLERROR132: Failed to retain client handle"), 1u);
        EXPECT_EQ(qel_plc_unbind(nullptr), 0xa0000016u);
        EXPECT_EQ(mark.count("PLERROR131"), 1u);
        EXPECT_TRUE(test::eventually([] { return policy().counts(1).unbinds.load() == 1; }));
        stop_services();
    });
}

// Queued jobs of an unbound client are dropped: its completion's operation
// ends unheard, and the binding, no longer held, is unbound at its shim.
TEST(PlcBind, UnbindDropsWhatIsQueued) {
    // Hold keeps the loop busy, so neither callback can run before the unbind. The drained count
    // of 2 is the completion plus the bind-status event; unbinding before PLEVENT302 could find
    // fewer in the queue. Once the loop is released, nothing may be heard, yet the operation must
    // still end and the shim must still get its unbind.
    EXPECT_IN_CHILD({
        start_with({sync_shim()});
        PlcEvents events;
        test::Loop loop(1, "plc client");
        Hold busy(loop);
        Heard heard;
        const qel_plc_bind_status_watch w = watch_for(heard);
        Bind b = bind_client(kTest, 1, loop.handle(), &w, &heard);
        ASSERT_EQ(b.rc, 0u);
        // The sync worker's done function runs once the completion and the
        // event are queued.
        ASSERT_TRUE(test::eventually([&] { return events.count("PLEVENT302") == 1; }));
        EXPECT_EQ(qel_plc_unbind(&b.client), 0u);
        EXPECT_EQ(events.count("PLEVENT307: drained client queue: 2"), 1u);
        busy.release();
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        EXPECT_TRUE(test::eventually([] { return policy().counts(1).unbinds.load() == 1; }));
        EXPECT_EQ(heard.kinds(), "");
        stop_services();
    });
}

// Clients unbind while their shims report from their own threads: every
// operation ends and every binding is unbound at each shim.
TEST(PlcBind, UnbindWhileShimsReport) {
    // Each round uses its own ID, so none is refused as a duplicate of the one before. The bind is
    // not waited for, which leaves the five asynchronous shims free to report before, during or
    // after the unbind. With 40 clients each of the six shims must come to 40 unbinds, however the
    // threads interleave.
    EXPECT_IN_CHILD({
        start_with({async_shim(), async_shim(), async_shim(), sync_shim(), async_shim(), async_shim()});
        constexpr uint32_t kClients = 40;
        for (uint32_t i = 0; i < kClients; ++i) {
            Bind b = bind_client(kTest, i);
            ASSERT_EQ(b.rc, 0u);
            // The lambda uses b by reference, so the thread is joined before b goes out of scope.
            // What the unbind overlaps with is the shims' threads, not this one.
            std::thread unbinder([&] { EXPECT_EQ(qel_plc_unbind(&b.client), 0u); });
            unbinder.join();
            // Whatever the shims had reported, the unbound client's result is
            // gone (a result that came after the unbind ended the operation).
            const cerrno waited = qel_async_wait(&b.handle);
            // Both ends are right: 0 when the wait found the operation, 0xa0000002 when it was
            // already gone.
            EXPECT_TRUE(waited == 0 || waited == 0xa0000002u) << std::hex << waited;
            qel_plc_bind_result r{};
            // The fetch has one right answer in either case, since an unbound client's result
            // cannot be collected.
            EXPECT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0xa0000002u);
        }
        policy().quiesce();
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        for (uint32_t id = 1; id <= 6; ++id)
            EXPECT_TRUE(test::eventually([&] { return policy().counts(id).unbinds.load() == kClients; })) << id;
        qel_plc_handle_count c{};
        ASSERT_EQ(qel_plc_get_handle_count(&c), 0u);
        EXPECT_EQ(c.clients, 0u);
        stop_services();
    });
}

// A refused bind ends the operation and the binding; the shims it reached
// before are not told, the ones after it never see it.
TEST(PlcBind, ARefusingShimFailsTheBind) {
    // The shims are called in id order: shim 1 accepts and holds its report, shim 2 refuses, and
    // shim 3 is not called, so its binds stay at 0. The client gets shim 2's own code. Shim 1's
    // late report finds no operation and gets 0xa0000002 back. The last bind uses the same type
    // and ID again, which works only if the refused bind gave the pair up; shims 1 and 2 need new
    // scripts first, or they would hold and refuse again.
    EXPECT_IN_CHILD({
        PolicyScript refuses = async_shim();
        refuses.accept = kFail;
        PolicyScript held = async_shim();
        held.hold = true;
        start_with({held, refuses, sync_shim()});
        ErrorMark mark;
        EXPECT_EQ(bind_client(kTest, 1).rc, kFail);
        EXPECT_EQ(mark.count("PLERROR306: OP ID"), 1u);
        EXPECT_EQ(mark.count("PLERROR107: failed func plc_shim_bind_async"), 1u);
        EXPECT_EQ(mark.count("PLERROR089"), 1u);
        // The shim that accepted reports into an operation that is gone.
        policy().release(1, 0);
        policy().quiesce();
        EXPECT_EQ(policy().counts(3).binds.load(), 0u);
        EXPECT_EQ(policy().report_results(1), std::vector<cerrno>{0xa0000002u});
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        qel_plc_handle_count c{};
        ASSERT_EQ(qel_plc_get_handle_count(&c), 0u);
        EXPECT_EQ(c.clients, 0u);
        for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(policy().counts(id).unbinds.load(), 0u);
        policy().set_script(1, async_shim());
        policy().set_script(2, async_shim());
        unbind(bound_client(kTest, 1));
        stop_services();
    });
}

TEST(PlcBind, HandlerCallsAreTraced) {
    // Shim 1 takes the asynchronous path and shim 2 the synchronous one, so both sets of events
    // appear under one operation id. op is built as a string before id is overwritten with the
    // client handle. Unbinding belongs to no operation and is traced with OP ID 0x0, once per
    // shim. The last count is 4 because its text matches the starting and the ended event alike: 2
    // shims times 2.
    EXPECT_IN_CHILD({
        PlcEvents events;
        start_with({async_shim(), sync_shim()});
        EXPECT_EQ(events.count("handler 'init' client handle 0x0 shim 1 starting"), 1u);
        EXPECT_EQ(events.count("handler 'init' shim 2 ended, status 'success'"), 1u);
        Bind b = bind_client(kTest, 1);
        ASSERT_EQ(b.rc, 0u);
        ASSERT_EQ(wait_and_fetch(b.handle).rc, 0u);
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", b.handle.op_id);
        const std::string op = std::string("OP ID ") + id;
        EXPECT_EQ(events.count("PLEVENT303: " + op + " async opcode 201 shim 1 starting"), 1u);
        std::snprintf(id, sizeof id, "0x%x", b.client);
        EXPECT_EQ(events.count("PLEVENT305: " + op + " handler 'bind.async' client handle " + id + " shim 1 starting"),
                  1u);
        EXPECT_EQ(events.count("PLEVENT306: " + op + " handler 'bind.async' shim 1 ended, status 'success'"), 1u);
        EXPECT_EQ(events.count("PLEVENT301: " + op + " sync opcode 201 shim 2 starting"), 1u);
        EXPECT_EQ(events.count("PLEVENT306: " + op + " handler 'bind.sync' shim 2 ended, status 'success'"), 1u);
        // The sync worker's done function runs once its report has gone out.
        EXPECT_TRUE(test::eventually([&] { return events.count("PLEVENT302: " + op + " sync opcode 201") == 1; }));
        EXPECT_EQ(qel_plc_unbind(&b.client), 0u);
        EXPECT_EQ(events.count("PLEVENT005: Unbinding client"), 1u);
        EXPECT_TRUE(test::eventually([&] { return events.count("PLEVENT003: Unbound client") == 1; }));
        EXPECT_EQ(events.count("PLEVENT305: OP ID 0x0 handler 'unbind'"), 2u);
        stop_services();
        EXPECT_EQ(events.count("handler 'fini'"), 4u);
    });
}

// A record whose kind word is wrong stops the process.
TEST(PlcBind, AWrongKindWordStopsTheProcess) {
    // Calls run_in_child directly because this child is meant to die, and the case needs its
    // signal and its output.
    const test::ChildResult r = test::run_in_child([] {
        ASSERT_EQ(policy().add(1), 0u);
        ASSERT_EQ(start_services(), 0u);
        const Bind b = bind_client(kTest, 1);
        ASSERT_EQ(b.rc, 0u);
        qel_plc_client_bind *binding = nullptr;
        // Gives the binding's own record, so that the kind word can be overwritten in place.
        ASSERT_EQ(qel_plc_retain_client_ctx(b.client, &binding), 0u);
        binding->magic = 0x1234;
        // Any result but an abort fails the case: if the call returned, or an ASSERT above left
        // the lambda early, the signal would not be SIGABRT.
        qel_plc_shim_event_drain_q(binding);
    });
    EXPECT_EQ(r.signal, SIGABRT) << test::describe(r);
    // The message must show the value found, 0x1234 as written above, so this text and that
    // assignment go together.
    EXPECT_NE(r.output.find("invalid CLIENT_BIND ctx magic value 0x1234"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qel::nettest
