// Policy operation lists: building one and sending it.
//
//   olist_build:qel     a class-map list of 1,000 create operations with 4
//                       matches each, built and deleted;
//   olist_build:libnl   1,000 u32 classifiers with 4 keys each, allocated
//                       and freed with libnl-route-3, what a Linux program
//                       classifying traffic builds;
//   olist_build:malloc  the limit: as many malloc and free calls (the list,
//                       1,000 operations, 4,000 matches);
//   olist_set:qel       that list sent to a synchronous test shim, which
//                       reads every operation and match, writes their
//                       statuses and gives each class map its own handle;
//                       the client waits and fetches the result;
//   olist_set:async_rt  the limit: the asynchronous layer's bare round trip
//                       to a synchronous provider.
#include <qel/qel_netinfra.h>
#include <qel/qel_plc.h>
#include <qel/qel_plc_shim.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#if QEL_BENCH_HAVE_LIBNL
#include <netlink/route/classifier.h>
#include <netlink/route/cls/u32.h>
#include <netlink/route/tc.h>
#endif

#include "bench_shm_root.h"
#include "netinfra_seam.h"
#include "test_policy.h"
#include "test_service.h"

// The benchmark stands in for network-services start, marking the services
// started through libqel's test seam.

namespace {

constexpr uint32_t kOps = 1000;
constexpr uint32_t kMatches = 4;
constexpr uint32_t kShim = 1;

// Policy with one synchronous shim that answers with its own handles (a
// list sent again makes no keys), and one bound client; once per process.
uint32_t start_policy() {
    static uint32_t client = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        qel::nettest::PolicyScript sync;
        sync.set.own_handles = true;
        qel::nettest::TestPolicy::instance().add(kShim, sync);
        qel_async_impl_init();
        qel_netinfra_test_set_started(true);
        qel_plc_init(0);
        qel_plc_bind_attr attr;
        qel_plc_bind_attr_init(&attr);
        attr.type = QEL_PLC_CLIENT_TEST;
        qel_async_req req;
        qel_async_req_init(&req);
        qel_async_handle h{};
        qel_plc_bind_result r{};
        if (qel_plc_bind_async(&attr, nullptr, &req, &client, &h) != 0 || qel_async_wait(&h) != 0 ||
            qel_plc_bind_get_result(&h, &r) != 0 || r.status != 0)
            client = 0;
    });
    return client;
}

// The benchmark's list: creates with a DSCP, a COS, an ACL and a
// protocol match each.
qel_plc_olist *build_list() {
    qel_plc_olist_attr attr;
    qel_plc_olist_attr_init(&attr);
    qel_plc_olist *list = nullptr;
    if (qel_plc_create_cmap_olist(&attr, &list) != 0) return nullptr;
    const uint64_t table = uint64_t{kShim} << QEL_PLC_HANDLE_SHIM_SHIFT | 1;
    for (uint32_t i = 0; i < kOps; ++i) {
        qel_plc_op_cmap *op = nullptr;
        if (qel_plc_olist_create_cmap(list, 0, nullptr, table, 0, i, &op) != 0) break;
        qel_plc_match_holder *h = qel_plc_op_cmap_get_match_holder(op);
        qel_plc_match *m = nullptr;
        qel_plc_match_append_dscp(h, &m);
        m->u.dscp.min = i & 63;
        qel_plc_match_append_l2cos(h, &m);
        qel_plc_match_append_acl(h, &m);
        qel_plc_match_append_protocol_ip(h, &m);
    }
    return list;
}

void olist_build_qel(benchmark::State &state) {
    for (auto _ : state) {
        qel_plc_olist *list = build_list();
        benchmark::DoNotOptimize(list);
        qel_plc_delete_cmap_olist(&list);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOps);
}

#if QEL_BENCH_HAVE_LIBNL
void olist_build_libnl(benchmark::State &state) {
    std::vector<rtnl_cls *> classifiers(kOps);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kOps; ++i) {
            rtnl_cls *c = rtnl_cls_alloc();
            rtnl_tc_set_kind(TC_CAST(c), "u32");
            rtnl_cls_set_prio(c, uint16_t(i));
            for (uint32_t k = 0; k < kMatches; ++k)
                rtnl_u32_add_key_uint32(c, i + k, 0xffffffffu, int(k * 4), 0);
            classifiers[i] = c;
        }
        benchmark::DoNotOptimize(classifiers.data());
        for (rtnl_cls *c : classifiers) rtnl_cls_put(c);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOps);
}
#endif

void olist_build_malloc(benchmark::State &state) {
    std::vector<void *> blocks(1 + kOps * (1 + kMatches));
    for (auto _ : state) {
        for (void *&b : blocks) {
            b = std::malloc(64);
            benchmark::DoNotOptimize(b);
        }
        for (void *b : blocks) std::free(b);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOps);
}

void olist_set_qel(benchmark::State &state) {
    const uint32_t client = start_policy();
    qel_plc_olist *list = build_list();
    if (client == 0 || list == nullptr) {
        state.SkipWithError("policy did not start");
        return;
    }
    qel_async_req req;
    qel_async_req_init(&req);
    for (auto _ : state) {
        qel_async_handle h{};
        qel_plc_olist_result r{};
        if (qel_plc_olist_cmap_set_async(client, list, &req, &h) != 0 || qel_async_wait(&h) != 0 ||
            qel_plc_olist_cmap_get_result(&h, &r) != 0 || r.status != 0) {
            state.SkipWithError("set failed");
            break;
        }
    }
    qel_plc_delete_cmap_olist(&list);
    state.SetItemsProcessed(int64_t(state.iterations()) * kOps);
}

void olist_set_async_rt(benchmark::State &state) {
    start_policy();
    qel::nettest::TestService &svc = qel::nettest::TestService::instance();
    svc.set_sync([](uint32_t) { return uint32_t{0}; });
    const uint32_t client = svc.bind(0);
    qel_async_req req;
    qel_async_req_init(&req);
    for (auto _ : state) {
        qel_async_handle h{};
        uint32_t status = 0;
        svc.op_async(client, &req, &h);
        qel_async_wait(&h);
        svc.get_result(&h, &status);
    }
    svc.unbind(client);
}

}  // namespace

BENCHMARK(olist_build_qel)->Name("olist_build:qel");
#if QEL_BENCH_HAVE_LIBNL
BENCHMARK(olist_build_libnl)->Name("olist_build:libnl");
#endif
BENCHMARK(olist_build_malloc)->Name("olist_build:malloc");
BENCHMARK(olist_set_qel)->Name("olist_set:qel")->UseRealTime();
BENCHMARK(olist_set_async_rt)->Name("olist_set:async_rt")->UseRealTime();

int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
