// One route-table bind round trip, 1,000 per round with at most 256
// outstanding: the client asks for a table, the provider binds it, the
// answer reaches the client's event loop, which fetches it and unbinds the
// table again.
//
//   rtg_bind_rt:qel/sync     qel_rtg_bind_rtable_async through the test
//                            provider's bind_rtable.sync on the sync worker;
//                            completion job on the client's dispatch
//                            manager, qel_rtg_bind_rtable_get_result and
//                            qel_rtg_unbind_rtable there;
//   rtg_bind_rt:qel/async    the same through bind_rtable.async, provided
//                            from the provider's own thread;
//   rtg_bind_rt:asio/...     the same request and answer with Boost.Asio:
//                            the request posted to the provider's
//                            io_context, which makes the table's record and
//                            posts the answer to the client's io_context,
//                            where the client reads it and unbinds;
//   rtg_bind_rt:async_layer/...  the limit: the asynchronous layer's bare
//                            operation round trip (the test service's
//                            operation, provided on the sync worker or the
//                            provider thread, fetched on the client's
//                            dispatch manager).
#include <qel/qel_async.h>
#include <qel/qel_dm.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "bench_rounds.h"
#include "bench_shm_root.h"
#include "netinfra_seam.h"
#include "test_rtg_provider.h"
#include "test_service.h"

// The benchmark starts the routing service itself, standing in for the
// network services' start (marked through libqel's test seam).

