// Hierarchical timing wheel: levels of slot lists, the packed tick word,
// cascading, the handler table and the tick. The attachment to a dispatch
// manager lives in tw_dm.cpp.
//
// A timer waits in the level of the highest base-`slots` digit in which its
// expiry and the current tick differ; every digit above that one is equal,
// so the timer's slot comes round (and moves it down) exactly when the
// current tick has caught up with those digits. Only the low 32 - type width
// bits of the expiry survive in the tick word; the full expiry is rebuilt
// from the current tick, which never trails it by 2^(32 - type width) or more.
//
// The records hold no wheel: tw_owner.cpp tells which wheel's mutex guards
// a linked timer, so that a start on another wheel moves it under both.
#include <qel/qel_mem.h>
#include <qel/qel_ppm.h>
#include <qel/qel_time.h>
#include <qel/qel_tw.h>

#include "errno_values.h"
#include "error_record.h"
#include "pthread_lock.h"
#include "scope_guard.h"
#include "tw_internal.h"

#include <sched.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

// Callers embed these records: their layout is the contract.
static_assert(offsetof(qel_tw_timer_basic, link.next) == 0);
static_assert(offsetof(qel_tw_timer_basic, link.prev) == sizeof(void *));
static_assert(offsetof(qel_tw_timer_basic, tick_word) == 2 * sizeof(void *));
static_assert(sizeof(qel_tw_timer_basic) == 3 * sizeof(void *));
static_assert(offsetof(qel_tw_timer, base) == 0);
static_assert(offsetof(qel_tw_timer, callback) == sizeof(qel_tw_timer_basic));
static_assert(offsetof(qel_tw_timer, context) == sizeof(qel_tw_timer_basic) + sizeof(void *));
static_assert(sizeof(qel_tw_timer) == sizeof(qel_tw_timer_basic) + 2 * sizeof(void *));

