// What tw.cpp, tw_dm.cpp and tw_owner.cpp share: the ticks on a thread's
// stack, freeing a wheel, the time event buffer, and the side table that
// tells which wheel a timer was last started on and where its handler runs.
#pragma once

#include <qel/qel_trace.h>
#include <qel/qel_tw.h>

#include <optional>

#include "timer_scope.h"

// A tick or dispatch-manager expiry in progress on a thread's stack, listed
// both on that thread (its scope) and on its wheel.
struct qel_tw_frame_ {
    qel_timer_scope_ scope;
    qel_tw *wheel;
    qel_tw_frame_ *next;          // the wheel's next frame
    qel_tw_timer_basic *delivering;  // the timer whose handler this tick calls, or null
    // Listed in the owner table, because delivering has left this frame's
    // wheel while its handler runs (see set_owner).
    bool away;
    qel_tw_frame_ *next_away;     // the next frame listed with it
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

// A stop of t from another thread found its handler running: the record,
// unlinked, holds the stopped timer (not a new one, even where it was
// zero-filled since). REQUIRES: the lock that guards t's links, or the
// owner table's lock of t when no wheel guards it.
void mark_stopped(qel_tw_timer_basic *t) noexcept;

// ---- Owners ---------------------------------------------------------------
//
// The timer records hold no wheel, so a process-wide table keeps, for every
// timer started, the wheel it was last started on: the wheel whose mutex
// guards its links while it is linked. An entry outlives a stop or an expiry
// (it is a hint then: the timer's next link says whether it is linked) and
// changes when the timer is started on another wheel or its wheel is
// destroyed. A handler of the timer that a tick of its wheel runs is found
// among that wheel's frames; once the timer leaves that wheel (a start on
// another, or a destroy) while the handler runs, the tick's frame is listed
// in the table with the timer instead, until the handler returns, so that
// every stop and start of the timer still finds it, whichever wheel it
// names.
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

// With claim (a start), a timer that no wheel holds becomes held's. held may
// be null (nothing held): the timer's wheel is then only tried (kLocked or
// kBusy), or there is none. *away tells whether frames of other wheels run
// the timer's handler (see void_away).
// REQUIRES: held's mutex.
Owner lock_owner(const qel_tw_timer_basic *t, qel_tw *held, qel_tw **other, bool claim,
                 bool *away) noexcept;
// Notes w as the timer's wheel, which was from (null: none): from's frames
// that run its handler are listed with it. False without memory.
// REQUIRES: w's mutex, and from's.
bool set_owner(const qel_tw_timer_basic *t, qel_tw *w, qel_tw *from) noexcept;
// Drops every entry that names w, listing w's frames that run the handler
// of such a timer with it. REQUIRES: w's mutex.
void forget_owner(qel_tw *w) noexcept;

// The frames listed with the timer, those of this thread or of a thread that
// a forked child lacks aside (unvoid_away takes this thread's too):
// - void_away voids their restarts (see qel::timers::void_restarts) and,
//   when there are any, marks the record stopped: whether there were. It
//   does nothing and gives nullopt when the timer's wheel is no longer
//   owner, the one the caller holds (null: none), which only a start that
//   claimed the timer meanwhile can change;
// - unvoid_away makes their restarts count again (a start that counts);
// - wait_away waits, holding nothing else, until there are none.
// REQUIRES (void_away, unvoid_away): the mutex of the timer's wheel, when it
// has one.
std::optional<bool> void_away(qel_tw_timer_basic *t, const qel_tw *owner) noexcept;
void unvoid_away(const qel_tw_timer_basic *t) noexcept;
void wait_away(const qel_tw_timer_basic *t) noexcept;
// The frame's handler has returned: it leaves the timer's list.
// REQUIRES: the frame's wheel's mutex; f->away.
void leave_away(Frame *f) noexcept;

}  // namespace qel::tw
