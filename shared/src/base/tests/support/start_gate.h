// Forked processes for cross-process tests: spawn one with a function whose
// result becomes its exit status, start several at the same moment with a
// StartGate (or race()), keep one standing by until it is called on, and
// collect their statuses.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qel::test {

// Children spin in wait() until the parent calls open_gate() (or the gate
// goes away). Spinning on a shared word, rather than blocking, lets them
// leave the gate within a fraction of a microsecond of each other, so that
// they really meet in the code under test.
class StartGate {
public:
    StartGate() {
        void *p = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        word_ = p == MAP_FAILED ? nullptr : static_cast<uint32_t *>(p);
    }
    ~StartGate() {
        open_gate();
        if (word_ != nullptr) munmap(word_, sizeof(uint32_t));
    }
    StartGate(const StartGate &) = delete;
    StartGate &operator=(const StartGate &) = delete;

    bool valid() const { return word_ != nullptr; }
    // In a child.
    void wait() const {
        if (word_ == nullptr) return;
        while (__atomic_load_n(word_, __ATOMIC_ACQUIRE) == 0) __builtin_ia32_pause();
    }
    // In the parent, once every child is forked.
    void open_gate() {
        if (word_ != nullptr) __atomic_store_n(word_, 1u, __ATOMIC_RELEASE);
    }

private:
    uint32_t *word_ = nullptr;
};

// Runs fn in a forked child that exits with fn's result; returns its pid.
template <typename Fn>
pid_t spawn(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

// The child's exit status, or 128 + the signal that ended it.
inline int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child forked ahead that runs fn only when called on: a peer that must
// act at a moment when forking is unsafe (inside the library, where a lock
// of it may be held). Unused, it ends with its owner.
class Standby {
public:
    template <typename Fn>
    explicit Standby(Fn fn) {
        if (pipe(go_) != 0) return;
        if (pipe(done_) != 0) {
            close(go_[0]);
            close(go_[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(go_[1]);  // or the read below never sees the owner go
            close(done_[0]);
            char c = 0;
            ssize_t n;
            do n = read(go_[0], &c, 1);
            while (n < 0 && errno == EINTR);
            if (n != 1) _exit(0);
            const int rc = fn();
            (void)!write(done_[1], &rc, sizeof rc);
            _exit(0);
        }
        close(go_[0]);
        close(done_[1]);
        if (pid_ < 0) {
            close(go_[1]);
            close(done_[0]);
        }
    }
    ~Standby() {
        if (pid_ < 0) return;
        close(go_[1]);
        close(done_[0]);
        if (pid_ > 0) wait_status(pid_);
    }
    Standby(const Standby &) = delete;
    Standby &operator=(const Standby &) = delete;

    // Runs fn in the child and waits for it: fn's result, or -1 when the
    // child could not be reached.
    int run() {
        if (pid_ <= 0 || write(go_[1], "g", 1) != 1) return -1;
        int rc = -1;
        ssize_t n;
        do n = read(done_[0], &rc, sizeof rc);
        while (n < 0 && errno == EINTR);
        return n == sizeof rc ? rc : -1;
    }

private:
    int go_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Forks n children behind one gate and opens it once all exist. Child i
// runs fn(i, gate), calls gate.wait() where the race is to begin (after any
// setup of its own) and exits with fn's result. Returns the children's
// statuses in the order of i, as wait_status gives them.
template <typename Fn>
std::vector<int> race(int n, Fn fn) {
    StartGate gate;
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) pids.push_back(spawn([&fn, &gate, i] { return fn(i, gate); }));
    gate.open_gate();
    std::vector<int> statuses;
    for (pid_t pid : pids) statuses.push_back(wait_status(pid));
    return statuses;
}

}  // namespace qel::test