namespace qel::tw {

namespace {

using Link = qel_tw_link;
using Basic = qel_tw_timer_basic;

constexpr uint32_t kLevelBits = 32;

// ---- Trace buffers ----------------------------------------------------------

std::mutex g_time_buffer_mu;
qel_dt_buffer *g_time_buffer = nullptr;

void refuse(const char *code, const char *name) {
    QEL_ERROR_RECORD("%s invalid argument \"%s\"", code, name);
}

void wrong_mode(const char *code) {
    QEL_ERROR_RECORD("%s wheel in wrong mode for operation", code);
}

void out_of_memory(const char *code) { QEL_ERROR_RECORD("%s out of memory", code); }

// ---- Locking ----------------------------------------------------------------

PthreadMutexRef mutex_of(qel_tw *w) { return PthreadMutexRef(&w->mutex); }

// ---- Slot lists -------------------------------------------------------------
//
// A timer's next link is also its running flag, which qel_tw_timer_running
// reads without the mutex: every next link is written as an atomic (a plain
// store on the machines we build for), so that read races with nothing.

Basic *timer_of(Link *l) { return reinterpret_cast<Basic *>(l); }

void set_next(Link *l, Link *next) {
    std::atomic_ref<Link *>(l->next).store(next, std::memory_order_relaxed);
}

bool linked(const Basic *t) {
    return std::atomic_ref<Link *>(const_cast<Link *&>(t->link.next))
               .load(std::memory_order_relaxed) != nullptr;
}

void make_empty(Link *head) {
    set_next(head, head);
    head->prev = head;
}

bool empty(const Link *head) { return head->next == head; }

// REQUIRES: the wheel's mutex.
void append(Link *head, Basic *t) {
    Link *l = &t->link;
    l->prev = head->prev;
    set_next(l, head);
    set_next(head->prev, l);
    head->prev = l;
}

// What an unlinked timer's prev holds: only a record zero-filled and not
// started since has a null one, so that a new timer made in a stopped one's
// storage is told apart from it.
Link g_unlinked;

}  // namespace

void mark_stopped(Basic *t) noexcept { t->link.prev = &g_unlinked; }

namespace {

// REQUIRES: the mutex of the wheel the timer is linked in, or the caller's
// own serialisation with it.
void unlink(Basic *t) {
    Link *l = &t->link;
    set_next(l->prev, l->next);
    l->next->prev = l->prev;
    set_next(l, nullptr);
    l->prev = &g_unlinked;
}

// Whether a start of t on this thread is void: a stop on another thread
// found t's handler running here, and since then no start of t has counted
// (see restarts_count_again) nor has the record been zero-filled (a new
// timer).
// REQUIRES: the mutex of the wheel that guards t, when one does.
bool voided(const Basic *t) {
    return qel::timers::restart_voided(t) && t->link.prev != nullptr;
}

// A start of t that counts: the handlers of t running now, their restarts
// voided by an earlier stop, count as anyone's again (the later call wins):
// those that ticks of w run and, with away, those of other wheels that t
// has left meanwhile.
// REQUIRES: w's mutex, w guarding t.
void restarts_count_again(qel_tw *w, const Basic *t, bool away) {
    for (Frame *f = w->frames; f != nullptr; f = f->next) qel::timers::unvoid(&f->scope, t);
    if (away) unvoid_away(t);
}

// Moves every element of from to the tail of to; from becomes empty.
void splice_tail(Link *to, Link *from) {
    if (empty(from)) return;
    Link *first = from->next;
    Link *last = from->prev;
    first->prev = to->prev;
    set_next(to->prev, first);
    set_next(last, to);
    to->prev = last;
    make_empty(from);
}

// ---- Expiry ticks -----------------------------------------------------------

uint32_t width_mask(const qel_tw *w) { return w->tick_mask >> w->type_width; }

// The full 32-bit expiry tick of a running timer.
uint32_t full_expiry(const qel_tw *w, uint32_t word) {
    const uint32_t stored = word >> w->type_width;
    return w->current_tick + ((stored - w->current_tick) & width_mask(w));
}

uint32_t ticks_left(const qel_tw *w, uint32_t word) {
    return ((word >> w->type_width) - w->current_tick) & width_mask(w);
}

void append_at(qel_tw *w, uint32_t level, uint32_t expiry, Basic *t) {
    const uint32_t slot = (expiry >> (w->bits_per_level * level)) & w->slot_mask;
    append(&w->level_table[level][slot], t);
}

// Level and slot of an expiry, relative to the current tick. An expiry equal
// to the current tick is due: slot idx0 of level 0, which the tick that is
// cascading empties next. An expiry below the current tick wrapped past
// 2^32: it waits on the top level, whose slot comes round only after the
// current tick has wrapped too (its digits below may equal the current
// tick's, so the highest differing one would fire it on this revolution).
void place(qel_tw *w, Basic *t, uint32_t expiry) {
    const uint32_t now = w->current_tick;
    if (expiry < now) return append_at(w, w->levels - 1, expiry, t);
    const uint32_t diff = expiry ^ now;
    append_at(w, diff == 0 ? 0 : w->level_of_bit[31 - std::countl_zero(diff)], expiry, t);
}

// A new timer, ticks from now. Up to a revolution it goes on level 0, whose
// slot for the current tick the tick has already passed: a whole revolution
// comes back to it.
void place_new(qel_tw *w, Basic *t, uint32_t ticks, uint32_t expiry) {
    if (ticks <= w->slots) return append_at(w, 0, expiry, t);
    place(w, t, expiry);
}

uint32_t delay_ticks(const qel_tw *w, uint32_t delay_ms) {
    uint32_t ticks = (delay_ms >> w->granularity_shift) + ((delay_ms & (w->granularity - 1)) != 0);
    // 0 ms lands in the current tick's slot, a whole revolution away; the
    // tick word says so. A delay that the tick word cannot hold (only
    // within one granularity of 2^32 ms) is cut to the longest it can.
    if (ticks == 0) ticks = w->slots;
    if (ticks > width_mask(w)) ticks = width_mask(w);
    return ticks;
}

// ---- Starting ---------------------------------------------------------------

uint32_t jittered_delay(const qel_tw *w, uint32_t delay_ms, uint32_t percent) {
    if (w->granularity >= delay_ms * percent / 100) return delay_ms;
    timespec ts{};
    qel_time_msec_to_timespec(delay_ms, &ts);
    qel_time_calculate_jitter(&ts, percent, QEL_JITTER_LATER);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
    return ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}

struct Callback {
    qel_tw_callback fn;
    void *context;
};

// Holds w's mutex and, when the timer was last started on another wheel,
// that wheel's too. The other one is only tried while w is held (its holder
// may be waiting for w): when it is busy, w is let go and both are tried
// again. With no w (a stop that let go of every wheel while it waited) only
// the timer's own wheel is held, when it has one.
class TimerLock {
public:
    TimerLock(qel_tw *w, const Basic *t, bool claim)
        : wheel_(w), mu_(w != nullptr ? &w->mutex : nullptr), lock_(mu_, std::defer_lock) {
        if (w != nullptr) lock_.lock();
        while ((owner_ = lock_owner(t, w, &other_, claim, &away_)) == Owner::kBusy) {
            if (w != nullptr) lock_.unlock();
            sched_yield();
            if (w != nullptr) lock_.lock();
        }
        if (owner_ == Owner::kLocked) {
            other_mu_ = PthreadMutexRef(&other_->mutex);
            other_lock_ = std::unique_lock(other_mu_, std::adopt_lock);
        }
    }
    TimerLock(const TimerLock &) = delete;
    TimerLock &operator=(const TimerLock &) = delete;

