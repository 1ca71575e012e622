// Route lists: filling 10,000 routes with one next hop each, and one update
// of them.
//
//   rlist_fill:qel/held      a library-held update list: append, action,
//                            prefix and next-hop address from text, then
//                            the list deleted;
//   rlist_fill:qel/backed    the same into a list the test provider backs,
//                            each route and next hop pushed back into its
//                            storage;
//   rlist_fill:libnl/...     the same routes as libnl-route-3 objects
//                            (rtnl_route_alloc, rtnl_route_nh_alloc,
//                            nl_addr_parse), what a Linux program keeping
//                            routes in memory would use;
//   rlist_fill:malloc/...    the limit: 20,000 plain allocations and frees;
//   rt_upd:qel/sync|async    one update of the 10,000 routes through the
//                            test provider's rtable_upd.sync (sync worker)
//                            or .async (provided from its thread), the
//                            provider reading every route and setting its
//                            status, the result fetched;
//   rt_upd:async_layer/...   the limit: the asynchronous layer's bare
//                            operation round trip, once per batch.
#include <qel/qel_async.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifdef QEL_BENCH_HAVE_LIBNL
#include <netlink/addr.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#endif

#include "bench_shm_root.h"
#include "rtg_bench_rig.h"
#include "test_rtg_provider.h"
#include "test_service.h"


