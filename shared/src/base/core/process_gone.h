// Whether the process that left something behind (a temporary file, a
// segment being made, a lock word) has ended. One rule for every
// deliverable, header-only like unique_fd.h for those that do not link
// libqel.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel {

namespace process_detail {

// The state letter of a /proc ".../stat" file, or 0 when it cannot be read.
inline char stat_state(const char *path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    ssize_t n;
    do n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // "pid (comm) S ...": the command may hold blanks and parentheses.
    const char *paren = std::strrchr(text, ')');
    if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0') return 0;
    return paren[2];
}

inline bool dead_state(char s) noexcept { return s == 'Z' || s == 'X'; }

// Calls fn(tid) for each thread of pid but its leader, until fn returns
// true. False, with errno set, when the thread list cannot be read.
template <class Fn>
bool each_other_thread(pid_t pid, Fn fn) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    struct Dir {
        DIR *d;
        ~Dir() {
            if (d != nullptr) ::closedir(d);
        }
    } dir{::opendir(path)};
    if (dir.d == nullptr) return false;
    while (const struct dirent *e = ::readdir(dir.d)) {
        char *end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || tid == pid) continue;
        if (fn(tid)) break;
    }
    return true;
}

// Whether a thread of the zombie leader pid still runs: a main thread that
// called pthread_exit leaves its leader a zombie while the others go on.
inline bool other_thread_runs(pid_t pid) noexcept {
    bool runs = false;
    const bool listed = each_other_thread(pid, [&](long tid) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/task/%ld/stat", static_cast<int>(pid), tid);
        const char s = stat_state(path);
        // A thread that ended between the listing and the read is gone.
        runs = s != 0 && !dead_state(s);
        return runs;
    });
    return listed ? runs : errno != ENOENT;  // cannot tell: alive
}

}  // namespace process_detail

// Whether the process pid has ended: the kernel knows no such process
// (ESRCH), or it is a zombie none of whose threads still runs. A process of
// another user (EPERM) is alive, and so is one whose /proc entry cannot be
// read. Ids are those of the caller's PID namespace; a dead process's id
// taken by a new process reads as alive until that one ends too.
inline bool process_gone(pid_t pid) noexcept {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const char s = process_detail::stat_state(path);
    // An entry that went between the two calls is a process that ended.
    if (s == 0) return ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!process_detail::dead_state(s)) return false;
    return !process_detail::other_thread_runs(pid);
}

}  // namespace qel
