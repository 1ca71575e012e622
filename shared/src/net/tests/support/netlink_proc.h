// A netlink socket of this network namespace as /proc/net/netlink shows it,
// for tests and benchmarks that watch what the kernel queued for a socket
// and what it refused.
#pragma once

#include <linux/netlink.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qel::nettest {

struct NetlinkSocket {
    long queued = -1;  // bytes waiting to be read
    long drops = -1;   // messages the kernel refused
};

// The first NETLINK_ROUTE socket bound to groups (eight hex digits, as the
// file shows them); -1 in both fields when there is none.
inline NetlinkSocket route_socket(const std::string &groups) {
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sk, g;
        long protocol = -1, pid, rmem = -1, wmem, dump, locks, drops = -1;
        f >> sk >> protocol >> pid >> g >> rmem >> wmem >> dump >> locks >> drops;
        if (protocol == NETLINK_ROUTE && g == groups) return {rmem, drops};
    }
    return {};
}

}  // namespace qel::nettest
