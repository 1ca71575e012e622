// The handler pool, built like the event manager's callback pool: workers
// are made on demand and kept, so a storm of matched events costs no more
// than the limit's threads and a burst pays for thread creation once. A
// batch beyond the limit is the caller's to drop.
#include "ds/handler/pool.h"

#include <wob/ch_util.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ds/handler/handler.h"

namespace wob::ds {
namespace {

constexpr const char *kWorkerName = "Call home DS event handler";

struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ch_em_event_cb_info *> queue;
    int in_hand = 0;  // batches queued or running
    int threads = 0;  // workers made
    int idle = 0;     // waiting and not yet woken
    int wakeups = 0;  // given to idle workers, not yet taken
};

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
            ch_em_event_cb_info *batch = p.queue.front();
            p.queue.pop_front();
            lock.unlock();
            handler_body(batch);
            lock.lock();
            --p.in_hand;
            continue;
        }
        ++p.idle;
        p.cv.wait(lock, [&] { return p.wakeups > 0; });
        --p.wakeups;
    }
    return nullptr;
}

}  // namespace

Admit handler_pool_submit(ch_em_event_cb_info *batch) {
    Pool &p = pool();
    bool spawn = false;
    {
        std::lock_guard lock(p.mu);
        if (p.in_hand >= kHandlerThreadLimit) return Admit::kBusy;
        ++p.in_hand;
        p.queue.push_back(batch);
        if (p.idle > 0) {
            --p.idle;
            ++p.wakeups;
            p.cv.notify_one();
        } else if (p.threads < kHandlerThreadLimit) {
            ++p.threads;
            spawn = true;
        }
        // Else a worker is finishing its batch and takes this one next.
    }
    if (!spawn || ch_create_thread(worker, nullptr, kWorkerName) == 0) return Admit::kQueued;
    std::lock_guard lock(p.mu);
    --p.threads;
    for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
        if (*it == batch) {
            p.queue.erase(it);
            --p.in_hand;
            return Admit::kNoThread;
        }
    }
    return Admit::kQueued;  // another worker took it meanwhile
}

int handler_threads() {
    Pool &p = pool();
    std::lock_guard lock(p.mu);
    return p.threads;
}

}  // namespace wob::ds
