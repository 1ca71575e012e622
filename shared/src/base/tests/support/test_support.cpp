/*
 * Runs test code in processes of its own and reports how they ended. run_in_child forks, collects
 * the child's stdout and stderr through a pipe until it closes or the deadline passes, then reaps
 * the child; run_as_pid1 nests two such calls to get into a new pid namespace, and
 * in_fresh_process runs the current test again in an exec'd copy of the program. The remaining
 * helpers deal with temporary directories, tmpfs mounts and thread names.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qel::test {

namespace {

// Ends with _exit, so exit handlers and static destructors inherited from the parent do not run
// here; the streams must therefore be flushed by hand.
[[noreturn]] void child_main(int write_fd, const std::function<void()>& fn) {
    // Flushed after the dup2 calls, text buffered earlier would land in the captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(write_fd, STDOUT_FILENO);
    dup2(write_fd, STDERR_FILENO);
    close(write_fd);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

// The copy reaches this call again with marker set, gets true and goes on with the test's body;
// the original gets false once the copy has ended.
bool in_fresh_process(const char* marker) {
    if (std::getenv(marker) != nullptr) return true;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    EXPECT_IN_CHILD({
        setenv(marker, "1", 1);
        execl("/proc/self/exe", program_invocation_short_name, filter.c_str(), static_cast<char*>(nullptr));
        ADD_FAILURE() << "exec: " << std::strerror(errno);
    });
    return false;
}

ChildResult run_in_child(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
    int fds[2];
    // dup2 does not pass close-on-exec on to its copies, so output still reaches the pipe after an
    // exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Text left in the buffers would be duplicated by the fork and written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        close(fds[0]);
        child_main(fds[1], fn);
    }
    // While the parent held a write end, read could never report the end of the output.
    close(fds[1]);

    ChildResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        // Recomputed each round against a fixed deadline, so a child that keeps writing gains no
        // time. The cast truncates: 0.6 ms left counts as 0 and times out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            // The waitpid below has no bound of its own, so the child must be made to end first.
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // every writer closed: the child is ending
        r.output.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

// unshare moves only later children into the new pid namespace, hence the second fork: the outer
// child unshares, the inner one becomes pid 1. Status 77 from either means the set-up failed and
// becomes nullopt, so fn must not exit with it. The outer limit is ten seconds longer, which lets
// the inner time-out strike first and be described.
std::optional<ChildResult> run_as_pid1(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
    constexpr int kNoNamespace = 77;
    // Read before unshare: in a new user namespace the ids are unmapped until the maps are
    // written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const ChildResult outer = run_in_child(
        [&] {
            const bool root = uid == 0;
            if (unshare(CLONE_NEWPID | CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0) _exit(kNoNamespace);
            if (!root) {
                // The same ids inside: what the child makes stays this user's.
                auto put = [](const char* file, const std::string& text) {
                    FILE* f = std::fopen(file, "w");
                    return f && std::fputs(text.c_str(), f) >= 0 && std::fclose(f) == 0;
                };
                // An unprivileged process may write gid_map only after setgroups is denied. Each
                // map covers a single id, such as "1000 1000 1".
                if (!put("/proc/self/setgroups", "deny") ||
                    !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                    !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
                    _exit(kNoNamespace);
            }
            const ChildResult inner = run_in_child(
                [&] {
                    // The namespace ends with its pid 1, and pid 1 with its
                    // parent, which keeps the time-out.
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    // Mounts are made private first, so that the new /proc, which shows the new
                    // namespace's pids, does not spread to the parent namespace.
                    if (getpid() != 1 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                        _exit(kNoNamespace);
                    fn();
                },
                timeout);
            if (inner.exited && inner.exit_code == kNoNamespace) _exit(kNoNamespace);
            // stdout is the outer pipe here, so this text becomes outer.output.
            std::fputs((inner.ok() ? inner.output : describe(inner)).c_str(), stdout);
            std::fflush(stdout);
            _exit(inner.exited && !inner.timed_out ? inner.exit_code : 1);
        },
        timeout + std::chrono::seconds(10));
    if (outer.exited && outer.exit_code == kNoNamespace) return std::nullopt;
    return outer;
}

std::string describe(const ChildResult& r) {
    std::string s = "child ";
    if (r.timed_out) s += "timed out; ";
    if (r.exited) s += "exited " + std::to_string(r.exit_code);
    else s += "killed by signal " + std::to_string(r.signal);
    s += "\n--- child output ---\n" + r.output;
    return s;
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Keeps the old tree reachable through a descriptor opened before the tmpfs covers dir, then binds
// keep's part of it back. With dir "/tmp" and keep "/tmp/a/b", it makes "/tmp/a" and "/tmp/a/b"
// and binds "/proc/self/fd/<old>/a/b" there. A keep that is null, dir itself or outside dir gets a
// plain tmpfs. dir must have no trailing slash, or the test for '/' at keep[dl] misses.
bool mount_tmpfs_keeping(const char* dir, const char* keep) {
    const size_t dl = std::strlen(dir);
    const bool below = keep != nullptr && std::strncmp(keep, dir, dl) == 0 && keep[dl] == '/';
    const int old = below ? open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (below && old < 0) return false;
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0) {
        if (old >= 0) close(old);
        return false;
    }
    if (!below) return true;
    char path[4096];
    char from[4096 + 32];
    const size_t kl = std::strlen(keep);
    // keep must fit with its terminator; the 32 extra bytes of from hold the descriptor's path.
    bool ok = kl < sizeof path;
    // The folders down to keep, in the new tmpfs.
    for (size_t i = dl + 1; ok && i <= kl; ++i) {
        if (keep[i] != '/' && keep[i] != '\0') continue;
        std::memcpy(path, keep, i);
        path[i] = '\0';
        ok = mkdir(path, 0755) == 0 || errno == EEXIST;
    }
    if (ok) {
        // "/proc/self/fd/<old>" + keep's part below dir.
        char num[16];
        int n = 0;
        // Digits come out lowest first and are copied back reversed: 12 is stored as "21". The n
        // == 0 test yields one digit for descriptor 0.
        for (int v = old; n == 0 || v > 0; v /= 10) num[n++] = char('0' + v % 10);
        size_t at = 0;
        for (const char* c = "/proc/self/fd/"; *c != '\0'; ++c) from[at++] = *c;
        while (n > 0) from[at++] = num[--n];
        std::memcpy(from + at, keep + dl, kl - dl + 1);
        ok = mount(from, keep, nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    // close may overwrite the errno a failed mkdir or mount left for the caller.
    const int saved = errno;
    close(old);
    errno = saved;
    return ok;
}

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        // A thread that ended since the listing has no readable name and is skipped; threads
        // sharing a name count once.
        if (std::getline(in, name)) names.insert(name);
    }
    return names;
}

}  // namespace qel::test