namespace {

using qel::nettest::RtgProvider;

constexpr uint32_t kRoutes = 10000;

// The routes' texts, made once.
struct Texts {
    std::vector<std::string> prefixes;
    Texts() {
        for (uint32_t i = 0; i < kRoutes; ++i)
            prefixes.push_back("10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                               std::to_string(i & 255));
    }
};
const Texts &texts() {
    static const Texts t;
    return t;
}
constexpr const char *kGateway = "192.0.2.1";

// Four providers, told apart by the client's options and AFI: held and
// backed lists, sync and async updates.
struct Rig {
    RtgProvider held_sync{RtgProvider::Options{.shim_id = 1, .afi_mask = QEL_RTG_AFI_IPV4, .keep_table = false}};
    RtgProvider held_async{RtgProvider::Options{
        .shim_id = 2, .afi_mask = QEL_RTG_AFI_IPV4, .options = QEL_RTG_SHIM_OPT_ALT, .async_rtable_upd = true,
        .keep_table = false}};
    RtgProvider backed{
        RtgProvider::Options{.shim_id = 3, .afi_mask = QEL_RTG_AFI_IPV6, .upd_rlist = true, .keep_table = false}};
    bool ok = false;
    std::optional<qel::bench::RtgStarted> started;
    uint32_t clients[3] = {};
    uint32_t tables[3] = {};
    Rig() {
        ok = held_sync.register_shim() == 0 && held_async.register_shim() == 0 && backed.register_shim() == 0;
        ok = ok && started.emplace().ok;
        const uint32_t afis[3] = {QEL_RTG_AFI_IPV4, QEL_RTG_AFI_IPV4, QEL_RTG_AFI_IPV6};
        const uint32_t options[3] = {0, QEL_RTG_BIND_OPT_ALT_SHIM, 0};
        const char *tags[3] = {"bench", "bench alt", "bench backed"};
        for (int i = 0; ok && i < 3; ++i)
            ok = qel::bench::rtg_bind_main_table(afis[i], options[i], tags[i], &clients[i], &tables[i]);
    }
    ~Rig() {
        for (uint32_t &c : clients)
            if (c != 0) qel_rtg_unbind(&c);
        started.reset();
        held_sync.deregister();
        held_async.deregister();
        backed.deregister();
    }
};
std::optional<Rig> g_rig;

// Appends the 10,000 routes with their next hop; false on a refusal.
bool fill(qel_rtg_rlist *list, uint32_t afi_of_prefix) {
    for (const std::string &p : texts().prefixes) {
        qel_rtg_route *r = nullptr;
        qel_rtg_next_hop *nh = nullptr;
        if (qel_rtg_rlist_append_route(list, 0, &r) != 0 || qel_rtg_route_set_action(r, QEL_RTG_ROUTE_ACTION_ADD) != 0 ||
            qel_rtg_l3_ucast_prefix_set(afi_of_prefix, p.c_str(), 32, qel_rtg_downcast_l3_ucast_route(r)) != 0 ||
            qel_rtg_route_append_next_hop(r, &nh) != 0 ||
            qel_rtg_l3_ucast_nh_addr_set(QEL_RTG_AFI_IPV4, kGateway, qel_rtg_downcast_l3_ucast_next_hop(nh)) != 0)
            return false;
    }
    return true;
}

void fill_qel(benchmark::State &state, int which) {
    if (!g_rig || !g_rig->ok) {
        state.SkipWithError("routing not started");
        return;
    }
    texts();
    for (auto _ : state) {
        qel_rtg_rlist *list = nullptr;
        if (qel_rtg_create_rlist(g_rig->tables[which], 0, &list) != 0 || !fill(list, QEL_RTG_AFI_IPV4)) {
            state.SkipWithError("fill refused");
            break;
        }
        qel_rtg_delete_rlist(&list);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}

#ifdef QEL_BENCH_HAVE_LIBNL
void fill_libnl(benchmark::State &state) {
    texts();
    std::vector<rtnl_route *> routes(kRoutes);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRoutes; ++i) {
            rtnl_route *r = rtnl_route_alloc();
            nl_addr *dst = nullptr;
            nl_addr *gw = nullptr;
            rtnl_nexthop *nh = rtnl_route_nh_alloc();
            if (r == nullptr || nh == nullptr || nl_addr_parse((texts().prefixes[i] + "/32").c_str(), AF_INET, &dst) != 0 ||
                nl_addr_parse(kGateway, AF_INET, &gw) != 0) {
                state.SkipWithError("libnl refused");
                return;
            }
            rtnl_route_set_dst(r, dst);
            rtnl_route_nh_set_gateway(nh, gw);
            rtnl_route_add_nexthop(r, nh);
            nl_addr_put(dst);
            nl_addr_put(gw);
            routes[i] = r;
        }
        for (rtnl_route *r : routes) rtnl_route_put(r);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}
#endif

// Two allocations per route, as the library makes (route and next hop).
void fill_malloc(benchmark::State &state) {
    std::vector<void *> blocks(2 * kRoutes);
    for (auto _ : state) {
        for (void *&b : blocks) {
            b = std::malloc(200);
            benchmark::DoNotOptimize(b);
        }
        for (void *b : blocks) std::free(b);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}

void update_qel(benchmark::State &state, int which) {
    if (!g_rig || !g_rig->ok) {
        state.SkipWithError("routing not started");
        return;
    }
    qel_rtg_rlist *list = nullptr;
    if (qel_rtg_create_rlist(g_rig->tables[which], 0, &list) != 0 || !fill(list, QEL_RTG_AFI_IPV4)) {
        state.SkipWithError("fill refused");
        return;
    }
    qel_async_req req;
    qel_async_req_init(&req);
    for (auto _ : state) {
        qel_async_handle h{};
        qel_rtg_rtable_upd_result res{};
        if (qel_rtg_rtable_upd_async(list, nullptr, &req, &h) != 0 || qel_async_wait(&h) != 0 ||
            qel_rtg_rtable_upd_get_result(&h, &res) != 0 || res.status != 0) {
            state.SkipWithError("update refused");
            break;
        }
    }
    qel_rtg_delete_rlist(&list);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}

// The bare round trip: the test service's operation, provided on the sync
// worker or from a provider thread, waited for and fetched.
void update_async_layer(benchmark::State &state, bool async) {
    qel::nettest::TestService &svc = qel::nettest::TestService::instance();
    const uint32_t client = svc.bind(0);
    std::optional<RtgProvider> thread_owner;
    if (async) {
        // Only its thread is used: it is not registered.
        thread_owner.emplace(RtgProvider::Options{.shim_id = 99});
        RtgProvider *poster = &*thread_owner;
        svc.set_async([&svc, poster](uint32_t op) {
            poster->post([&svc, op] { svc.provide(op, 0); });
            return cerrno{0};
        });
    } else {
        svc.set_sync([](uint32_t) { return 0u; });
    }
    qel_async_req req;
    qel_async_req_init(&req);
    for (auto _ : state) {
        qel_async_handle h{};
        uint32_t status = 0;
        if (svc.op_async(client, &req, &h) != 0 || qel_async_wait(&h) != 0 || svc.get_result(&h, &status) != 0) {
            state.SkipWithError("operation refused");
            break;
        }
    }
    if (thread_owner) thread_owner->run([] {});
    svc.set_async(nullptr);
    svc.set_sync(nullptr);
    svc.unbind(client);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}

}  // namespace

int main(int argc, char **argv) {
    qel::bench::ShmRoot root;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (auto [suffix, which] : {std::pair{"/held", 0}, {"/backed", 2}}) {
        benchmark::RegisterBenchmark((std::string("rlist_fill:qel") + suffix).c_str(), fill_qel, which);
#ifdef QEL_BENCH_HAVE_LIBNL
        benchmark::RegisterBenchmark((std::string("rlist_fill:libnl") + suffix).c_str(), fill_libnl);
#endif
        benchmark::RegisterBenchmark((std::string("rlist_fill:malloc") + suffix).c_str(), fill_malloc);
    }
    for (auto [suffix, which] : {std::pair{"/sync", 0}, {"/async", 1}}) {
        benchmark::RegisterBenchmark((std::string("rt_upd:qel") + suffix).c_str(), update_qel, which)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("rt_upd:async_layer") + suffix).c_str(), update_async_layer,
                                     which == 1)
            ->UseRealTime();
    }
    g_rig.emplace();
    benchmark::RunSpecifiedBenchmarks();
    g_rig.reset();
    benchmark::Shutdown();
    return 0;
}