    Owner owner() const { return owner_; }
    // The timer's links are guarded by one of the two wheels.
    bool guards_timer() const { return owner_ == Owner::kHeld || owner_ == Owner::kLocked; }
    // The wheel whose mutex guards the timer's links (when guards_timer()).
    qel_tw *guard() const { return owner_ == Owner::kLocked ? other_ : wheel_; }
    // Ticks of other wheels, which the timer has left, run its handler.
    bool away() const { return away_; }
    // Lets go of the named wheel when another one guards the timer.
    void keep_guard_only() {
        if (owner_ == Owner::kLocked && lock_.owns_lock()) lock_.unlock();
    }
    void leave_other() {
        if (other_lock_.owns_lock()) other_lock_.unlock();
    }
    void unlock() {
        leave_other();
        if (lock_.owns_lock()) lock_.unlock();
    }

private:
    qel_tw *wheel_;
    qel_tw *other_ = nullptr;
    PthreadMutexRef mu_;
    std::unique_lock<PthreadMutexRef> lock_;
    PthreadMutexRef other_mu_{nullptr};
    std::unique_lock<PthreadMutexRef> other_lock_;
    Owner owner_ = Owner::kNone;
    bool away_ = false;
};

// Links the timer for delay_ms from now; a callback timer also gets its
// callback, under the mutex under which a tick reads it. A timer linked in
// another wheel leaves it under both wheels' mutexes.
int start_timer(qel_tw *w, Basic *t, uint32_t delay_ms, const Callback *cb = nullptr) {
    uint32_t ticks = 0;
    uint32_t expiry = 0;
    {
        TimerLock lock(w, t, true);
        // The timer's handler, running here, was stopped from another thread
        // since it began, and no start has counted since: its restart is
        // void.
        if (voided(t)) return 0;
        if ((w->flags & QEL_TW_FLAG_INIT) == 0) {
            lock.unlock();
            QEL_ERROR_RECORD("TW wheel %p is being destroyed", static_cast<void *>(w));
            return EINVAL;
        }
        if (lock.owner() == Owner::kNoMemory ||
            (lock.owner() == Owner::kLocked && !set_owner(t, w, lock.guard()))) {
            lock.unlock();
            QEL_ERROR_RECORD("TW out of memory");
            return ENOMEM;
        }
        if (lock.guards_timer()) {
            restarts_count_again(lock.guard(), t, lock.away());
            if (linked(t)) unlink(t);
        }
        lock.leave_other();
        if (cb != nullptr) {
            auto *ct = reinterpret_cast<qel_tw_timer *>(t);
            ct->callback = cb->fn;
            ct->context = cb->context;
        }
        ticks = delay_ticks(w, delay_ms);
        expiry = w->current_tick + ticks;
        t->tick_word = (t->tick_word & w->type_mask) | (expiry << w->type_width);
        place_new(w, t, ticks, expiry);
    }
    QEL_DT_LOG(nullptr, time_buffer(), QEL_DT_LEVEL_INFO,
               "TW timer start tmr %p wheel %p delay %u ticks %u", static_cast<void *>(t),
               static_cast<void *>(w), ticks, expiry);
    return 0;
}

// ---- Handler table ----------------------------------------------------------

// Marks an entry cleared by qel_tw_set_handler; never called by a tick. Its
// address must stay its own.
__attribute__((noipa)) void no_handler(qel_tw_timer_basic *) {}

// Read before the mutex is taken, also by a handler while another thread's
// destroy clears INIT: once the wheel is out, the word is written atomically.
uint32_t unlocked_flags(const qel_tw *w) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(w->flags))
        .load(std::memory_order_relaxed);
}

bool typed(const qel_tw *w) { return (unlocked_flags(w) & QEL_TW_FLAG_TYPED) != 0; }

qel_tw_handler_entry *new_table(const qel_tw *w) {
    return static_cast<qel_tw_handler_entry *>(
        qel_named_calloc(w->max_types, sizeof(qel_tw_handler_entry), QEL_MEM_TIMER));
}

// REQUIRES: the wheel's mutex (or a wheel no other thread sees).
qel_tw_handler lookup_handler(qel_tw *w, uint8_t type) {
    if (w->global_handler != nullptr) {
        QEL_ERROR_RECORD("%s global wheel handler is set", "TW27");
        return nullptr;
    }
    if (type == 0 || type >= w->max_types || w->handler_table == nullptr) {
        QEL_ERROR_RECORD("TW handler type is not set for the wheel %p", static_cast<void *>(w));
        return nullptr;
    }
    const qel_tw_handler_entry &e = w->handler_table[type - 1];
    if (e.handler == no_handler) {
        QEL_ERROR_RECORD("TW handler for type %u is NULL", unsigned(type));
        return nullptr;
    }
    // The entry is the type's own only when it says so.
    return e.type == type ? e.handler : nullptr;
}

// ---- Tick -------------------------------------------------------------------

using qel::timers::alive;
using qel::timers::on_this_thread;

// The wheel's ticks on this thread's stack (a destroy called from a handler),
// and those on other threads that this process still has.
// REQUIRES: the wheel's mutex.
uint32_t own_frames(const qel_tw *w) {
    uint32_t n = 0;
    for (const Frame *f = w->frames; f != nullptr; f = f->next) n += on_this_thread(&f->scope);
    return n;
}

uint32_t live_frames(const qel_tw *w) {
    uint32_t n = 0;
    for (const Frame *f = w->frames; f != nullptr; f = f->next) n += alive(&f->scope);
    return n;
}

