// What tw.cpp, tw_dm.cpp and tw_owner.cpp share: the ticks on a thread's
// stack, freeing a wheel, the time event buffer, and the side table that
// tells which wheel a timer was last started on.
#pragma once

#include <qel/qel_trace.h>
#include <qel/qel_tw.h>

#include "timer_scope.h"

// A tick or dispatch-manager expiry in progress on a thread's stack, listed
// both on that thread (its scope) and on its wheel.
struct qel_tw_frame_ {
    qel_timer_scope_ scope;
    qel_tw *wheel;
    qel_tw_frame_ *next;          // the wheel's next frame
    qel_tw_timer_basic *delivering;  // the timer whose handler this tick calls, or null
};

namespace qel::tw {

using Frame = qel_tw_frame_;

// A tick or expiry begins: false when destroy has begun.
// REQUIRES: the wheel's mutex.
bool enter_locked(qel_tw *w, Frame *f) noexcept;
// It ends: true when the caller must free the wheel once it has released
// the mutex (destroy ran from one of its handlers).
// REQUIRES: the wheel's mutex; f is the innermost frame.
bool leave_locked(qel_tw *w, Frame *f) noexcept;
void free_wheel(qel_tw *w) noexcept;
qel_dt_buffer *time_buffer() noexcept;
// Detaches from the dispatch manager for destroy, without the wheel's mutex
// and without a record.
void detach_for_destroy(qel_tw *w) noexcept;

// ---- Owners ---------------------------------------------------------------
//
// The timer records hold no wheel, so a process-wide table keeps, for every
// timer started, the wheel it was last started on: the wheel whose mutex
// guards its links while it is linked. An entry outlives a stop or an expiry
// (it is a hint then: the timer's next link says whether it is linked) and
// goes when the timer is started on another wheel or its wheel is destroyed.
// The table's own locks are leaves: taken inside wheel locks, never around
// one (a wheel is only tried, never waited for, under them).

// The result of lock_owner.
enum class Owner {
    kHeld,    // the timer's wheel is the held one
    kNone,    // the timer has none: it is not linked
    kLocked,  // *other names its wheel, now locked as well
    kBusy,    // *other is locked by someone else: release the held wheel and retry
    kNoMemory,  // claim: the table could not take the timer
};

// With claim (a start), a timer that no wheel holds becomes held's.
// REQUIRES: held's mutex.
Owner lock_owner(const qel_tw_timer_basic *t, qel_tw *held, qel_tw **other, bool claim) noexcept;
// Notes w as the timer's wheel: false without memory.
// REQUIRES: w's mutex.
bool set_owner(const qel_tw_timer_basic *t, qel_tw *w) noexcept;
// Drops every entry that names w. REQUIRES: w's mutex.
void forget_owner(const qel_tw *w) noexcept;

}  // namespace qel::tw
