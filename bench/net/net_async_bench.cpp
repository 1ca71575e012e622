// An asynchronous operation's round trip, 10,000 per round, each case with
// at most 500 outstanding (the layer's op-id pool has 512 ids): the client
// creates them, a provider thread provides each, the completion reaches the
// client and the client fetches the result.
//
//   async_rt:qel         the test service: operation context and op id,
//                        provide on the provider thread, completion job on
//                        the client's dispatch manager, fetch there;
//   async_rt:std_future  std::promise set by the provider, the client's
//                        thread takes each std::future;
//   async_rt:libuv       the provider hands completed requests to the
//                        client's loop (a locked list and uv_async_send);
//   async_rt:dm_execute  the limit: one qel_dm_execute per operation from
//                        the provider to the client's dispatch manager.
//
// Every case hands operations to the provider through the same ring and
// waits for the last completion by spinning on a counter.
#include <qel/qel_async.h>
#include <qel/qel_dm.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(QEL_BENCH_HAVE_LIBUV)
#include <uv.h>
#endif

#include "bench_rounds.h"
#include "bench_shm_root.h"
#include "test_service.h"

namespace {

using qel::bench::round;
using qel::bench::spin_until;

constexpr uint32_t kRound = 10000;
constexpr uint32_t kOutstanding = 500;


// The client hands operations to the provider thread: a ring of
// kOutstanding slots and a count of those published.
class Provider {
public:
    explicit Provider(std::function<void(uint64_t)> provide)
        : provide_(std::move(provide)), slots_(kOutstanding), thread_([this] { run(); }) {}
    ~Provider() {
        stop_.store(true, std::memory_order_release);
        thread_.join();
    }
    // Items whose provide has returned.
    const std::atomic<uint64_t> &finished() const { return finished_; }
    void publish(uint64_t item) {
        const uint64_t n = published_.load(std::memory_order_relaxed);
        slots_[n % kOutstanding] = item;
        published_.store(n + 1, std::memory_order_release);
    }

private:
    void run() {
        uint64_t taken = 0;
        while (!stop_.load(std::memory_order_acquire)) {
            const uint64_t n = published_.load(std::memory_order_acquire);
            if (taken == n) {
                __builtin_ia32_pause();
                continue;
            }
            while (taken < n) {
                provide_(slots_[taken++ % kOutstanding]);
                finished_.store(taken, std::memory_order_release);
            }
        }
    }

    std::function<void(uint64_t)> provide_;
    std::vector<uint64_t> slots_;
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> finished_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client's dispatch manager with its serving thread.
struct ClientQdm {
    qel_dm_handle h = 0;
    std::thread thread;
    ClientQdm() {
        qel_dm_create(&h, "bench client", QEL_DM_FLAG_PRIVATE);
        thread = std::thread([h = h] {
            while (qel_dm_wait(h) == 0) qel_dm_dispatch(h);
        });
    }
    ~ClientQdm() {
        qel_dm_handle copy = h;
        qel_dm_destroy(&copy);
        thread.join();
    }
};

// ---------------------------------------------------------------- qel ----

std::atomic<uint64_t> g_qel_done{0};

void qel_heard(qel_async_handle *h) {
    uint32_t status = 0;
    qel::nettest::TestService::instance().get_result(h, &status);
    g_qel_done.fetch_add(1, std::memory_order_release);
}

void async_rt_qel(benchmark::State &state) {
    qel_async_impl_init();
    qel::nettest::TestService &svc = qel::nettest::TestService::instance();
    {
        ClientQdm client_qdm;
        const uint32_t client = svc.bind(client_qdm.h);
        Provider provider([&svc](uint64_t op) { svc.provide(uint32_t(op), 0); });
        svc.set_async([&provider](uint32_t op) {
            provider.publish(op);
            return cerrno{0};
        });
        qel_async_req req;
        qel_async_req_init(&req);
        req.callback = qel_heard;
        uint64_t started = g_qel_done.load();
        for (auto _ : state) {
            const bool ok = round(g_qel_done, started, kRound, kOutstanding, [&] {
                qel_async_handle h;
                return svc.op_async(client, &req, &h) == 0;
            });
            if (!ok) {
                state.SkipWithError("operation refused");
                break;
            }
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * kRound);
        svc.set_async(nullptr);
        svc.unbind(client);
    }
    qel_async_impl_fini();
}

void async_rt_dm_execute(benchmark::State &state) {
    static std::atomic<uint64_t> done{0};
    ClientQdm client_qdm;
    const qel_dm_handle qdm = client_qdm.h;
    Provider provider([qdm](uint64_t) {
        qel_dm_execute(qdm, [](qel_dm_handle, uint64_t, uint64_t) { done.fetch_add(1, std::memory_order_release); },
                       0, 0);
    });
    uint64_t started = done.load();
    for (auto _ : state) round(done, started, kRound, kOutstanding, [&] {
        provider.publish(0);
        return true;
    });
    state.SetItemsProcessed(int64_t(state.iterations()) * kRound);
}

// --------------------------------------------------------- std::future ----

void async_rt_std_future(benchmark::State &state) {
    Provider provider([](uint64_t p) { reinterpret_cast<std::promise<uint32_t> *>(p)->set_value(0); });
    // A ring of promises: the client takes each future in order, and a slot
    // is made anew only once its last provide has returned.
    constexpr size_t kSlots = 2 * kOutstanding;
    std::vector<std::promise<uint32_t>> promises(kSlots);
    std::vector<std::future<uint32_t>> futures(kSlots);
    uint64_t sum = 0;
    uint64_t started = 0;
    uint64_t fetched = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRound; ++i) {
            if (started - fetched == kOutstanding) sum += futures[fetched++ % kSlots].get();
            if (started >= kSlots) spin_until(provider.finished(), started - kSlots + 1);
            const size_t slot = started++ % kSlots;
            promises[slot] = std::promise<uint32_t>();
            futures[slot] = promises[slot].get_future();
            provider.publish(reinterpret_cast<uint64_t>(&promises[slot]));
        }
        while (fetched < started) sum += futures[fetched++ % kSlots].get();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRound);
}

