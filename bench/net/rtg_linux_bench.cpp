// Kernel routes through the whole stack, in a network namespace of the
// benchmark's own (a veth pair up, 192.0.2.1/24 on it).
//
//   rt_upd:qel/sync|async   10,000 IPv4 /32 routes added, then deleted:
//                           client, service, the test provider's kernel
//                           mode (rtable_upd.sync or .async), rtnetlink;
//                           lists of 1,000 routes;
//   rt_upd:libmnl/...       the limit, the kernel's own cost: the same
//                           messages as libmnl batches sent directly;
//   rt_upd:ip_batch/...     `ip -batch` with a file of the same 20,000
//                           commands;
//   rt_read:qel             the 10,000 routes read back in one getter page:
//                           one kernel dump, as the peers do;
//   rt_read_paged_redump:qel  the same by pages of 4,000: the test provider
//                           dumps the whole kernel table again for every
//                           page, so this has no peer doing the same work;
//   rt_read:libnl           a libnl-route-3 route-cache fill;
//   rt_read:ip_json_process `ip -j route show table main` from a child
//                           (mostly process start-up).
#include <qel/qel_async.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <benchmark/benchmark.h>
#include <netlink/cache.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_shm_root.h"
#include "rtg_bench_rig.h"
#include "kernel_routes.h"
#include "test_rtg_provider.h"


