// Configuration requests through a shim in slot 0: the request checks, the
// asynchronous and synchronous handlers, the fetch with its statuses and
// copies, an application gone before the sync worker ran, and the shims'
// validators.
#include <qel/qel_if.h>
#include <qel/qel_netinfra.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "if_test_util.h"
#include "netinfra_seam.h"

namespace qel::nettest {
namespace {

// Drives configuration requests from submission to fetch. A test registers one shim in slot 0,
// binds an application with the configuration option, submits a request and reads the outcome
// through its async handle. The shim's handlers take their behaviour from g_shim and count their
// calls there, so the switches are set before a request is submitted and the counters are read
// afterwards. Handlers write known byte patterns into the result record, and the fetch brings them
// into buffers the test owns. The last tests call the initialisers, the name lookup and the
// validators directly, without a shim.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// What the configuration shim's handlers do.
struct CfgShim {
    // The synchronous handler returns this value, while the asynchronous one passes it to the
    // report call. The switches and counters are atomic because a handler can run on a worker
    // thread while the test thread changes or polls them.
    std::atomic<cerrno> status{0};     // the status reported
    // A nonzero value makes cfg_async return before it fills or reports anything, so a refused
    // operation is never also provided.
    std::atomic<cerrno> refuse{0};     // the asynchronous handler's return
    std::atomic<bool> report{true};    // the asynchronous handler reports at once
    std::atomic<uint32_t> sync_calls{0};
    std::atomic<uint32_t> async_calls{0};
    std::atomic<uint32_t> last_op{0};
    std::atomic<bool> block{false};    // the synchronous handler waits while set
    // Set before the handler starts to spin on block, so a test that sees it true knows the worker
    // is held inside the handler.
    std::atomic<bool> entered{false};
    // Guards sync_thread, which is a plain thread id and not an atomic.
    std::mutex mu;
    std::thread::id sync_thread;
};
CfgShim g_shim;

// Marks a value slot with its entry's index: all 16 bytes of entry i's slots become 0x10 + i, so
// entry 1 holds 0x11 throughout. It walks the request's own num_values, so the record must have
// that many slots behind values[i].
void fill(qel_if_cfg_res_attr *res) {
    for (uint64_t i = 0; i < res->count; ++i)
        for (uint64_t v = 0; v < res->requests[i].num_values; ++v) std::memset(&res->values[i][v], int(0x10 + i), 16);
}

// Handler for the worker thread. The order matters to the tests: the call is counted and entered
// is raised before the wait, so a blocked call is already visible, and the result is filled only
// once block is cleared.
cerrno cfg_sync(qel_if_shim_bind_info *, qel_if_cfg_res_attr *res) {
    ++g_shim.sync_calls;
    g_shim.entered = true;
    while (g_shim.block.load()) std::this_thread::yield();
    {
        std::lock_guard lock(g_shim.mu);
        g_shim.sync_thread = std::this_thread::get_id();
    }
    fill(res);
    return g_shim.status.load();
}

// Handler called within the submission. It fills the record before reporting, because the report
// completes the operation and the application may fetch from then on. With report off it returns 0
// and leaves the operation pending, and last_op lets the test finish it later.
cerrno cfg_async(qel_if_shim_binding *, qel_if_cfg_res_attr *res, uint32_t op_id) {
    ++g_shim.async_calls;
    g_shim.last_op = op_id;
    const cerrno refuse = g_shim.refuse.load();
    if (refuse != 0) return refuse;
    fill(res);
    if (g_shim.report.load()) {
        qel_async_ctx *ctx = nullptr;
        // The guard turns the operation id into a context, and the yield below gives that context
        // back. Both reports have to lie between the two calls.
        EXPECT_EQ(qel_if_shim_op_guard(op_id, &ctx), 0u);
        EXPECT_EQ(qel_if_shim_report_cfg_result(ctx, int32_t(g_shim.status.load())), 0u);
        // An operation takes one result: the second report is turned away and must not replace the
        // status given first.
        EXPECT_EQ(qel_if_shim_report_cfg_result(ctx, 0), QEL_ASYNC_ALREADY_PROVIDED);
        qel_if_shim_op_yield(ctx);
    }
    return 0;
}

// Answers each entry with the low byte of the value it asked about, so value 41 gives first byte
// 41. This shows that the request's value reached the result record and that answers stay with
// their entries.
cerrno query_sync(qel_if_shim_bind_info *, qel_if_cfg_query_res_attr *res) {
    for (uint64_t i = 0; i < res->count; ++i) res->results[i].values[0].bytes[0] = uint8_t(res->results[i].value);
    return 0;
}

// Interface results are one flat value per entry rather than a list of slots. Entry i is marked
// 0xa0 + i in its first byte.
cerrno intf_sync(qel_if_shim_bind_info *, qel_if_cfg_intf_res_attr *res) {
    for (uint64_t i = 0; i < res->count; ++i) res->values[i].bytes[0] = uint8_t(0xa0 + i);
    return 0;
}

// Fixture for a configuration-capable layer. A test adds its shim first and binds second, because
// an application gets the shims that are registered when it binds.
class IfCfgTest : public IfTest {
protected:
    void SetUp() override {
        IfTest::SetUp();
        ASSERT_EQ(qel_async_impl_init(), 0u);
        // Requests are refused while this flag is off, so the fixture raises it for each test.
        // RequestChecks lowers it for a single call.
        qel_netinfra_test_set_started(true);
        // g_shim outlives a test, so its settings and counters start afresh here. The block and
        // entered switches are set by the one test that depends on them.
        g_shim.status = 0;
        g_shim.refuse = 0;
        g_shim.report = true;
        g_shim.sync_calls = 0;
        g_shim.async_calls = 0;
    }
    void TearDown() override {
        // Outstanding operations are drained while the async layer is still up. The layer then
        // stops before the base fixture takes down what SetUp built first.
        qel_async_impl_drain_ops();
        qel_async_impl_fini();
        IfTest::TearDown();
    }

