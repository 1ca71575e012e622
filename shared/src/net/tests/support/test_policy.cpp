// The test policy provider: one record per shim id with its script, its
// counters and a worker thread that makes its reports in posting order.
#include "test_policy.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace qel::nettest {
namespace {

constexpr uint32_t kShims = QEL_PLC_MAX_SHIMS;

// A thread that runs what is posted to it, one at a time in order.
class Worker {
public:
    void post(std::function<void()> fn) {
        start();
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(fn));
        cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }
    std::thread::id id() {
        start();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return id_ != std::thread::id(); });
        return id_;
    }

private:
    void start() {
        std::call_once(started_, [this] { std::thread([this] { loop(); }).detach(); });
    }
    [[noreturn]] void loop() {
        std::unique_lock lock(mu_);
        id_ = std::this_thread::get_id();
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [this] { return !jobs_.empty(); });
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            fn();
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::once_flag started_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    std::thread::id id_;
};

struct Shim {
    std::mutex mu;  // guards script, results and held
    PolicyScript script;
    std::vector<cerrno> results;
    std::vector<uint32_t> held;
    PolicyShimCounts counts;
    Worker worker;
    std::string name;

    PolicyScript current() {
        std::lock_guard lock(mu);
        return script;
    }
};

// Never destroyed: the workers run until the process ends.
Shim *shims() {
    static Shim *const all = new Shim[kShims];
    return all;
}
Shim &shim(uint32_t id) { return shims()[id % kShims]; }
Shim &shim_of(const qel_plc_shim_info *info) { return shim(info->shim_id); }

// A bind report as a shim makes it: guard, its bind record, the report,
// yield.
void report(uint32_t id, uint32_t op_id, uint32_t status, bool as_result) {
    Shim &s = shim(id);
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_plc_shim_op_guard(op_id, &ctx);
    if (rc == 0) {
        (void)qel_plc_shim_get_bind_ctx(ctx);
        rc = as_result ? plc_shim_set_op_result(ctx, status) : qel_plc_shim_provide_bind_result(ctx, status);
        qel_plc_shim_op_yield(ctx);
    }
    ++s.counts.reports;
    std::lock_guard lock(s.mu);
    s.results.push_back(rc);
}

cerrno on_init(qel_plc_shim_info *info) {
    Shim &s = shim_of(info);
    s.counts.init_qdm = info->qdm;
    ++s.counts.init;
    return s.current().init_status;
}

cerrno on_fini(qel_plc_shim_info *info) {
    ++shim_of(info).counts.fini;
    return 0;
}

cerrno on_bind_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind) {
    Shim &s = shim_of(info);
    s.counts.last_bind = bind;
    ++s.counts.binds;
    return s.current().status;
}

cerrno on_bind_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind, uint32_t op_id) {
    Shim &s = shim_of(info);
    s.counts.last_bind = bind;
    ++s.counts.binds;
    const PolicyScript sc = s.current();
    if (sc.accept != 0) return sc.accept;
    if (sc.hold) {
        std::lock_guard lock(s.mu);
        s.held.push_back(op_id);
        return 0;
    }
    const uint32_t id = info->shim_id;
    for (int i = 0; i < sc.reports; ++i) s.worker.post([=] { report(id, op_id, sc.status, sc.report_as_result); });
    return 0;
}

cerrno on_unbind(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind) {
    Shim &s = shim_of(info);
    s.counts.last_unbound = bind->client_handle;
    ++s.counts.unbinds;
    return 0;
}

cerrno on_set_sync(qel_plc_shim_info *, qel_plc_shim_bind_ctx *, qel_plc_olist_req *) { return 0; }

cerrno on_set_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_olist_req *, uint32_t op_id) {
    shim_of(info).worker.post([op_id] {
        qel_async_ctx *ctx = nullptr;
        if (qel_plc_shim_op_guard(op_id, &ctx) != 0) return;
        plc_shim_set_op_result(ctx, 0);
        qel_plc_shim_op_yield(ctx);
    });
    return 0;
}

}  // namespace

TestPolicy &TestPolicy::instance() {
    static TestPolicy *const policy = new TestPolicy;
    return *policy;
}

qel_plc_shim_registration TestPolicy::registration(uint32_t id, const PolicyScript &script) {
    qel_plc_shim_registration reg;
    qel_plc_shim_registration_init(&reg);
    Shim &s = shim(id);
    if (s.name.empty()) s.name = "test policy shim " + std::to_string(id);
    reg.shim_id = id;
    reg.name = s.name.c_str();
    qel_plc_shim_handlers &h = reg.handlers;
    if (script.with_init) h.init = on_init;
    if (script.with_fini) h.fini = on_fini;
    if (script.bind == Slot::kSync) h.bind_sync = on_bind_sync;
    if (script.bind == Slot::kAsync) h.bind_async = on_bind_async;
    h.unbind = on_unbind;
    if (script.cmap_set == Slot::kSync) h.cmap_set_sync = on_set_sync;
    if (script.cmap_set == Slot::kAsync) h.cmap_set_async = on_set_async;
    if (script.pmap_set == Slot::kSync) h.pmap_set_sync = on_set_sync;
    if (script.pmap_set == Slot::kAsync) h.pmap_set_async = on_set_async;
    return reg;
}

cerrno TestPolicy::add(uint32_t id, const PolicyScript &script) {
    set_script(id, script);
    const qel_plc_shim_registration reg = registration(id, script);
    return qel_plc_shim_register(&reg);
}

void TestPolicy::set_script(uint32_t id, const PolicyScript &script) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    s.script = script;
}

PolicyShimCounts &TestPolicy::counts(uint32_t id) { return shim(id).counts; }

std::vector<cerrno> TestPolicy::report_results(uint32_t id) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    return s.results;
}

std::thread::id TestPolicy::thread_of(uint32_t id) { return shim(id).worker.id(); }

std::vector<uint32_t> TestPolicy::held(uint32_t id) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    return s.held;
}

void TestPolicy::release(uint32_t id, uint32_t status) {
    Shim &s = shim(id);
    const bool as_result = s.current().report_as_result;
    std::vector<uint32_t> ops;
    {
        std::lock_guard lock(s.mu);
        ops.swap(s.held);
    }
    for (uint32_t op : ops) s.worker.post([=] { report(id, op, status, as_result); });
}

void TestPolicy::post(uint32_t id, std::function<void()> fn) { shim(id).worker.post(std::move(fn)); }

void TestPolicy::quiesce() {
    for (uint32_t id = 0; id < kShims; ++id) shim(id).worker.wait_idle();
}

}  // namespace qel::nettest
