// Table-driven state machines over the caller's static tables.
//
// Nothing is indexed by a number that has not been checked against its
// table first, and chains of automatic transitions are bounded by the
// number of states, so a faulty table ends in an error instead of a crash
// or an endless loop.
#include <qel/qel_mem.h>
#include <qel/qel_sm.h>

#include "error_record.h"
#include "pthread_lock.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

using Def = qel_sm_def;
using State = qel_sm_state;
using Entry = qel_sm_transition;
using Instance = qel_sm_instance;

const char *text(const char *s) { return s != nullptr ? s : ""; }

const char *default_info(void *) { return ""; }

const char *info_of(const Instance *sm) {
    return sm->info != nullptr ? text(sm->info(sm->user)) : "";
}

const char *def_name(const Def *def) { return text(def->name); }
const char *state_name(const State *st) { return st != nullptr ? text(st->name) : ""; }

// A line in the event buffer when the instance traces; each use is a call
// site with its own cached tracepoint id.
#define SM_TRACE(sm, ...)                                                                    \
    do {                                                                                     \
        if (((sm)->trace & QEL_SM_TRACE) != 0) {                                             \
            static int32_t sm_trace_tp_ = QEL_DT_TP_INIT;                                    \
            if (qel_dt_buffer *sm_buf_ = ::qel::trace::event_buffer())                       \
                (void)_qel_dt_log_filter_adv(nullptr, sm_buf_, 0, 0, QEL_DT_FILTER_NONE, 0, \
                                             &sm_trace_tp_, __VA_ARGS__);                    \
        }                                                                                    \
    } while (0)

bool is_action_event(uint32_t event) {
    return event == QEL_SM_EVENT_ENTER || event == QEL_SM_EVENT_EXIT;
}

const char *event_name(const Def *def, uint32_t event) {
    if (event == QEL_SM_EVENT_IDLE) return "idle";
    if (def->events == nullptr || event >= def->num_events) return "unknown";
    return text(def->events[event].name);
}

uint32_t event_flags(const Def *def, uint32_t event) {
    if (def->events == nullptr || event >= def->num_events) return 0;
    return def->events[event].flags;
}

// Set once, by the first create's check, after the cached entries it vouches
// for; read by every create and look-up.
bool is_checked(const Def *def) {
    return (__atomic_load_n(&def->flags, __ATOMIC_ACQUIRE) & QEL_SM_DEF_CHECKED) != 0;
}

// The state of number n, or null when the table does not hold it. An
// unchecked table may end early with its null entry, so it is scanned up to
// n instead of being indexed.
State *state_at(const Def *def, uint32_t n) {
    if (def->states == nullptr || n >= def->num_states) return nullptr;
    if (!is_checked(def)) {
        for (uint32_t i = 0; i < n; ++i)
            if (def->states[i] == nullptr) return nullptr;
    }
    return def->states[n];
}

State *initial_state(const Def *def) {
    return def->initial != nullptr ? def->initial : state_at(def, 0);
}

// The first entry of st's table for event; for posted events only entries
// that lead somewhere count.
const Entry *find_entry(const State *st, uint32_t event) {
    if (st == nullptr) return nullptr;
    for (const Entry *e = st->transitions; e != nullptr && e->action != nullptr; ++e)
        if (e->event == event) return e;
    return nullptr;
}

const Entry *find_transition(const State *st, uint32_t event) {
    const Entry *e = find_entry(st, event);
    return e != nullptr && e->target != nullptr ? e : nullptr;
}

const Entry *idle_of(const State *st) {
    return st != nullptr && (st->flags & QEL_SM_STATE_IDLE) != 0 ? st->idle_entry : nullptr;
}
const Entry *enter_of(const State *st) {
    return st != nullptr && (st->flags & QEL_SM_STATE_ENTER) != 0 ? st->enter_entry : nullptr;
}
const Entry *exit_of(const State *st) {
    return st != nullptr && (st->flags & QEL_SM_STATE_EXIT) != 0 ? st->exit_entry : nullptr;
}

void run_action(Instance *sm, const Entry *e) {
    if (e != nullptr && e->action != nullptr) e->action(sm, sm->user);
}

// ---- Definition check ---------------------------------------------------

bool in_table(const Def *def, const State *st) {
    return st != nullptr && st->number < def->num_states && def->states[st->number] == st;
}

