// The policy service: a bind fanned out to six shims, and object handles.
//
//   plc_bind:qel       64 clients bound at once, each bind handed to six
//                      asynchronous test shims that report from their own
//                      threads; the client waits for the completion and
//                      fetches the result (unbinding is not timed);
//   plc_bind:asio      the same fan-out and join with Boost.Asio: a record
//                      per shim posted to each shim's io_context, the last
//                      report posts the completion to the client's;
//   plc_bind:async_rt  the limit: the asynchronous layer's bare round trip,
//                      one operation per client provided from one thread;
//   plc_handle:qel     1,000 class-map handles made with their keys, looked
//                      up and deleted;
//   plc_handle:umap    the same keys in a mutex-guarded std::unordered_map,
//                      what a program would keep instead;
//   plc_handle:idm     the limit: the id manager's get and release.
#include <qel/qel_idm.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_plc.h>
#include <qel/qel_plc_shim.h>
#include <qel/qel_string.h>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_shm_root.h"
#include "netinfra_seam.h"
#include "plc_olist.h"
#include "test_policy.h"
#include "test_service.h"

// The benchmark stands in for network-services start, marking the services
// started through libqel's test seam.

namespace {

constexpr uint32_t kShims = 6;
constexpr uint32_t kBatch = 64;
constexpr uint32_t kHandles = 1000;

// Policy with six asynchronous test shims, started once per process.
void start_policy() {
    static std::once_flag once;
    std::call_once(once, [] {
        qel::nettest::PolicyScript async;
        async.bind = qel::nettest::Slot::kAsync;
        for (uint32_t id = 1; id <= kShims; ++id) qel::nettest::TestPolicy::instance().add(id, async);
        qel_async_impl_init();
        qel_netinfra_test_set_started(true);
        qel_plc_init(0);
    });
}

// ------------------------------------------------------------- binds ----

void plc_bind_qel(benchmark::State &state) {
    start_policy();
    qel_plc_bind_attr attr;
    qel_plc_bind_attr_init(&attr);
    attr.type = QEL_PLC_CLIENT_TEST;
    qel_async_req req;
    qel_async_req_init(&req);
    std::vector<uint32_t> clients(kBatch);
    std::vector<qel_async_handle> handles(kBatch);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            attr.id = i;
            if (qel_plc_bind_async(&attr, nullptr, &req, &clients[i], &handles[i]) != 0) {
                state.SkipWithError("bind refused");
                return;
            }
        }
        for (uint32_t i = 0; i < kBatch; ++i) {
            qel_plc_bind_result r;
            qel_async_wait(&handles[i]);
            if (qel_plc_bind_get_result(&handles[i], &r) != 0 || r.status != 0) {
                state.SkipWithError("bind failed");
                return;
            }
        }
        state.PauseTiming();
        for (uint32_t &c : clients) qel_plc_unbind(&c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

// What the asio peer hands each shim: the client's part of one bind.
struct AsioBind {
    std::atomic<uint32_t> left{kShims};
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t status = 0;
};

void plc_bind_asio(benchmark::State &state) {
    namespace asio = boost::asio;
    std::vector<std::unique_ptr<asio::io_context>> shims;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (uint32_t s = 0; s < kShims; ++s) {
        shims.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*shims.back()));
        threads.emplace_back([ctx = shims.back().get()] { ctx->run(); });
    }
    asio::io_context client(1);
    std::atomic<uint64_t> shim_work{0};
    for (auto _ : state) {
        uint32_t done = 0;
        client.restart();
        auto guard = asio::make_work_guard(client);
        for (uint32_t i = 0; i < kBatch; ++i) {
            auto *b = new AsioBind;
            b->type = QEL_PLC_CLIENT_TEST;
            b->id = i;
            for (uint32_t s = 0; s < kShims; ++s)
                asio::post(*shims[s], [b, &client, &done, &shim_work] {
                    // The shim's bind record, as the service makes one per shim.
                    auto record = std::make_unique<qel_plc_shim_bind_ctx>();
                    record->ids = {b->type, b->id};
                    shim_work.fetch_add(record->ids.id, std::memory_order_relaxed);
                    if (b->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                        asio::post(client, [b, &done] {
                            benchmark::DoNotOptimize(b->status);
                            delete b;
                            ++done;
                        });
                });
        }
        while (done < kBatch) client.run_one();
    }
    for (auto &g : guards) g.reset();
    for (std::thread &t : threads) t.join();
    benchmark::DoNotOptimize(shim_work.load());
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void plc_bind_async_rt(benchmark::State &state) {
    start_policy();
    qel::nettest::TestService &svc = qel::nettest::TestService::instance();
    const uint32_t client = svc.bind(0);
    // One provider thread, as one shim would report.
    struct Provider {
        std::mutex mu;
        std::vector<uint32_t> ops;
        std::atomic<bool> stop{false};
    } provider;
    std::thread thread([&] {
        std::vector<uint32_t> taking;
        while (!provider.stop.load(std::memory_order_acquire)) {
            {
                std::lock_guard lock(provider.mu);
                taking.swap(provider.ops);
            }
            for (uint32_t op : taking) svc.provide(op, 0);
            if (taking.empty()) std::this_thread::yield();
            taking.clear();
        }
    });
    svc.set_async([&](uint32_t op) {
        std::lock_guard lock(provider.mu);
        provider.ops.push_back(op);
        return cerrno{0};
    });
    qel_async_req req;
    qel_async_req_init(&req);
    std::vector<qel_async_handle> handles(kBatch);
    for (auto _ : state) {
        for (qel_async_handle &h : handles) svc.op_async(client, &req, &h);
        for (qel_async_handle &h : handles) {
            uint32_t status = 0;
            qel_async_wait(&h);
            svc.get_result(&h, &status);
        }
    }
    svc.set_async(nullptr);
    provider.stop = true;
    thread.join();
    svc.unbind(client);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

// ----------------------------------------------------------- handles ----

qel_plc_key key_of(uint32_t i) {
    qel_plc_key k{};
    std::snprintf(k.name, sizeof k.name, "cmap-%u", i);
    return k;
}

void plc_handle_qel(benchmark::State &state) {
    start_policy();
    std::vector<qel_plc_key> keys(kHandles);
    for (uint32_t i = 0; i < kHandles; ++i) keys[i] = key_of(i);
    std::vector<uint64_t> handles(kHandles);
    qel_plc_op_cmap op{};
    qel_plc_key out{};
    for (auto _ : state) {
        for (uint32_t i = 0; i < kHandles; ++i) {
            op.info.flags = 0;
            if (qel_plc_shim_op_cmap_create_handle(&op, &keys[i], 1, &handles[i]) != 0) {
                state.SkipWithError("handle refused");
                return;
            }
        }
        for (uint64_t h : handles) {
            qel_plc_shim_cmap_handle_to_key(h, &out);
            benchmark::DoNotOptimize(out.name[0]);
        }
        for (uint64_t h : handles) qel_plc_cmap_delete_handle(h);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kHandles);
}

// What a program would keep per handle: the key and its owner.
struct UmapKey {
    qel_plc_key key;
    qel_plc_client_ids owner;
};

void plc_handle_umap(benchmark::State &state) {
    std::vector<qel_plc_key> keys(kHandles);
    for (uint32_t i = 0; i < kHandles; ++i) keys[i] = key_of(i);
    std::vector<uint64_t> handles(kHandles);
    std::mutex mu;
    std::unordered_map<uint64_t, UmapKey> table;
    uint64_t next = 1;
    qel_plc_key out{};
    for (auto _ : state) {
        for (uint32_t i = 0; i < kHandles; ++i) {
            std::lock_guard lock(mu);
            handles[i] = (uint64_t{1} << 61) | next++;
            table.emplace(handles[i], UmapKey{keys[i], {}});
        }
        for (uint64_t h : handles) {
            std::lock_guard lock(mu);
            out = table.find(h)->second.key;
            benchmark::DoNotOptimize(out.name[0]);
        }
        for (uint64_t h : handles) {
            std::lock_guard lock(mu);
            table.erase(h);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kHandles);
}

void plc_handle_idm(benchmark::State &state) {
    qel_idm_pool_handle pool = 0;
    qel_idm_pool_create("bench plc ids", 10000, 0, &pool);
    std::vector<qel_idm_id> ids(kHandles);
    int ctx = 0;
    for (auto _ : state) {
        for (qel_idm_id &id : ids) qel_idm_get_id(pool, &ctx, &id);
        for (qel_idm_id id : ids) qel_idm_release_id(pool, id);
    }
    qel_idm_pool_destroy(&pool);
    state.SetItemsProcessed(int64_t(state.iterations()) * kHandles);
}

}  // namespace

BENCHMARK(plc_bind_qel)->Name("plc_bind:qel")->UseRealTime();
BENCHMARK(plc_bind_asio)->Name("plc_bind:asio")->UseRealTime();
BENCHMARK(plc_bind_async_rt)->Name("plc_bind:async_rt")->UseRealTime();
BENCHMARK(plc_handle_qel)->Name("plc_handle:qel");
BENCHMARK(plc_handle_umap)->Name("plc_handle:umap");
BENCHMARK(plc_handle_idm)->Name("plc_handle:idm");

int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
