// The dispatch manager against the event loops a user would pick instead,
// libuv and libevent (with its pthreads locking), on the hot paths:
//
//   wakeup:       one job handed from this thread to a loop thread asleep in
//                 its poll (idle for 200 us before), until it ran: latency;
//   wakeup_batch: N jobs handed over back to back, until all ran, again and
//                 again: throughput (the peers keep the jobs in a locked
//                 queue and coalesce their wake-ups);
//   fd_pingpong:  a byte over a socketpair, echoed by a handler on the loop
//                 thread (one-shot re-armed for qel, persistent for the peers);
//   timer_start_stop: N timers started with spread delays, then stopped;
//   timer_expire: N timers started due at once, then run to expiry.
//
// The handing thread spins on an atomic for completion, so every case pays
// the same for noticing it.
#include <qel/qel_dm.h>
#include <qel/qel_ppm.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(QEL_BENCH_HAVE_LIBUV)
#include <uv.h>
#endif
#if defined(QEL_BENCH_HAVE_LIBEVENT)
#include <event2/event.h>
#include <event2/thread.h>
#endif

#include "bench_rounds.h"

namespace {

using qel::bench::spin_until;

// One latency sample: the loop is left idle long enough to be asleep, then
// post() hands it one job that bumps done.
template <class Post>
void latency_sample(benchmark::State &state, std::atomic<uint64_t> &done, uint64_t &target,
                    Post &&post) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The clock starts after the idle pause, so the 200 us sleep is not part of the sample.
    const auto t0 = std::chrono::steady_clock::now();
    post();
    // done is never reset, so target counts every job of the whole run: the third sample waits for
    // done to reach 3. That holds only while each post() adds exactly one to done.
    spin_until(done, ++target);
    // The measured span goes to the library in seconds, which takes effect only for cases
    // registered with UseManualTime().
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// Spread delays (ms) for the timer cases, the same for every loop.
std::vector<uint32_t> spread_delays(size_t n) {
    std::mt19937 rng(42);
    std::vector<uint32_t> d(n);
    // Gives 1000 to 1000999 ms, so each delay lies at least one second ahead. The seed is fixed,
    // so each implementation gets the same sequence.
    for (auto &x : d) x = 1000 + rng() % 1000000;
    return d;
}

// ---------------------------------------------------------------- qel ----

struct QelLoop {
    qel_dm_handle h = 0;
    std::thread thread;
    QelLoop() {
        qel_dm_create(&h, "bench", QEL_DM_FLAG_PRIVATE);
        // The thread keeps its own copy of the handle, because the destructor hands the address of
        // the member to qel_dm_destroy while this loop may still be running. The loop ends when
        // qel_dm_wait returns non-zero.
        thread = std::thread([h = h] {
            while (qel_dm_wait(h) == 0) qel_dm_dispatch(h);
        });
    }
    ~QelLoop() {
        // Destroy comes before join: the thread leaves its loop only once the wait fails, so
        // joining first would block for good.
        qel_dm_destroy(&h);
        thread.join();
    }
};

// The job's arg carries the address of the counter as an integer, so the counter has to outlive
// every job posted with it.
void qel_count(qel_dm_handle, uint64_t arg, uint64_t) {
    reinterpret_cast<std::atomic<uint64_t> *>(arg)->fetch_add(1, std::memory_order_release);
}

void wakeup_qel(benchmark::State &state) {
    QelLoop loop;
    std::atomic<uint64_t> done{0};
    uint64_t target = 0;
    for (auto _ : state)
        latency_sample(state, done, target,
                       [&] { qel_dm_execute(loop.h, qel_count, reinterpret_cast<uint64_t>(&done), 0); });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void wakeup_batch_qel(benchmark::State &state) {
    QelLoop loop;
    const auto n = uint64_t(state.range(0));
    std::atomic<uint64_t> done{0};
    uint64_t target = 0;
    for (auto _ : state) {
        // Jobs go out without waiting in between. Only the whole batch is waited for, with a
        // running total: for n = 64 the targets are 64, 128, 192 and so on.
        for (uint64_t i = 0; i < n; ++i)
            qel_dm_execute(loop.h, qel_count, reinterpret_cast<uint64_t>(&done), 0);
        spin_until(done, target += n);
    }
    // An iteration counts as n items, so the reported rate is jobs per second and can be compared
    // between batch sizes.
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// The registration is one-shot, so the handler registers itself again after each call. Without
// that only the first byte would be echoed and the other side would block in read.
void qel_echo(qel_dm_handle h, int fd, uint32_t, void *) {
    char c;
    if (read(fd, &c, 1) == 1) (void)!write(fd, &c, 1);
    qel_dm_fd_register(h, fd, QEL_DM_COND_READ, qel_echo, nullptr);
}

void fd_pingpong_qel(benchmark::State &state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    {
        // The inner block makes the loop's destructor join its thread before the descriptors are
        // closed, so the handler cannot run on a closed or reused descriptor.
        QelLoop loop;
        qel_dm_fd_register(loop.h, sv[0], QEL_DM_COND_READ, qel_echo, nullptr);
        // This thread holds sv[1] and the loop holds sv[0]. The blocking read ends the round trip,
        // so at most one byte is under way at a time.
        char c = 'x';
        for (auto _ : state) {
            (void)!write(sv[1], &c, 1);
            (void)!read(sv[1], &c, 1);
        }
    }
    close(sv[0]);
    close(sv[1]);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// ctx points at QelTimers::fired. A plain integer is enough because the handlers run in
// qel_dm_dispatch, on the thread that also reads the count.
void qel_timer_fired(qel_dm_handle, qel_dm_timer *, void *ctx) { ++*static_cast<uint64_t *>(ctx); }

// Timers on a QDM served by this thread (nobody else waits on it).
struct QelTimers {
    qel_dm_handle h = 0;
    std::vector<qel_dm_timer *> timers;
    uint64_t fired = 0;
    // The vector gets its final size before registration, since the address of each slot and of
    // fired is passed on. Neither the vector nor the object may move afterwards.
    explicit QelTimers(size_t n) : timers(n) {
        qel_dm_create(&h, "bench timers", QEL_DM_FLAG_PRIVATE);
        for (auto &t : timers) qel_dm_timer_register(h, &t, qel_timer_fired, &fired);
    }
    ~QelTimers() {
        // Each slot is registered again with a null handler while h is still valid, hence ahead of
        // the destroy.
        for (auto &t : timers) qel_dm_timer_register(h, &t, nullptr, nullptr);
        qel_dm_destroy(&h);
    }
};

void timer_start_stop_qel(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    QelTimers q(n);
    const std::vector<uint32_t> delays = spread_delays(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            // Splits milliseconds into seconds and nanoseconds: 1234 ms becomes 1 s and 234000000
            // ns.
            const timespec d{delays[i] / 1000, long(delays[i] % 1000) * 1000000L};
            qel_dm_timer_settime(q.h, q.timers[i], &d);
        }
        // A null time stops the timer but leaves it registered, so the next round can start it
        // again. One item is thus a start plus a stop.
        for (size_t i = 0; i < n; ++i) qel_dm_timer_settime(q.h, q.timers[i], nullptr);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

void timer_expire_qel(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    QelTimers q(n);
    // A zero time means due at once. It is not the same as the null pointer that stops a timer.
    const timespec now{0, 0};
    for (auto _ : state) {
        // Unlike the counters of the wake-up cases, this one restarts each round and is compared
        // with n itself.
        q.fired = 0;
        for (auto *t : q.timers) qel_dm_timer_settime(q.h, t, &now);
        // One wait and dispatch may deliver only part of the expiries, so the pair repeats until
        // all n have been counted.
        while (q.fired < n) {
            qel_dm_wait(q.h);
            qel_dm_dispatch(q.h);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// A job queue the way a peer's user keeps one: a locked deque drained by
// the loop's wake-up callback.
struct JobQueue {
    // Guards jobs, which the handing thread fills and the loop thread empties.
    std::mutex mu;
    std::deque<std::atomic<uint64_t> *> jobs;
    void push(std::atomic<uint64_t> *counter) {
        std::lock_guard lock(mu);
        jobs.push_back(counter);
    }
    void drain() {
        // The whole list is swapped out under the lock and the counters are bumped after it is
        // released, so a push never waits for jobs to run. A job pushed after the swap stays for
        // the next wake-up, and a drain that finds nothing does nothing.
        std::deque<std::atomic<uint64_t> *> taken;
        {
            std::lock_guard lock(mu);
            taken.swap(jobs);
        }
        for (auto *c : taken) c->fetch_add(1, std::memory_order_release);
    }
};

// -------------------------------------------------------------- libuv ----

#if defined(QEL_BENCH_HAVE_LIBUV)

struct UvLoop {
    uv_loop_t loop{};
    uv_async_t stop{};
    std::thread thread;
    UvLoop() {
        uv_loop_init(&loop);
        // uv_stop may only be called on the loop's own thread, whereas uv_async_send may be called
        // from any. The destructor therefore sends this async, and its callback does the stopping.
        uv_async_init(&loop, &stop, [](uv_async_t *a) { uv_stop(a->loop); });
    }
    // Starting is separate from construction because libuv loops are not thread-safe: handles have
    // to be initialised on the loop before its thread runs. The destructor joins the thread, so
    // start() must have been called by then.
    void start() {
        thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
    }
    ~UvLoop() {
        uv_async_send(&stop);
        thread.join();
        // With the thread gone, this thread may touch the loop. The walk closes the handles still
        // open, including those declared by the caller; closing one twice would trip an assertion
        // in libuv.
        uv_walk(&loop, [](uv_handle_t *h, void *) {
            if (!uv_is_closing(h)) uv_close(h, nullptr);
        }, nullptr);
        // Closing finishes only inside the loop, so it runs once more until no handle is left.
        // Otherwise uv_loop_close would return UV_EBUSY.
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
};

// Handles are declared before the loop, which closes them when it goes.
void wakeup_libuv(benchmark::State &state) {
    std::atomic<uint64_t> done{0};
    uv_async_t async{};
    UvLoop uv;
    async.data = &done;
    uv_async_init(&uv.loop, &async, [](uv_async_t *a) {
        static_cast<std::atomic<uint64_t> *>(a->data)->fetch_add(1, std::memory_order_release);
    });
    uv.start();
    uint64_t target = 0;
    for (auto _ : state) latency_sample(state, done, target, [&] { uv_async_send(&async); });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void wakeup_batch_libuv(benchmark::State &state) {
    const auto n = uint64_t(state.range(0));
    std::atomic<uint64_t> done{0};
    // Declared before the loop so that it outlives the loop thread: a late wake-up may still call
    // drain() after the last job has been counted.
    JobQueue queue;
    uv_async_t async{};
    UvLoop uv;
    async.data = &queue;
    uv_async_init(&uv.loop, &async, [](uv_async_t *a) { static_cast<JobQueue *>(a->data)->drain(); });
    uv.start();
    uint64_t target = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < n; ++i) {
            // The job is queued before the wake-up is sent. libuv may merge several sends into one
            // callback, so in the opposite order the last job could miss its drain and the spin
            // would never end.
            queue.push(&done);
            uv_async_send(&async);
        }
        spin_until(done, target += n);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

void fd_pingpong_libuv(benchmark::State &state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    {
        uv_poll_t poll{};
        UvLoop uv;
        // libuv switches sv[0] to non-blocking mode. sv[1] stays blocking, which the read in the
        // timed loop relies on.
        uv_poll_init(&uv.loop, &poll, sv[0]);
        poll.data = &sv[0];
        // The watcher stays active after each callback, so unlike qel_echo the handler does not
        // arm itself again.
        uv_poll_start(&poll, UV_READABLE, [](uv_poll_t *p, int, int) {
            const int fd = *static_cast<int *>(p->data);
            char c;
            if (read(fd, &c, 1) == 1) (void)!write(fd, &c, 1);
        });
        uv.start();
        char c = 'x';
        for (auto _ : state) {
            (void)!write(sv[1], &c, 1);
            (void)!read(sv[1], &c, 1);
        }
    }
    close(sv[0]);
    close(sv[1]);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Timers on a loop without a thread of its own: the benchmark thread runs it, so fired needs no
// atomic.
struct UvTimers {
    uv_loop_t loop{};
    std::vector<uv_timer_t> timers;
    uint64_t fired = 0;
    // libuv keeps pointers to the handles, which live by value in the vector, so it is sized once
    // and must not reallocate after uv_timer_init.
    explicit UvTimers(size_t n) : timers(n) {
        uv_loop_init(&loop);
        for (auto &t : timers) {
            uv_timer_init(&loop, &t);
            t.data = &fired;
        }
    }
    ~UvTimers() {
        // The handles' memory has to stay valid until the loop has processed the closes. The
        // vector is destroyed only after this body, so that holds.
        for (auto &t : timers) uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
};

void uv_timer_fired(uv_timer_t *t) { ++*static_cast<uint64_t *>(t->data); }

void timer_start_stop_libuv(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    UvTimers u(n);
    const std::vector<uint32_t> delays = spread_delays(n);
    for (auto _ : state) {
        // libuv takes milliseconds directly. The final 0 means no repeat.
        for (size_t i = 0; i < n; ++i) uv_timer_start(&u.timers[i], uv_timer_fired, delays[i], 0);
        for (size_t i = 0; i < n; ++i) uv_timer_stop(&u.timers[i]);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

void timer_expire_libuv(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    UvTimers u(n);
    for (auto _ : state) {
        // Each UV_RUN_ONCE pass may fire only some of the timers, so the passes repeat until the
        // count, reset here, reaches n.
        u.fired = 0;
        for (auto &t : u.timers) uv_timer_start(&t, uv_timer_fired, 0, 0);
        while (u.fired < n) uv_run(&u.loop, UV_RUN_ONCE);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

#endif  // QEL_BENCH_HAVE_LIBUV

// ----------------------------------------------------------- libevent ----

#if defined(QEL_BENCH_HAVE_LIBEVENT)

struct EvLoop {
    event_base *base = nullptr;
    std::thread thread;
    EvLoop() {
        // A function-local static makes the call run once per process, and before the first base
        // made here: libevent gives a base its locks only if threading was enabled before the base
        // was created.
        static const int threads_on = evthread_use_pthreads();
        (void)threads_on;
        base = event_base_new();
    }
    void start() {
        // The wake-up events are activated but never added, so the base counts as empty. Without
        // this flag the loop would return at once.
        thread = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    // Can be called twice: after the first join the thread is no longer joinable, so the
    // destructor's call returns early. Callers stop the loop themselves when they must free events
    // before the base goes.
    void stop() {
        if (!thread.joinable()) return;
        event_base_loopbreak(base);
        thread.join();
    }
    ~EvLoop() {
        stop();
        event_base_free(base);
    }
};

void wakeup_libevent(benchmark::State &state) {
    EvLoop ev;
    std::atomic<uint64_t> done{0};
    // With descriptor -1 and no event flags nothing triggers this event by itself; it runs only
    // through event_active.
    event *user = event_new(ev.base, -1, 0, [](evutil_socket_t, short, void *arg) {
        static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(1, std::memory_order_release);
    }, &done);
    ev.start();
    uint64_t target = 0;
    for (auto _ : state) latency_sample(state, done, target, [&] { event_active(user, EV_READ, 0); });
    state.SetItemsProcessed(int64_t(state.iterations()));
    // Here done is declared after the loop and so dies first. The explicit stop ends the thread
    // before the event is freed and before done goes; the base is freed last.
    ev.stop();
    event_free(user);
}

void wakeup_batch_libevent(benchmark::State &state) {
    EvLoop ev;
    const auto n = uint64_t(state.range(0));
    std::atomic<uint64_t> done{0};
    JobQueue queue;
    event *user = event_new(ev.base, -1, 0, [](evutil_socket_t, short, void *arg) {
        static_cast<JobQueue *>(arg)->drain();
    }, &queue);
    ev.start();
    uint64_t target = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < n; ++i) {
            // Queue first, then activate: activating an event that is already active does not
            // queue a second callback, so the job must be visible to the drain that is pending.
            queue.push(&done);
            event_active(user, EV_READ, 0);
        }
        spin_until(done, target += n);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    // A merged or late activation may still be draining an empty queue when the count is reached.
    // The thread has to end before the queue and the event do.
    ev.stop();
    event_free(user);
}

void fd_pingpong_libevent(benchmark::State &state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    {
        EvLoop ev;
        // EV_PERSIST keeps the event pending after each callback; without it only the first byte
        // would be echoed.
        event *rd = event_new(ev.base, sv[0], EV_READ | EV_PERSIST, [](evutil_socket_t fd, short, void *) {
            char c;
            if (read(fd, &c, 1) == 1) (void)!write(fd, &c, 1);
        }, nullptr);
        // A null timeout means wait for the descriptor without limit. The event is added before
        // the loop thread starts.
        event_add(rd, nullptr);
        ev.start();
        char c = 'x';
        for (auto _ : state) {
            (void)!write(sv[1], &c, 1);
            (void)!read(sv[1], &c, 1);
        }
        ev.stop();
        event_free(rd);
    }
    close(sv[0]);
    close(sv[1]);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

struct EvTimers {
    event_base *base = nullptr;
    std::vector<event *> timers;
    uint64_t fired = 0;
    explicit EvTimers(size_t n) : timers(n) {
        base = event_base_new();
        for (auto &t : timers)
            t = evtimer_new(base, [](evutil_socket_t, short, void *arg) { ++*static_cast<uint64_t *>(arg); }, &fired);
    }
    ~EvTimers() {
        // Events go before the base they belong to.
        for (auto *t : timers) event_free(t);
        event_base_free(base);
    }
};

void timer_start_stop_libevent(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    EvTimers e(n);
    const std::vector<uint32_t> delays = spread_delays(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            // Same split as for qel, but into microseconds: 1234 ms becomes 1 s and 234000 us.
            const timeval tv{long(delays[i] / 1000), long(delays[i] % 1000) * 1000L};
            evtimer_add(e.timers[i], &tv);
        }
        // Deleting only makes the timer non-pending. The event stays allocated and is added again
        // in the next round.
        for (size_t i = 0; i < n; ++i) evtimer_del(e.timers[i]);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

void timer_expire_libevent(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    EvTimers e(n);
    // Zero means due at once, whereas a null pointer would add the event with no timeout and it
    // would never fire.
    const timeval zero{0, 0};
    for (auto _ : state) {
        e.fired = 0;
        for (auto *t : e.timers) evtimer_add(t, &zero);
        while (e.fired < n) event_base_loop(e.base, EVLOOP_ONCE);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

#endif  // QEL_BENCH_HAVE_LIBEVENT

// Manual time takes the span measured in latency_sample, which leaves out the idle sleep.
BENCHMARK(wakeup_qel)->Name("wakeup:qel")->UseManualTime();
// Wall time is used because part of the work happens on the loop thread, whose CPU time the
// default measure of this thread would miss.
BENCHMARK(wakeup_batch_qel)->Name("wakeup_batch:qel")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(fd_pingpong_qel)->Name("fd_pingpong:qel")->UseRealTime();
// No second thread takes part in the timer cases, so they keep the default CPU time.
BENCHMARK(timer_start_stop_qel)->Name("timer_start_stop:qel")->Arg(1000)->Arg(100000);
BENCHMARK(timer_expire_qel)->Name("timer_expire:qel")->Arg(1000)->Arg(100000);
#if defined(QEL_BENCH_HAVE_LIBUV)
// The part of the name before the colon matches the qel case, so results can be paired by case.
BENCHMARK(wakeup_libuv)->Name("wakeup:libuv")->UseManualTime();
BENCHMARK(wakeup_batch_libuv)->Name("wakeup_batch:libuv")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(fd_pingpong_libuv)->Name("fd_pingpong:libuv")->UseRealTime();
BENCHMARK(timer_start_stop_libuv)->Name("timer_start_stop:libuv")->Arg(1000)->Arg(100000);
BENCHMARK(timer_expire_libuv)->Name("timer_expire:libuv")->Arg(1000)->Arg(100000);
#endif
#if defined(QEL_BENCH_HAVE_LIBEVENT)
BENCHMARK(wakeup_libevent)->Name("wakeup:libevent")->UseManualTime();
BENCHMARK(wakeup_batch_libevent)->Name("wakeup_batch:libevent")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(fd_pingpong_libevent)->Name("fd_pingpong:libevent")->UseRealTime();
BENCHMARK(timer_start_stop_libevent)->Name("timer_start_stop:libevent")->Arg(1000)->Arg(100000);
BENCHMARK(timer_expire_libevent)->Name("timer_expire:libevent")->Arg(1000)->Arg(100000);
#endif

}  // namespace

int main(int argc, char **argv) {
    // The QDM's trace buffers live under a root of their own and go at the end.
    const std::string root = "/qelbench." + std::to_string(getpid()) + ".";
    // Set before the benchmarks run, since they create the QDMs.
    qel_ppm_set_string("qel.shm.root", root.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // File names carry no slash, so the root's leading one is dropped before the prefix test. The
    // dot after the process id keeps the match exact: "qelbench.123." does not match files of
    // process 1234. If the directory cannot be opened, the error code form yields an empty range
    // instead of throwing.
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().rfind(root.substr(1), 0) == 0) std::filesystem::remove(e.path(), ec);
    return 0;
}