// -------------------------------------------------------------- libuv ----

#if defined(QEL_BENCH_HAVE_LIBUV)

// The client's loop: the provider appends completed requests to a locked
// list and wakes it with uv_async_send; the loop takes them and fetches.
struct UvClient {
    struct Request {
        uint32_t status;
    };
    uv_loop_t loop;
    uv_async_t wake;
    uv_async_t quit;
    std::mutex mu;
    std::vector<Request *> completed;
    std::vector<Request *> taking;
    std::atomic<uint64_t> done{0};
    std::thread thread;

    UvClient() {
        uv_loop_init(&loop);
        wake.data = quit.data = this;
        uv_async_init(&loop, &wake, [](uv_async_t *a) { static_cast<UvClient *>(a->data)->take(); });
        uv_async_init(&loop, &quit, [](uv_async_t *a) {
            auto *self = static_cast<UvClient *>(a->data);
            uv_close(reinterpret_cast<uv_handle_t *>(&self->wake), nullptr);
            uv_close(reinterpret_cast<uv_handle_t *>(&self->quit), nullptr);
        });
        completed.reserve(kOutstanding);
        taking.reserve(kOutstanding);
        thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
    }
    ~UvClient() {
        uv_async_send(&quit);
        thread.join();
        uv_loop_close(&loop);
    }
    void complete(Request *r) {
        {
            std::lock_guard lock(mu);
            completed.push_back(r);
        }
        uv_async_send(&wake);
    }
    void take() {
        {
            std::lock_guard lock(mu);
            taking.swap(completed);
        }
        for (Request *r : taking) {
            benchmark::DoNotOptimize(r->status);
            delete r;
        }
        done.fetch_add(taking.size(), std::memory_order_release);
        taking.clear();
    }
};

void async_rt_libuv(benchmark::State &state) {
    UvClient client;
    Provider provider([&client](uint64_t p) {
        auto *r = reinterpret_cast<UvClient::Request *>(p);
        r->status = 0;
        client.complete(r);
    });
    uint64_t started = 0;
    for (auto _ : state)
        round(client.done, started, kRound, kOutstanding, [&] {
            provider.publish(reinterpret_cast<uint64_t>(new UvClient::Request{1}));
            return true;
        });
    state.SetItemsProcessed(int64_t(state.iterations()) * kRound);
}

#endif

}  // namespace

BENCHMARK(async_rt_qel)->Name("async_rt:qel")->UseRealTime();
BENCHMARK(async_rt_std_future)->Name("async_rt:std_future")->UseRealTime();
#if defined(QEL_BENCH_HAVE_LIBUV)
BENCHMARK(async_rt_libuv)->Name("async_rt:libuv")->UseRealTime();
#endif
BENCHMARK(async_rt_dm_execute)->Name("async_rt:dm_execute")->UseRealTime();

int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
