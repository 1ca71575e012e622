/*
 * qel_tw: hierarchical timing wheel for many coarse timers.
 *
 * Time advances in ticks of a fixed granularity (a power of two in ms). The
 * wheel has `levels` levels of `slots` slots; a timer waits in the level of
 * the highest digit (base `slots`) in which its expiry tick differs from the
 * current tick and moves down when the level below wraps, so starting and
 * stopping a timer is constant work and one tick touches one slot per level
 * at most. The caller ticks the wheel with qel_tw_tick once per granularity,
 * or attaches it to a dispatch manager whose timer ticks it.
 *
 * Two modes, fixed at creation:
 *   - callback mode (QEL_TW_MODE_CALLBACK): each qel_tw_timer carries its own
 *     callback and context;
 *   - typed mode (QEL_TW_MODE_TYPED): a qel_tw_timer_basic carries a small
 *     type number in the low bits of its tick word; on expiry the wheel's
 *     global handler runs, or, without one, the handler its table holds for
 *     the timer's type.
 *
 * Timer records belong to the caller, who zero-fills them before their first
 * start; the wheel links them and never frees them, so a running timer's
 * record must stay valid until it expires, is stopped, or its wheel is
 * destroyed. A timer runs from its start until then; starting a running
 * timer moves it (also from one wheel to another, under both wheels'
 * mutexes). Handlers run without the wheel's mutex and may start and stop
 * timers of the same wheel, their own included. Handlers must return: no
 * pthread_exit, longjmp or exception out of a handler. One that throws or
 * ends its thread writes a record and ends the process, as std::terminate
 * does. Every call except the plain stops may come from any thread, also
 * while the dispatch manager ticks the wheel on its own thread. An _r stop
 * may wait for a handler of its timer running on another thread (see
 * qel_tw_timer_stop_r for when); a start never waits.
 *
 * Results are 0 or an errno value; a refusal also writes one record to the
 * process-wide error buffer "qel.gen.buffer.errors". Info records (level 6)
 * go to "qel.time.buffer.events".
 */
#ifndef QEL_QEL_TW_H
#define QEL_QEL_TW_H

#include <pthread.h>
#include <time.h>

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* Modes of qel_tw_init_wheel. */
#define QEL_TW_MODE_CALLBACK 0
#define QEL_TW_MODE_TYPED 1

/* qel_tw flags. */
#define QEL_TW_FLAG_INIT 0x01u     /* ready; cleared once destroy has begun */
#define QEL_TW_FLAG_TYPED 0x10u    /* typed mode */
#define QEL_TW_FLAG_CALLBACK 0x20u /* callback mode */
#define QEL_TW_FLAG_CATCH_UP 0x80u /* attached: tick once per whole granularity elapsed */

/* Slots per level: a power of two in this range. */
#define QEL_TW_MIN_SLOTS 64u
#define QEL_TW_MAX_SLOTS 2048u

typedef struct qel_tw_ qel_tw;

/* Link of a timer in a slot list; a slot is the head of a circular list and
 * points to itself when empty. next is NULL while the timer is not running;
 * prev is NULL only in a record zero-filled and not started since. */
typedef struct qel_tw_link_ {
    struct qel_tw_link_ *next;
    struct qel_tw_link_ *prev;
} qel_tw_link;

/* Typed-mode timer: next, previous, tick word; callers embed it, so this
 * layout is fixed. tick_word = (expiry tick << type width) | type. */
typedef struct qel_tw_timer_basic_ {
    qel_tw_link link;
    uint32_t tick_word;
} qel_tw_timer_basic;

typedef struct qel_tw_timer_ qel_tw_timer;

/* Typed-mode handler: the global handler and the handler-table entries. */
typedef void (*qel_tw_handler)(qel_tw_timer_basic *timer);
/* Callback-mode callback. */
typedef void (*qel_tw_callback)(qel_tw *wheel, qel_tw_timer *timer, void *context);

/* Callback-mode timer: the typed record followed by callback and context. */
struct qel_tw_timer_ {
    qel_tw_timer_basic base;
    qel_tw_callback callback;
    void *context;
};

/* Handler-table entry. A table given to qel_tw_load_table ends with an entry
 * whose type is 0. */
typedef struct qel_tw_handler_entry_ {
    uint8_t type;
    qel_tw_handler handler;
} qel_tw_handler_entry;

struct qel_dm_timer_;
struct qel_tw_frame_;

struct qel_tw_ {
    uint32_t levels;            /* ceil(32 / bits_per_level) */
    uint32_t slots;             /* slots per level, 64 to 2048 */
    uint32_t bits_per_level;    /* log2(slots) */
    uint32_t slot_mask;         /* slots - 1 */
    uint32_t granularity;       /* ms per tick, a power of two */
    uint32_t granularity_shift; /* log2(granularity) */
    uint32_t max_types;         /* handler-table entries, 0-255 */
    uint32_t type_mask;         /* granularity - 1 in typed mode, 0 in callback mode */
    uint32_t type_width;        /* low tick-word bits that hold the type (= granularity_shift) */
    uint32_t flags;             /* QEL_TW_FLAG_* */
    uint32_t current_tick;      /* starts at 0, wraps at 2^32 */
    uint32_t tick_mask;         /* 0xffffffff */
    qel_tw_link **level_table;  /* levels arrays of slots list heads */
    qel_tw_handler global_handler;
    qel_tw_handler_entry *handler_table; /* max_types entries, or NULL */
    pthread_mutex_t mutex;      /* slot lists, handler table, attachment */
    uint64_t qdm;               /* attached dispatch manager, 0 when none */
    struct qel_dm_timer_ *dm_timer;
    struct timespec interval;   /* last interval given to the dispatch-manager timer */
    struct timespec last_arm;   /* when that timer was last armed */

