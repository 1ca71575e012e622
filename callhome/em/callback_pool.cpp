// Callback records and the pool of threads that runs them.
//
// Workers are made on demand, at most 48, and kept: a callback waits for
// nothing but an idle worker, and a burst does not pay for thread creation
// again. The live count (registry, atomic) admits at most 48 callbacks at
// once; the pool's own lock is short and taken last.
#include <atomic>
#include <cstdlib>

#include <wob/ch_trace.h>

#include "common/worker_pool.h"
#include "em/callback.h"
#include "em/registry.h"

namespace {

constexpr const char *kWorkerName = "Call home event manager event cb";

// By subscriber kind; set before callbacks run, read by each.
constexpr int32_t kKinds = CH_EM_SUBSCRIBER_DS_PERIODIC + 1;
std::atomic<ch_em_subscriber> g_subscribers[kKinds];

// Never destroyed: workers live for the process.
wob::WorkerPool &pool() {
    static auto *p = new wob::WorkerPool(kWorkerName, CH_EM_CB_THREAD_LIMIT, [](void *info) {
        ch_em_event_cb_thread(static_cast<ch_em_event_cb_info *>(info));
    });
    return *p;
}

}  // namespace

ch_em_event_cb_info *ch_em_alloc_cb_info(int32_t kind, int32_t count) {
    auto *info = static_cast<ch_em_event_cb_info *>(std::calloc(1, sizeof(ch_em_event_cb_info)));
    if (info == nullptr) {
        CH_TRACE(EM, ERROR, "Calloc error for event cb info.");
        return nullptr;
    }
    info->ctx = static_cast<ch_em_event_ctx_info *>(
        std::calloc(size_t(count > 0 ? count : 1), sizeof(ch_em_event_ctx_info)));
    if (info->ctx == nullptr) {
        CH_TRACE(EM, ERROR, "Calloc error for event ctx info.");
        std::free(info);
        return nullptr;
    }
    info->subscriber_kind = kind;
    info->count = count;
    return info;
}

void ch_em_free_cb_info(ch_em_event_cb_info *info) {
    if (info == nullptr) return;
    std::free(info->ctx);
    std::free(info);
}

bool ch_em_cb_pool_submit(ch_em_event_cb_info *info) { return pool().submit(info); }

void ch_em_start_event_cb(ch_em_event_cb_info *info) {
    // Counted before the callback can end and lower it.
    if (!ch_em_try_inc_event_cb_thread_cnt()) {
        // A lost match: written whatever the debug flag says.
        CH_TRACE(EM, ERROR, "event cb thread count reaches limit %d, event <%.32s, %.32s> dropped",
                 CH_EM_CB_THREAD_LIMIT, info->ctx[0].event.type, info->ctx[0].event.subtype);
        ch_em_free_cb_info(info);
        return;
    }
    if (!ch_em_cb_pool_submit(info)) {
        CH_TRACE(EM, ERROR, "Fail to create event cb thread.");
        ch_em_free_cb_info(info);
        ch_em_dec_event_cb_thread_cnt();
    }
}

void ch_em_set_subscriber(int32_t kind, ch_em_subscriber fn) {
    if (kind < 0 || kind >= kKinds) return;
    g_subscribers[kind].store(fn, std::memory_order_release);
}

extern "C" int ch_em_event_cb_thread(ch_em_event_cb_info *info) {
    const int32_t kind = info->subscriber_kind;
    // A multi event's period start (3) is the event manager's own: nothing runs.
    if (kind >= 0 && kind < kKinds && kind != CH_EM_SUBSCRIBER_EM_OWN) {
        if (ch_em_subscriber fn = g_subscribers[kind].load(std::memory_order_acquire)) fn(info);
    }
    ch_em_free_cb_info(info);
    ch_em_mgr_dec_event_cb_thread_cnt();
    return 0;
}