void check_fault(const Def *def, const char *state, const char *why) {
    QEL_ERROR_RECORD("Internal error while initializing state machine '%s', state '%s': %s",
                     def_name(def), state, why);
}

// Checks every state; one record per fault. A declared action without its
// entry loses its flag bit in the state, so a later create may pass without
// that action; nothing else is written.
bool definition_sound(const Def *def) {
    if (def->states == nullptr || def->num_states == 0) {
        check_fault(def, "", "missing state record");
        return false;
    }
    for (uint32_t i = 0; i < def->num_states; ++i) {
        if (def->states[i] == nullptr) {
            char label[16];
            std::snprintf(label, sizeof label, "#%u", i);
            check_fault(def, label, "missing state record");
            return false;  // the table ends here: nothing behind it may be read
        }
    }
    bool sound = true;
    auto fault = [&](const State *st, const char *why) {
        check_fault(def, state_name(st), why);
        sound = false;
    };
    struct Declared {
        uint32_t flag;
        uint32_t event;
        const char *why;
    };
    static constexpr Declared kDeclared[] = {
        {QEL_SM_STATE_IDLE, QEL_SM_EVENT_IDLE, "missing idle action"},
        {QEL_SM_STATE_ENTER, QEL_SM_EVENT_ENTER, "missing enter action"},
        {QEL_SM_STATE_EXIT, QEL_SM_EVENT_EXIT, "missing exit action"},
    };
    for (uint32_t i = 0; i < def->num_states; ++i) {
        State *st = def->states[i];
        if (st->number != i) fault(st, "state number differs from its place in the state table");
        for (const Entry *e = st->transitions; e != nullptr && e->action != nullptr; ++e) {
            if (!is_action_event(e->event) && !in_table(def, e->target)) {
                fault(st, "transition to a state outside the state table");
                break;
            }
        }
        for (const Declared &d : kDeclared) {
            if ((st->flags & d.flag) != 0 && find_entry(st, d.event) == nullptr) {
                fault(st, d.why);
                st->flags &= ~d.flag;
            }
        }
    }
    if (def->initial != nullptr && !in_table(def, def->initial))
        fault(def->initial, "initial state outside the state table");
    return sound;
}

// Creates of one definition may race for its first check: it runs once,
// under one lock.
pthread_mutex_t g_check_pthread_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit qel::PthreadMutexRef g_check_mutex(&g_check_pthread_mutex);

cerrno check_definition(Def *def) {
    if (is_checked(def)) return 0;
    std::lock_guard lock(g_check_mutex);
    if (is_checked(def)) return 0;
    if (!definition_sound(def)) return QEL_SM_ERR_FAILED;
    for (uint32_t i = 0; i < def->num_states; ++i) {
        State *st = def->states[i];
        auto cached = [st](uint32_t flag, uint32_t event) {
            return (st->flags & flag) != 0 ? find_entry(st, event) : nullptr;
        };
        st->idle_entry = cached(QEL_SM_STATE_IDLE, QEL_SM_EVENT_IDLE);
        st->enter_entry = cached(QEL_SM_STATE_ENTER, QEL_SM_EVENT_ENTER);
        st->exit_entry = cached(QEL_SM_STATE_EXIT, QEL_SM_EVENT_EXIT);
    }
    __atomic_fetch_or(&def->flags, QEL_SM_DEF_CHECKED, __ATOMIC_RELEASE);
    return 0;
}

// ---- Transitions --------------------------------------------------------

void trace_start(Instance *sm) { SM_TRACE(sm, "sm_start %s %s\n", def_name(sm->def), info_of(sm)); }

// Takes entry from the current state. A persistent event must leave its
// state; it fails before any action runs.
cerrno take(Instance *sm, const Entry *entry, bool persistent, uint32_t event) {
    const Def *def = sm->def;
    State *old = sm->current;
    State *target = entry->target;
    SM_TRACE(sm, "%s %s: state: %d(%s) -> %d(%s)", def_name(def), info_of(sm),
             int(old != nullptr ? old->number : 0), state_name(old), int(target->number),
             state_name(target));
    if (persistent && target == old) {
        QEL_ERROR_RECORD("Persistent event '%s' did not leave the current state '%s': %s %s",
                         event_name(def, event), state_name(old), def_name(def), info_of(sm));
        return QEL_SM_ERR_STAYED;
    }
    sm->current = target;
    if (target != old) {
        run_action(sm, exit_of(old));
        // The exit action may have moved the machine back by itself.
        if (sm->current != old) run_action(sm, enter_of(sm->current));
    }
    run_action(sm, entry);
    return 0;
}