namespace {

using qel::nettest::KernelRoutes;
using qel::nettest::RtgProvider;
using Route = RtgProvider::Route;

constexpr uint32_t kRoutes = 10000;
// Both providers take this as their update capacity, so a pass over the 10,000 routes goes out as
// ten updates of 1,000.
constexpr size_t kList = 1000;

// Moves the calling thread into a new network namespace and builds the link there. Threads and
// child processes started afterwards inherit the namespace, so this has to run before any of them.
// It gives up at the first command that fails.
bool fresh_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    for (const char *cmd : {"ip link set lo up", "ip link add veth0 type veth peer name veth1",
                            "ip addr add 192.0.2.1/24 dev veth0", "ip link set veth0 up", "ip link set veth1 up"})
        if (std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
}

// Spreads the low 24 bits of i over the last three octets, so each i below 2^24 has an address of
// its own: 9999 is 39 * 256 + 15 and gives 10.0.39.15.
std::string prefix(uint32_t i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

std::vector<Route> routes(uint32_t action) {
    std::vector<Route> out;
    for (uint32_t i = 0; i < kRoutes; ++i) out.push_back(RtgProvider::make(1, prefix(i), 32, {"192.0.2.2"}, action));
    return out;
}

// Index 0 of clients and tables belongs to the synchronous provider and index 1 to the
// asynchronous one, which the bind option for the alternative shim selects.
struct Rig {
    RtgProvider sync{RtgProvider::Options{
        .shim_id = 1, .upd_rlist = true, .getter_rlist = true, .keep_table = false, .kernel = true}};
    RtgProvider async{RtgProvider::Options{.shim_id = 2,
                                           .options = QEL_RTG_SHIM_OPT_ALT,
                                           .async_rtable_upd = true,
                                           .upd_rlist = true,
                                           .getter_rlist = true,
                                           .keep_table = false,
                                           .kernel = true}};
    bool ok = false;
    std::optional<qel::bench::RtgStarted> started;
    // Zero means not bound; the destructor unbinds only the others.
    uint32_t clients[2] = {};
    uint32_t tables[2] = {};
    Rig() {
        sync.upd_capacity = kList;
        async.upd_capacity = kList;
        // The chain stops at the first failure, so the services start only once both providers are
        // registered. If the start itself fails, started still holds the object, and its
        // destructor does the stopping.
        ok = sync.register_shim() == 0 && async.register_shim() == 0 && started.emplace().ok;
        for (int i = 0; ok && i < 2; ++i)
            ok = qel::bench::rtg_bind_main_table(QEL_RTG_AFI_IPV4, i == 0 ? 0 : QEL_RTG_BIND_OPT_ALT_SHIM,
                                                 i == 0 ? "bench" : "bench alt", &clients[i], &tables[i]);
    }
    // Undoes the constructor backwards: clients are unbound while the service still runs, and the
    // providers are deregistered only after it has stopped.
    ~Rig() {
        for (uint32_t &c : clients)
            if (c != 0) qel_rtg_unbind(&c);
        started.reset();
        sync.deregister();
        async.deregister();
    }
};
// Optional, so that main decides when it is built. A plain global would be constructed before
// main, and so before the namespace exists.
std::optional<Rig> g_rig;

// Sends one list and blocks until its result is fetched, so the caller may reset or delete the
// list as soon as this returns.
bool send_update(qel_rtg_rlist *list) {
    qel_async_req req;
    qel_async_req_init(&req);
    qel_async_handle h{};
    qel_rtg_rtable_upd_result res{};
    return qel_rtg_rtable_upd_async(list, nullptr, &req, &h) == 0 && qel_async_wait(&h) == 0 &&
           qel_rtg_rtable_upd_get_result(&h, &res) == 0 && res.status == 0;
}

// All routes through one list in batches of kList.
bool send_all(uint32_t table, const std::vector<Route> &rs) {
    qel_rtg_rlist *list = nullptr;
    if (qel_rtg_create_rlist(table, 0, &list) != 0) return false;
    bool ok = true;
    for (const Route &r : rs) {
        uint32_t rc = RtgProvider::append(list, r);
        // A full list is noticed only by the append that no longer fits. That route is not in the
        // list yet, so it is appended again after the send and reset. With 10,000 routes this
        // happens at the 1,001st, the 2,001st and so on to the 9,001st, nine times.
        if (rc == QEL_RTG_STORAGE_FULL) {
            ok = ok && send_update(list) && qel_rtg_reset_rlist(list) == 0;
            rc = RtgProvider::append(list, r);
        }
        ok = ok && rc == 0;
    }
    // The loop sends only when a further route arrives, so the last batch, here the tenth, is
    // still waiting in the list.
    ok = ok && send_update(list);
    qel_rtg_delete_rlist(&list);
    return ok;
}

void upd_qel(benchmark::State &state, int which) {
    if (!g_rig || !g_rig->ok) {
        state.SkipWithError("routing not started");
        return;
    }
    // Both route vectors are made before the loop, which keeps building them out of the measured
    // time.
    const std::vector<Route> add = routes(QEL_RTG_ROUTE_ACTION_ADD);
    const std::vector<Route> del = routes(QEL_RTG_ROUTE_ACTION_DEL);
    for (auto _ : state) {
        // Each iteration deletes what it added, so the next one starts from the same table.
        if (!send_all(g_rig->tables[which], add) || !send_all(g_rig->tables[which], del)) {
            state.SkipWithError("update failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kRoutes);
}

void upd_libmnl(benchmark::State &state) {
    KernelRoutes k;
    // Not const, unlike in upd_qel: apply leaves each route's outcome in its status, which is
    // checked below.
    std::vector<Route> add = routes(QEL_RTG_ROUTE_ACTION_ADD);
    std::vector<Route> del = routes(QEL_RTG_ROUTE_ACTION_DEL);
    for (auto _ : state) {
        k.apply(254, add);
        k.apply(254, del);
        if (add.back().status != 0 || del.back().status != 0) {
            state.SkipWithError("kernel refused");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kRoutes);
}

void upd_ip_batch(benchmark::State &state) {
    // A writable array, because mkstemp replaces the X characters in place; the command and the
    // unlink below use the resulting name.
    char path[] = "/tmp/rtg_linux_bench_XXXXXX";
    const int fd = mkstemp(path);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        state.SkipWithError("no batch file");
        return;
    }
    for (uint32_t i = 0; i < kRoutes; ++i) fprintf(f, "route add %s/32 via 192.0.2.2\n", prefix(i).c_str());
    for (uint32_t i = 0; i < kRoutes; ++i) fprintf(f, "route del %s/32 via 192.0.2.2\n", prefix(i).c_str());
    // Flushes the commands to the file before ip reads it, and closes fd too, which the stream
    // took over.
    fclose(f);
    const std::string cmd = std::string("ip -batch ") + path + " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ip -batch failed");
            break;
        }
    }
    unlink(path);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kRoutes);
}

// The 10,000 routes in the table for the reads.
struct Populated {
    bool ok;
    // Tests g_rig first, so a rig that did not start gives ok == false and its tables are not
    // touched.
    Populated() : ok(g_rig && g_rig->ok && send_all(g_rig->tables[0], routes(QEL_RTG_ROUTE_ACTION_ADD))) {}
    ~Populated() {
        if (ok) send_all(g_rig->tables[0], routes(QEL_RTG_ROUTE_ACTION_DEL));
    }
};

void read_qel(benchmark::State &state, uint32_t page) {
    Populated p;
    if (!p.ok) {
        state.SkipWithError("routes not added");
        return;
    }
    qel_async_req req;
    qel_async_req_init(&req);
    for (auto _ : state) {
        size_t seen = 0;
        qel_rtg_getter *fresh = nullptr;
        if (qel_rtg_create_getter(g_rig->tables[0], &fresh) != 0 || qel_rtg_getter_set_max_routes(fresh, page) != 0) {
            state.SkipWithError("no getter");
            break;
        }
        do {
            qel_async_handle h{};
            qel_rtg_get_routes_result res{};
            // A failure here leaves only the page loop. The getter is still deleted below, and the
            // short count then reports the error.
            if (qel_rtg_get_routes_async(fresh, &req, &h) != 0 || qel_async_wait(&h) != 0 ||
                qel_rtg_get_routes_get_result(&h, &res) != 0)
                break;
            qel_rtg_rlist *list = nullptr;
            qel_rtg_getter_get_rlist(fresh, &list);
            for (qel_rtg_route *r = qel_rtg_rlist_get_next_route(list, nullptr); r != nullptr;
                 r = qel_rtg_rlist_get_next_route(list, r)) {
                benchmark::DoNotOptimize(qel_rtg_downcast_l3_ucast_route(r)->prefix_len);
                ++seen;
            }
        } while (qel_rtg_getter_next(fresh));
        qel_rtg_delete_getter(&fresh);
        // At least kRoutes, not exactly, since the main table may also show the link's own
        // connected route. With pages of 4,000 the count builds up over three pages or more.
        if (seen < kRoutes) {
            state.SkipWithError("routes missing");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}

void read_libnl(benchmark::State &state) {
    Populated p;
    nl_sock *sk = nl_socket_alloc();
    // The socket belongs to the namespace of the thread that opens it, so the cache is filled from
    // the benchmark's own routes.
    if (!p.ok || sk == nullptr || nl_connect(sk, NETLINK_ROUTE) != 0) {
        state.SkipWithError("no libnl socket");
        if (sk != nullptr) nl_socket_free(sk);
        return;
    }
    for (auto _ : state) {
        nl_cache *cache = nullptr;
        if (rtnl_route_alloc_cache(sk, AF_INET, 0, &cache) != 0) {
            state.SkipWithError("cache fill failed");
            break;
        }
        benchmark::DoNotOptimize(nl_cache_nitems(cache));
        nl_cache_free(cache);
    }
    nl_socket_free(sk);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}

void read_ip_json(benchmark::State &state) {
    Populated p;
    if (!p.ok) {
        state.SkipWithError("routes not added");
        return;
    }
    for (auto _ : state) {
        if (std::system("ip -j route show table main >/dev/null") != 0) {
            state.SkipWithError("ip failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoutes);
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before everything else because unshare affects only the calling thread and what it
    // starts later. Exiting with 0 lets a run without the privilege pass as skipped.
    if (!fresh_namespace()) {
        std::fprintf(stderr, "rtg_linux_bench: needs its own network namespace (root)\n");
        return 0;
    }
    qel::bench::ShmRoot root;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (auto [suffix, which] : {std::pair{"/sync", 0}, {"/async", 1}}) {
        benchmark::RegisterBenchmark((std::string("rt_upd:qel") + suffix).c_str(), upd_qel, which)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        // Takes no index: the same function is registered under both suffixes, so that each qel
        // variant has a peer of the same name ending.
        benchmark::RegisterBenchmark((std::string("rt_upd:libmnl") + suffix).c_str(), upd_libmnl)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("rt_upd:ip_batch") + suffix).c_str(), upd_ip_batch)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("rt_read:qel", read_qel, kRoutes)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rt_read_paged_redump:qel", read_qel, 4000)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rt_read:libnl", read_libnl)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rt_read:ip_json_process", read_ip_json)->UseRealTime()->Unit(benchmark::kMillisecond);
    g_rig.emplace();
    benchmark::RunSpecifiedBenchmarks();
    // Done here and not left to static destruction, which would run after root, a local of main,
    // is gone.
    g_rig.reset();
    benchmark::Shutdown();
    return 0;
}