    // Slot 0 with the handlers given.
    void add_cfg_shim(bool sync, bool async) {
        // The two flags choose which handlers the registration carries. With both false the shim
        // is registered but cannot serve a configuration request, which is what
        // NoHandlerLeavesNoOperation needs.
        qel_if_shim_registration r = stub_registration(0, "cfg shim");
        if (sync) {
            r.ops.cfg = cfg_sync;
            r.ops.cfg_query = query_sync;
            r.ops.cfg_intf = intf_sync;
        }
        if (async) r.ops.cfg_async = cfg_async;
        ASSERT_EQ(qel_if_shim_register(&r), 0u);
    }
    // Returns the new application handle, or 0 if the bind fails. Leaving QEL_IF_OPTION_BIND_CFG
    // out of the options gives an application that may not make configuration requests.
    static uint32_t bind_cfg(uint32_t options = QEL_IF_OPTION_BIND_CFG | QEL_IF_OPTION_ALLOW_DELETED) {
        // Static storage keeps the address handed to attr_with valid after this function returns.
        static thread_local uint32_t scope = 0;
        qel_if_bind_attr attr = attr_with(&scope);
        attr.options = options;
        uint32_t h = 0;
        return qel_if_bind(&h, "cfg app", &attr) == 0 ? h : 0;
    }

