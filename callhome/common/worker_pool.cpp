#include "common/worker_pool.h"

#include <wob/ch_util.h>

#include <new>

namespace wob {

void *WorkerPool::worker(void *self) {
    auto &p = *static_cast<WorkerPool *>(self);
    std::unique_lock lock(p.mu_);
    for (;;) {
        if (!p.queue_.empty()) {
            void *arg = p.queue_.front();
            p.queue_.pop_front();
            lock.unlock();
            p.run_(arg);
            lock.lock();
            continue;
        }
        ++p.idle_;
        p.cv_.wait(lock, [&] { return p.wakeups_ > 0; });
        --p.wakeups_;
    }
    return nullptr;
}

bool WorkerPool::submit(void *arg) {
    bool spawn = false;
    {
        std::lock_guard lock(mu_);
        // No room to queue it: the job is the caller's again, as when no
        // worker could be made; nothing throws into the C callers.
        try {
            queue_.push_back(arg);
        } catch (const std::bad_alloc &) {
            return false;
        }
        if (idle_ > 0) {
            --idle_;
            ++wakeups_;
            cv_.notify_one();
        } else if (threads_ < max_threads_) {
            ++threads_;
            spawn = true;
        }
        // Else every worker is busy: the first to finish takes it.
    }
    if (!spawn || ch_create_thread(worker, this, name_) == 0) return true;
    std::lock_guard lock(mu_);
    --threads_;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == arg) {
            queue_.erase(it);
            return false;
        }
    }
    return true;  // another worker took it meanwhile
}

int WorkerPool::threads() {
    std::lock_guard lock(mu_);
    return threads_;
}

}  // namespace wob