// The stops waiting on the wheel; those of threads a forked child does not
// have are forgotten there. Every use of the wheel's condition comes here
// first.
// REQUIRES: the wheel's mutex.
uint32_t &stop_waiters(qel_tw *w) {
    if (qel::timers::renew_after_fork(&w->idle, &w->idle_gen)) w->stop_waiters = 0;
    return w->stop_waiters;
}

void wake_waiters(qel_tw *w) {
    stop_waiters(w);
    pthread_cond_broadcast(&w->idle);
}

// REQUIRES: the wheel's mutex.
void advance(qel_tw *w) {
    w->current_tick = (w->current_tick + 1) & w->tick_mask;
    const uint32_t idx0 = w->current_tick & w->slot_mask;
    if (idx0 == 0) {
        for (uint32_t level = 1; level < w->levels; ++level) {
            const uint32_t idx = (w->current_tick >> (w->bits_per_level * level)) & w->slot_mask;
            Link moving;
            make_empty(&moving);
            splice_tail(&moving, &w->level_table[level][idx]);
            while (!empty(&moving)) {
                Basic *t = timer_of(moving.next);
                unlink(t);
                place(w, t, full_expiry(w, t->tick_word));
            }
            if (idx != 0) break;
        }
    }
    splice_tail(&w->expiring, &w->level_table[0][idx0]);
}

// Calls the handler of t, which must return (see call_handler).
template <class Call>
void call(qel_tw *w, Basic *t, Call &&handler) {
    qel::timers::call_handler(handler, [w, t](const char *what) {
        QEL_ERROR_RECORD("TW timer handler of tmr %p wheel %p %s; handlers must return",
                         static_cast<void *>(t), static_cast<void *>(w), what);
    });
}

// Runs the due timers one by one, releasing the mutex around each handler.
// The frame names the timer from its unlinking until its handler has
// returned, so that a stop on another thread waits that long; after that
// the timer's record is not read again.
// Leaves with the mutex held, also when destroy has begun meanwhile.
// REQUIRES: the wheel's mutex.
void run_expiring(qel_tw *w, Frame *f) {
    while ((w->flags & QEL_TW_FLAG_INIT) != 0 && !empty(&w->expiring)) {
        Basic *t = timer_of(w->expiring.next);
        unlink(t);
        f->delivering = t;
        qel_dt_buffer *events = time_buffer();
        if (typed(w) && w->global_handler != nullptr) {
            qel_tw_handler h = w->global_handler;
            pthread_mutex_unlock(&w->mutex);
            QEL_DT_LOG(nullptr, events, QEL_DT_LEVEL_INFO, "TW timer expired tmr %p wheel %p",
                       static_cast<void *>(t), static_cast<void *>(w));
            call(w, t, [h, t] { h(t); });
        } else if (!typed(w)) {
            auto *ct = reinterpret_cast<qel_tw_timer *>(t);
            qel_tw_callback cb = ct->callback;
            void *ctx = ct->context;
            pthread_mutex_unlock(&w->mutex);
            QEL_DT_LOG(nullptr, events, QEL_DT_LEVEL_INFO, "TW timer expired tmr %p wheel %p",
                       static_cast<void *>(t), static_cast<void *>(w));
            QEL_DT_LOG(nullptr, events, QEL_DT_LEVEL_INFO,
                       "TW timer calling user callback %p tmr %p", reinterpret_cast<void *>(cb),
                       static_cast<void *>(t));
            if (cb != nullptr) call(w, t, [cb, w, ct, ctx] { cb(w, ct, ctx); });
        } else {
            qel_tw_handler h = lookup_handler(w, uint8_t(t->tick_word & w->type_mask));
            pthread_mutex_unlock(&w->mutex);
            QEL_DT_LOG(nullptr, events, QEL_DT_LEVEL_INFO, "TW timer expired tmr %p wheel %p",
                       static_cast<void *>(t), static_cast<void *>(w));
            if (h != nullptr) call(w, t, [h, t] { h(t); });
        }
        pthread_mutex_lock(&w->mutex);
        if (f->away) leave_away(f);
        f->delivering = nullptr;
        qel::timers::handler_returned(&f->scope);
        if (w->stop_waiters != 0) wake_waiters(w);
    }
}

// ---- Stopping ---------------------------------------------------------------

// Whether a tick runs (or is about to run) the timer's handler on a thread
// this process still has.
// REQUIRES: the wheel's mutex.
bool delivered(const qel_tw *w, const Basic *t) {
    for (const Frame *f = w->frames; f != nullptr; f = f->next)
        if (f->delivering == t && alive(&f->scope)) return true;
    return false;
}

// A stop of t: the ticks of w that run its handler on other threads drop
// the restarts that handler makes from now on, and the record is marked
// stopped. Whether there is such a tick.
// REQUIRES: the wheel's mutex.
bool void_restarts(qel_tw *w, Basic *t) {
    bool any = false;
    for (Frame *f = w->frames; f != nullptr; f = f->next) {
        if (f->delivering != t || !alive(&f->scope) || on_this_thread(&f->scope)) continue;
        qel::timers::void_restarts(&f->scope, t);
        any = true;
    }
    if (any) mark_stopped(t);
    return any;
}

