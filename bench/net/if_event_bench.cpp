// One interface event fanned out to 256 registrations (16 applications of
// 16 registrations each, default filters, a test shim in slot 0):
//
//   if_fanout:qel           a shim's attribute change, every callback run on
//                           the reporting thread (applications without a
//                           dispatch manager);
//   if_fanout:signals2      a Boost.Signals2 signal with 256 slots;
//   if_fanout:std_function  the limit: 256 direct calls through a
//                           std::vector<std::function>;
//   if_fanout_qdm:qel/N     the same report, the applications served by N
//                           dispatch managers (1: all on one; 16: one each),
//                           timed until the last callback ran;
//   if_fanout_qdm:asio/N    256 handlers posted to N boost::asio::io_context
//                           (each run by a thread of its own), timed the
//                           same way.
#include <qel/qel_if.h>
#include <qel/qel_ppm.h>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/signals2.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "bench_shm_root.h"
#include "test_if_shim.h"

namespace {

using qel::bench::spin_until;

constexpr int kApps = 16;
constexpr int kRegsPerApp = 16;
constexpr int kSlots = kApps * kRegsPerApp;

std::atomic<uint64_t> g_heard{0};

void heard(uint64_t, uint32_t value, void *) { g_heard.fetch_add(value, std::memory_order_relaxed); }

// A dispatch manager with its serving thread.
struct Qdm {
    qel_dm_handle h = 0;
    std::thread thread;
    Qdm() {
        qel_dm_create(&h, "bench app", QEL_DM_FLAG_PRIVATE);
        thread = std::thread([h = h] {
            while (qel_dm_wait(h) == 0) qel_dm_dispatch(h);
        });
    }
    ~Qdm() {
        qel_dm_handle copy = h;
        qel_dm_destroy(&copy);
        thread.join();
    }
};

// The shim, 16 applications (served by qdms, round robin, or on the
// reporting thread when there are none) and their 256 registrations.
class Fanout {
public:
    explicit Fanout(int qdms) : shim_(0) {
        qel_ppm_set_integer(QEL_PPM_IF_MAX_BIND, kApps);
        ok_ = shim_.register_shim() == 0;
        for (int i = 0; i < qdms; ++i) qdms_.push_back(std::make_unique<Qdm>());
        qel_if_event_callback_vector v{};
        v.callbacks[QEL_IF_EVENT_MTU] = QEL_IF_EVENT_CB(heard);
        for (int a = 0; ok_ && a < kApps; ++a) {
            qel_if_bind_attr attr;
            qel_if_bind_attr_init(&attr);
            attr.scope = &scope_;
            attr.qdm = qdms_.empty() ? 0 : qdms_[size_t(a) % qdms_.size()]->h;
            uint32_t app = 0;
            ok_ = qel_if_bind(&app, "bench", &attr) == 0;
            apps_.push_back(app);
            for (int r = 0; ok_ && r < kRegsPerApp; ++r) {
                uint32_t reg = 0;
                ok_ = qel_if_register_callbacks(app, &v, nullptr, nullptr, &reg) == 0;
            }
        }
    }
    ~Fanout() {
        for (uint32_t &app : apps_) qel_if_destroy(&app);
        qdms_.clear();
    }
    bool ok() const { return ok_; }
    // One report of an MTU of 1: every callback adds 1.
    void report() {
        const uint32_t one = 1;
        const qel_if_shim_attr_change change{QEL_IF_ATTR_MTU, sizeof one, &one};
        qel_if_shim_report_attr_change(ifh_, &change);
    }

private:
    qel::nettest::TestIfShim shim_;
    uint64_t ifh_ = 5;
    uint32_t scope_ = 0;
    bool ok_ = false;
    std::vector<std::unique_ptr<Qdm>> qdms_;
    std::vector<uint32_t> apps_;
};

void if_fanout_qel(benchmark::State &state) {
    Fanout f(0);
    if (!f.ok()) {
        state.SkipWithError("bind or registration refused");
        return;
    }
    g_heard = 0;
    for (auto _ : state) f.report();
    if (g_heard.load() != uint64_t(state.iterations()) * kSlots) state.SkipWithError("callbacks missing");
    state.SetItemsProcessed(int64_t(state.iterations()) * kSlots);
}

void if_fanout_signals2(benchmark::State &state) {
    boost::signals2::signal<void(uint64_t, uint32_t)> signal;
    for (int i = 0; i < kSlots; ++i) signal.connect([](uint64_t obj, uint32_t v) { heard(obj, v, nullptr); });
    for (auto _ : state) signal(5, 1);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSlots);
}

void if_fanout_std_function(benchmark::State &state) {
    std::vector<std::function<void(uint64_t, uint32_t)>> slots;
    for (int i = 0; i < kSlots; ++i) slots.emplace_back([](uint64_t obj, uint32_t v) { heard(obj, v, nullptr); });
    for (auto _ : state)
        for (const auto &s : slots) s(5, 1);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSlots);
}

void if_fanout_qdm_qel(benchmark::State &state) {
    Fanout f(int(state.range(0)));
    if (!f.ok()) {
        state.SkipWithError("bind or registration refused");
        return;
    }
    g_heard = 0;
    uint64_t target = 0;
    for (auto _ : state) {
        f.report();
        target += kSlots;
        spin_until(g_heard, target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSlots);
}

void if_fanout_qdm_asio(benchmark::State &state) {
    const auto n = size_t(state.range(0));
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        guards.push_back(boost::asio::make_work_guard(*contexts.back()));
    }
    for (auto &c : contexts) threads.emplace_back([&io = *c] { io.run(); });
    g_heard = 0;
    uint64_t target = 0;
    for (auto _ : state) {
        // The applications' order: app a on context a mod n, its 16 slots.
        for (int a = 0; a < kApps; ++a)
            for (int r = 0; r < kRegsPerApp; ++r)
                boost::asio::post(*contexts[size_t(a) % n], [] { heard(5, 1, nullptr); });
        target += kSlots;
        spin_until(g_heard, target);
    }
    guards.clear();
    for (std::thread &t : threads) t.join();
    state.SetItemsProcessed(int64_t(state.iterations()) * kSlots);
}

BENCHMARK(if_fanout_qel)->Name("if_fanout:qel");
BENCHMARK(if_fanout_signals2)->Name("if_fanout:signals2");
BENCHMARK(if_fanout_std_function)->Name("if_fanout:std_function");
BENCHMARK(if_fanout_qdm_qel)->Name("if_fanout_qdm:qel")->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(if_fanout_qdm_asio)->Name("if_fanout_qdm:asio")->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