    // A request of n entries, entry i asking for i + 1 value slots.
    struct Request {
        std::vector<qel_if_cfg_req> entries;
        qel_if_cfg_req_attr outer;
        qel_async_req areq;
        qel_async_handle handle{};
        // Builds a request that passes the checks, so a test can spoil one field at a time.
        // Request(3) asks for 1, 2 and 3 slots. The outer record points into entries, so a copied
        // Request would still refer to the entries of its source.
        explicit Request(size_t n) : entries(n) {
            for (size_t i = 0; i < n; ++i) {
                qel_if_cfg_req_init(&entries[i]);
                entries[i].num_values = i + 1;
            }
            qel_if_cfg_req_attr_init(&outer);
            // An arbitrary marker that SyncHandlerStatusAndResult expects to find again in the
            // fetched result.
            outer.flags = 0x55;
            outer.count = n;
            outer.requests = entries.data();
            qel_async_req_init(&areq);
        }
    };
    // The application's result record with its buffers.
    struct Result {
        std::vector<std::vector<qel_if_cfg_value>> bufs;
        std::vector<qel_if_cfg_value *> ptrs;
        qel_if_cfg_res_attr res{};
        // Lays out buffers that match Request(n): Result(2) has one slot for entry 0 and two for
        // entry 1. The res.values member points into ptrs, and ptrs[i] into bufs[i], so a fetch
        // writes straight into the vectors.
        explicit Result(size_t n) : bufs(n), ptrs(n) {
            for (size_t i = 0; i < n; ++i) {
                bufs[i].resize(i + 1);
                ptrs[i] = bufs[i].data();
            }
            res.values = ptrs.data();
        }
    };
};

// Breaks one precondition at a time and repairs it before the next call, so a status can come only
// from the check under test. The error counts confirm which check spoke where two of them return
// the same status.
TEST_F(IfCfgTest, RequestChecks) {
    add_cfg_shim(true, false);
    uint32_t app = bind_cfg(), plain = bind_cfg(QEL_IF_OPTION_ALLOW_DELETED);
    Request r(3);
    test::ErrorMark mark;
    qel_netinfra_test_set_started(false);
    EXPECT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), QEL_IF_ERR_NO_MARKER);
    EXPECT_EQ(mark.count("IFERROR507: qel_netinfra_init() was not called"), 1u);
    qel_netinfra_test_set_started(true);
    // A handle that names no application is invalid, whereas the plain application below exists
    // but lacks the configuration option and gets NOT_FOUND.
    EXPECT_EQ(qel_if_cfg_async(app + 0x100, &r.outer, &r.areq, &r.handle), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("\"IFERROR397\""), 1u);
    EXPECT_EQ(qel_if_cfg_async(plain, &r.outer, &r.areq, &r.handle), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(mark.count("IFERROR414: QEL_IF_OPTION_BIND_CFG was not passed"), 1u);
    EXPECT_EQ(qel_if_cfg_async(app, &r.outer, nullptr, &r.handle), QEL_IF_ERR_INVALID);
    r.outer.magic = 0;
    EXPECT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), QEL_IF_ERR_NO_MARKER);
    EXPECT_EQ(mark.count("IFERROR499"), 1u);
    r.outer.magic = QEL_INIT_MAGIC;
    r.outer.count = 0;
    EXPECT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR517: No requests"), 1u);
    r.outer.count = 3;
    // Only the last entry loses its marker, so the check has to walk the whole array, and the
    // message must name index 2.
    r.entries[2].magic = 0;
    EXPECT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), QEL_IF_ERR_NO_MARKER);
    EXPECT_EQ(mark.count("IFERROR417: qel_if_cfg_req_init() was not called for cfg_req->requests[2]"), 1u);
    EXPECT_EQ(g_shim.sync_calls.load(), 0u);
    // The refusals must give back what they took: the application has its single reference again,
    // no handler ran and no operation is held.
    EXPECT_EQ(qel_if_get_app_handle_refcount(app), 1u);
    // Starts at 1 so that a statistics call that wrote nothing could not pass for an empty pool.
    uint32_t in_use = 1, cap = 0;
    qel_async_get_stats(&cap, &in_use);
    EXPECT_EQ(in_use, 0u);
    qel_if_destroy(&app);
    qel_if_destroy(&plain);
}