// Unlinks the timer, and voids the restarts of its handler wherever a tick
// on another thread runs it (on its wheel, or on one it left meanwhile), so
// that the stop is final whether it waits or not. The stop itself is never
// void: whoever started the timer, it is stopped when this returns. On a
// thread that runs no timer handler it then waits until no other thread
// runs the handler, and unlinks once more what was started meanwhile.
// Inside a handler (of any wheel or tree) it never waits: two handlers that
// stop each other's timers would wait for each other. A wait in a wheel
// ends when its destroy begins (destroy, which may run in that very
// handler, waits for these stops); the handler, whose wheel has then let
// go of its timer, is waited for in the owner table, where no destroy
// waits for the stop. After a wait only the timer's own wheel is taken:
// the named one may be gone.
void stop_timer(qel_tw *w, Basic *t) {
    const bool may_wait = !qel::timers::in_handler();
    for (qel_tw *named = w;; named = nullptr) {
        TimerLock lock(named, t, false);
        qel_tw *g = lock.guards_timer() ? lock.guard() : nullptr;
        if (g != nullptr && linked(t)) unlink(t);
        bool any = g != nullptr && void_restarts(g, t);
        if (lock.away()) {
            const std::optional<bool> found = void_away(t, g);
            if (!found) continue;  // claimed by a start meanwhile
            any = any || *found;
        }
        if (!any || !may_wait) return;
        if (g == nullptr || !delivered(g, t)) {
            lock.unlock();
            wait_away(t);
            continue;
        }
        lock.keep_guard_only();
        ++stop_waiters(g);
        while ((g->flags & QEL_TW_FLAG_INIT) != 0 && delivered(g, t))
            pthread_cond_wait(&g->idle, &g->mutex);
        --stop_waiters(g);
        if ((g->flags & QEL_TW_FLAG_INIT) == 0) wake_waiters(g);
    }
}

// ---- Creation ---------------------------------------------------------------

void free_levels(qel_tw *w) {
    if (w->level_table == nullptr) return;
    for (uint32_t i = 0; i < w->levels; ++i) qel_named_free(w->level_table[i]);
    qel_named_free(static_cast<void *>(w->level_table));
    w->level_table = nullptr;
}

uint32_t slots_for(uint32_t n) {
    uint32_t slots = QEL_TW_MIN_SLOTS;
    while (slots <= n && slots < QEL_TW_MAX_SLOTS) slots <<= 1;
    return slots;
}

bool allocate_levels(qel_tw *w) {
    w->level_table =
        static_cast<Link **>(qel_named_calloc(w->levels, sizeof(Link *), QEL_MEM_TIMER));
    if (w->level_table == nullptr) return false;
    for (uint32_t i = 0; i < w->levels; ++i) {
        w->level_table[i] =
            static_cast<Link *>(qel_named_malloc(w->slots * sizeof(Link), QEL_MEM_TIMER));
        if (w->level_table[i] == nullptr) return false;
        for (uint32_t s = 0; s < w->slots; ++s) make_empty(&w->level_table[i][s]);
    }
    return true;
}

struct WheelFree {
    void operator()(qel_tw *w) const { qel_named_free(w); }
};
using WheelPtr = std::unique_ptr<qel_tw, WheelFree>;

// Every timer still linked, in a slot or due, is let go of.
// REQUIRES: the wheel's mutex.
void unlink_all(qel_tw *w) {
    auto drain = [](Link *head) {
        while (!empty(head)) unlink(timer_of(head->next));
    };
    for (uint32_t level = 0; level < w->levels; ++level)
        for (uint32_t s = 0; s < w->slots; ++s) drain(&w->level_table[level][s]);
    drain(&w->expiring);
}

}  // namespace

qel_dt_buffer *time_buffer() noexcept {
    qel_dt_buffer *b = nullptr;
    int rc = trace::open_once(
        g_time_buffer, g_time_buffer_mu,
        [](qel_dt_buffer **out) {
            int32_t size = QEL_PPM_TIME_BUFFER_EVENTS_SIZE_DEFAULT;
            if (qel_ppm_get_integer(QEL_PPM_TIME_BUFFER_EVENTS_SIZE,
                                    QEL_PPM_TIME_BUFFER_EVENTS_SIZE_DEFAULT, &size) != 0 ||
                size <= 0)
                size = QEL_PPM_TIME_BUFFER_EVENTS_SIZE_DEFAULT;
            return qel_dt_buffer_init(out, "qel.time.buffer.events", 0, uint32_t(size));
        },
        &b);
    return rc == 0 ? b : nullptr;
}

// A tick or a dispatch-manager expiry begins: false when destroy has begun.
// REQUIRES: the wheel's mutex.
bool enter_locked(qel_tw *w, Frame *f) noexcept {
    if ((w->flags & QEL_TW_FLAG_INIT) == 0) return false;
    f->wheel = w;
    f->next = w->frames;
    f->delivering = nullptr;
    // The frame lives on the caller's stack until its leave_locked pops it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
    w->frames = f;
    qel::timers::enter(&f->scope);
#pragma GCC diagnostic pop
    return true;
}