    /* Private to the implementation. */
    qel_tw_link expiring;       /* due timers whose handlers have yet to run */
    pthread_cond_t idle;        /* signalled when a tick leaves during destroy, and when a
                                 * handler a stop waits for returns */
    uint32_t stop_waiters;      /* stops waiting for a handler to return */
    uint32_t idle_gen;          /* the fork generation idle and stop_waiters count in */
    struct qel_tw_frame_ *frames; /* those ticks and expiries, with the timer each delivers */
    uint32_t free_when_idle;    /* destroyed from a handler: the last tick frees */
    uint64_t attach_id;         /* the current attachment, 0 when none */
    uint8_t level_of_bit[32];   /* the level of each highest differing bit */
};

/*
 * Creates a wheel into *wheel_out, which must hold NULL. granularity: ms per
 * tick, a power of two not above range; range: the span in ms the lowest
 * level is sized for (slots: the smallest power of two above
 * range / granularity, 64 to 2048). Typed mode needs 1 <= max_types <=
 * granularity; handler is its global handler (may be NULL). catch_up
 * non-zero sets QEL_TW_FLAG_CATCH_UP.
 * 0; 22 (TW1 "wheel", TW2 "granularity", TW3 "max_types", TW4 "mode"),
 * 12 (TW22, TW24), or the mutex's error (TW23).
 */
QEL_API int qel_tw_init_wheel(qel_tw **wheel_out, uint32_t granularity, uint32_t range,
                              uint8_t max_types, int mode, qel_tw_handler handler,
                              uint8_t catch_up);
/* Detaches the wheel from its dispatch manager, unlinks every timer still in
 * it (they are then not running), waits for ticks running on other threads
 * to finish their current handler (also when called from a handler of
 * another wheel or tree; in a forked child not for threads the child does
 * not have), frees the wheel and NULLs *wheel_ptr. Called from a handler of
 * the wheel, it returns at once and the tick that runs the handler frees
 * the wheel when it ends. Refused: TW5, TW6. */
QEL_API void qel_tw_destroy_wheel(qel_tw **wheel_ptr);
/* qdm non-zero: the dispatch manager's timer ticks the wheel from then on;
 * 16 when already attached. qdm 0: detaches; 2 when not attached. 22 (TW21)
 * for a NULL wheel, else the dispatch manager's result. */
QEL_API int qel_tw_attach_qdm(qel_tw *wheel, uint64_t qdm);
/* Advances the wheel by one tick and runs the handlers of what expires.
 * The result of the final mutex release; 22 for a NULL wheel or one being
 * destroyed. */
QEL_API int qel_tw_tick(qel_tw *wheel);
/* ms per tick; 0 for NULL. */
QEL_API uint32_t qel_tw_granularity(qel_tw *wheel);

/*
 * Handler table (typed mode without a global handler). Types 1 to
 * max_types - 1 have handlers.
 * set: handler NULL clears the type's entry. 0; 22 (TW7 "tw", TW25 callback
 * mode, TW8 "handler" with a global handler set, TW9 "type" for type 0 or
 * type >= max_types), 17 (TW26 the entry holds another type). Without a
 * loaded table it makes an empty one (12 without memory, TW30).
 * get: the type's handler, or NULL (TW27 with a global handler set; a
 * record for a type out of range or a cleared entry).
 * load: replaces the table with the entries of tbl (up to the first type 0,
 * at most max_types entries read; types >= max_types are skipped). 0; 22
 * (TW28 global handler set, TW29 callback mode, TW10 "tbl"), 12 (TW30).
 */
QEL_API int qel_tw_set_handler(qel_tw *tw, uint8_t type, qel_tw_handler handler);
QEL_API qel_tw_handler qel_tw_get_handler(qel_tw *wheel, uint8_t type);
QEL_API int qel_tw_load_table(qel_tw *wheel, const qel_tw_handler_entry *tbl);

