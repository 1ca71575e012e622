/*
 * qel_sm: table-driven state machines. The caller describes states, events
 * and transitions in static tables (qel_sm_def); an instance keeps the
 * current state, runs exit, enter and transition actions, follows
 * automatic ("idle") transitions and re-applies persistent events. Actions
 * run on the posting thread inside qel_sm_post_event. An instance is driven
 * from one thread at a time: REQUIRES external synchronization.
 *
 * Failures are written as records to the process-wide error buffer
 * "qel.gen.buffer.errors"; an instance created with trace flag 1 writes a
 * line for every step to the process-wide event buffer
 * "qel.gen.buffer.events". Results are composite error codes (qel_cerrno.h).
 *
 * Checking a definition: the first qel_sm_create of a definition whose
 * QEL_SM_DEF_CHECKED flag is clear checks every state first; creates that
 * race for the first check wait for the one that runs it. Each state that declares an
 * action (QEL_SM_STATE_IDLE/ENTER/EXIT) must have a transition entry for the
 * matching reserved event; the state table must hold num_states states,
 * state i at index i; every transition other than the enter and exit
 * entries, and the initial state, must lead to a state of the table. Each
 * fault writes the record "Internal error while initializing state machine
 * '%s', state '%s': %s" (definition, state, and "missing idle action",
 * "missing enter action", "missing exit action", "missing state record",
 * "state number differs from its place in the state table", "transition to
 * a state outside the state table" or "initial state outside the state
 * table") and create returns QEL_SM_ERR_FAILED. A declared action without
 * its entry also clears that flag bit in the state, so a later create may
 * pass without that action; the other faults write nothing. When every state
 * passes, the three cached entries of each state are filled and the
 * definition is marked checked; later creates skip the check.
 *
 * Posting an event: the first transition entry of the current state for
 * the event is taken: the target becomes current, then (when the state
 * changed) the old state's exit action, the new state's enter action
 * (unless the exit action moved the machine back), and the entry's own
 * action run. A persistent event is applied again in every state it leads
 * to; then, while the current state has an idle action, its idle entry is
 * taken. An idle chain ends after at most num_states idle transitions, a
 * persistent event after at most num_states further transitions: a
 * definition whose idle transitions or persistent event lead round in a
 * circle gets QEL_SM_ERR_LOOP and a record, in the state reached by then.
 *
 * Records (error buffer), with the definition's name and the info text at
 * the end:
 *   "Event '%s' ignored because the state machine is stopped: %s %s"
 *   "Event '%s' is invalid for the current state '%s': %s %s"
 *   "Persistent event '%s' did not leave the current state '%s': %s %s"
 *   "Persistent event '%s' did not end after %d transitions, now in state
 *    '%s': %s %s"
 *   "Idle transitions did not end after %d steps, now in state '%s': %s %s"
 * Trace lines (event buffer), each starting with the definition's name and
 * the info text: "sm_start %s %s\n", "%s %s: initial state %s has enter",
 * "%s %s: initial state %s has idle", "%s %s: during state %s, got event
 * %d(%s)" (followed by " (ignored)" for an ignored event), "%s %s: state:
 * %d(%s) -> %d(%s)" and "%s %s: idle during state %s". Event names there
 * are "idle" for QEL_SM_EVENT_IDLE and "unknown" without an event table.
 */
#ifndef QEL_QEL_SM_H
#define QEL_QEL_SM_H

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* A bad argument (fatal, errno 22). */
#define QEL_SM_ERR_INVALID 0xa0000016u
/* The definition fails its check; the machine is stopped; the event is
 * invalid in the current state (fatal, errno 1). */
#define QEL_SM_ERR_FAILED 0xa0000001u
/* A persistent event did not leave the current state (fatal, errno 17). */
#define QEL_SM_ERR_STAYED 0xa0000011u
/* No memory for the instance (fatal, errno 12). */
#define QEL_SM_ERR_NOMEM 0xa000000cu
/* An idle chain or a persistent event went round in a circle (fatal,
 * errno 40, ELOOP). */
#define QEL_SM_ERR_LOOP 0xa0000028u

/* Reserved event numbers of transition entries. */
#define QEL_SM_EVENT_IDLE 0x3fffu  /* the state's automatic transition */
#define QEL_SM_EVENT_ENTER 0x3ffeu /* the state's enter action (target unused) */
#define QEL_SM_EVENT_EXIT 0x3ffdu  /* the state's exit action (target unused) */

/* qel_sm_event flags. */
#define QEL_SM_EVENT_PERSISTENT 0x8000u /* applied again in every state it leads to */
#define QEL_SM_EVENT_IGNORE 0x4000u     /* ignored where no transition takes it */

/* qel_sm_state flags: the actions the state declares. */
#define QEL_SM_STATE_IDLE 0x1u
#define QEL_SM_STATE_ENTER 0x2u
#define QEL_SM_STATE_EXIT 0x4u

/* qel_sm_def flags. */
#define QEL_SM_DEF_CHECKED 0x1u /* the definition has passed its check */

/* qel_sm_instance and qel_sm_attr trace flag: write trace lines. */
#define QEL_SM_TRACE 0x1u

/* Texts of the name and info queries for a bad request. */
#define QEL_SM_INVALID_REQUEST "**error** Invalid request"

struct qel_sm_state_;
struct qel_sm_instance_;

/* A transition or action; user is the instance's user data. */
typedef void (*qel_sm_action_fn)(struct qel_sm_instance_ *sm, void *user);
/* A text naming the instance for trace lines and records. */
typedef const char *(*qel_sm_info_fn)(void *user);