// Applies a persistent event again in every state it leads to. Each step
// leaves its state, so more steps than there are states go round a circle.
cerrno follow_persistent(Instance *sm, uint32_t event, const State *from) {
    const uint32_t limit = sm->def->num_states;
    for (uint32_t steps = 0; sm->current != from; ++steps) {
        const Entry *next = find_transition(sm->current, event);
        if (next == nullptr) return 0;
        if (steps >= limit) {
            QEL_ERROR_RECORD(
                "Persistent event '%s' did not end after %d transitions, now in state '%s': %s %s",
                event_name(sm->def, event), int(steps), state_name(sm->current),
                def_name(sm->def), info_of(sm));
            return QEL_SM_ERR_LOOP;
        }
        from = sm->current;
        cerrno rc = take(sm, next, true, event);
        if (rc != 0) return rc;
    }
    return 0;
}

// Follows idle transitions while the current state has one. Without a
// circle each state is passed at most once, so taken (the idle transitions
// of this post so far) never needs to exceed the number of states.
cerrno follow_idle(Instance *sm, uint32_t taken) {
    const uint32_t limit = sm->def->num_states;
    while (const Entry *idle = idle_of(sm->current)) {
        if (taken >= limit) {
            QEL_ERROR_RECORD("Idle transitions did not end after %d steps, now in state '%s': %s %s",
                             int(taken), state_name(sm->current), def_name(sm->def), info_of(sm));
            return QEL_SM_ERR_LOOP;
        }
        ++taken;
        SM_TRACE(sm, "%s %s: idle during state %s", def_name(sm->def), info_of(sm),
                 state_name(sm->current));
        (void)take(sm, idle, false, QEL_SM_EVENT_IDLE);
    }
    return 0;
}

}  // namespace

