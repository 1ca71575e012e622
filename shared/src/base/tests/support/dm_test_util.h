// Helpers of the dispatch-manager and timer tests: the error records written
// since a mark, QDMs with serving threads, and waiting for a condition with a
// bound that only guards against hangs.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_dm.h>
#include <qel/qel_trace_admin.h>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shm_root.h"
#include "trace_test_util.h"

namespace qel::test {

// Every line of a trace buffer, oldest first.
inline std::vector<std::string> buffer_lines(const char *name) { return lines_of(name); }

// The error records written after construction.
class ErrorMark {
public:
    ErrorMark() : start_(buffer_lines(QEL_DT_ERROR_BUFFER).size()) {}
    std::vector<std::string> records() const {
        std::vector<std::string> all = buffer_lines(QEL_DT_ERROR_BUFFER);
        if (all.size() <= start_) return {};
        return {all.begin() + long(start_), all.end()};
    }
    // Records that contain text.
    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &r : records())
            if (r.find(text) != std::string::npos) ++n;
        return n;
    }
    bool none() const { return records().empty(); }

private:
    size_t start_;
};

// Polls pred until it holds; false after the bound (a hang, not a timing
// expectation, so generous enough for the sanitizer builds).
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The calling thread's kernel id, for eventually_blocked.
inline pid_t thread_tid() { return pid_t(syscall(SYS_gettid)); }

// True once thread tid of this process sleeps in the kernel (state S: it
// waits for a lock, a condition or a futex), so that a check that it has not
// got past that wait means something; false when the bound passed first.
inline bool eventually_blocked(pid_t tid,
                               std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return eventually(
        [&] {
            std::ifstream in(path);
            std::string stat;
            std::getline(in, stat);
            const size_t end = stat.rfind(") ");
            return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
        },
        bound);
}

// The system call a thread of this process is blocked in and its first
// four arguments, from /proc; nullopt while it runs (or when it is gone).
struct SyscallState {
    long nr = -1;
    unsigned long args[4] = {};
};
inline std::optional<SyscallState> syscall_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    SyscallState st;
    if (!(in >> st.nr)) return std::nullopt;  // "running"
    for (unsigned long &a : st.args) {
        std::string hex;
        if (!(in >> hex)) return std::nullopt;
        a = std::stoul(hex, nullptr, 16);
    }
    return st;
}

// The timeouts (ms, -1 for none) that threads of this process are blocked in
// epoll_wait with: what serving threads are waiting for.
inline std::vector<int> epoll_wait_timeouts() {
    std::vector<int> out;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::optional<SyscallState> st = syscall_of(pid_t(std::stol(task.path().filename())));
        if (st && (st->nr == SYS_epoll_wait || st->nr == SYS_epoll_pwait))
            out.push_back(int(uint32_t(st->args[3])));
    }
    return out;
}

// True once thread tid is blocked in a futex wait (a mutex or condition).
inline bool blocked_on_futex(pid_t tid) {
    const std::optional<SyscallState> st = syscall_of(tid);
    return st && st->nr == SYS_futex;
}

