// Helpers of the routing tests. The registry and the pools are
// process-wide, so each case runs in a child (EXPECT_IN_CHILD) that
// registers its providers, then starts the services (Started) and stops
// them at its end.
//
// Started stands in for the network services' start: it starts what
// routing needs and marks the services started through libqel's test seam.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_async.h>
#include <qel/qel_idm.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>
#include <qel/qel_trace_admin.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dm_test_util.h"
#include "netinfra_seam.h"
#include "test_rtg_provider.h"
#include "trace_events.h"
#include "test_support.h"

namespace qel::nettest {

inline uint32_t ops_in_use() {
    uint32_t capacity = 0;
    uint32_t used = 0;
    qel_async_get_stats(&capacity, &used);
    return used;
}

// A binding ends with its last reference, which an operation or report
// still in flight may hold: the provider's unbind can come just after
// qel_rtg_unbind returns.
inline bool eventually_is(const std::atomic<uint32_t> &count, uint32_t n) {
    return test::eventually([&] { return count.load() == n; });
}

// The services as network-services start makes them for routing: the
// asynchronous layer, the started flag, qel_rtg_init; undone in the stop's
// order.
class Started {
public:
    explicit Started(uint32_t *rtg_rc = nullptr) {
        EXPECT_EQ(qel_async_impl_init(), 0u);
        const uint32_t rc = qel_rtg_init(0);
        if (rtg_rc != nullptr)
            *rtg_rc = rc;
        else
            EXPECT_EQ(rc, 0u);
        qel_netinfra_test_set_started(true);
    }
    ~Started() { stop(); }
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    void stop() {
        if (!qel_netinfra_is_init()) return;
        qel_async_impl_drain_ops();
        qel_rtg_fini();
        qel_async_impl_fini();
        qel_netinfra_test_set_started(false);
    }
};

// One provider registered and the services started, for one case; the
// services stop and the provider goes at its end.
struct Routing {
    explicit Routing(RtgProvider::Options options = {}) : provider(std::move(options)) {
        EXPECT_EQ(provider.register_shim(), 0u);
        started = std::make_unique<Started>();
    }
    ~Routing() {
        started.reset();
        provider.deregister();
    }
    Routing(const Routing &) = delete;
    Routing &operator=(const Routing &) = delete;
    RtgProvider provider;
    std::unique_ptr<Started> started;
};

// The records traced to "qel.rtg.buffer.events" since construction.
class RtgEvents : public TraceEvents {
public:
    RtgEvents() : TraceEvents(QEL_RTG_EVENT_BUFFER, QEL_RTG_EVENT_BUFFER_SIZE) {}
};

// Bind attributes of an L3 unicast client.
inline qel_rtg_bind_attr l3_attr(uint32_t afi = QEL_RTG_AFI_IPV4, const char *tag = "client") {
    qel_rtg_bind_attr a;
    qel_rtg_bind_attr_init(&a);
    a.afi = afi;
    a.safi = QEL_RTG_SAFI_UNICAST;
    a.tag = tag;
    a.protocol = QEL_RTG_PROTO_STATIC;
    return a;
}

inline qel_async_req plain_req() {
    qel_async_req r;
    qel_async_req_init(&r);
    return r;
}

// A bind without callback, waited for and fetched.
struct Bound {
    uint32_t rc = 0;       // the bind call's
    uint32_t client = 0;
    uint32_t fetch_rc = 0;  // qel_rtg_bind_get_result's
    qel_rtg_bind_result result{};
};
inline Bound bind_and_wait(const qel_rtg_bind_attr &attr, const qel_rtg_bind_status_watch *watch = nullptr) {
    Bound b;
    qel_async_req req = plain_req();
    qel_async_handle h{};
    b.rc = qel_rtg_bind_async(&attr, watch, &req, &b.client, &h);
    if (b.rc != 0) return b;
    EXPECT_EQ(qel_async_wait(&h), 0u);
    b.fetch_rc = qel_rtg_bind_get_result(&h, &b.result);
    return b;
}
// An up client of attr.
inline uint32_t up_client(const qel_rtg_bind_attr &attr) {
    const Bound b = bind_and_wait(attr);
    EXPECT_EQ(b.rc, 0u);
    EXPECT_EQ(b.fetch_rc, 0u);
    EXPECT_EQ(b.result.bind_status, 0u);
    return b.client;
}

// A route-table bind waited for and fetched.
struct TableBound {
    uint32_t rc = 0;
    uint32_t rtable = 0;
    uint32_t fetch_rc = 0;
    qel_rtg_bind_rtable_result result{};
};
inline TableBound bind_table_and_wait(uint32_t client, uint32_t table_id) {
    TableBound t;
    qel_async_req req = plain_req();
    qel_async_handle h{};
    t.rc = qel_rtg_bind_rtable_async(client, table_id, &req, &t.rtable, &h);
    if (t.rc != 0) return t;
    EXPECT_EQ(qel_async_wait(&h), 0u);
    t.fetch_rc = qel_rtg_bind_rtable_get_result(&h, &t.result);
    return t;
}
inline uint32_t up_table(uint32_t client, uint32_t table_id = 254) {
    const TableBound t = bind_table_and_wait(client, table_id);
    EXPECT_EQ(t.rc, 0u);
    EXPECT_EQ(t.fetch_rc, 0u);
    EXPECT_EQ(t.result.status, 0u);
    return t.rtable;
}

// What a client's callbacks saw, in order: a tag per call and the thread.
struct Heard {
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    std::vector<uint32_t> values;
    void add(std::string what, uint32_t value = 0) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(what));
        threads.push_back(std::this_thread::get_id());
        values.push_back(value);
    }
    size_t size() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    bool wait_for(size_t n) {
        return test::eventually([&] { return size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return calls;
    }
    void clear() {
        std::lock_guard lock(mu);
        calls.clear();
        threads.clear();
        values.clear();
    }

    static void on_repopulate(const qel_rtg_repopulate_info *info) {
        static_cast<Heard *>(info->user_data)->add("repopulate", info->table_id);
    }
    static void on_flow(const qel_rtg_flow_control_info *info) {
        static_cast<Heard *>(info->user_data)->add("flow", info->client_handle);
    }
    static void on_status(const qel_rtg_bind_status_info *info) {
        static_cast<Heard *>(info->user_data)->add("status", info->status);
    }
    static void on_done(qel_async_handle *h) { static_cast<Heard *>(h->user_data)->add("done", h->op_id); }
};

// Attributes whose callbacks land in heard.
inline qel_rtg_bind_attr heard_attr(Heard &heard, qel_dm_handle qdm = 0, const char *tag = "client") {
    qel_rtg_bind_attr a = l3_attr(QEL_RTG_AFI_IPV4, tag);
    a.qdm = qdm;
    a.repopulate = Heard::on_repopulate;
    a.flow_control_lifted = Heard::on_flow;
    a.user_data = &heard;
    return a;
}
inline qel_rtg_bind_status_watch heard_watch(Heard &heard) {
    qel_rtg_bind_status_watch w;
    qel_rtg_bind_status_watch_init(&w);
    w.callback = Heard::on_status;
    w.user_data = &heard;
    return w;
}

// A provider, an up client that may update (its callbacks land in heard)
// and its main table, for the route-list, update, read and event cases.
struct TableClient : Routing {
    explicit TableClient(RtgProvider::Options options = {}, qel_dm_handle qdm = 0) : Routing(std::move(options)) {
        client = up_client(heard_attr(heard, qdm));
        table = up_table(client);
    }
    ~TableClient() {
        if (client != 0) {
            EXPECT_EQ(qel_rtg_unbind(&client), 0u);
        }
        // What the provider posted (a flow-control report) runs before heard
        // goes.
        provider.run([] {});
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
    }
    Heard heard;
    uint32_t client = 0;
    uint32_t table = 0;
};

// Sends an update list and waits for its result: the call's refusal, else
// the fetch's code; the provider's status in *status.
inline uint32_t send_update(qel_rtg_rlist *list, uint32_t *status = nullptr) {
    qel_async_req req = plain_req();
    qel_async_handle h{};
    const uint32_t rc = qel_rtg_rtable_upd_async(list, nullptr, &req, &h);
    if (rc != 0) return rc;
    EXPECT_EQ(qel_async_wait(&h), 0u);
    qel_rtg_rtable_upd_result result{};
    const uint32_t fetched = qel_rtg_rtable_upd_get_result(&h, &result);
    if (fetched == 0) {
        EXPECT_EQ(result.rlist, list);
    }
    if (status != nullptr) *status = result.status;
    return fetched;
}

}  // namespace qel::nettest
