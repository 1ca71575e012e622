// Which timer handlers run on this thread, and which of them a forked child
// still has: what tells a stop whether it may wait, and a start whether a
// stop made on another thread has voided it (tw.cpp and the managed timer
// trees share it).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>

// A tick of a wheel, or a firing of a tree's QDM timer, in progress on some
// thread's stack.
struct qel_timer_scope_ {
    qel_timer_scope_ *up;  // the next outer one on its thread
    uint32_t gen;          // the fork generation it counts in
    // The timer (a wheel timer or a leaf) whose handler this scope runs now,
    // once a stop on another thread has found it running: that handler's
    // starts of it do nothing until the handler returns, another thread
    // starts the timer, or a new timer is made in its storage (the timer's
    // record tells those apart). Written under the lock that guards the
    // timer (for a wheel timer that no wheel holds, the owner table's), and
    // read under it too (atomic for a start whose timer was meanwhile moved
    // to another wheel, and for a leaf's check before its tree's lock).
    std::atomic<const void *> stopped;
};

namespace qel::timers {

using Scope = qel_timer_scope_;

// The calling thread's innermost scope, or null: a read of this is all a
// stop pays to know whether it runs inside a handler.
extern constinit thread_local Scope *t_scope [[gnu::tls_model("initial-exec")]];
// One more in every forked child: scopes of the threads the child does not
// have keep the older number (the forking thread's own are renumbered).
extern constinit std::atomic<uint32_t> g_generation;

inline bool in_handler() noexcept { return t_scope != nullptr; }

inline void enter(Scope *s) noexcept {
    s->up = t_scope;
    s->gen = g_generation.load(std::memory_order_relaxed);
    s->stopped.store(nullptr, std::memory_order_relaxed);
    t_scope = s;
}

// REQUIRES: s is the innermost scope.
inline void leave(Scope *s) noexcept { t_scope = s->up; }

// False for a scope of a thread that did not survive a fork.
inline bool alive(const Scope *s) noexcept {
    return s->gen == g_generation.load(std::memory_order_relaxed);
}

// In a forked child a condition variable still counts the waiters of the
// threads the child does not have, and a broadcast or destroy there would
// wait for them for ever. Each use of such a condition (a wait, broadcast
// or destroy, under its owner's mutex) passes here first: the first in a new
// generation makes the condition afresh and returns true, and its owner then
// forgets its count of waiters. *gen is the generation the condition is in.
inline bool renew_after_fork(pthread_cond_t *cond, uint32_t *gen) noexcept {
    const uint32_t now = g_generation.load(std::memory_order_relaxed);
    if (*gen == now) return false;
    pthread_cond_init(cond, nullptr);
    *gen = now;
    return true;
}

// Whether s is one of the calling thread's scopes.
inline bool on_this_thread(const Scope *s) noexcept {
    for (const Scope *p = t_scope; p != nullptr; p = p->up)
        if (p == s) return true;
    return false;
}

// A stop of timer on another thread than s's, while s runs its handler: the
// restarts that handler makes from now on do nothing, as a stop that waits
// would undo them.
inline void void_restarts(Scope *s, const void *timer) noexcept {
    s->stopped.store(timer, std::memory_order_relaxed);
}

// The handler s ran has returned.
inline void handler_returned(Scope *s) noexcept {
    s->stopped.store(nullptr, std::memory_order_relaxed);
}

// The voiding of s's starts of timer ends: a start of it from elsewhere
// counted, or its storage was let go.
inline void unvoid(Scope *s, const void *timer) noexcept {
    if (s->stopped.load(std::memory_order_relaxed) == timer) handler_returned(s);
}

// Whether a start of timer on this thread may be one such call (the caller
// then asks the timer whether its storage still holds the stopped one).
// Only the pointer is compared: a freed leaf's storage is not read.
inline bool restart_voided(const void *timer) noexcept {
    for (const Scope *p = t_scope; p != nullptr; p = p->up)
        if (p->stopped.load(std::memory_order_relaxed) == timer) return true;
    return false;
}

// The stopped timer's life ended on this thread (its storage was let go):
// calls on that storage count again.
inline void end_voiding(const void *timer) noexcept {
    for (Scope *p = t_scope; p != nullptr; p = p->up) unvoid(p, timer);
}

// Calls a timer handler, which must return. One that throws or ends its
// thread (pthread_exit, cancellation) would leave its tick's or firing's
// scope behind on a stack that is gone, for later stops to read: record
// writes what happened ("threw", "ended its thread") and the process ends
// as at an exception out of a noexcept function.
template <class Call, class Record>
inline void call_handler(Call &&call, Record &&record) noexcept {
    // Destroyed unreturned with no exception thrown since the call began:
    // the forced unwinding of a thread's end, which a catch must not
    // swallow. An exception already unwinding the thread (the handler runs
    // from a destructor) is not the handler's.
    struct ThreadEnd {
        Record &record;
        int in_flight = std::uncaught_exceptions();
        bool returned = false;
        ~ThreadEnd() {
            if (returned || std::uncaught_exceptions() > in_flight) return;
            record("ended its thread");
            std::terminate();
        }
    };
    try {
        ThreadEnd end{record};
        call();
        end.returned = true;
    } catch (...) {
        record("threw");
        std::terminate();
    }
}

}  // namespace qel::timers
