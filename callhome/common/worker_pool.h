// Worker threads made on demand up to a limit and kept, each running queued
// jobs one at a time: a burst pays for thread creation once, and a storm
// costs no more than the limit's threads. Admission (how many jobs may be in
// hand) is the owner's; the pool's own lock is short and taken last.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace wob {

class WorkerPool {
public:
    using Job = void (*)(void *arg);

    // Workers carry thread_name and call run(arg) for each submitted arg.
    WorkerPool(const char *thread_name, int max_threads, Job run)
        : name_(thread_name), max_threads_(max_threads), run_(run) {}
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Queues arg for an idle worker, a new one, or (at the limit) the first
    // to finish: true; false when the worker it needed could not be made or
    // there was no memory to queue it (arg is the caller's again).
    bool submit(void *arg);
    // Workers made so far.
    int threads();

private:
    static void *worker(void *self);

    const char *name_;
    int max_threads_;
    Job run_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<void *> queue_;
    int threads_ = 0;  // workers made
    int idle_ = 0;     // waiting and not yet woken
    int wakeups_ = 0;  // given to idle workers, not yet taken
};

}  // namespace wob