// It ends: true when the caller must free the wheel once it has released
// the mutex (destroy ran from one of its handlers).
// REQUIRES: the wheel's mutex; f is the innermost frame.
bool leave_locked(qel_tw *w, Frame *f) noexcept {
    qel::timers::leave(&f->scope);
    for (Frame **p = &w->frames; *p != nullptr; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            break;
        }
    }
    if ((w->flags & QEL_TW_FLAG_INIT) != 0) return false;
    wake_waiters(w);
    return w->free_when_idle != 0 && live_frames(w) == 0;
}

void free_wheel(qel_tw *w) noexcept {
    pthread_cond_destroy(&w->idle);
    pthread_mutex_destroy(&w->mutex);
    free_levels(w);
    qel_named_free(w->handler_table);
    qel_named_free(w);
}

}  // namespace qel::tw

using namespace qel::tw;
using qel::PthreadMutexRef;
using qel::ScopeGuard;

extern "C" {

QEL_API int qel_tw_init_wheel(qel_tw **wheel_out, uint32_t granularity, uint32_t range,
                              uint8_t max_types, int mode, qel_tw_handler handler,
                              uint8_t catch_up) {
    (void)qel::trace::error_buffer();
    (void)time_buffer();
    if (wheel_out == nullptr || *wheel_out != nullptr) {
        refuse("TW1", "wheel");
        return EINVAL;
    }
    WheelPtr w(static_cast<qel_tw *>(qel_named_calloc(1, sizeof(qel_tw), QEL_MEM_TIMER)));
    if (!w) {
        out_of_memory("TW22");
        return ENOMEM;
    }
    if (granularity == 0 || granularity > range || !std::has_single_bit(granularity)) {
        refuse("TW2", "granularity");
        return EINVAL;
    }
    w->granularity = granularity;
    w->granularity_shift = uint32_t(std::countr_zero(granularity));
    if (int rc = pthread_mutex_init(&w->mutex, nullptr); rc != 0) {
        QEL_ERROR_RECORD("%s mutex init failed", "TW23");
        return rc;
    }
    ScopeGuard undo_mutex([&w] { pthread_mutex_destroy(&w->mutex); });
    if (int rc = pthread_cond_init(&w->idle, nullptr); rc != 0) {
        QEL_ERROR_RECORD("%s mutex init failed", "TW23");
        return rc;
    }
    ScopeGuard undo_cond([&w] { pthread_cond_destroy(&w->idle); });
    w->idle_gen = qel::timers::g_generation.load(std::memory_order_relaxed);

    w->global_handler = handler;
    w->slots = slots_for(range / granularity);
    w->bits_per_level = uint32_t(std::countr_zero(w->slots));
    w->slot_mask = w->slots - 1;
    w->levels = (kLevelBits + w->bits_per_level - 1) / w->bits_per_level;
    for (uint32_t bit = 0; bit < 32; ++bit) w->level_of_bit[bit] = uint8_t(bit / w->bits_per_level);
    w->current_tick = 0;
    w->tick_mask = 0xffffffffu;
    w->type_width = w->granularity_shift;
    if (mode == QEL_TW_MODE_TYPED) {
        w->flags = QEL_TW_FLAG_TYPED;
        if (max_types == 0 || max_types > granularity) {
            refuse("TW3", "max_types");
            return EINVAL;
        }
        w->type_mask = granularity - 1;
    } else if (mode == QEL_TW_MODE_CALLBACK) {
        w->flags = QEL_TW_FLAG_CALLBACK;
        w->type_mask = 0;
    } else {
        refuse("TW4", "mode");
        return EINVAL;
    }
    w->max_types = max_types;

    if (!allocate_levels(w.get())) {
        free_levels(w.get());
        out_of_memory("TW24");
        return ENOMEM;
    }
    if (catch_up != 0) w->flags |= QEL_TW_FLAG_CATCH_UP;
    make_empty(&w->expiring);
    w->flags |= QEL_TW_FLAG_INIT;
    undo_cond.dismiss();
    undo_mutex.dismiss();
    *wheel_out = w.release();
    QEL_DT_LOG(nullptr, time_buffer(), QEL_DT_LEVEL_INFO,
               "TW wheel init successful %p granularity %u", static_cast<void *>(*wheel_out),
               granularity);
    return 0;
}

QEL_API void qel_tw_destroy_wheel(qel_tw **wheel_ptr) {
    if (wheel_ptr == nullptr) {
        refuse("TW5", "wheel");
        return;
    }
    qel_tw *w = *wheel_ptr;
    if (w == nullptr || w->level_table == nullptr) {
        refuse("TW6", "wheel");
        return;
    }
    // No expiry of the dispatch manager reaches the wheel after this.
    detach_for_destroy(w);
    bool deferred = false;
    {
        PthreadMutexRef mu = mutex_of(w);
        std::lock_guard lock(mu);
        std::atomic_ref<uint32_t>(w->flags).fetch_and(~QEL_TW_FLAG_INIT,
                                                      std::memory_order_relaxed);
        unlink_all(w);
        // After this no start finds the wheel named for a timer.
        forget_owner(w);
        // Stops waiting for a handler leave now.
        wake_waiters(w);
        // Ticks on other threads finish the handler they are in; those on
        // this thread's stack (destroy from a handler) cannot, and the last
        // of them frees the wheel when it leaves.
        const uint32_t own = own_frames(w);
        while (live_frames(w) > own || stop_waiters(w) != 0)
            pthread_cond_wait(&w->idle, &w->mutex);
        if (own > 0) {
            w->free_when_idle = 1;
            deferred = true;
        }
    }
    if (!deferred) free_wheel(w);
    *wheel_ptr = nullptr;
}

QEL_API int qel_tw_tick(qel_tw *wheel) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("TW wheel is NULL when attempting to tick");
        return EINVAL;
    }
    PthreadMutexRef mu = mutex_of(wheel);
    std::unique_lock lock(mu);
    Frame frame{};
    if (!enter_locked(wheel, &frame)) return EINVAL;
    advance(wheel);
    run_expiring(wheel, &frame);
    const bool free_it = leave_locked(wheel, &frame);
    // The result of this release is the tick's.
    lock.release();
    const int rc = pthread_mutex_unlock(&wheel->mutex);
    if (free_it) free_wheel(wheel);
    return rc;
}