// A gate threads wait at until it is opened. It may live on the stack of a
// thread that goes on once the gate is open: its end waits until every
// waiter has left it.
class Latch {
public:
    Latch() = default;
    Latch(const Latch &) = delete;
    Latch &operator=(const Latch &) = delete;
    ~Latch() {
        std::unique_lock lock(mu_);
        left_.wait(lock, [this] { return waiters_ == 0; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // False when the bound passed first.
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return wait_opening(nullptr, bound);
    }
    // Waits as wait() does, and opens `entered` only once this thread counts
    // as a waiter: whoever saw `entered` open may then open and end this
    // latch at once, and the end still waits for this thread to leave.
    bool wait_opening(Latch *entered, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mu_);
        ++waiters_;
        if (entered != nullptr) entered->open();
        const bool opened = cv_.wait_for(lock, bound, [this] { return open_; });
        if (--waiters_ == 0) left_.notify_all();
        return opened;
    }
    bool is_open() {
        std::lock_guard lock(mu_);
        return open_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable left_;
    int waiters_ = 0;
    bool open_ = false;
};

// One serving loop; the last wait's result is kept.
inline int serve(qel_dm_handle h) {
    int rc;
    while ((rc = qel_dm_wait(h)) == 0) qel_dm_dispatch(h);
    return rc;
}

// A QDM served by n threads; destroyed (and the threads joined) at the end.
// With explicit_dispatch the threads serve with qel_dm_xdispatch and keep
// the events it reports (events()).
class Loop {
public:
    explicit Loop(int threads = 1, const char *name = "test QDM", uint32_t flags = 0,
                  bool explicit_dispatch = false)
        : explicit_(explicit_dispatch) {
        rc_ = qel_dm_create(&h_, name, flags);
        for (int i = 0; i < threads; ++i) add_thread();
    }
    ~Loop() { stop(); }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    void add_thread() {
        // The handle is copied: stop() clears h_ while late threads start.
        threads_.emplace_back([this, h = h_] {
            const int rc = explicit_ ? serve_explicit(h) : serve(h);
            std::lock_guard lock(mu_);
            results_.push_back(rc);
        });
    }
    // Destroys the QDM and joins its threads: the destroy's result.
    int stop() {
        int rc = 0;
        // Destroy through a copy: h_ stays as it was, so handlers that read
        // handle() while the QDM goes away race with nothing.
        if (h_ != 0 && !stopped_) {
            qel_dm_handle h = h_;
            rc = qel_dm_destroy(&h);
            stopped_ = true;
        }
        for (std::thread &t : threads_) t.join();
        threads_.clear();
        return rc;
    }
    qel_dm_handle handle() const { return h_; }
    int create_rc() const { return rc_; }
    // The first serving thread.
    std::thread::id thread_id() const { return threads_.front().get_id(); }
    std::vector<int> results() {
        std::lock_guard lock(mu_);
        return results_;
    }
    // What qel_dm_xdispatch reported (explicit_dispatch only): event, id.
    std::vector<std::pair<uint32_t, uint32_t>> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

    // Runs fn on a serving thread (queued behind what is there already) and
    // waits for it.
    void run(std::function<void()> fn) {
        struct Job {
            std::function<void()> fn;
            Latch done;
        } job{std::move(fn), {}};
        ASSERT_EQ(qel_dm_execute(
                      h_,
                      [](qel_dm_handle, uint64_t arg, uint64_t) {
                          auto *j = reinterpret_cast<Job *>(arg);
                          j->fn();
                          j->done.open();
                      },
                      reinterpret_cast<uint64_t>(&job), 0),
                  0);
        ASSERT_TRUE(job.done.wait());
    }
    // Returns once the dispatch under way, if any, has ended: a job queued
    // now runs only after it. Meant for one serving thread.
    void settle() { run([] {}); }
    // Queues fn without waiting (fn must outlive its run).
    void post(std::function<void()> *fn) {
        ASSERT_EQ(qel_dm_execute(
                      h_,
                      [](qel_dm_handle, uint64_t arg, uint64_t) {
                          (*reinterpret_cast<std::function<void()> *>(arg))();
                      },
                      reinterpret_cast<uint64_t>(fn), 0),
                  0);
    }

private:
    int serve_explicit(qel_dm_handle h) {
        int rc;
        while ((rc = qel_dm_wait(h)) == 0) {
            uint32_t event = 0;
            uint32_t id = 0;
            if (qel_dm_xdispatch(h, &event, &id) == 0) {
                std::lock_guard lock(mu_);
                events_.emplace_back(event, id);
            }
        }
        return rc;
    }

    qel_dm_handle h_ = 0;
    bool stopped_ = false;
    int rc_ = 0;
    bool explicit_ = false;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<int> results_;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
};

// A loop on a QDM of its own (QEL_DM_FLAG_PRIVATE).
class PrivateLoop : public Loop {
public:
    PrivateLoop(int threads, const char *name) : Loop(threads, name, QEL_DM_FLAG_PRIVATE) {}
};

// Values handlers report from serving threads, in arrival order.
template <class T>
struct Recorder {
    std::mutex mu;
    std::vector<T> items;
    void add(T v) {
        std::lock_guard lock(mu);
        items.push_back(v);
    }
    size_t size() {
        std::lock_guard lock(mu);
        return items.size();
    }
};

// Queues a job that occupies h's serving thread until hold opens; returns
// once the job is running and waits at hold, so that hold may end as soon
// as it opened (with a serving thread left to go on, the caller could
// otherwise end it before the job got there).
inline bool block_with(qel_dm_handle h, Latch &hold) {
    Latch held;
    const int rc = qel_dm_execute(
        h,
        [](qel_dm_handle, uint64_t a, uint64_t b) {
            reinterpret_cast<Latch *>(a)->wait_opening(reinterpret_cast<Latch *>(b));
        },
        reinterpret_cast<uint64_t>(&hold), reinterpret_cast<uint64_t>(&held));
    return rc == 0 && held.wait();
}

// Runs fn as a job on h and waits until it ran.
inline bool run_job(qel_dm_handle h, std::function<void()> fn) {
    struct Job {
        std::function<void()> fn;
        Latch done;
    } job{std::move(fn), {}};
    const int rc = qel_dm_execute(
        h,
        [](qel_dm_handle, uint64_t arg, uint64_t) {
            auto *j = reinterpret_cast<Job *>(arg);
            j->fn();
            j->done.open();
        },
        reinterpret_cast<uint64_t>(&job), 0);
    return rc == 0 && job.done.wait();
}

}  // namespace qel::test

namespace qel::test {

// Admits every level to "qel.dm.buffer.events" and empties it; lines()
// gives what was traced since. Make a QDM first (it makes the buffer).
class DmTraces {
public:
    DmTraces() {
        if (qel_dt_buffer_open(&buf_, "qel.dm.buffer.events") != 0) return;
        qel_dt_buffer_set_level(buf_, 7);
        qel_dt_buffer_clear(buf_);
    }
    ~DmTraces() {
        if (buf_ == nullptr) return;
        qel_dt_buffer_set_level(buf_, 4);
        qel_dt_buffer_close(&buf_);
    }
    DmTraces(const DmTraces &) = delete;
    DmTraces &operator=(const DmTraces &) = delete;
    bool ok() const { return buf_ != nullptr; }
    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &l : buffer_lines("qel.dm.buffer.events"))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    qel_dt_buffer *buf_ = nullptr;
};

}  // namespace qel::test