TEST_F(IfCfgTest, SyncHandlerStatusAndResult) {
    add_cfg_shim(true, false);
    uint32_t app = bind_cfg();
    {
        Request r(2);
        ASSERT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), 0u);
        ASSERT_EQ(qel_async_wait(&r.handle), 0u);
        // The synchronous handler is allowed to block, so it must have run on a thread other than
        // the one that submitted the request.
        EXPECT_NE(g_shim.sync_thread, std::this_thread::get_id());
        Result out(2);
        // A starting value other than the expected one shows that the fetch really wrote the
        // status.
        int32_t os = -1;
        EXPECT_EQ(qel_if_cfg_get_result(&r.handle, &os, &out.res), 0u);
        EXPECT_EQ(os, 0);
        EXPECT_EQ(out.res.count, 2u);
        EXPECT_EQ(out.res.flags, 0x55u);
        // The last byte of the last slot of entry 1: the value 0x10 + 1 here means that both slots
        // were copied in full.
        EXPECT_EQ(out.bufs[1][1].bytes[15], 0x11);
        // The operation is gone after its fetch.
        EXPECT_NE(qel_if_cfg_get_result(&r.handle, &os, &out.res), 0u);
    }
    {
        // A failing handler does not make the fetch fail. The fetch returns 0, the handler's
        // status arrives through os, and the result count is 0 so that no values are taken as
        // valid.
        g_shim.status = 0xa0000099u;
        Request r(1);
        ASSERT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), 0u);
        ASSERT_EQ(qel_async_wait(&r.handle), 0u);
        Result out(1);
        int32_t os = 0;
        test::ErrorMark mark;
        EXPECT_EQ(qel_if_cfg_get_result(&r.handle, &os, &out.res), 0u);
        EXPECT_EQ(uint32_t(os), 0xa0000099u);
        EXPECT_EQ(mark.count("IFERROR508"), 1u);
        EXPECT_EQ(out.res.count, 0u);
    }
    {
        // A fetch for another opcode leaves the operation alone.
        g_shim.status = 0;
        Request r(1);
        ASSERT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), 0u);
        ASSERT_EQ(qel_async_wait(&r.handle), 0u);
        // The operation was started as a plain configuration request, so the interface fetch
        // refuses it by opcode. The matching fetch below still succeeds, which shows that the
        // mismatch consumed nothing.
        qel_if_cfg_intf_res_attr wrong{};
        int32_t os = 0;
        EXPECT_EQ(qel_if_cfg_interface_get_result(&r.handle, &os, &wrong), QEL_IF_ERR_WRONG_OPCODE);
        Result out(1);
        EXPECT_EQ(qel_if_cfg_get_result(&r.handle, &os, &out.res), 0u);
        EXPECT_EQ(qel_if_cfg_get_result(nullptr, &os, &out.res), QEL_IF_ERR_INVALID);
    }
    qel_if_destroy(&app);
}

// Takes the asynchronous handler through its three outcomes: a report made inside the submission,
// a report made later, and a refusal.
TEST_F(IfCfgTest, AsyncHandler) {
    add_cfg_shim(true, true);  // the asynchronous one is preferred
    uint32_t app = bind_cfg();
    Request r(1);
    // No wait follows this call, because the handler has already reported by the time the
    // submission returns.
    ASSERT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), 0u);
    EXPECT_EQ(g_shim.async_calls.load(), 1u);
    EXPECT_EQ(g_shim.sync_calls.load(), 0u);
    Result out(1);
    int32_t os = -1;
    EXPECT_EQ(qel_if_cfg_get_result(&r.handle, &os, &out.res), 0u);
    EXPECT_EQ(out.bufs[0][0].bytes[0], 0x10);

    // Pending until the shim reports.
    g_shim.report = false;
    Request late(1);
    ASSERT_EQ(qel_if_cfg_async(app, &late.outer, &late.areq, &late.handle), 0u);
    // A pending fetch leaves the operation in place, so the same handle works again once the
    // result has been reported.
    EXPECT_EQ(qel_if_cfg_get_result(&late.handle, &os, &out.res), QEL_ASYNC_PENDING);
    qel_async_ctx *ctx = nullptr;
    ASSERT_EQ(qel_if_shim_op_guard(g_shim.last_op.load(), &ctx), 0u);
    EXPECT_EQ(qel_if_shim_report_cfg_result(ctx, 0), 0u);
    qel_if_shim_op_yield(ctx);
    EXPECT_EQ(qel_if_cfg_get_result(&late.handle, &os, &out.res), 0u);

    // A refusal is returned and leaves no operation.
    g_shim.refuse = QEL_IF_ERR_FULL;
    Request refused(1);
    test::ErrorMark mark;
    // The shim's own status reaches the caller unchanged. The pool is checked afterwards because
    // the operation was created before the handler could refuse it.
    EXPECT_EQ(qel_if_cfg_async(app, &refused.outer, &refused.areq, &refused.handle), QEL_IF_ERR_FULL);
    EXPECT_EQ(mark.count("IFERROR523"), 1u);
    EXPECT_EQ(mark.count("IFERROR399"), 1u);
    uint32_t in_use = 1, cap = 0;
    qel_async_get_stats(&cap, &in_use);
    EXPECT_EQ(in_use, 0u);
    qel_if_destroy(&app);
}