/*
 * Starts or restarts a timer to expire delay_ms from now, rounded up to
 * whole ticks; a delay of 0 lands in the slot of the current tick and
 * expires a whole revolution (slots ticks) later. Delays are meaningful
 * below 2^(32 - type width) ticks; up to that a timer expires at exactly
 * current tick + delay ticks (mod 2^32), also across the tick's wrap. The jittered forms lengthen the delay by
 * a random 0 to delay_ms x jitter_percent / 100 ms when that exceeds the
 * granularity (percentages above 99 change nothing).
 * basic: typed mode; the type bits of the tick word are kept. 0; 22 (TW11
 * "wheel", TW12 "timer", TW29 callback mode; jittered first TW16, TW17).
 * plain: callback mode. 0; 22 (TW13 "wheel", TW14 "timer", TW15 "handler",
 * TW30 typed mode; jittered TW18, TW19, TW20, TW31).
 * Both give 22 for a wheel being destroyed, and 12 (a record "TW out of
 * memory") when the process cannot note the wheel of a timer started for
 * the first time or moved to another wheel; nothing changes then.
 */
QEL_API int qel_tw_timer_basic_start(qel_tw *wheel, qel_tw_timer_basic *timer, uint32_t delay_ms);
QEL_API int qel_tw_timer_basic_start_jittered(qel_tw *wheel, qel_tw_timer_basic *timer,
                                              uint32_t delay_ms, uint32_t jitter_percent);
QEL_API int qel_tw_timer_start(qel_tw *wheel, qel_tw_timer *timer, uint32_t delay_ms,
                               qel_tw_callback callback, void *context);
QEL_API int qel_tw_timer_start_jittered(qel_tw *wheel, qel_tw_timer *timer, uint32_t delay_ms,
                                        uint32_t jitter_percent, qel_tw_callback callback,
                                        void *context);

/* Stop a timer: it is unlinked (its handler is not called); a stopped timer
 * stays stopped. A stop is never void: when it returns the timer is
 * stopped, whoever started it, and its record may be zero-filled or started
 * again (and freed, see below). The plain forms take no lock and never
 * wait: REQUIRES the caller to serialise with the wheel (for example a
 * handler on the ticking thread of a program that starts its timers on that
 * thread too). The _r forms take the mutex of the wheel the timer runs in
 * (the named one, unless the timer was moved). A NULL timer (or wheel)
 * writes a record and does nothing.
 * An _r stop finds the timer's handler wherever a tick runs it: on the
 * wheel the timer runs in now, or on one it has left while the handler ran
 * (moved to another wheel by anyone, or its wheel destroyed), whichever
 * wheel the stop names.
 * When an _r stop waits: on a thread that is inside no timer handler of
 * this library (no handler of any wheel, no expiry handler of any managed
 * timer tree), every handler of the timer that a tick on another thread is
 * about to call, or is running, is waited for, also while its wheel is
 * destroyed, and a start of the timer made meanwhile is undone; once the
 * stop returns there, the timer's handler is not running and will not
 * start, so the caller may then free what the handler uses. Such a thread
 * must hold no lock that the handler takes: the handler could never return.
 * When it does not wait: inside any timer handler of this library (of this
 * wheel or another, or of a managed timer tree) an _r stop only unlinks the
 * timer and returns, so handlers that stop each other's timers never wait
 * for one another; the timer's handler may then still be running on
 * another thread. The stop is final all the same: a start of the timer
 * that this running handler makes after the stop, on any wheel, does
 * nothing, as a stop that waited would have undone it. That lasts until a
 * start of the timer from another thread, on any wheel (the later call
 * wins: the handler's own starts count again after it), until the handler
 * zero-fills the record again (link.prev NULL: a new timer, whose starts
 * count as any other's), or until the handler returns; a later stop from
 * another thread voids the handler's starts again. Once the handler has
 * returned the wheel does not touch the record again, so the caller may
 * free it then. The tick names the record, not the timer in it: a stop
 * from another thread finds the handler running until it returns, also
 * after it zero-filled the record. Nor does a stop wait, in a process made
 * by fork(), for a handler that ran on a thread the child does not have. */
QEL_API void qel_tw_timer_basic_stop(qel_tw_timer_basic *timer);
QEL_API void qel_tw_timer_stop(qel_tw_timer *timer);
QEL_API void qel_tw_timer_basic_stop_r(qel_tw *wheel, qel_tw_timer_basic *timer);
QEL_API void qel_tw_timer_stop_r(qel_tw *wheel, qel_tw_timer *timer);

/* True while the timer is linked in a wheel (false for NULL); read without
 * a lock. */
QEL_API bool qel_tw_timer_basic_running(const qel_tw_timer_basic *timer);
QEL_API bool qel_tw_timer_running(const qel_tw_timer *timer);
/* ms until expiry (whole ticks) by the named wheel's tick (the one the
 * timer runs in), 0 when not running or NULL. */
QEL_API uint32_t qel_tw_timer_basic_remaining(qel_tw *wheel, const qel_tw_timer_basic *timer);
QEL_API uint32_t qel_tw_timer_remaining(qel_tw *wheel, const qel_tw_timer *timer);

/* The type: (tick word AND type mask) as a byte; 0 for NULL. */
QEL_API uint8_t qel_tw_timer_basic_get_type(qel_tw *wheel, const qel_tw_timer_basic *timer);
/* Replaces the bits under the type mask with type; the others stay. */
QEL_API void qel_tw_timer_basic_set_type(qel_tw *wheel, qel_tw_timer_basic *timer, uint8_t type);

QEL_END_DECLS

#endif /* QEL_QEL_TW_H */
