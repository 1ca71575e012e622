// Reading a client's traffic classes back, beside how a Linux program reads
// its HTB classes. Each case runs under four arguments, the peers the same
// in each, so that every qel row meets them:
//
//   plc_query:qel/served   get-handles of the client's 9,999 class maps (a full
//                          table beside class-default) from six shims without
//                          handlers, each served by the library from the key
//                          table (each shim lists the client's maps: 59,994
//                          handles);
//   plc_query:qel/async    get-handles from six asynchronous test shims, each
//                          answering 1,667 handles from its own thread
//                          (10,002 handles);
//   plc_query:qel/itr1     the iterator over the 9,999 class maps, pages of 1;
//   plc_query:qel/itr100   the same, pages of 100;
//   plc_query:libnl_syscall/...  9,999 HTB classes of a veth in this
//                          program's own network namespace read with
//                          libnl-route-3's class cache (rtnl_class_alloc_cache),
//                          every handle read: a dump from the kernel, where
//                          the library answers from its own memory;
//   plc_query:tc_process/...  `tc class show dev veth0` read from a child
//                          (the same dump, and a process start);
//   plc_query:keywalk/...  the limit: one walk of the key pool through the
//                          next-handle call.
#include <qel/qel_async.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_plc.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_plc_shim.h>
#include <qel/qel_string.h>

#include <benchmark/benchmark.h>

#include <netlink/netlink.h>
#include <netlink/route/class.h>
#include <netlink/route/link.h>
#include <net/if.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <mutex>

#include "bench_shm_root.h"
#include "netinfra_seam.h"
#include "plc_olist.h"
#include "test_policy.h"

// The benchmark stands in for network-services start, marking the services
// started through libqel's test seam.

namespace {

using qel::nettest::PolicyScript;
using qel::nettest::Slot;
using qel::nettest::TestPolicy;

// The class-map table holds 10,000 with the class-default class map.
constexpr uint32_t kMaps = QEL_PLC_MAX_CMAPS - 1;
constexpr uint32_t kShims = 6;
constexpr uint32_t kPerShim = (kMaps + kShims - 1) / kShims;

enum Mode : int64_t { kServed, kAsync, kItr1, kItr100 };

bool run(const char *cmd) { return std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0; }

// A private namespace with veth0 under an HTB root of kMaps classes.
bool fresh_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    for (const char *cmd : {"ip link set lo up", "ip link add veth0 type veth peer name veth1", "ip link set veth0 up",
                            "tc qdisc add dev veth0 root handle 1: htb"})
        if (!run(cmd)) return false;
    char path[] = "/tmp/plc_query_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    FILE *f = fdopen(fd, "w");
    for (uint32_t i = 1; i <= kMaps; ++i) std::fprintf(f, "class add dev veth0 parent 1: classid 1:%x htb rate 1mbit\n", i);
    std::fclose(f);
    const bool ok = run((std::string("tc -batch ") + path).c_str());
    std::remove(path);
    return ok;
}