// Holds the worker inside one request while a second waits behind it, then destroys the
// application. The running call finishes, and the queued one must end without reaching the shim.
TEST_F(IfCfgTest, ApplicationGoneBeforeTheSyncWorkerRan) {
    add_cfg_shim(true, false);
    uint32_t app = bind_cfg();
    g_shim.entered = false;
    g_shim.block = true;
    Request running(1), queued(1);
    ASSERT_EQ(qel_if_cfg_async(app, &running.outer, &running.areq, &running.handle), 0u);
    // Without this wait the application could be gone before the first request entered the
    // handler, and the call count below would no longer be certain.
    ASSERT_TRUE(test::eventually([] { return g_shim.entered.load(); }));
    ASSERT_EQ(qel_if_cfg_async(app, &queued.outer, &queued.areq, &queued.handle), 0u);
    // A copy goes to the destroy call, which clears the handle it is given.
    uint32_t h = app;
    EXPECT_EQ(qel_if_destroy(&h), 0u);
    g_shim.block = false;
    // Both end: neither stays alive nor keeps its result record.
    EXPECT_TRUE(test::eventually([] {
        uint32_t in_use = 1, cap = 0;
        qel_async_get_stats(&cap, &in_use);
        return in_use == 0;
    }));
    Result out(1);
    int32_t os = 0;
    EXPECT_NE(qel_if_cfg_get_result(&queued.handle, &os, &out.res), 0u);
    // Only the running request was counted. The queued one was dropped when the worker came to it
    // and found its application gone.
    EXPECT_EQ(g_shim.sync_calls.load(), 1u);
}

// A shim that accepts every request and never provides: it keeps what it
// was handed and writes it again at its unbind, which it may, then forgets it.
std::mutex g_kept_mu;
// Result records still held by the shim, guarded by g_kept_mu. Their operations stay pending
// because nothing reports them.
std::vector<qel_if_cfg_res_attr *> g_kept;

cerrno cfg_async_keep(qel_if_shim_binding *, qel_if_cfg_res_attr *res, uint32_t) {
    std::lock_guard lock(g_kept_mu);
    g_kept.push_back(res);
    return 0;
}

// Writes into the kept records one last time before dropping them. The layer must therefore keep
// the records of pending operations alive until the unbind handler has returned.
cerrno unbind_forget(qel_if_shim_bind_info *) {
    std::lock_guard lock(g_kept_mu);
    for (qel_if_cfg_res_attr *res : g_kept) fill(res);
    g_kept.clear();
    return 0;
}

// Number of operations held at the moment. It starts from 1, so a statistics call that failed to
// write would not read as zero.
uint32_t ids_in_use() {
    uint32_t cap = 0, in_use = 1;
    qel_async_get_stats(&cap, &in_use);
    return in_use;
}

// How the operations' client ends: it goes, or the layer stops under it.
struct Forgotten {
    const char *name;
    bool stop;
};

class IfCfgForgotten : public IfCfgTest, public ::testing::WithParamInterface<Forgotten> {};

