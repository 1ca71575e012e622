// Helpers of the policy tests: the network services' started flag as the
// test stands in for their start, policy started and stopped, its event
// records, binds, and what a client heard.
//
// The started flag is set through libqel's test seam.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_async.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_plc.h>
#include <qel/qel_plc_shim.h>
#include <qel/qel_trace_admin.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "netinfra_seam.h"
#include "test_policy.h"
#include "test_support.h"

namespace qel::nettest {

// The codes the policy calls answer most.
inline constexpr cerrno kInvalid = 0xa0000016u;
inline constexpr cerrno kNotPermitted = 0xa0000001u;
inline constexpr cerrno kNotFound = 0xa0000002u;
inline constexpr cerrno kMixed = 0xa000000du;
inline constexpr cerrno kBadMagic = 0xa000004au;
inline constexpr cerrno kNoHandler = 0xa000005fu;

inline TestPolicy &policy() { return TestPolicy::instance(); }

inline uint32_t ops_in_use() {
    uint32_t capacity = 0;
    uint32_t used = 0;
    qel_async_get_stats(&capacity, &used);
    return used;
}

// Network-services start and stop as far as policy goes: the asynchronous
// layer, then policy with the shims registered now; the stop drains, stops
// policy and the layer.
inline cerrno start_services() {
    if (const cerrno rc = qel_async_impl_init(); rc != 0) return rc;
    qel_netinfra_test_set_started(true);
    const cerrno rc = qel_plc_init(0);
    if (rc != 0) {
        qel_netinfra_test_set_started(false);
        qel_async_impl_fini();
    }
    return rc;
}

inline void stop_services() {
    policy().quiesce();
    qel_async_impl_drain_ops();
    qel_plc_fini();
    qel_async_impl_fini();
    qel_netinfra_test_set_started(false);
}

// Admits every level to the policy event buffer and empties it; count()
// gives the records traced since that contain a text.
class PlcEvents {
public:
    PlcEvents() {
        if (qel_dt_buffer_init(&buf_, QEL_PLC_EVENT_BUFFER, 0, QEL_PLC_EVENT_BUFFER_SIZE) != 0) return;
        qel_dt_buffer_set_level(buf_, QEL_DT_LEVEL_DEBUG);
        qel_dt_buffer_clear(buf_);
    }
    ~PlcEvents() {
        if (buf_ != nullptr) qel_dt_buffer_close(&buf_);
    }
    PlcEvents(const PlcEvents &) = delete;
    PlcEvents &operator=(const PlcEvents &) = delete;

    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &l : test::buffer_lines(QEL_PLC_EVENT_BUFFER))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    qel_dt_buffer *buf_ = nullptr;
};

// What a client heard, in order: completions ('c': op id, opcode) and
// bind-status events ('w': client handle, status), with their threads.
struct Heard {
    struct Item {
        char kind;
        uint32_t a;
        uint32_t b;
        std::thread::id thread;
    };

    static void completion(qel_async_handle *h) { static_cast<Heard *>(h->user_data)->add('c', h->op_id, h->opcode); }
    static void watch(qel_plc_bind_status_event *e) {
        static_cast<Heard *>(e->user_data)->add('w', e->client_handle, e->status);
    }

    void add(char kind, uint32_t a, uint32_t b) {
        std::lock_guard lock(mu);
        items.push_back({kind, a, b, std::this_thread::get_id()});
    }
    std::vector<Item> snapshot() {
        std::lock_guard lock(mu);
        return items;
    }
    bool wait_for(size_t n) {
        return test::eventually([&] { return snapshot().size() >= n; });
    }
    std::string kinds() {
        std::string s;
        for (const Item &i : snapshot()) s += i.kind;
        return s;
    }

    std::mutex mu;
    std::vector<Item> items;
};

// A watch whose events land in heard.
inline qel_plc_bind_status_watch watch_for(Heard &heard) {
    qel_plc_bind_status_watch w;
    qel_plc_bind_status_watch_init(&w);
    w.callback = Heard::watch;
    w.user_data = &heard;
    return w;
}

// A request whose completion lands in heard, or a plain one.
inline qel_async_req request_for(Heard *heard = nullptr) {
    qel_async_req req;
    qel_async_req_init(&req);
    if (heard != nullptr) {
        req.callback = Heard::completion;
        req.user_data = heard;
    }
    return req;
}

struct Bind {
    cerrno rc = 1;
    uint32_t client = 0;
    qel_async_handle handle{};
};

