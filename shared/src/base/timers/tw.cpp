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
#include <qel/qel_mem.h>
#include <qel/qel_ppm.h>
#include <qel/qel_time.h>
#include <qel/qel_tw.h>

#include "error_record.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

namespace qel::tw {

// Shared with tw_dm.cpp, which declares the same.
// A tick or dispatch-manager expiry in progress on this thread's stack.
struct Frame {
    qel_tw *wheel;
    Frame *up;
};
bool enter_locked(qel_tw *w, Frame *f) noexcept;
bool leave_locked(qel_tw *w, Frame *f) noexcept;
void free_wheel(qel_tw *w) noexcept;
qel_dt_buffer *time_buffer() noexcept;
// Defined in tw_dm.cpp: detaches for destroy, without the wheel's mutex.
void detach_for_destroy(qel_tw *w) noexcept;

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

class Lock {
public:
    explicit Lock(qel_tw *w) : w_(w) { pthread_mutex_lock(&w_->mutex); }
    ~Lock() {
        if (w_ != nullptr) pthread_mutex_unlock(&w_->mutex);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    // Early release; the result of the unlock.
    int release() {
        int rc = pthread_mutex_unlock(&w_->mutex);
        w_ = nullptr;
        return rc;
    }

private:
    qel_tw *w_;
};

qel_tw *load_wheel(const Basic *t) {
    return std::atomic_ref<qel_tw *>(const_cast<Basic *>(t)->wheel).load(std::memory_order_acquire);
}

void store_wheel(Basic *t, qel_tw *w) {
    std::atomic_ref<qel_tw *>(t->wheel).store(w, std::memory_order_release);
}

// Runs fn(wheel) under the mutex of the wheel the timer is linked in, and
// returns its result; fallback when the timer is not running. The timer may
// expire, or be restarted on another wheel, while its wheel is being locked:
// the wheel is read again under the lock until it holds still.
template <class Fn, class R>
R with_timer_wheel(const Basic *t, R fallback, Fn &&fn) {
    for (;;) {
        qel_tw *w = load_wheel(t);
        if (w == nullptr) return fallback;
        Lock lock(w);
        if (load_wheel(t) == w) return fn(w);
    }
}

// ---- Slot lists -------------------------------------------------------------

Basic *timer_of(Link *l) { return reinterpret_cast<Basic *>(l); }

void make_empty(Link *head) { head->next = head->prev = head; }

bool empty(const Link *head) { return head->next == head; }

// REQUIRES: the wheel's mutex.
void append(qel_tw *w, Link *head, Basic *t) {
    Link *l = &t->link;
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
    store_wheel(t, w);
}

// REQUIRES: the mutex of the wheel the timer is linked in.
void unlink(Basic *t) {
    Link *l = &t->link;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
    store_wheel(t, nullptr);
}

// Moves every element of from to the tail of to; from becomes empty.
void splice_tail(Link *to, Link *from) {
    if (empty(from)) return;
    Link *first = from->next;
    Link *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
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

// Level and slot of an expiry, relative to the current tick. An expiry equal
// to the current tick is due: slot idx0 of level 0, which the tick that is
// cascading empties next.
void place(qel_tw *w, Basic *t, uint32_t expiry) {
    const uint32_t diff = expiry ^ w->current_tick;
    const uint32_t level = diff == 0 ? 0 : w->level_of_bit[31 - std::countl_zero(diff)];
    const uint32_t slot = (expiry >> (w->bits_per_level * level)) & w->slot_mask;
    append(w, &w->level_table[level][slot], t);
}

uint32_t delay_ticks(const qel_tw *w, uint32_t delay_ms) {
    uint32_t ticks = (delay_ms >> w->granularity_shift) + ((delay_ms & (w->granularity - 1)) != 0);
    // 0 ms is due at the next tick; a delay that the tick word cannot hold
    // (only within one granularity of 2^32 ms) is cut to the longest it can.
    if (ticks == 0) ticks = 1;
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

// Links the timer for delay_ms from now; a callback timer also gets its
// callback, under the mutex under which a tick reads it.
int start_timer(qel_tw *w, Basic *t, uint32_t delay_ms, const Callback *cb = nullptr) {
    // A timer still running in another wheel leaves that one first.
    if (qel_tw *other = load_wheel(t); other != nullptr && other != w) {
        with_timer_wheel(t, 0, [&](qel_tw *) {
            unlink(t);
            return 0;
        });
    }
    uint32_t ticks = 0;
    uint32_t expiry = 0;
    {
        Lock lock(w);
        if ((w->flags & QEL_TW_FLAG_INIT) == 0) {
            lock.release();
            QEL_ERROR_RECORD("TW wheel %p is being destroyed", static_cast<void *>(w));
            return 22;
        }
        if (load_wheel(t) == w) unlink(t);
        if (cb != nullptr) {
            auto *ct = reinterpret_cast<qel_tw_timer *>(t);
            ct->callback = cb->fn;
            ct->context = cb->context;
        }
        ticks = delay_ticks(w, delay_ms);
        expiry = w->current_tick + ticks;
        t->tick_word = (t->tick_word & w->type_mask) | (expiry << w->type_width);
        place(w, t, expiry);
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

bool typed(const qel_tw *w) { return (w->flags & QEL_TW_FLAG_TYPED) != 0; }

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

// The ticks on this thread's stack, so that a destroy called from a handler
// knows which of the wheel's ticks are its own.
thread_local Frame *t_frames = nullptr;

uint32_t own_frames(const qel_tw *w) {
    uint32_t n = 0;
    for (const Frame *f = t_frames; f != nullptr; f = f->up) n += f->wheel == w;
    return n;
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

// Runs the due timers one by one, releasing the mutex around each handler.
// Leaves with the mutex held, also when destroy has begun meanwhile.
// REQUIRES: the wheel's mutex.
void run_expiring(qel_tw *w) {
    while ((w->flags & QEL_TW_FLAG_INIT) != 0 && !empty(&w->expiring)) {
        Basic *t = timer_of(w->expiring.next);
        unlink(t);
        qel_dt_buffer *events = time_buffer();
        if (typed(w) && w->global_handler != nullptr) {
            qel_tw_handler h = w->global_handler;
            pthread_mutex_unlock(&w->mutex);
            QEL_DT_LOG(nullptr, events, QEL_DT_LEVEL_INFO, "TW timer expired tmr %p wheel %p",
                       static_cast<void *>(t), static_cast<void *>(w));
            h(t);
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
            if (cb != nullptr) cb(w, ct, ctx);
        } else {
            qel_tw_handler h = lookup_handler(w, uint8_t(t->tick_word & w->type_mask));
            pthread_mutex_unlock(&w->mutex);
            QEL_DT_LOG(nullptr, events, QEL_DT_LEVEL_INFO, "TW timer expired tmr %p wheel %p",
                       static_cast<void *>(t), static_cast<void *>(w));
            if (h != nullptr) h(t);
        }
        pthread_mutex_lock(&w->mutex);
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
    ++w->active;
    *f = {w, t_frames};
    // The frame lives on the caller's stack until its leave_locked pops it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
    t_frames = f;
#pragma GCC diagnostic pop
    return true;
}

// It ends: true when the caller must free the wheel once it has released
// the mutex (destroy ran from one of its handlers).
// REQUIRES: the wheel's mutex; f is the innermost frame.
bool leave_locked(qel_tw *w, Frame *f) noexcept {
    t_frames = f->up;
    --w->active;
    if ((w->flags & QEL_TW_FLAG_INIT) != 0) return false;
    pthread_cond_broadcast(&w->idle);
    return w->active == 0 && w->free_when_idle != 0;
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

extern "C" {

QEL_API int qel_tw_init_wheel(qel_tw **wheel_out, uint32_t granularity, uint32_t range,
                              uint8_t max_types, int mode, qel_tw_handler handler,
                              uint8_t catch_up) {
    (void)qel::trace::error_buffer();
    (void)time_buffer();
    if (wheel_out == nullptr || *wheel_out != nullptr) {
        refuse("TW1", "wheel");
        return 22;
    }
    WheelPtr w(static_cast<qel_tw *>(qel_named_calloc(1, sizeof(qel_tw), QEL_MEM_TIMER)));
    if (!w) {
        out_of_memory("TW22");
        return 12;
    }
    if (granularity == 0 || granularity > range || !std::has_single_bit(granularity)) {
        refuse("TW2", "granularity");
        return 22;
    }
    w->granularity = granularity;
    w->granularity_shift = uint32_t(std::countr_zero(granularity));
    if (int rc = pthread_mutex_init(&w->mutex, nullptr); rc != 0) {
        QEL_ERROR_RECORD("%s mutex init failed", "TW23");
        return rc;
    }
    if (int rc = pthread_cond_init(&w->idle, nullptr); rc != 0) {
        pthread_mutex_destroy(&w->mutex);
        QEL_ERROR_RECORD("%s mutex init failed", "TW23");
        return rc;
    }
    // From here on a refusal also undoes the mutex and the condition.
    auto fail = [&w] {
        pthread_cond_destroy(&w->idle);
        pthread_mutex_destroy(&w->mutex);
    };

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
            fail();
            refuse("TW3", "max_types");
            return 22;
        }
        w->type_mask = granularity - 1;
    } else if (mode == QEL_TW_MODE_CALLBACK) {
        w->flags = QEL_TW_FLAG_CALLBACK;
        w->type_mask = 0;
    } else {
        fail();
        refuse("TW4", "mode");
        return 22;
    }
    w->max_types = max_types;

    if (!allocate_levels(w.get())) {
        free_levels(w.get());
        fail();
        out_of_memory("TW24");
        return 12;
    }
    if (catch_up != 0) w->flags |= QEL_TW_FLAG_CATCH_UP;
    make_empty(&w->expiring);
    w->flags |= QEL_TW_FLAG_INIT;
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
        Lock lock(w);
        w->flags &= ~QEL_TW_FLAG_INIT;
        unlink_all(w);
        // Ticks on other threads finish the handler they are in; those on
        // this thread's stack (destroy from a handler) cannot, and the last
        // of them frees the wheel when it leaves.
        const uint32_t own = own_frames(w);
        while (w->active > own) pthread_cond_wait(&w->idle, &w->mutex);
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
        return 22;
    }
    Lock lock(wheel);
    Frame frame{};
    if (!enter_locked(wheel, &frame)) return 22;
    advance(wheel);
    run_expiring(wheel);
    const bool free_it = leave_locked(wheel, &frame);
    const int rc = lock.release();
    if (free_it) free_wheel(wheel);
    return rc;
}

QEL_API uint32_t qel_tw_granularity(qel_tw *wheel) {
    return wheel == nullptr ? 0 : wheel->granularity;
}

QEL_API int qel_tw_set_handler(qel_tw *tw, uint8_t type, qel_tw_handler handler) {
    if (tw == nullptr) {
        refuse("TW7", "tw");
        return 22;
    }
    if (!typed(tw)) {
        wrong_mode("TW25");
        return 22;
    }
    Lock lock(tw);
    if (tw->global_handler != nullptr) {
        lock.release();
        refuse("TW8", "handler");
        return 22;
    }
    // Each valid type has an entry of its own, so no two types can share one.
    if (type == 0 || type >= tw->max_types) {
        lock.release();
        refuse("TW9", "type");
        return 22;
    }
    if (tw->handler_table == nullptr && (tw->handler_table = new_table(tw)) == nullptr) {
        lock.release();
        out_of_memory("TW30");
        return 12;
    }
    qel_tw_handler_entry &e = tw->handler_table[type - 1];
    if (handler == nullptr) {
        e = {0, no_handler};
        return 0;
    }
    if (e.type != 0 && e.type != type) {
        lock.release();
        QEL_ERROR_RECORD("%s hash table collision", "TW26");
        return 17;
    }
    e = {type, handler};
    return 0;
}

QEL_API qel_tw_handler qel_tw_get_handler(qel_tw *wheel, uint8_t type) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("TW wheel is NULL when attempting to get a handler");
        return nullptr;
    }
    Lock lock(wheel);
    return lookup_handler(wheel, type);
}

QEL_API int qel_tw_load_table(qel_tw *wheel, const qel_tw_handler_entry *tbl) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("TW wheel is NULL when attempting to load a table");
        return 22;
    }
    if (wheel->global_handler != nullptr) {
        QEL_ERROR_RECORD("%s global wheel handler is set", "TW28");
        return 22;
    }
    if (!typed(wheel)) {
        wrong_mode("TW29");
        return 22;
    }
    if (tbl == nullptr) {
        refuse("TW10", "tbl");
        return 22;
    }
    qel_tw_handler_entry *table = new_table(wheel);
    if (table == nullptr) {
        out_of_memory("TW30");
        return 12;
    }
    for (uint32_t read = 0; read < wheel->max_types && tbl[read].type != 0; ++read) {
        const qel_tw_handler_entry &e = tbl[read];
        if (e.type < wheel->max_types) table[e.type - 1] = e;
    }
    qel_tw_handler_entry *old = nullptr;
    {
        Lock lock(wheel);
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
        return 22;
    }
    if (timer == nullptr) {
        refuse("TW12", "timer");
        return 22;
    }
    if (!typed(wheel)) {
        wrong_mode("TW29");
        return 22;
    }
    return start_timer(wheel, timer, delay_ms);
}

QEL_API int qel_tw_timer_basic_start_jittered(qel_tw *wheel, qel_tw_timer_basic *timer,
                                              uint32_t delay_ms, uint32_t jitter_percent) {
    if (wheel == nullptr) {
        refuse("TW16", "wheel");
        return 22;
    }
    if (timer == nullptr) {
        refuse("TW17", "timer");
        return 22;
    }
    return qel_tw_timer_basic_start(wheel, timer, jittered_delay(wheel, delay_ms, jitter_percent));
}

QEL_API int qel_tw_timer_start(qel_tw *wheel, qel_tw_timer *timer, uint32_t delay_ms,
                               qel_tw_callback callback, void *context) {
    if (wheel == nullptr) {
        refuse("TW13", "wheel");
        return 22;
    }
    if (timer == nullptr) {
        refuse("TW14", "timer");
        return 22;
    }
    if (callback == nullptr) {
        refuse("TW15", "handler");
        return 22;
    }
    if (typed(wheel)) {
        wrong_mode("TW30");
        return 22;
    }
    const Callback cb{callback, context};
    return start_timer(wheel, &timer->base, delay_ms, &cb);
}

QEL_API int qel_tw_timer_start_jittered(qel_tw *wheel, qel_tw_timer *timer, uint32_t delay_ms,
                                        uint32_t jitter_percent, qel_tw_callback callback,
                                        void *context) {
    if (wheel == nullptr) {
        refuse("TW18", "wheel");
        return 22;
    }
    if (timer == nullptr) {
        refuse("TW19", "timer");
        return 22;
    }
    if (callback == nullptr) {
        refuse("TW20", "handler");
        return 22;
    }
    if (typed(wheel)) {
        wrong_mode("TW31");
        return 22;
    }
    const Callback cb{callback, context};
    return start_timer(wheel, &timer->base, jittered_delay(wheel, delay_ms, jitter_percent), &cb);
}

QEL_API void qel_tw_timer_basic_stop(qel_tw_timer_basic *timer) {
    if (timer == nullptr) {
        QEL_ERROR_RECORD("TW tmr is NULL when attempting to stop it");
        return;
    }
    qel_tw *w = with_timer_wheel(timer, static_cast<qel_tw *>(nullptr), [&](qel_tw *wheel) {
        unlink(timer);
        return wheel;
    });
    QEL_DT_LOG(nullptr, time_buffer(), QEL_DT_LEVEL_INFO, "TW timer stop tmr %p wheel %p",
               static_cast<void *>(timer), static_cast<void *>(w));
}

QEL_API void qel_tw_timer_stop(qel_tw_timer *timer) {
    qel_tw_timer_basic_stop(timer == nullptr ? nullptr : &timer->base);
}

QEL_API void qel_tw_timer_basic_stop_r(qel_tw *wheel, qel_tw_timer_basic *timer) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("TW wheel is NULL when attempting stop");
        return;
    }
    qel_tw_timer_basic_stop(timer);
}

QEL_API void qel_tw_timer_stop_r(qel_tw *wheel, qel_tw_timer *timer) {
    qel_tw_timer_basic_stop_r(wheel, timer == nullptr ? nullptr : &timer->base);
}

QEL_API bool qel_tw_timer_basic_running(const qel_tw_timer_basic *timer) {
    return timer != nullptr && load_wheel(timer) != nullptr;
}

QEL_API bool qel_tw_timer_running(const qel_tw_timer *timer) {
    return timer != nullptr && qel_tw_timer_basic_running(&timer->base);
}

QEL_API uint32_t qel_tw_timer_basic_remaining(qel_tw *wheel, const qel_tw_timer_basic *timer) {
    if (wheel == nullptr || timer == nullptr) return 0;
    return with_timer_wheel(timer, uint32_t(0), [&](qel_tw *w) {
        return ticks_left(w, timer->tick_word) << w->granularity_shift;
    });
}

QEL_API uint32_t qel_tw_timer_remaining(qel_tw *wheel, const qel_tw_timer *timer) {
    return timer == nullptr ? 0 : qel_tw_timer_basic_remaining(wheel, &timer->base);
}

QEL_API uint8_t qel_tw_timer_basic_get_type(qel_tw *wheel, const qel_tw_timer_basic *timer) {
    if (wheel == nullptr || timer == nullptr) return 0;
    Lock lock(wheel);
    return uint8_t(timer->tick_word & wheel->type_mask);
}

QEL_API void qel_tw_timer_basic_set_type(qel_tw *wheel, qel_tw_timer_basic *timer, uint8_t type) {
    if (wheel == nullptr || timer == nullptr) return;
    Lock lock(wheel);
    timer->tick_word = (timer->tick_word & ~wheel->type_mask) | (type & wheel->type_mask);
}

}  // extern "C"
