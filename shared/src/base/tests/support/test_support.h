// Test helpers: run a case in a child process, temporary directories,
// timespec values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace qel::test {

struct ChildResult {
    bool exited = false;   // ended through exit()
    int exit_code = -1;    // valid when exited
    int signal = 0;        // the signal that ended it, or 0
    bool timed_out = false;
    std::string output;    // everything the child wrote to stdout and stderr

    bool ok() const { return exited && exit_code == 0 && !timed_out; }
};

// Runs fn in a forked child and waits for it. The child exits 1 when fn
// records a gtest failure and 0 otherwise; its output is collected. A child
// still running after the timeout is killed.
ChildResult run_in_child(const std::function<void()>& fn,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs fn as run_in_child does, in a child that is pid 1 of a fresh PID
// namespace with a /proc of its own (in a user namespace of its own where
// the caller is not root): its pids are its own, and a process there may
// choose the pid of its child, a dead one's among them. The exit code is
// that child's (fn may _exit with its own). Empty when the machine gives no
// such namespace.
std::optional<ChildResult> run_as_pid1(const std::function<void()>& fn,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether the running case is in a fresh process of this program, one that
// has set up nothing made once per process yet. When it is not, the case is
// run again in such a process (this program executed anew, marked by the
// environment variable marker, with only this case selected), its result is
// expected to pass, and false is returned: the caller then returns.
bool in_fresh_process(const char* marker);

// Mounts a fresh tmpfs on dir (in a private mount namespace the caller has
// entered). A build tree may live below dir (a checkout under /tmp): keep,
// when it lies below dir, is bound back from the old dir so that what the
// test loads or runs from it stays visible. Only system calls, so it may run
// between fork and exec. False with errno set on failure.
bool mount_tmpfs_keeping(const char* dir, const char* keep);

// The names of the calling process's threads (/proc/self/task/*/comm: the
// first 15 characters of each).
std::set<std::string> thread_names();

// Formats a child's result for an assertion message.
std::string describe(const ChildResult& r);

// A fresh directory, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qeltest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A timespec from its two fields, taken as they are (out-of-range values
// included), with every other byte zero.
inline timespec ts(int64_t sec, int64_t nsec) {
    timespec t{};
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

}  // namespace qel::test

// Runs the statements in a child process and expects it to pass.
#define EXPECT_IN_CHILD(...)                                                   \
    do {                                                                       \
        auto qel_child_result_ = ::qel::test::run_in_child([&] { __VA_ARGS__; }); \
        EXPECT_TRUE(qel_child_result_.ok()) << ::qel::test::describe(qel_child_result_); \
    } while (0)
