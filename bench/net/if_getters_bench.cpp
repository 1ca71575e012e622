// Interface attribute reads through the service and a minimal shim in slot
// 1 that serves a fixed MTU (default bind options: no deleted test, no
// redirect):
//
//   if_get_mtu:qel       one qel_if_get_mtu;
//   if_get_mtu:ioctl_syscall  ioctl(SIOCGIFMTU) on "lo", what a Linux
//                        program calls for one attribute: a system call,
//                        where the service answers the shim's constant;
//   if_get_mtu:direct    the limit: the shim's get-attribute called directly;
//   if_bulk_mtu:qel      qel_if_bulk_get_mtu of 1,000 interfaces (one shim
//                        call through its bulk operation);
//   if_bulk_mtu:single   1,000 qel_if_get_mtu;
//   if_bulk_mtu:ioctl_syscall  1,000 ioctl(SIOCGIFMTU).
#include <qel/qel_if.h>

#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench_shm_root.h"

namespace {

constexpr uint32_t kIndex = 1;
constexpr uint32_t kMany = 1000;

cerrno shim_bind(qel_if_shim_bind_info *) { return 0; }
cerrno shim_unbind(qel_if_shim_bind_info *) { return 0; }
cerrno shim_events(qel_if_shim_bind_info *, qel_if_shim_event_reg *) { return 0; }

cerrno shim_get_attr(qel_if_shim_bind_info *, uint64_t ifh, qel_if_attr attr, qel_if_attr_value *v) {
    if (attr != QEL_IF_ATTR_MTU || v->value_len < 4) return QEL_NO_HANDLER;
    const uint32_t mtu = 1500 + uint32_t(ifh & 7);
    std::memcpy(v->value, &mtu, sizeof mtu);
    return 0;
}

cerrno shim_bulk_get_attr(qel_if_shim_bind_info *nh, const uint64_t *ifhs, qel_if_attr attr,
                          qel_if_attr_value *values, cerrno *results, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) results[i] = shim_get_attr(nh, ifhs[i], attr, &values[i]);
    return 0;
}

// The shim registered and one application bound for the whole run.
struct Service {
    uint32_t app = 0;
    uint32_t scope = 0;
    std::vector<uint64_t> ifhs;
    Service() {
        qel_if_shim_registration r;
        qel_if_shim_registration_init(&r);
        r.index = kIndex;
        r.name = "bench shim";
        r.ops.bind = shim_bind;
        r.ops.unbind = shim_unbind;
        r.ops.get_attr = shim_get_attr;
        r.ops.bulk_get_attr = shim_bulk_get_attr;
        r.ops.register_events = shim_events;
        r.ops.deregister_events = shim_events;
        qel_if_shim_register(&r);
        qel_if_bind_attr attr;
        qel_if_bind_attr_init(&attr);
        attr.scope = &scope;
        qel_if_bind(&app, "bench app", &attr);
        for (uint64_t i = 1; i <= kMany; ++i) ifhs.push_back(uint64_t{kIndex} << 61 | i);
    }
};

Service &service() {
    static Service s;
    return s;
}

// An AF_INET datagram socket for the ioctls.
struct IoctlSocket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~IoctlSocket() { close(fd); }
    int mtu(const char *name) const {
        ifreq r{};
        std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
        return ioctl(fd, SIOCGIFMTU, &r) == 0 ? r.ifr_mtu : -1;
    }
};

void if_get_mtu_qel(benchmark::State &state) {
    Service &s = service();
    uint32_t mtu = 0;
    for (auto _ : state) {
        if (qel_if_get_mtu(s.app, s.ifhs[0], &mtu) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(mtu);
    }
}

void if_get_mtu_ioctl(benchmark::State &state) {
    IoctlSocket sock;
    for (auto _ : state) benchmark::DoNotOptimize(sock.mtu("lo"));
}

void if_get_mtu_direct(benchmark::State &state) {
    const uint64_t ifh = service().ifhs[0];
    uint32_t mtu = 0;
    for (auto _ : state) {
        qel_if_attr_value v{sizeof mtu, &mtu};
        benchmark::DoNotOptimize(shim_get_attr(nullptr, ifh, QEL_IF_ATTR_MTU, &v));
        benchmark::DoNotOptimize(mtu);
    }
}

void if_bulk_mtu_qel(benchmark::State &state) {
    Service &s = service();
    std::vector<uint32_t> mtus(kMany);
    std::vector<cerrno> results(kMany);
    for (auto _ : state) {
        if (qel_if_bulk_get_mtu(s.app, s.ifhs.data(), mtus.data(), results.data(), kMany) != 0)
            state.SkipWithError("bulk read failed");
        benchmark::DoNotOptimize(mtus.data());
    }
}

void if_bulk_mtu_single(benchmark::State &state) {
    Service &s = service();
    std::vector<uint32_t> mtus(kMany);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kMany; ++i) qel_if_get_mtu(s.app, s.ifhs[i], &mtus[i]);
        benchmark::DoNotOptimize(mtus.data());
    }
}

void if_bulk_mtu_ioctl(benchmark::State &state) {
    IoctlSocket sock;
    std::vector<int> mtus(kMany);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kMany; ++i) mtus[i] = sock.mtu("lo");
        benchmark::DoNotOptimize(mtus.data());
    }
}

}  // namespace

BENCHMARK(if_get_mtu_qel)->Name("if_get_mtu:qel");
BENCHMARK(if_get_mtu_ioctl)->Name("if_get_mtu:ioctl_syscall");
BENCHMARK(if_get_mtu_direct)->Name("if_get_mtu:direct");
BENCHMARK(if_bulk_mtu_qel)->Name("if_bulk_mtu:qel");
BENCHMARK(if_bulk_mtu_single)->Name("if_bulk_mtu:single");
BENCHMARK(if_bulk_mtu_ioctl)->Name("if_bulk_mtu:ioctl_syscall");

int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
