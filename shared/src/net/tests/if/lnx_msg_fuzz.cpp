// Netlink datagrams are outside input: every walk ends inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "lnx_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace qel::net::iface::lnx;
    for (bool check : {false, true}) {
        size_t links = 0;
        walk_datagram(data, size, check, 1, 0, [&](const LinkMsg &m) {
            // Touch what the shim copies.
            links += m.mac_len <= sizeof m.mac && std::strlen(m.name) < sizeof m.name;
            return true;
        });
        (void)links;
    }
    return 0;
}