extern "C" {

QEL_API cerrno qel_sm_attr_init(qel_sm_attr *attr) {
    if (attr == nullptr) return QEL_SM_ERR_INVALID;
    *attr = qel_sm_attr{};
    return 0;
}

QEL_API cerrno qel_sm_create(qel_sm_def *def, void *user, const qel_sm_attr *attr,
                             qel_sm_instance **out) {
    if (out != nullptr) *out = nullptr;
    if (def == nullptr || out == nullptr) return QEL_SM_ERR_INVALID;
    if (attr != nullptr && attr->trace > QEL_SM_TRACE) return QEL_SM_ERR_INVALID;
    if (cerrno rc = check_definition(def); rc != 0) return rc;
    auto *sm = static_cast<Instance *>(qel_named_calloc(1, sizeof(Instance), QEL_MEM_UTILS));
    if (sm == nullptr) return QEL_SM_ERR_NOMEM;
    sm->def = def;
    sm->user = user;
    sm->info = attr != nullptr && attr->info != nullptr ? attr->info : default_info;
    sm->trace = attr != nullptr ? attr->trace : 0;
    (void)qel::trace::event_buffer();
    (void)qel::trace::error_buffer();
    sm->current = initial_state(def);
    sm->running = 0;
    trace_start(sm);
    *out = sm;
    return 0;
}

QEL_API cerrno qel_sm_destroy(qel_sm_instance **sm) {
    if (sm == nullptr || *sm == nullptr) return QEL_SM_ERR_INVALID;
    qel_named_free(*sm);
    *sm = nullptr;
    return 0;
}

QEL_API cerrno qel_sm_run(qel_sm_instance *sm) {
    if (sm == nullptr || sm->def == nullptr) return QEL_SM_ERR_INVALID;
    sm->running = 1;
    if (const Entry *enter = enter_of(sm->current)) {
        SM_TRACE(sm, "%s %s: initial state %s has enter", def_name(sm->def), info_of(sm),
                 state_name(sm->current));
        run_action(sm, enter);
    }
    if (idle_of(sm->current) != nullptr) {
        SM_TRACE(sm, "%s %s: initial state %s has idle", def_name(sm->def), info_of(sm),
                 state_name(sm->current));
        (void)qel_sm_post_event(sm, QEL_SM_EVENT_IDLE);
    }
    return 0;
}

QEL_API cerrno qel_sm_post_event(qel_sm_instance *sm, uint32_t event) {
    if (sm == nullptr || sm->def == nullptr) return QEL_SM_ERR_INVALID;
    const Def *def = sm->def;
    if (event != QEL_SM_EVENT_IDLE && (event >= def->num_events || is_action_event(event)))
        return QEL_SM_ERR_INVALID;
    const char *ev_name = event_name(def, event);
    if (!sm->running) {
        QEL_ERROR_RECORD("Event '%s' ignored because the state machine is stopped: %s %s",
                         ev_name, def_name(def), info_of(sm));
        return QEL_SM_ERR_FAILED;
    }
    sm->last_event = event;
    SM_TRACE(sm, "%s %s: during state %s, got event %d(%s)", def_name(def), info_of(sm),
             state_name(sm->current), int(event), ev_name);

    const Entry *entry = find_transition(sm->current, event);
    if (entry == nullptr) {
        // The idle event where there is no idle transition has nothing to do.
        if (event == QEL_SM_EVENT_IDLE || (event_flags(def, event) & QEL_SM_EVENT_IGNORE) != 0) {
            SM_TRACE(sm, " (ignored)");
            return 0;
        }
        QEL_ERROR_RECORD("Event '%s' is invalid for the current state '%s': %s %s", ev_name,
                         state_name(sm->current), def_name(def), info_of(sm));
        return QEL_SM_ERR_FAILED;
    }

    const bool persistent =
        event != QEL_SM_EVENT_IDLE && (event_flags(def, event) & QEL_SM_EVENT_PERSISTENT) != 0;
    const State *from = sm->current;
    cerrno rc = take(sm, entry, persistent, event);
    if (rc != 0) return rc;
    if (persistent) {
        rc = follow_persistent(sm, event, from);
        if (rc != 0) return rc;
    }
    return follow_idle(sm, event == QEL_SM_EVENT_IDLE ? 1 : 0);
}

QEL_API uint8_t qel_sm_is_running(const qel_sm_instance *sm) {
    return sm != nullptr ? sm->running : 0;
}

QEL_API cerrno qel_sm_reinit(qel_sm_instance *sm) {
    if (sm == nullptr || sm->def == nullptr) return QEL_SM_ERR_INVALID;
    sm->current = initial_state(sm->def);
    sm->running = 0;
    trace_start(sm);
    return 0;
}

QEL_API cerrno qel_sm_get_context(const qel_sm_instance *sm, void **user) {
    if (sm == nullptr || user == nullptr) return QEL_SM_ERR_INVALID;
    *user = sm->user;
    return 0;
}

QEL_API int32_t qel_sm_get_state(const qel_sm_instance *sm) {
    if (sm == nullptr || sm->current == nullptr) return -1;
    return int32_t(sm->current->number);
}

QEL_API cerrno qel_sm_set_state(qel_sm_instance *sm, uint32_t state) {
    if (sm == nullptr || sm->def == nullptr) return QEL_SM_ERR_INVALID;
    State *st = state_at(sm->def, state);
    if (st == nullptr) return QEL_SM_ERR_INVALID;
    sm->current = st;
    return 0;
}

QEL_API const char *qel_sm_get_name(const qel_sm_def *def) {
    return def != nullptr && def->name != nullptr ? def->name : QEL_SM_INVALID_REQUEST;
}

QEL_API const char *qel_sm_get_event_name(const qel_sm_def *def, uint32_t event) {
    if (def == nullptr || def->events == nullptr || event >= def->num_events ||
        def->events[event].name == nullptr)
        return QEL_SM_INVALID_REQUEST;
    return def->events[event].name;
}

QEL_API const char *qel_sm_get_state_name(const qel_sm_def *def, uint32_t state) {
    const State *st = def != nullptr ? state_at(def, state) : nullptr;
    return st != nullptr && st->name != nullptr ? st->name : QEL_SM_INVALID_REQUEST;
}

QEL_API const char *qel_sm_get_info(const qel_sm_instance *sm, void *args) {
    (void)args;
    if (sm == nullptr || sm->def == nullptr || sm->info == nullptr) return QEL_SM_INVALID_REQUEST;
    return text(sm->info(sm->user));
}

}  // extern "C"
