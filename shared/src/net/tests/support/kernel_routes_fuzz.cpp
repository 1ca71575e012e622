// The kernel routing provider's reading of route messages: any bytes, as a
// reply datagram of netlink messages, each read as a route.
#include <libmnl/libmnl.h>

#include <cstdint>
#include <vector>

#include "kernel_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Aligned as a socket buffer is.
    std::vector<uint32_t> buf((size + 3) / 4);
    if (size != 0) __builtin_memcpy(buf.data(), data, size);
    int left = int(size);
    for (auto *m = reinterpret_cast<const nlmsghdr *>(buf.data()); qel::nettest::KernelRoutes::msg_ok(m, left);
         m = mnl_nlmsg_next(m, &left)) {
        uint32_t table = 0;
        qel::nettest::KernelRoutes::Route r;
        qel::nettest::KernelRoutes::parse(m, m->nlmsg_len, &table, &r);
    }
    return 0;
}