typedef struct qel_sm_event_ {
    const char *name;
    uint32_t flags; /* QEL_SM_EVENT_PERSISTENT, QEL_SM_EVENT_IGNORE */
} qel_sm_event;

/* One entry of a state's transition table; an entry with a NULL action
 * ends the table. */
typedef struct qel_sm_transition_ {
    struct qel_sm_state_ *target; /* unused for the enter and exit entries */
    uint32_t event;               /* an event number or a reserved one */
    qel_sm_action_fn action;
} qel_sm_transition;

typedef struct qel_sm_state_ {
    uint32_t number; /* its index in the state table */
    const char *name;
    const qel_sm_transition *transitions;
    uint32_t flags; /* QEL_SM_STATE_IDLE, QEL_SM_STATE_ENTER, QEL_SM_STATE_EXIT */
    /* Filled by the definition check: the first entry for each reserved
     * event whose action the state declares, NULL otherwise. */
    const qel_sm_transition *idle_entry;
    const qel_sm_transition *enter_entry;
    const qel_sm_transition *exit_entry;
} qel_sm_state;

/* The caller's definition; qel_sm_create writes its flags and the states'
 * cached entries. */
typedef struct qel_sm_def_ {
    const char *name;
    uint32_t num_events;
    const qel_sm_event *events; /* indexed by event number; may be NULL */
    uint32_t num_states;
    qel_sm_state **states; /* indexed by state number, then a NULL entry */
    qel_sm_state *initial; /* NULL: states[0] */
    uint32_t flags;        /* QEL_SM_DEF_CHECKED */
} qel_sm_def;

typedef struct qel_sm_instance_ {
    qel_sm_def *def;
    void *user;
    qel_sm_state *current;
    uint8_t running;
    qel_sm_info_fn info; /* never NULL; the default gives "" */
    uint32_t trace;      /* QEL_SM_TRACE */
    uint32_t last_event; /* the last event posted */
} qel_sm_instance;

typedef struct qel_sm_attr_ {
    qel_sm_info_fn info; /* NULL: the default, an empty text */
    uint32_t trace;      /* 0, or QEL_SM_TRACE */
} qel_sm_attr;

/* 0 after clearing attr; QEL_SM_ERR_INVALID for NULL. */
QEL_API cerrno qel_sm_attr_init(qel_sm_attr *attr);
/* 0 with a stopped instance in the initial state in *out (allocated; free
 * it with qel_sm_destroy), traced as "sm_start %s %s\n" (definition, info).
 * QEL_SM_ERR_INVALID for a NULL definition or out, or a trace flag above 1;
 * QEL_SM_ERR_FAILED when the definition fails its check; QEL_SM_ERR_NOMEM. */
QEL_API cerrno qel_sm_create(qel_sm_def *def, void *user, const qel_sm_attr *attr,
                             qel_sm_instance **out);
/* Frees *sm and sets it to NULL: 0; QEL_SM_ERR_INVALID for NULL. */
QEL_API cerrno qel_sm_destroy(qel_sm_instance **sm);
/* Starts the machine: runs the current state's enter action, then posts the
 * idle event when the state that is then current has an idle action. 0
 * whatever the idle event returns; QEL_SM_ERR_INVALID for NULL. */
QEL_API cerrno qel_sm_run(qel_sm_instance *sm);
/* Runs event in the current state (see the top of this file): 0;
 * QEL_SM_ERR_INVALID for NULL, an event at or above num_events other than
 * QEL_SM_EVENT_IDLE, or the reserved enter and exit numbers (they name
 * actions, not events); QEL_SM_ERR_FAILED when stopped or when the state has no
 * transition for an event without QEL_SM_EVENT_IGNORE (a record each);
 * QEL_SM_ERR_STAYED when a persistent event would stay in its state (no
 * action runs); QEL_SM_ERR_LOOP for an endless idle chain or persistent
 * event. The idle event in a state without an idle transition is ignored. */
QEL_API cerrno qel_sm_post_event(qel_sm_instance *sm, uint32_t event);
/* The running flag; 0 for NULL. */
QEL_API uint8_t qel_sm_is_running(const qel_sm_instance *sm);
/* Back to the initial state and stopped, traced as at create: 0;
 * QEL_SM_ERR_INVALID for NULL or an instance without definition. */
QEL_API cerrno qel_sm_reinit(qel_sm_instance *sm);
/* 0 with the user data in *user; QEL_SM_ERR_INVALID for NULL. */
QEL_API cerrno qel_sm_get_context(const qel_sm_instance *sm, void **user);
/* The current state's number; -1 for NULL or no state. */
QEL_API int32_t qel_sm_get_state(const qel_sm_instance *sm);
/* Makes state current without running any action: 0; QEL_SM_ERR_INVALID
 * for NULL or a state that the state table does not hold. */
QEL_API cerrno qel_sm_set_state(qel_sm_instance *sm, uint32_t state);
/* The definition's name, or QEL_SM_INVALID_REQUEST for NULL. */
QEL_API const char *qel_sm_get_name(const qel_sm_def *def);
/* The event's name, or QEL_SM_INVALID_REQUEST when out of range or absent. */
QEL_API const char *qel_sm_get_event_name(const qel_sm_def *def, uint32_t event);
/* The state's name, or QEL_SM_INVALID_REQUEST when out of range or absent. */
QEL_API const char *qel_sm_get_state_name(const qel_sm_def *def, uint32_t state);
/* The info function's text for the instance's user data (args is not
 * used), or QEL_SM_INVALID_REQUEST when the instance, its definition or its
 * info function is missing. */
QEL_API const char *qel_sm_get_info(const qel_sm_instance *sm, void *args);

QEL_END_DECLS

#endif /* QEL_QEL_SM_H */