QEL_API uint32_t qel_tw_granularity(qel_tw *wheel) {
    return wheel == nullptr ? 0 : wheel->granularity;
}

QEL_API int qel_tw_set_handler(qel_tw *tw, uint8_t type, qel_tw_handler handler) {
    if (tw == nullptr) {
        refuse("TW7", "tw");
        return EINVAL;
    }
    if (!typed(tw)) {
        wrong_mode("TW25");
        return EINVAL;
    }
    PthreadMutexRef mu = mutex_of(tw);
    std::unique_lock lock(mu);
    if (tw->global_handler != nullptr) {
        lock.unlock();
        refuse("TW8", "handler");
        return EINVAL;
    }
    // Each valid type has an entry of its own, so no two types can share one.
    if (type == 0 || type >= tw->max_types) {
        lock.unlock();
        refuse("TW9", "type");
        return EINVAL;
    }
    if (tw->handler_table == nullptr && (tw->handler_table = new_table(tw)) == nullptr) {
        lock.unlock();
        out_of_memory("TW30");
        return ENOMEM;
    }
    qel_tw_handler_entry &e = tw->handler_table[type - 1];
    if (handler == nullptr) {
        e = {0, no_handler};
        return 0;
    }
    if (e.type != 0 && e.type != type) {
        lock.unlock();
        QEL_ERROR_RECORD("%s hash table collision", "TW26");
        return EEXIST;
    }
    e = {type, handler};
    return 0;
}

QEL_API qel_tw_handler qel_tw_get_handler(qel_tw *wheel, uint8_t type) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("TW wheel is NULL when attempting to get a handler");
        return nullptr;
    }
    PthreadMutexRef mu = mutex_of(wheel);
    std::lock_guard lock(mu);
    return lookup_handler(wheel, type);
}

QEL_API int qel_tw_load_table(qel_tw *wheel, const qel_tw_handler_entry *tbl) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("TW wheel is NULL when attempting to load a table");
        return EINVAL;
    }
    if (wheel->global_handler != nullptr) {
        QEL_ERROR_RECORD("%s global wheel handler is set", "TW28");
        return EINVAL;
    }
    if (!typed(wheel)) {
        wrong_mode("TW29");
        return EINVAL;
    }
    if (tbl == nullptr) {
        refuse("TW10", "tbl");
        return EINVAL;
    }
    qel_tw_handler_entry *table = new_table(wheel);
    if (table == nullptr) {
        out_of_memory("TW30");
        return ENOMEM;
    }
    for (uint32_t read = 0; read < wheel->max_types && tbl[read].type != 0; ++read) {
        const qel_tw_handler_entry &e = tbl[read];
        if (e.type < wheel->max_types) table[e.type - 1] = e;
    }
    qel_tw_handler_entry *old = nullptr;
    {
        PthreadMutexRef mu = mutex_of(wheel);
        std::lock_guard lock(mu);
        old = wheel->handler_table;
        wheel->handler_table = table;
    }
    // A tick copies the handler out under the mutex, so nothing reads the
    // old table any more.
    qel_named_free(old);
    return 0;
}

QEL_API int qel_tw_timer_basic_start(qel_tw *wheel, qel_tw_timer_basic *timer, uint32_t delay_ms) {
    if (wheel == nullptr) {
        refuse("TW11", "wheel");
        return EINVAL;
    }
    if (timer == nullptr) {
        refuse("TW12", "timer");
        return EINVAL;
    }
    if (!typed(wheel)) {
        wrong_mode("TW29");
        return EINVAL;
    }
    return start_timer(wheel, timer, delay_ms);
}

