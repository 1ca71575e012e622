// Callback records and the pool of threads that runs them.
//
// Workers are made on demand, at most 48, and kept: a callback waits for
// nothing but an idle worker, and a burst does not pay for thread creation
// again. The live count (registry, atomic) admits at most 48 callbacks at
// once; the pool's own lock is short and taken last.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include "em/callback.h"
#include "em/registry.h"

namespace {

constexpr const char *kWorkerName = "Call home event manager event cb";

struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ch_em_event_cb_info *> queue;
    int threads = 0;  // workers made
    int idle = 0;     // waiting and not yet woken
    int wakeups = 0;  // given to idle workers, not yet taken
};

// By subscriber kind; set before callbacks run, read by each.
constexpr int32_t kKinds = CH_EM_SUBSCRIBER_DS_PERIODIC + 1;
std::atomic<ch_em_subscriber> g_subscribers[kKinds];

// Never destroyed: workers live for the process.
Pool &pool() {
    static Pool *p = new Pool;
    return *p;
}

void *worker(void *) {
    Pool &p = pool();
    std::unique_lock lock(p.mu);
    for (;;) {
        if (!p.queue.empty()) {
            ch_em_event_cb_info *info = p.queue.front();
            p.queue.pop_front();
            lock.unlock();
            ch_em_event_cb_thread(info);
            lock.lock();
            continue;
        }
        ++p.idle;
        p.cv.wait(lock, [&] { return p.wakeups > 0; });
        --p.wakeups;
    }
    return nullptr;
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

bool ch_em_cb_pool_submit(ch_em_event_cb_info *info) {
    Pool &p = pool();
    bool spawn = false;
    {
        std::lock_guard lock(p.mu);
        p.queue.push_back(info);
        if (p.idle > 0) {
            --p.idle;
            ++p.wakeups;
            p.cv.notify_one();
        } else if (p.threads < CH_EM_CB_THREAD_LIMIT) {
            ++p.threads;
            spawn = true;
        }
        // Else every worker is busy: the first to finish takes it.
    }
    if (!spawn || ch_create_thread(worker, nullptr, kWorkerName) == 0) return true;
    std::lock_guard lock(p.mu);
    --p.threads;
    for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
        if (*it == info) {
            p.queue.erase(it);
            return false;
        }
    }
    return true;  // another worker took it meanwhile
}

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
