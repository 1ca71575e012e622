// Crash points for tests of operations that must survive a death at any
// instant. A test program that includes this header (in exactly one of its
// sources) passes the calls below, made by the library or anyone else,
// through wrappers; a process that arms a countdown of n is killed with
// SIGKILL at the n-th crash point from then on: right before each such call
// and right after it returns. Running an operation in a child with n = 1,
// 2, ... kills it between each two of its steps in turn, until a run ends
// without reaching n. A process that sets last_words has it run at that
// point instead: what a peer does while this one stands there, before it
// kills itself (or lets the operation go on).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>  // shm_open
#include <time.h>
#include <unistd.h>

namespace qel::test::crash {

inline int g_countdown = 0;  // 0: disarmed
inline void (*g_last_words)() = nullptr;

// Kills this process when the countdown reaches 0 here (or runs its last
// words, disarmed, so that the calls they make pass freely).
inline void point() {
    if (g_countdown > 0 && --g_countdown == 0) {
        if (g_last_words != nullptr)
            g_last_words();
        else
            raise(SIGKILL);
    }
}

// Arms the countdown in the calling process (its children inherit it).
inline void arm(int n, void (*last_words)() = nullptr) {
    g_last_words = last_words;
    g_countdown = n;
}

template <class Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace qel::test::crash

// mmap and munmap are left alone: the sanitizers' runtimes need them before
// any wrapper could run.
#define QEL_TEST_CRASH_POINT(fn, ...)                                       \
    static const auto real = ::qel::test::crash::next<decltype(&fn)>(#fn); \
    ::qel::test::crash::point();                                           \
    const auto result = real(__VA_ARGS__);                                 \
    ::qel::test::crash::point();                                           \
    return result

// Exported, so that the library's calls bind to them, whatever visibility
// the test program is built with.
#define QEL_TEST_WRAPPER __attribute__((visibility("default")))

extern "C" {

QEL_TEST_WRAPPER int shm_open(const char *name, int oflag, mode_t mode) {
    QEL_TEST_CRASH_POINT(shm_open, name, oflag, mode);
}
QEL_TEST_WRAPPER int shm_unlink(const char *name) { QEL_TEST_CRASH_POINT(shm_unlink, name); }
QEL_TEST_WRAPPER int ftruncate(int fd, off_t length) noexcept {
    QEL_TEST_CRASH_POINT(ftruncate, fd, length);
}
QEL_TEST_WRAPPER int rename(const char *from, const char *to) noexcept {
    QEL_TEST_CRASH_POINT(rename, from, to);
}
QEL_TEST_WRAPPER int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                               unsigned flags) noexcept {
    QEL_TEST_CRASH_POINT(renameat2, from_dir, from, to_dir, to, flags);
}
QEL_TEST_WRAPPER int clock_gettime(clockid_t clock, struct timespec *tp) noexcept {
    QEL_TEST_CRASH_POINT(clock_gettime, clock, tp);
}

}  // extern "C"

#undef QEL_TEST_CRASH_POINT
#undef QEL_TEST_WRAPPER