// Uses up the operation pool with requests that never complete, ends their client in one of two
// ways, and checks that the ids can be used again.
TEST_P(IfCfgForgotten, OperationIdsComeBack) {
    qel_if_shim_registration r = stub_registration(0, "forgetting shim");
    r.ops.cfg_async = cfg_async_keep;
    r.ops.unbind = unbind_forget;
    ASSERT_EQ(qel_if_shim_register(&r), 0u);
    uint32_t app = bind_cfg();
    // Requests are held by pointer so that their handles and async records keep their addresses
    // while the vector grows.
    std::vector<std::unique_ptr<Request>> accepted;
    for (uint32_t i = 0; i < QEL_ASYNC_MAX_OPS; ++i) {
        accepted.push_back(std::make_unique<Request>(1));
        Request &q = *accepted.back();
        ASSERT_EQ(qel_if_cfg_async(app, &q.outer, &q.areq, &q.handle), 0u) << i;
    }
    Request over(1);
    EXPECT_EQ(qel_if_cfg_async(app, &over.outer, &over.areq, &over.handle), 0xa0000002u);  // every id taken

    if (GetParam().stop) {
        qel_async_impl_fini();
        {
            // Nothing handed out before a stop is the shim's after it.
            std::lock_guard lock(g_kept_mu);
            // Otherwise the unbind at the end of the test would have unbind_forget write into
            // records that went with the stopped layer.
            g_kept.clear();
        }
        ASSERT_EQ(qel_async_impl_init(), 0u);
    } else {
        EXPECT_EQ(qel_if_destroy(&app), 0u);
    }
    EXPECT_EQ(ids_in_use(), 0u);
    // A provide that comes late finds no operation.
    qel_async_ctx *ctx = nullptr;
    // The status is the one an exhausted pool gives above: an old id must not reach an operation
    // that has since ended.
    EXPECT_EQ(qel_if_shim_op_guard(accepted.front()->handle.op_id, &ctx), 0xa0000002u);

    // The destroy cleared app in the first case, so a new application is bound. In the second case
    // the binding outlived the stop and is used again.
    if (app == 0) app = bind_cfg();
    Request again(1);
    EXPECT_EQ(qel_if_cfg_async(app, &again.outer, &again.areq, &again.handle), 0u);
    EXPECT_EQ(qel_if_destroy(&app), 0u);
    EXPECT_EQ(ids_in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, IfCfgForgotten,
                         ::testing::Values(Forgotten{"ClientGoes", false}, Forgotten{"LayerStops", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A shim without either handler is found out during submission, so the operation made for the
// request has to be released on that path too.
TEST_F(IfCfgTest, NoHandlerLeavesNoOperation) {
    add_cfg_shim(false, false);
    uint32_t app = bind_cfg();
    Request r(1);
    EXPECT_EQ(qel_if_cfg_async(app, &r.outer, &r.areq, &r.handle), QEL_NO_HANDLER);
    uint32_t in_use = 1, cap = 0;
    qel_async_get_stats(&cap, &in_use);
    EXPECT_EQ(in_use, 0u);
    qel_if_destroy(&app);
}

TEST_F(IfCfgTest, QueryAndInterfaceRequests) {
    add_cfg_shim(true, false);
    uint32_t app = bind_cfg();
    // Both request kinds go through the same async record and handle one after the other, which
    // works because the first operation is fetched before the second starts.
    qel_if_cfg_query_req q[2];
    for (int i = 0; i < 2; ++i) {
        qel_if_cfg_query_req_init(&q[i]);
        q[i].num_values = 1;
        q[i].value = uint64_t(40 + i);
    }
    qel_if_cfg_query_req_attr qa;
    qel_if_cfg_query_req_attr_init(&qa);
    qa.count = 2;
    qa.requests = q;
    qel_async_req areq;
    qel_async_req_init(&areq);
    qel_async_handle h{};
    ASSERT_EQ(qel_if_cfg_query_async(app, &qa, &areq, &h), 0u);
    ASSERT_EQ(qel_async_wait(&h), 0u);
    qel_if_cfg_value slots[2][1];
    // The caller supplies the slots, and the fetch fills in the value beside them. The zeros here
    // become 40 and 41, so an answer can be matched to its question.
    qel_if_cfg_query_res results[2] = {{slots[0], 0}, {slots[1], 0}};
    qel_if_cfg_query_res_attr qres{0, nullptr, results};
    int32_t os = -1;
    EXPECT_EQ(qel_if_cfg_query_get_result(&h, &os, &qres), 0u);
    EXPECT_EQ(results[1].value, 41u);
    EXPECT_EQ(slots[1][0].bytes[0], 41);

    qel_if_cfg_intf_req e[2];
    for (auto &x : e) qel_if_cfg_intf_req_init(&x);
    qel_if_cfg_interface_req_attr ia;
    qel_if_cfg_interface_req_attr_init(&ia);
    ia.count = 2;
    ia.flags = 3;
    ia.interface_requests = e;
    ASSERT_EQ(qel_if_cfg_interface_async(app, &ia, &areq, &h), 0u);
    ASSERT_EQ(qel_async_wait(&h), 0u);
    qel_if_cfg_value values[2];
    qel_if_cfg_intf_res_attr ires{0, 0, nullptr, values};
    EXPECT_EQ(qel_if_cfg_interface_get_result(&h, &os, &ires), 0u);
    EXPECT_EQ(ires.flags, 3u);
    EXPECT_EQ(values[1].bytes[0], 0xa1);
    qel_if_destroy(&app);
}

TEST_F(IfCfgTest, InitsRecordNullAndZeroTheirFields) {
    test::ErrorMark mark;
    qel_if_cfg_req_attr_init(nullptr);
    qel_if_cfg_intf_req_init(nullptr);
    EXPECT_EQ(mark.count("IFERROR395: invalid arguments"), 1u);
    EXPECT_EQ(mark.count("IFERROR713: invalid arguments"), 1u);
    qel_if_cfg_req e;
    // Filling the record with 0xff first means that a zero in num_values can only come from the
    // initialiser.
    std::memset(&e, 0xff, sizeof e);
    qel_if_cfg_req_init(&e);
    EXPECT_EQ(e.magic, QEL_INIT_MAGIC);
    EXPECT_EQ(e.num_values, 0u);
}

// Index 21 is the last name in the table, so 22 and -1 probe just past its two ends. Both give a
// fixed text rather than a null pointer.
TEST(IfCfgNames, AttrTypes) {
    EXPECT_STREQ(qel_if_cfg_attr_type_to_string(0), "QEL_IF_CFG_ATTR_ADMIN");
    EXPECT_STREQ(qel_if_cfg_attr_type_to_string(21), "QEL_IF_CFG_OPENFLOW_STATE");
    EXPECT_STREQ(qel_if_cfg_attr_type_to_string(22), "Invalid Attribute");
    EXPECT_STREQ(qel_if_cfg_attr_type_to_string(-1), "Invalid Attribute");
}

// A description's stated length must equal its real one: "uplink" passes with 6 and fails with 5.
// A null text is accepted only with length 0, and a text of 201 characters is reported as too
// long.
TEST(IfCfgValidators, Table) {
    const std::string long_text(201, 'x');
    EXPECT_EQ(qel_if_shim_cfg_description_is_valid(nullptr, 0), 0u);
    EXPECT_EQ(qel_if_shim_cfg_description_is_valid(nullptr, 3), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_shim_cfg_description_is_valid(long_text.c_str(), 201), QEL_IF_ERR_FULL);
    EXPECT_EQ(qel_if_shim_cfg_description_is_valid("uplink", 5), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_shim_cfg_description_is_valid("uplink", 6), 0u);

    struct Mask {
        uint32_t len;
        cerrno rc;
        const char *text;
    };
    for (const Mask &m : {Mask{0, 0, "0.0.0.0"}, Mask{24, 0, "255.255.255.0"}, Mask{32, 0, "255.255.255.255"},
                          Mask{33, QEL_IF_ERR_INVALID, nullptr}}) {
        char buf[16] = {};
        EXPECT_EQ(qel_if_shim_prefixlen2mask(m.len, buf, sizeof buf), m.rc) << m.len;
        if (m.text != nullptr) {
            EXPECT_STREQ(buf, m.text);
        }
    }
    char small[4];
    EXPECT_EQ(qel_if_shim_prefixlen2mask(8, small, sizeof small), QEL_IF_ERR_DOWN);

    qel_if_cfg_intf_req e;
    qel_if_cfg_intf_req_init(&e);
    // An interface request must name exactly one of an existing index and a new unit. The steps go
    // through neither, index only, both, and unit only, and the first and third are refused.
    EXPECT_EQ(qel_if_shim_cfg_intf_req_is_valid(&e), QEL_IF_ERR_INVALID);
    e.if_index = 3;
    EXPECT_EQ(qel_if_shim_cfg_intf_req_is_valid(&e), 0u);
    e.new_unit = 1;
    EXPECT_EQ(qel_if_shim_cfg_intf_req_is_valid(&e), QEL_IF_ERR_INVALID);
    e.if_index = 0;
    EXPECT_EQ(qel_if_shim_cfg_intf_req_is_valid(&e), 0u);
    EXPECT_EQ(qel_if_shim_cfg_intf_req_is_valid(nullptr), QEL_IF_ERR_INVALID);
}

}  // namespace
}  // namespace qel::nettest