inline Bind bind_client(uint32_t type, uint32_t id, qel_dm_handle qdm = 0,
                        const qel_plc_bind_status_watch *watch = nullptr, Heard *heard = nullptr) {
    qel_plc_bind_attr attr;
    qel_plc_bind_attr_init(&attr);
    attr.type = type;
    attr.id = id;
    attr.qdm = qdm;
    const qel_async_req req = request_for(heard);
    Bind b;
    b.rc = qel_plc_bind_async(&attr, watch, &req, &b.client, &b.handle);
    return b;
}

// The result of a bind without callback, once the shims reported.
struct Fetched {
    cerrno rc = 1;
    qel_plc_bind_result result{};
};
inline Fetched wait_and_fetch(const qel_async_handle &h) {
    Fetched f;
    f.rc = qel_async_wait(&h);
    if (f.rc == 0) f.rc = qel_plc_bind_get_result(&h, &f.result);
    return f;
}

// A client bound to the registered shims, its result fetched; 0 when that
// failed.
inline uint32_t bound_client(uint32_t type, uint32_t id) {
    const Bind b = bind_client(type, id);
    EXPECT_EQ(b.rc, 0u);
    const Fetched f = wait_and_fetch(b.handle);
    EXPECT_EQ(f.rc, 0u);
    EXPECT_EQ(f.result.status, 0u);
    return b.rc == 0 && f.rc == 0 ? b.client : 0;
}

inline void unbind(uint32_t client) { EXPECT_EQ(qel_plc_unbind(&client), 0u); }

// Keeps a loop's one thread busy from construction (once what it ran before
// is done) until release() or destruction.
class Hold {
public:
    explicit Hold(test::Loop &loop) {
        EXPECT_EQ(qel_dm_execute(
                      loop.handle(),
                      [](qel_dm_handle, uint64_t self, uint64_t) {
                          auto *h = reinterpret_cast<Hold *>(self);
                          h->started_.open();
                          h->busy_.wait();
                      },
                      reinterpret_cast<uint64_t>(this), 0),
                  0);
        EXPECT_TRUE(started_.wait());
    }
    ~Hold() { release(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    void release() { busy_.open(); }

private:
    test::Latch started_;
    test::Latch busy_;
};

// The bind status, or 2 when the handle is not bound to anything.
inline uint32_t bind_status(uint32_t client) {
    uint32_t s = 2;
    return qel_plc_get_bind_status(client, &s) == 0 ? s : 2;
}

}  // namespace qel::nettest

namespace qel::nettest {

// ---- Operation lists ----

// A handle (or table handle) of a shim.
inline uint64_t on_shim(uint32_t shim, uint64_t low) { return uint64_t{shim} << QEL_PLC_HANDLE_SHIM_SHIFT | low; }

inline qel_plc_olist *new_list(bool pmap) {
    qel_plc_olist_attr attr;
    qel_plc_olist_attr_init(&attr);
    qel_plc_olist *list = nullptr;
    EXPECT_EQ(pmap ? qel_plc_create_pmap_olist(&attr, &list) : qel_plc_create_cmap_olist(&attr, &list), 0u);
    return list;
}

// The class-default class map of a start: the cmap pool's first entry,
// whatever its generation, with the lowest shim's bits and bit 54.
inline uint64_t class_default_cmap(uint32_t lowest_shim) {
    for (uint64_t generation = 0; generation < 256; ++generation) {
        const uint64_t h = on_shim(lowest_shim, QEL_PLC_HANDLE_CFG_MODE0 | ((generation << 24) + 1));
        qel_plc_key key;
        if (qel_plc_shim_cmap_handle_to_key(h, &key) == 0 && plc_is_class_default_cmap(h)) return h;
    }
    ADD_FAILURE() << "no class-default class map";
    return 0;
}

// Policy started with shims of these ids and scripts, and a bound client;
// stopped at the end.
class PlcStarted {
public:
    explicit PlcStarted(const std::vector<std::pair<uint32_t, PolicyScript>> &shims = {{1, {}}, {3, {}}, {5, {}}}) {
        for (const auto &[id, script] : shims) EXPECT_EQ(policy().add(id, script), 0u) << id;
        EXPECT_EQ(start_services(), 0u);
        client = bound_client(QEL_PLC_CLIENT_TEST, 1);
        class_default = class_default_cmap(shims.front().first);
    }
    ~PlcStarted() {
        if (client != 0) unbind(client);
        stop_services();
    }
    PlcStarted(const PlcStarted &) = delete;
    PlcStarted &operator=(const PlcStarted &) = delete;

    uint32_t client = 0;
    uint64_t class_default = 0;
};

}  // namespace qel::nettest
