// Forked processes for cross-process tests: spawn one with a function whose
// result becomes its exit status, start several at the same moment with a
// StartGate (or race()), and collect their statuses.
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