QEL_API int qel_tw_timer_basic_start_jittered(qel_tw *wheel, qel_tw_timer_basic *timer,
                                              uint32_t delay_ms, uint32_t jitter_percent) {
    if (wheel == nullptr) {
        refuse("TW16", "wheel");
        return EINVAL;
    }
    if (timer == nullptr) {
        refuse("TW17", "timer");
        return EINVAL;
    }
    return qel_tw_timer_basic_start(wheel, timer, jittered_delay(wheel, delay_ms, jitter_percent));
}

QEL_API int qel_tw_timer_start(qel_tw *wheel, qel_tw_timer *timer, uint32_t delay_ms,
                               qel_tw_callback callback, void *context) {
    if (wheel == nullptr) {
        refuse("TW13", "wheel");
        return EINVAL;
    }
    if (timer == nullptr) {
        refuse("TW14", "timer");
        return EINVAL;
    }
    if (callback == nullptr) {
        refuse("TW15", "handler");
        return EINVAL;
    }
    if (typed(wheel)) {
        wrong_mode("TW30");
        return EINVAL;
    }
    const Callback cb{callback, context};
    return start_timer(wheel, &timer->base, delay_ms, &cb);
}

QEL_API int qel_tw_timer_start_jittered(qel_tw *wheel, qel_tw_timer *timer, uint32_t delay_ms,
                                        uint32_t jitter_percent, qel_tw_callback callback,
                                        void *context) {
    if (wheel == nullptr) {
        refuse("TW18", "wheel");
        return EINVAL;
    }
    if (timer == nullptr) {
        refuse("TW19", "timer");
        return EINVAL;
    }
    if (callback == nullptr) {
        refuse("TW20", "handler");
        return EINVAL;
    }
    if (typed(wheel)) {
        wrong_mode("TW31");
        return EINVAL;
    }
    const Callback cb{callback, context};
    return start_timer(wheel, &timer->base, jittered_delay(wheel, delay_ms, jitter_percent), &cb);
}

// The caller serialises with the wheel: no lock is taken.
QEL_API void qel_tw_timer_basic_stop(qel_tw_timer_basic *timer) {
    if (timer == nullptr) {
        QEL_ERROR_RECORD("TW tmr is NULL when attempting to stop it");
        return;
    }
    if (linked(timer)) unlink(timer);
    QEL_DT_LOG(nullptr, time_buffer(), QEL_DT_LEVEL_INFO, "TW timer stop tmr %p",
               static_cast<void *>(timer));
}

QEL_API void qel_tw_timer_stop(qel_tw_timer *timer) {
    qel_tw_timer_basic_stop(timer == nullptr ? nullptr : &timer->base);
}

QEL_API void qel_tw_timer_basic_stop_r(qel_tw *wheel, qel_tw_timer_basic *timer) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("TW wheel is NULL when attempting stop");
        return;
    }
    if (timer == nullptr) {
        QEL_ERROR_RECORD("TW tmr is NULL when attempting to stop it");
        return;
    }
    // Under the mutex of the wheel the timer runs in, which is this one
    // unless the caller moved it.
    stop_timer(wheel, timer);
    QEL_DT_LOG(nullptr, time_buffer(), QEL_DT_LEVEL_INFO, "TW timer stop tmr %p wheel %p",
               static_cast<void *>(timer), static_cast<void *>(wheel));
}

QEL_API void qel_tw_timer_stop_r(qel_tw *wheel, qel_tw_timer *timer) {
    qel_tw_timer_basic_stop_r(wheel, timer == nullptr ? nullptr : &timer->base);
}

QEL_API bool qel_tw_timer_basic_running(const qel_tw_timer_basic *timer) {
    return timer != nullptr && linked(timer);
}

QEL_API bool qel_tw_timer_running(const qel_tw_timer *timer) {
    return timer != nullptr && qel_tw_timer_basic_running(&timer->base);
}

QEL_API uint32_t qel_tw_timer_basic_remaining(qel_tw *wheel, const qel_tw_timer_basic *timer) {
    if (wheel == nullptr || timer == nullptr) return 0;
    PthreadMutexRef mu = mutex_of(wheel);
    std::lock_guard lock(mu);
    if (!linked(timer)) return 0;
    return ticks_left(wheel, timer->tick_word) << wheel->granularity_shift;
}

QEL_API uint32_t qel_tw_timer_remaining(qel_tw *wheel, const qel_tw_timer *timer) {
    return timer == nullptr ? 0 : qel_tw_timer_basic_remaining(wheel, &timer->base);
}

QEL_API uint8_t qel_tw_timer_basic_get_type(qel_tw *wheel, const qel_tw_timer_basic *timer) {
    if (wheel == nullptr || timer == nullptr) return 0;
    PthreadMutexRef mu = mutex_of(wheel);
    std::lock_guard lock(mu);
    return uint8_t(timer->tick_word & wheel->type_mask);
}

QEL_API void qel_tw_timer_basic_set_type(qel_tw *wheel, qel_tw_timer_basic *timer, uint8_t type) {
    if (wheel == nullptr || timer == nullptr) return;
    PthreadMutexRef mu = mutex_of(wheel);
    std::lock_guard lock(mu);
    timer->tick_word = (timer->tick_word & ~wheel->type_mask) | (type & wheel->type_mask);
}

}  // extern "C"
