// Helpers of the IPC tests: ipc_peer started with pipes on its standard
// input and output, and the process's error records.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qel/qel_mem_vchunk.h>

#include "shm_root.h"
#include "start_gate.h"
#include "vchunk_layout.h"

namespace qel::test {

// fork() with pid for the child's pid: the pid of a process that died, taken
// again. -1 when the pid cannot be chosen here (it runs, or this process may
// not choose pids in its PID namespace). The child may only make system calls
// (syscall()): the runtime did not see it fork.
inline pid_t fork_with_pid(pid_t pid) {
    struct clone_args args {};
    args.exit_signal = SIGCHLD;
    uint64_t tid = uint64_t(pid);
    args.set_tid = reinterpret_cast<uintptr_t>(&tid);
    args.set_tid_size = 1;
    const long rc = syscall(SYS_clone3, &args, sizeof args);
    return rc >= 0 ? pid_t(rc) : -1;
}

class Peer {
public:
    // Runs ipc_peer <shm root> args...; out_fd of another peer (or -1 for a
    // pipe of ours) becomes its standard input.
    Peer(const std::vector<std::string> &args, int in_fd = -1)
        : Peer(args, in_fd, ShmRootEnvironment::root().prefix()) {}
    // With pid non-zero the peer is made with that pid (fork_with_pid); pid()
    // is -1 when it could not be.
    Peer(const std::vector<std::string> &args, int in_fd, const std::string &root, pid_t pid = 0) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> all{QEL_IPC_PEER, root};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = pid != 0 ? fork_with_pid(pid) : fork();
        if (pid_ == 0) {
            // System calls only: after fork_with_pid the runtime did not see a fork.
            syscall(SYS_dup3, in_fd >= 0 ? in_fd : in[0], 0, 0);
            syscall(SYS_dup3, out[1], 1, 0);
            syscall(SYS_execve, argv[0], argv.data(), environ);
            syscall(SYS_exit_group, 127);
        }
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (in_fd >= 0) close_input();
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) close(out_);
        close_input();
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int out() const { return out_; }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Reads up to a newline from the peer; empty at its end.
    std::string line() {
        std::string s;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    // Writes one command line to the peer's standard input.
    bool command(const std::string &cmd) {
        const std::string l = cmd + "\n";
        return in_ >= 0 && ::write(in_, l.data(), l.size()) == ssize_t(l.size());
    }
    // The first line that starts with prefix, within the bound (which only
    // guards against hangs); "" when none came. Lines passed over are kept.
    std::string until(const std::string &prefix, int bound_ms = 30000) {
        for (;;) {
            std::string l = line_within(bound_ms);
            if (l.empty()) return l;
            seen_.push_back(l);
            if (l.rfind(prefix, 0) == 0) return l;
        }
    }
    // Every line read so far that starts with prefix.
    std::vector<std::string> seen(const std::string &prefix) const {
        std::vector<std::string> v;
        for (const auto &l : seen_)
            if (l.rfind(prefix, 0) == 0) v.push_back(l);
        return v;
    }
    int pid() const { return pid_; }
    void kill9() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    // Its exit status, or 128 + the signal that ended it.
    int wait() {
        if (pid_ <= 0) return -1;
        const int st = wait_status(pid_);
        pid_ = -1;
        return st;
    }

private:
    std::string line_within(int bound_ms) {
        std::string s;
        char c;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, bound_ms) != 1) return "";
            if (read(out_, &c, 1) != 1) return s;
            if (c == '\n') return s.empty() ? " " : s;
            s += c;
        }
    }

    std::vector<std::string> seen_;
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

// A shared heap as a process that only looks at it sees it: attached, with
// one small chunk of its own that shows where the region starts here.
class HeapView {
public:
    HeapView(const std::string &name, uint32_t min_size, uint32_t size) {
        if (qel_mem_vchunk_shm_create(name.c_str(), min_size, size, QEL_MEM_VCHUNK_ZERO, &h_) != 0) return;
        probe_ = qel_mem_vchunk_malloc(h_, 1);
        if (probe_ == nullptr) return;
        handle_ = qel_mem_vchunk_addr_to_handle(h_, probe_);
        region_ = reinterpret_cast<const ipc::VchunkRegion *>(static_cast<char *>(probe_) - handle_);
    }
    ~HeapView() {
        if (probe_ != nullptr) qel_mem_vchunk_free(h_, probe_);
        if (h_ != 0) qel_mem_vchunk_close(&h_);
    }
    HeapView(const HeapView &) = delete;
    HeapView &operator=(const HeapView &) = delete;

    // Null when the heap could not be attached.
    const ipc::VchunkRegion *region() const { return region_; }
    uint32_t probe() const { return handle_; }
    // Bytes in use besides the header and the probe; -1 without the heap.
    int64_t in_use() const {
        if (region_ == nullptr) return -1;
        return int64_t(region_->used) - QEL_MEM_VCHUNK_HEADER_SIZE - region_->min_chunk;
    }

private:
    qel_mem_vchunk_handle h_ = 0;
    void *probe_ = nullptr;
    uint32_t handle_ = 0;
    const ipc::VchunkRegion *region_ = nullptr;
};

}  // namespace qel::test
