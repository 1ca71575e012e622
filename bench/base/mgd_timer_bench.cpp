// Timers by the thousand: N leaves of one managed timer tree attached to a
// dispatch manager, against libuv's heap timers on one loop (what a user of
// an event loop would pick instead).
//
//   start_stop   start N timers for 60 s, then stop them in start order
//                (each stop removes the earliest: the tree's expiry moves
//                every time)
//   restart      restart N running timers for 60 s each, in start order
//                (every timer moves behind all others)
//   start_expire start N timers for 1 ms and, once they are all due, run
//                the loop until every handler has been called (the wait
//                for the timers to become due is not measured)
#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(QEL_BENCH_HAVE_LIBUV)
#include <uv.h>
#endif

#include "bench_shm_root.h"

namespace {

constexpr uint64_t kLongMs = 60000;

size_t g_fired = 0;

void on_expiry(qel_mgd_timer *, qel_mgd_timer *, void *) { ++g_fired; }

// A QDM (served by the benchmark's own thread when timers expire) and a tree
// with n leaves in the caller's storage.
class QelTimers {
public:
    explicit QelTimers(size_t n) : leaves_(n) {
        qel_dm_create(&qdm_, "mgd bench", 0);
        tree_ = qel_mgd_timer_tree_alloc();
        qel_mgd_timer_attach_qdm(tree_, qdm_, on_expiry);
        for (auto &l : leaves_) qel_mgd_timer_leaf_init(tree_, nullptr, &l, 0, nullptr);
    }
    ~QelTimers() {
        for (auto &l : leaves_) qel_mgd_timer_leaf_uninit(&l.hdr);
        qel_mgd_timer_tree_free(&tree_);
        qel_dm_destroy(&qdm_);
    }
    QelTimers(const QelTimers &) = delete;
    QelTimers &operator=(const QelTimers &) = delete;

    void start_all(uint64_t ms) {
        for (auto &l : leaves_) qel_mgd_timer_leaf_start(&l.hdr, ms);
    }
    void stop_all() {
        for (auto &l : leaves_) qel_mgd_timer_leaf_stop(&l.hdr);
    }
    void run_until_fired(size_t n) {
        while (g_fired < n)
            if (qel_dm_wait(qdm_) == 0) qel_dm_dispatch(qdm_);
    }

private:
    qel_dm_handle qdm_ = 0;
    qel_mgd_timer *tree_ = nullptr;
    std::vector<qel_mgd_timer_leaf> leaves_;
};

#if defined(QEL_BENCH_HAVE_LIBUV)

void on_uv_expiry(uv_timer_t *) { ++g_fired; }

class UvTimers {
public:
    explicit UvTimers(size_t n) : timers_(n) {
        uv_loop_init(&loop_);
        for (auto &t : timers_) uv_timer_init(&loop_, &t);
    }
    ~UvTimers() {
        for (auto &t : timers_) uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
        uv_run(&loop_, UV_RUN_DEFAULT);
        uv_loop_close(&loop_);
    }
    UvTimers(const UvTimers &) = delete;
    UvTimers &operator=(const UvTimers &) = delete;

    void start_all(uint64_t ms) {
        for (auto &t : timers_) uv_timer_start(&t, on_uv_expiry, ms, 0);
    }
    void stop_all() {
        for (auto &t : timers_) uv_timer_stop(&t);
    }
    void run_until_fired(size_t n) {
        while (g_fired < n) uv_run(&loop_, UV_RUN_NOWAIT);
    }

private:
    uv_loop_t loop_{};
    std::vector<uv_timer_t> timers_;
};

#endif  // QEL_BENCH_HAVE_LIBUV

// The same cases for every implementation: Timers has start_all, stop_all
// and run_until_fired.
template <class Timers>
void start_stop(benchmark::State &state) {
    Timers t(size_t(state.range(0)));
    for (auto _ : state) {
        t.start_all(kLongMs);
        t.stop_all();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Timers>
void restart(benchmark::State &state) {
    Timers t(size_t(state.range(0)));
    t.start_all(kLongMs);
    for (auto _ : state) t.start_all(kLongMs);
    t.stop_all();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Timers>
void start_expire(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    Timers t(n);
    for (auto _ : state) {
        g_fired = 0;
        t.start_all(1);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
        t.run_until_fired(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The expiry cases sleep 2 ms per iteration outside the measurement: a fixed
// count keeps their run short.
template <class Fn>
void register_sizes(const char *name, Fn fn, bool expiry) {
    const int64_t sizes[] = {1000, 100000, 1000000};
    const int64_t iterations[] = {200, 20, 5};
    for (int i = 0; i < 3; ++i) {
        auto *b = benchmark::RegisterBenchmark(name, fn)->Arg(sizes[i])->Unit(benchmark::kMicrosecond);
        if (expiry) b->Iterations(iterations[i])->UseRealTime();
    }
}

}  // namespace

int main(int argc, char **argv) {
    register_sizes("start_stop:qel", start_stop<QelTimers>, false);
    register_sizes("restart:qel", restart<QelTimers>, false);
    register_sizes("start_expire:qel", start_expire<QelTimers>, true);
#if defined(QEL_BENCH_HAVE_LIBUV)
    register_sizes("start_stop:libuv", start_stop<UvTimers>, false);
    register_sizes("restart:libuv", restart<UvTimers>, false);
    register_sizes("start_expire:libuv", start_expire<UvTimers>, true);
#endif
    // Node initialisation opens the managed timers' trace buffer: keep it, and
    // the segments that come with it, under a root of this run's own.
    return qel::bench::run_with_shm_root(argc, argv);
}
