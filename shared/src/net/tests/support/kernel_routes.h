// The kernel's route tables over rtnetlink (libmnl), for the test routing
// provider in its kernel mode: updates as one batch of RTM_NEWROUTE and
// RTM_DELROUTE messages each acknowledged, dumps of a table, and the
// route notifications. Replies are read into a 32 KiB buffer; a truncated
// reply is an error, only the kernel is heard, and ENOBUFS restarts a dump.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_rtg_provider.h"

struct mnl_socket;

namespace qel::nettest {

class KernelRoutes {
public:
    using Route = RtgProvider::Route;

    KernelRoutes();
    ~KernelRoutes();
    KernelRoutes(const KernelRoutes &) = delete;
    KernelRoutes &operator=(const KernelRoutes &) = delete;
    bool ok() const { return sock_ != nullptr; }

    // Applies an update's routes to a table: ADD, REPLACE and DEL as they
    // stand, UPDATE as its next-hop actions applied to the route read back.
    // Each route's status is its acknowledgement's errno (detail: the
    // composite code).
    void apply(uint32_t table, std::vector<Route> &routes);
    // The unicast routes of a table, in the table's order.
    std::map<Route::Key, Route> dump(uint32_t table);

    // Route notifications: fn(table, route, deleted) on a thread of its own
    // until stop_listening (or the end). A lost notification (ENOBUFS)
    // calls resync().
    bool listen(std::function<void(uint32_t, const Route &, bool)> fn, std::function<void()> resync);
    void stop_listening();

    // A whole message of len bytes at nlh (mnl_nlmsg_ok takes a length of
    // 2 GiB or more for a negative one).
    static bool msg_ok(const void *nlh, int len);
    // A route of a table from an RTM_NEWROUTE or RTM_DELROUTE message: false
    // for what is not a unicast route (also on bad input).
    static bool parse(const void *nlh, size_t len, uint32_t *table, Route *route);

private:
    // Sends the built messages and waits for every acknowledgement: the
    // errno of message seq in errnos[seq - first].
    bool send_and_ack(const char *buf, size_t len, uint32_t first, uint32_t count, std::vector<int> &errnos);

    mnl_socket *sock_ = nullptr;
    uint32_t port_ = 0;
    uint32_t seq_ = 1;
    mnl_socket *events_ = nullptr;
    int stop_fd_ = -1;
    std::thread listener_;
};

}  // namespace qel::nettest