// Policy with six shims whose get-handles slot is slot (absent:
// library-served) and one client owning kMaps class maps. A registration's
// slots are fixed while the services run, so a rig for another slot stops
// the services and registers the shims again.
class Rig {
public:
    static Rig &get(Slot slot) {
        Rig &r = instance();
        if (!r.ok_ || r.slot_ != slot) {
            r.tear_down();
            r.build(slot);
        }
        return r;
    }
    // The rig as it stands (library-served when none was built).
    static Rig &any() {
        Rig &r = instance();
        return r.ok_ ? r : get(Slot::kAbsent);
    }
    bool ok() const { return ok_; }
    uint32_t client() const { return client_; }

private:
    static Rig &instance() {
        static Rig r;
        return r;
    }
    void build(Slot slot) {
        slot_ = slot;
        PolicyScript script;
        script.cmap_handles = slot;
        script.handles = kPerShim;
        for (uint32_t id = 1; id <= kShims; ++id)
            if (const cerrno rc = TestPolicy::instance().add(id, script); rc != 0) {
                std::fprintf(stderr, "register %u: %x\n", id, rc);
                return;
            }
        static std::once_flag once;
        std::call_once(once, [] { qel_async_impl_init(); });
        qel_netinfra_test_set_started(true);
        if (const cerrno rc = qel_plc_init(0); rc != 0) {
            std::fprintf(stderr, "init: %x\n", rc);
            return;
        }
        qel_plc_bind_attr attr;
        qel_plc_bind_attr_init(&attr);
        attr.type = QEL_PLC_CLIENT_TEST;
        qel_async_req req;
        qel_async_req_init(&req);
        qel_async_handle h{};
        qel_plc_bind_result res{};
        if (qel_plc_bind_async(&attr, nullptr, &req, &client_, &h) != 0 || qel_async_wait(&h) != 0 ||
            qel_plc_bind_get_result(&h, &res) != 0 || res.status != 0) {
            std::fprintf(stderr, "bind failed\n");
            return;
        }
        // The client's class maps, made as a shim makes them for a create.
        list_ = qel_plc_olist{};
        if (qel_plc_retain_client_ctx(client_, &list_.req.client_bind) != 0) return;
        for (uint32_t i = 0; i < kMaps; ++i) {
            qel_plc_op_cmap op{};
            op.info.op_type = QEL_PLC_CMAP_OP_CREATE;
            op.list = &list_;
            op.shim_id = 1;
            qel_plc_key key{};
            std::snprintf(key.name, sizeof key.name, "cmap-%u", i);
            uint64_t handle = 0;
            if (const cerrno rc = qel_plc_shim_op_cmap_create_handle(&op, &key, 1, &handle); rc != 0) {
                std::fprintf(stderr, "key %u: %x\n", i, rc);
                return;
            }
            handles_.push_back(handle);
        }
        ok_ = true;
    }
    void tear_down() {
        if (!qel_netinfra_is_init()) return;
        for (uint64_t h : handles_) qel_plc_cmap_delete_handle(h);
        handles_.clear();
        if (list_.req.client_bind != nullptr) qel_plc_release_client_ctx(client_);
        list_.req.client_bind = nullptr;
        if (client_ != 0) qel_plc_unbind(&client_);
        client_ = 0;
        qel_plc_fini();
        qel_netinfra_test_set_started(false);
        for (uint32_t id = 1; id <= kShims; ++id) qel_plc_shim_deregister(id);
        ok_ = false;
    }

    Slot slot_ = Slot::kAbsent;
    bool ok_ = false;
    uint32_t client_ = 0;
    qel_plc_olist list_{};
    std::vector<uint64_t> handles_;
};

uint64_t get_handles(uint32_t client) {
    qel_plc_cmap_get_filter f;
    qel_plc_cmap_get_filter_init(&f);
    qel_async_req req;
    qel_async_req_init(&req);
    qel_async_handle h{};
    if (qel_plc_cmap_get_handles_async(client, &f, &req, &h) != 0 || qel_async_wait(&h) != 0) return 0;
    qel_plc_handles_result *r = nullptr;
    if (qel_plc_cmap_get_handles_result(&h, &r) != 0 || r == nullptr) return 0;
    const uint64_t n = r->count;
    benchmark::DoNotOptimize(r->handles[n - 1]);
    qel_plc_cmap_free_get_handles_result(r);
    return n;
}

uint64_t page_through(uint32_t client, uint32_t page) {
    qel_plc_itr *itr = nullptr;
    if (qel_plc_cmap_itr_start(client, page, nullptr, &itr) != 0) return 0;
    qel_async_req req;
    qel_async_req_init(&req);
    uint64_t n = 0;
    for (;;) {
        qel_async_handle h{};
        if (qel_plc_cmap_itr_get_next_async(itr, &req, &h) != 0) break;
        qel_async_wait(&h);
        qel_plc_cmap_itr_result *p = nullptr;
        if (qel_plc_cmap_get_itr_result(&h, &p) != 0 || p == nullptr) break;
        n += p->count;
        benchmark::DoNotOptimize(p->handles[0]);
        qel_plc_cmap_free_itr_result(p);
    }
    qel_plc_cmap_itr_end(&itr);
    return n;
}