namespace {

using qel::bench::round;

constexpr uint32_t kRound = 1000;
constexpr uint32_t kOutstanding = 256;


// A client's dispatch manager with its serving thread.
struct ClientQdm {
    qel_dm_handle h = 0;
    std::thread thread;
    ClientQdm() {
        qel_dm_create(&h, "bench rtg client", QEL_DM_FLAG_PRIVATE);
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

// Two providers, told apart by the client's options: the synchronous one
// (options 0) and the asynchronous one (option bit 0).
struct Routing {
    qel::nettest::RtgProvider sync{qel::nettest::RtgProvider::Options{.shim_id = 1}};
    qel::nettest::RtgProvider async{qel::nettest::RtgProvider::Options{
        .shim_id = 2, .options = QEL_RTG_SHIM_OPT_ALT, .async_bind_rtable = true}};
    bool ok = false;
    Routing() {
        ok = sync.register_shim() == 0 && async.register_shim() == 0 && qel_async_impl_init() == 0 &&
             qel_rtg_init(0) == 0;
        qel_netinfra_test_set_started(ok);
    }
    ~Routing() {
        qel_netinfra_test_set_started(false);
        qel_async_impl_drain_ops();
        qel_rtg_fini();
        qel_async_impl_fini();
    }
};
std::optional<Routing> g_routing;

std::atomic<uint64_t> g_tables_done{0};

void table_bound(qel_async_handle *h) {
    qel_rtg_bind_rtable_result res{};
    if (qel_rtg_bind_rtable_get_result(h, &res) == 0) {
        uint32_t table = res.rtable_handle;
        qel_rtg_unbind_rtable(&table);
    }
    g_tables_done.fetch_add(1, std::memory_order_release);
}

void bind_rt_qel(benchmark::State &state, uint32_t options) {
    if (!g_routing || !g_routing->ok) {
        state.SkipWithError("routing not started");
        return;
    }
    ClientQdm qdm;
    qel_rtg_bind_attr attr;
    qel_rtg_bind_attr_init(&attr);
    attr.afi = QEL_RTG_AFI_IPV4;
    attr.safi = QEL_RTG_SAFI_UNICAST;
    attr.tag = "bench";
    attr.qdm = qdm.h;
    attr.options = options;
    qel_async_req plain;
    qel_async_req_init(&plain);
    uint32_t client = 0;
    qel_async_handle h{};
    qel_rtg_bind_result bound{};
    if (qel_rtg_bind_async(&attr, nullptr, &plain, &client, &h) != 0 || qel_async_wait(&h) != 0 ||
        qel_rtg_bind_get_result(&h, &bound) != 0 || bound.bind_status != 0) {
        state.SkipWithError("bind failed");
        return;
    }
    qel_async_req req;
    qel_async_req_init(&req);
    req.callback = table_bound;
    uint64_t started = g_tables_done.load();
    uint32_t table_id = 0;
    for (auto _ : state) {
        const bool ok = round(g_tables_done, started, kRound, kOutstanding, [&] {
            uint32_t table = 0;
            return qel_rtg_bind_rtable_async(client, ++table_id, &req, &table, &h) == 0;
        });
        if (!ok) {
            state.SkipWithError("table bind refused");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRound);
    qel_rtg_unbind(&client);
}

// ----------------------------------------------------- the async layer ----

std::atomic<uint64_t> g_ops_done{0};

void op_heard(qel_async_handle *h) {
    uint32_t status = 0;
    qel::nettest::TestService::instance().get_result(h, &status);
    g_ops_done.fetch_add(1, std::memory_order_release);
}

// The provider thread of the bare round trip, handing provides over as the
// test routing provider does: a locked queue and a condition variable.
void bind_rt_async_layer(benchmark::State &state, bool async) {
    qel::nettest::TestService &svc = qel::nettest::TestService::instance();
    ClientQdm qdm;
    const uint32_t client = svc.bind(qdm.h);
    std::optional<qel::nettest::RtgProvider> thread_owner;
    qel::nettest::RtgProvider *poster = nullptr;
    if (async) {
        // Only its thread is used: it is not registered.
        thread_owner.emplace(qel::nettest::RtgProvider::Options{.shim_id = 99});
        poster = &*thread_owner;
        svc.set_async([&svc, poster](uint32_t op) {
            poster->post([&svc, op] { svc.provide(op, 0); });
            return cerrno{0};
        });
    } else {
        svc.set_sync([](uint32_t) { return 0u; });
    }
    qel_async_req req;
    qel_async_req_init(&req);
    req.callback = op_heard;
    uint64_t started = g_ops_done.load();
    for (auto _ : state) {
        const bool ok = round(g_ops_done, started, kRound, kOutstanding, [&] {
            qel_async_handle h;
            return svc.op_async(client, &req, &h) == 0;
        });
        if (!ok) {
            state.SkipWithError("operation refused");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRound);
    if (poster != nullptr) poster->run([] {});
    svc.set_async(nullptr);
    svc.set_sync(nullptr);
    svc.unbind(client);
}

// --------------------------------------------------------------- asio ----

// The provider's record of a bound table, and the client's request.
struct AsioTable {
    uint32_t table_id;
    uint32_t handle;
};
struct AsioRequest {
    uint32_t table_id;
    uint32_t status;
    AsioTable *table;
};

struct AsioRig {
    boost::asio::io_context client;
    boost::asio::io_context provider;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> client_work{client.get_executor()};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> provider_work{
        provider.get_executor()};
    std::thread client_thread{[this] { client.run(); }};
    std::thread provider_thread{[this] { provider.run(); }};
    std::atomic<uint64_t> done{0};
    uint32_t next_handle = 0;  // the provider's, on its thread
    ~AsioRig() {
        client_work.reset();
        provider_work.reset();
        client_thread.join();
        provider_thread.join();
    }
    // The provider's synchronous unbind, called by the client.
    static void unbind(AsioTable *t) { delete t; }
    void bind(uint32_t table_id) {
        auto *req = new AsioRequest{table_id, 1, nullptr};
        boost::asio::post(provider, [this, req] {
            req->table = new AsioTable{req->table_id, ++next_handle};
            req->status = 0;
            boost::asio::post(client, [this, req] {
                if (req->status == 0) {
                    benchmark::DoNotOptimize(req->table->handle);
                    unbind(req->table);
                }
                delete req;
                done.fetch_add(1, std::memory_order_release);
            });
        });
    }
};

void bind_rt_asio(benchmark::State &state) {
    AsioRig rig;
    uint64_t started = 0;
    uint32_t table_id = 0;
    for (auto _ : state) round(rig.done, started, kRound, kOutstanding, [&] {
        rig.bind(++table_id);
        return true;
    });
    state.SetItemsProcessed(int64_t(state.iterations()) * kRound);
}

}  // namespace

int main(int argc, char **argv) {
    qel::bench::ShmRoot root;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (const char *mode : {"sync", "async"}) {
        const bool async = mode[0] == 'a';
        const std::string suffix = std::string("/") + mode;
        benchmark::RegisterBenchmark(("rtg_bind_rt:qel" + suffix).c_str(), bind_rt_qel,
                                     async ? QEL_RTG_BIND_OPT_ALT_SHIM : 0u)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("rtg_bind_rt:asio" + suffix).c_str(), bind_rt_asio)->UseRealTime();
        benchmark::RegisterBenchmark(("rtg_bind_rt:async_layer" + suffix).c_str(), bind_rt_async_layer, async)
            ->UseRealTime();
    }
    g_routing.emplace();
    benchmark::RunSpecifiedBenchmarks();
    g_routing.reset();
    benchmark::Shutdown();
    return 0;
}