void query_qel(benchmark::State &state, Mode mode) {
    const Rig &r = Rig::get(mode == kAsync ? Slot::kAsync : Slot::kAbsent);
    if (!r.ok()) {
        state.SkipWithError("policy not started");
        return;
    }
    const uint64_t want = mode == kServed ? uint64_t{kMaps} * kShims : mode == kAsync ? uint64_t{kPerShim} * kShims : kMaps;
    for (auto _ : state) {
        const uint64_t got = mode == kItr1     ? page_through(r.client(), 1)
                             : mode == kItr100 ? page_through(r.client(), 100)
                                               : get_handles(r.client());
        if (got != want) {
            state.SkipWithError("short answer");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(want));
}

void query_keywalk(benchmark::State &state) {
    if (!Rig::any().ok()) {
        state.SkipWithError("policy not started");
        return;
    }
    const qel_plc_client_ids owner{QEL_PLC_CLIENT_TEST, 0};
    for (auto _ : state) {
        uint64_t n = 0;
        for (uint64_t h = qel_plc_shim_get_next_cmap_handle(&owner, 0); h != 0;
             h = qel_plc_shim_get_next_cmap_handle(&owner, h))
            ++n;
        if (n != kMaps) {
            state.SkipWithError("short walk");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMaps);
}

void query_libnl(benchmark::State &state) {
    nl_sock *sock = nl_socket_alloc();
    const int ifindex = int(if_nametoindex("veth0"));
    if (sock == nullptr || nl_connect(sock, NETLINK_ROUTE) != 0 || ifindex == 0) {
        if (sock != nullptr) nl_socket_free(sock);
        state.SkipWithError("netlink");
        return;
    }
    for (auto _ : state) {
        nl_cache *cache = nullptr;
        if (rtnl_class_alloc_cache(sock, ifindex, &cache) != 0) {
            state.SkipWithError("class cache");
            break;
        }
        uint64_t n = 0;
        for (nl_object *o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
            benchmark::DoNotOptimize(rtnl_tc_get_handle(TC_CAST(o)));
            ++n;
        }
        nl_cache_free(cache);
        if (n != kMaps) {
            state.SkipWithError("short cache");
            break;
        }
    }
    nl_socket_free(sock);
    state.SetItemsProcessed(int64_t(state.iterations()) * kMaps);
}

void query_tc(benchmark::State &state) {
    for (auto _ : state) {
        FILE *p = popen("tc class show dev veth0", "r");
        if (p == nullptr) {
            state.SkipWithError("tc");
            break;
        }
        char line[256];
        uint64_t n = 0;
        while (std::fgets(line, sizeof line, p) != nullptr) ++n;
        if (pclose(p) != 0 || n != kMaps) {
            state.SkipWithError("tc failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMaps);
}

}  // namespace

int main(int argc, char **argv) {
    if (!fresh_namespace()) {
        std::fprintf(stderr, "plc_query_bench: needs its own network namespace with tc (root)\n");
        return 0;
    }
    qel::bench::ShmRoot root;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (auto [suffix, mode] : {std::pair{"/served", kServed}, {"/async", kAsync}, {"/itr1", kItr1}, {"/itr100", kItr100}}) {
        const std::string s = suffix;
        benchmark::RegisterBenchmark(("plc_query:qel" + s).c_str(), query_qel, mode)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("plc_query:libnl_syscall" + s).c_str(), query_libnl)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("plc_query:tc_process" + s).c_str(), query_tc)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("plc_query:keywalk" + s).c_str(), query_keywalk)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
