/*
 * Managed timer trees: any number of timers (leaves), grouped under parents,
 * behind one QDM timer per tree.
 *
 * A tree keeps its running children, and every parent its own, in a list
 * sorted by expiry (earliest first; equal expiries in start order). A parent
 * or tree runs exactly while it has a running child, and its expiry is its
 * first child's, so the tree's expiry is always its earliest running leaf's.
 * While the tree is attached to a dispatch manager, its one QDM timer is
 * re-armed whenever the tree's expiry changes in whole milliseconds.
 *
 * When the QDM timer fires, a tree attached with an expiry handler calls it
 * once for every leaf that was due when the firing began, on the QDM's
 * serving thread, each leaf stopped first and the tree's lock released
 * around the call; the handler may start, stop and free leaves, its own
 * included. Handlers must return: no pthread_exit, longjmp or exception out
 * of a handler. One that throws or ends its thread writes a record and ends
 * the process, as std::terminate does.
 *
 * When a stop waits: a stop of a leaf (a leaf stop, free or uninit, a stop,
 * free or uninit of a parent over it, or a stop of its tree) made on a
 * thread that is inside no timer handler of this library (no expiry handler
 * of any tree, no handler of any timer wheel) waits for the leaf's handler
 * that the walk on another thread is about to call or is running. Once it
 * returns there, the handler is not running and will not start, also when
 * the handler restarted the leaf meanwhile, so the caller may then free what
 * the handler uses. Such a thread must hold no lock that the handler takes:
 * the handler could never return.
 * When it does not wait: inside any timer handler of this library (of this
 * tree or another, or of a timer wheel) those stops only stop what they
 * cover and return, so handlers that stop each other's leaves never wait
 * for one another; the leaf's handler may then still be running on another
 * thread. The stop is final all the same: a start of the leaf that this
 * running handler makes after the stop does nothing, as a stop that waited
 * would have undone it. That lasts until a start of the leaf from another
 * thread (the later call wins: the handler's own starts count again
 * after it), until a new leaf is initialised in its storage (by any
 * thread, on any tree), or until the handler returns; a later stop from
 * another thread voids the handler's starts again. A stop itself is never
 * void: when a leaf stop returns, the leaf is stopped, whoever started it.
 * Once the handler has returned the tree does not touch the leaf again. A
 * leaf freed this way is released when its handler returns, and the
 * handler's own starts of it do nothing; the storage of a leaf uninitialised
 * this way may be reused once the handler has returned. A leaf that the
 * handler itself uninitialises, frees or initialises afresh in that storage
 * is no longer the stopped one: its calls count as any other's. Once the
 * handler has uninitialised, freed or initialised it afresh (on this tree
 * or another), a stop from another thread of a leaf made in that storage
 * neither waits for the handler nor voids its starts, and the leaf's old
 * tree reads nothing of the storage; a stop of the old tree, or of a parent
 * the leaf was under, still waits for the handler. A stop that was waiting
 * for the handler meanwhile does not stop again what the storage holds then
 * unless it is a node of the same tree. The same holds for a parent
 * initialised afresh in storage that held one.
 * Nor do stops wait, in a process made by fork(), for a walk on a thread
 * the child does not have. Starts never wait. Freeing or
 * uninitialising a tree is the exception: it waits for the tree's walk on
 * another thread from any thread, a handler of another tree or wheel
 * included (see qel_mgd_timer_tree_free).
 *
 * A tree attached for explicit dispatch instead reports
 * QDM_XD_EVENT_MGD_TIMER with its id from qel_dm_xdispatch and leaves the due
 * leaves to the caller, who stops or restarts them.
 *
 * Every node is a qel_mgd_timer header at the front of its record
 * (qel_mgd_timer_tree, qel_mgd_timer_parent, qel_mgd_timer_leaf); all
 * operations take the header. Nodes from the _alloc forms come from the
 * allocator under QEL_MEM_TIMER; the _init forms use the caller's storage and
 * zero it. The caller owns every node and frees leaves and parents before
 * their tree.
 *
 * Locking: one mutex per tree guards the tree and every node under it.
 * Public operations take it for their duration; the _internal ones expect it
 * held. It is not recursive. Lock order: a tree's lock before the dispatch
 * manager's mutex.
 *
 * Failures write one record, beginning "QEL-MTMR-ERROR: ", to the
 * process-wide error buffer "qel.gen.buffer.errors". Events are traced at
 * level 6 (info), beginning "QEL-MTMR-INFO: ", to "qel.mgd.buffer.events"
 * when its level admits them, and then also to the debug flag
 * "qel_mgd_timers".
 */
#ifndef QEL_QEL_MGD_TIMER_H
#define QEL_QEL_MGD_TIMER_H

#include <pthread.h>
#include <time.h>

#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_time.h>
#include <qel/qel_trace.h>

QEL_BEGIN_DECLS

/* The marker every initialised node carries (the character B). */
#define QEL_MGD_TIMER_MARKER 0x42u

/* Kind bits; neither bit: a parent. */
#define QEL_MGD_TIMER_KIND_LEAF 0x1u
#define QEL_MGD_TIMER_KIND_TREE 0x2u

/* Attach states of a tree. */
#define QEL_MGD_TIMER_DETACHED 0u
#define QEL_MGD_TIMER_ATTACHED 1u    /* with an expiry handler */
#define QEL_MGD_TIMER_ATTACHED_XD 2u /* for explicit dispatch */

/* Trace buffer, its size tunable, and the debug flag. */
#define QEL_MGD_TIMER_BUFFER "qel.mgd.buffer.events"
#define QEL_MGD_TIMER_TRACE_SIZE_KEY "qel_mgd_timer_trace_info"
#define QEL_MGD_TIMER_TRACE_SIZE_DEFAULT 0x10000
#define QEL_MGD_TIMER_FLAG_NAME "qel_mgd_timers"

typedef struct qel_mgd_timer_ qel_mgd_timer;
struct qel_timer_scope_;

/* Called for each due leaf: (tree, leaf, the leaf's context). */
typedef void (*qel_mgd_timer_handler)(qel_mgd_timer *tree, qel_mgd_timer *leaf, void *context);

/* The header of every node. */
struct qel_mgd_timer_ {
    qel_mgd_timer *next;   /* later running sibling; NULL for the last */
    qel_mgd_timer *prev;   /* earlier running sibling; the first child's points to
                            * the last child; NULL while the node is not running */
    qel_mgd_timer *parent; /* the parent or tree it was initialised under; NULL for a tree */
    qel_ptimer expiry;     /* monotonic; 0/0: not running */
    uint16_t type;         /* a leaf's type, the caller's */
    uint8_t initialised;   /* QEL_MGD_TIMER_MARKER while initialised */
    uint8_t kind;          /* QEL_MGD_TIMER_KIND_* */
    uint8_t stopped_running; /* internal, a leaf's: a stop on another thread found its
                              * handler running, and no start of it has counted since */
};

typedef struct qel_mgd_timer_parent_ {
    qel_mgd_timer hdr;
    qel_mgd_timer *first; /* first (earliest) running child, or NULL */
    qel_mgd_timer *tree;
} qel_mgd_timer_parent;

typedef struct qel_mgd_timer_leaf_ {
    qel_mgd_timer hdr;
    qel_mgd_timer *tree;
    void *context;
} qel_mgd_timer_leaf;

typedef struct qel_mgd_timer_tree_ {
    qel_mgd_timer hdr;
    qel_mgd_timer *first;          /* first (earliest) running child, or NULL */
    pthread_mutex_t lock;          /* guards the tree and every node under it */
    void *context;                 /* the caller's */
    uint32_t attach_state;         /* QEL_MGD_TIMER_DETACHED / _ATTACHED / _ATTACHED_XD */
    qel_dm_handle qdm;             /* the QDM attached to, or 0 */
    qel_dm_timer *qdm_timer;       /* the tree's one QDM timer, or NULL */
    qel_mgd_timer_handler handler; /* _ATTACHED only */
    uint32_t xd_id;                /* _ATTACHED_XD: the id reported with the event */
    uint8_t walking;               /* set while the expiry handler is called for due leaves */
    uint8_t holding;               /* internal: re-arming waits for a stop of many leaves */
    uint8_t free_delivered;        /* internal: the leaf whose handler the walk calls was freed
                                    * on another thread meanwhile: the walk frees it once that
                                    * call returns */
    struct qel_timer_scope_ *walk_scope; /* internal: the firing that walks, on its
                                          * thread's stack */
    qel_ptimer armed;              /* internal: when the QDM timer was armed to fire, 0/0 when
                                    * that is not known */
    qel_mgd_timer *delivering;     /* internal: the leaf whose handler the walk calls, or NULL */
    pthread_cond_t delivered;      /* internal: broadcast to waiting stops when that call returns */
    uint32_t stop_waiters;         /* internal: stops waiting for that call */
    uint32_t delivered_gen;        /* internal: the fork generation delivered and
                                    * stop_waiters count in */
} qel_mgd_timer_tree;

/* The debug support, made once per process by qel_mgd_timer_init_debug
 * (every node initialisation calls it): the buffer "qel.mgd.buffer.events"
 * sized by the tunable "qel_mgd_timer_trace_info", the root flag
 * "qel_mgd_timers" and its child of the same name, enabled at once on the
 * TTY "". */
QEL_API extern qel_dt_buffer *qel_mgd_timer_buff_info;
QEL_API extern qel_dt_flag *qel_mgd_timer_root_flag;
QEL_API extern qel_dt_flag *qel_mgd_timer_flag;
/* 0, or the error of the part that could not be made (made once per
 * process either way; the timers work without it). */
QEL_API int qel_mgd_timer_init_debug(void);

/* ---- Tree ---- */

/* A new initialised tree, or NULL. */
QEL_API qel_mgd_timer *qel_mgd_timer_tree_alloc(void);
/* 0; 22 for NULL storage; 12 without memory. */
QEL_API int qel_mgd_timer_tree_init(qel_mgd_timer_tree *storage);
/* Stops every leaf, detaches, destroys the lock, frees the tree and clears
 * *tree: 0; 22 for a bad tree. While the QDM timer's firing runs inside the
 * tree (the expiry handler is being called) it waits for the firing to end,
 * also when called from a handler of another tree or wheel (in a forked
 * child not for a firing on a thread the child does not have); called from
 * that expiry handler itself it is refused with 16. */
QEL_API int qel_mgd_timer_tree_free(qel_mgd_timer **tree);
/* The same without freeing. */
QEL_API int qel_mgd_timer_tree_uninit(qel_mgd_timer *tree);

/* Attaches the tree with an expiry handler and arms the QDM timer for the
 * tree's expiry: 0; 16 when attached already; 22 for a bad tree, no handler
 * or a QDM handle that is not live; or the QDM's code. QDM 0 with no handler
 * detaches (0). */
QEL_API int qel_mgd_timer_attach_qdm(qel_mgd_timer *tree, qel_dm_handle qdm,
                                     qel_mgd_timer_handler handler);
/* Attaches for explicit dispatch with the event id: as above. */
QEL_API int qel_mgd_timer_xd_attach_qdm(qel_mgd_timer *tree, qel_dm_handle qdm, uint32_t xd_id);
/* Ends the attachment and deletes the QDM timer: 0 (also when not
 * attached); 22 for a bad tree; or the QDM's code. */
QEL_API int qel_mgd_timer_detach_qdm(qel_mgd_timer *tree);
/* Re-arms the QDM timer for the tree's expiry; the tree's lock is held by
 * the caller. 0 (also while not attached or walking), or the QDM's code. */
QEL_API int qel_mgd_timer_adjust_dm(qel_mgd_timer *tree);
/* Not supported: 22, and nothing. */
QEL_API int qel_mgd_timer_attach_other_dm(void);
QEL_API void qel_mgd_timer_detach_other_dm(void);

/* Stops every running leaf, waiting for a handler under way when a stop
 * waits (see above): 0 or 22. The QDM timer is not re-armed when the whole
 * tree stops; its firing then finds nothing due. */
QEL_API int qel_mgd_timer_tree_stop(qel_mgd_timer *tree);
QEL_API bool qel_mgd_timer_tree_running(qel_mgd_timer *tree);
/* Runs and its expiry has passed. */
QEL_API bool qel_mgd_timer_tree_expired(qel_mgd_timer *tree);
/* *left = the time left (0/0 when not running or due); whether it is not
 * zero. */
QEL_API bool qel_mgd_timer_tree_remaining(qel_mgd_timer *tree, struct timespec *left);
/* *leaf = the earliest running leaf: 0; none: 2; a bad tree or NULL out: 22. */
QEL_API int qel_mgd_timer_tree_first_running(qel_mgd_timer *tree, qel_mgd_timer **leaf);
/* The node's later running sibling, in *next_leaf when it is a leaf, else in
 * *next_parent: 0; none: 2; the output needed is NULL, or a bad node: 22. */
QEL_API int qel_mgd_timer_tree_next_running(qel_mgd_timer *leaf, qel_mgd_timer **next_leaf,
                                            qel_mgd_timer **next_parent);
/* The earliest running leaf when the tree's expiry has passed, else NULL. */
QEL_API qel_mgd_timer *qel_mgd_timer_tree_first_expired(qel_mgd_timer *tree);
/* The same three without taking the lock (REQUIRES: the tree's lock). */
QEL_API qel_mgd_timer *qel_mgd_timer_tree_first_expired_internal(qel_mgd_timer *tree);
QEL_API bool qel_mgd_timer_tree_running_internal(qel_mgd_timer *tree);
QEL_API bool qel_mgd_timer_tree_remaining_internal(qel_mgd_timer *tree, struct timespec *left);

QEL_API void qel_mgd_timer_tree_set_context(qel_mgd_timer *tree, void *context);
QEL_API void *qel_mgd_timer_tree_get_context(qel_mgd_timer *tree);

/* The tree's lock: 0; 22 for a node that is not an initialised tree; or the
 * mutex's error. */
QEL_API int qel_mgd_timer_tree_lock(qel_mgd_timer *tree);
QEL_API int qel_mgd_timer_tree_unlock(qel_mgd_timer *tree);
QEL_API int qel_mgd_timer_tree_init_lock(qel_mgd_timer *tree);
QEL_API int qel_mgd_timer_tree_destroy_lock(qel_mgd_timer *tree);

/* ---- Parent ---- */

/* A new parent under master (a parent of the tree, or NULL for the tree
 * itself), or NULL. */
QEL_API qel_mgd_timer *qel_mgd_timer_parent_alloc(qel_mgd_timer *tree, qel_mgd_timer *master);
/* 0; 22 for a bad tree, master or storage. */
QEL_API int qel_mgd_timer_parent_init(qel_mgd_timer *tree, qel_mgd_timer *master,
                                      qel_mgd_timer_parent *storage);
/* Stop every leaf under the parent, waiting for a handler under way when
 * a stop waits (see above), and clear its marker (free also frees it and clears *parent): 0; 22 for a
 * node that is not a parent. Its children must be uninitialised first. */
QEL_API int qel_mgd_timer_parent_free(qel_mgd_timer **parent);
QEL_API int qel_mgd_timer_parent_uninit(qel_mgd_timer *parent);
/* Stops every running leaf under the parent, waiting for a handler under
 * way when a stop waits (see above): 0 or 22. */
QEL_API int qel_mgd_timer_parent_stop(qel_mgd_timer *parent);
QEL_API bool qel_mgd_timer_parent_running(qel_mgd_timer *parent);
QEL_API bool qel_mgd_timer_parent_expired(qel_mgd_timer *parent);
QEL_API bool qel_mgd_timer_parent_remaining(qel_mgd_timer *parent, struct timespec *left);
QEL_API qel_mgd_timer *qel_mgd_timer_parent_get_tree(qel_mgd_timer *parent);
/* The lock of the parent's tree. */
QEL_API int qel_mgd_timer_parent_lock(qel_mgd_timer *parent);
QEL_API int qel_mgd_timer_parent_unlock(qel_mgd_timer *parent);

/* ---- Leaf ---- */

/* A new stopped leaf under parent (NULL: directly under the tree), or NULL. */
QEL_API qel_mgd_timer *qel_mgd_timer_leaf_alloc(qel_mgd_timer *tree, qel_mgd_timer *parent,
                                                uint16_t type, void *context);
/* 0; 22 for a bad tree, parent or storage. */
QEL_API int qel_mgd_timer_leaf_init(qel_mgd_timer *tree, qel_mgd_timer *parent,
                                    qel_mgd_timer_leaf *storage, uint16_t type, void *context);
/* Stop the leaf, waiting for its handler under way when a stop waits (see
 * above; free also frees it, once a handler on another thread that it did
 * not wait for has returned, and clears *leaf): 0; 22 for a node that is
 * not a leaf. */
QEL_API int qel_mgd_timer_leaf_free(qel_mgd_timer **leaf);
QEL_API int qel_mgd_timer_leaf_uninit(qel_mgd_timer *leaf);

/* Expiry = now + msecs (0 counts as 1): 0, or 22 for a bad leaf. */
QEL_API int qel_mgd_timer_leaf_start(qel_mgd_timer *leaf, uint64_t msecs);
/* Expiry = now + msecs made up to jitter_pct % earlier (QEL_JITTER_EARLIER):
 * 0, or 22 for a bad leaf or 0 msecs. */
QEL_API int qel_mgd_timer_leaf_start_jittered(qel_mgd_timer *leaf, uint32_t msecs,
                                              uint32_t jitter_pct);
/* Expiry = the current expiry + msecs (the next period, independent of when
 * this runs); a stopped leaf counts from now. 0, or 22 for a bad leaf or
 * 0 msecs. */
QEL_API int qel_mgd_timer_leaf_update(qel_mgd_timer *leaf, uint64_t msecs);
QEL_API int qel_mgd_timer_leaf_update_jittered(qel_mgd_timer *leaf, uint32_t msecs,
                                               uint32_t jitter_pct);
/* Expiry = the monotonic time that corresponds now to the wall-clock time
 * *when (later clock changes are not followed): 0, or 22 for a bad leaf or a
 * NULL or 0/0 time. */
QEL_API int qel_mgd_timer_leaf_set_exptime(qel_mgd_timer *leaf, const struct timespec *when);
/* *when = the wall-clock time that corresponds now to the expiry (0/0 for a
 * stopped leaf): 0, or 22. */
QEL_API int qel_mgd_timer_leaf_get_exptime(qel_mgd_timer *leaf, struct timespec *when);
/* Stops the leaf, waiting for its handler under way when a stop waits (see
 * above): 0 or 22. The second
 * REQUIRES the tree's lock, which it releases while it waits. */
QEL_API int qel_mgd_timer_leaf_stop(qel_mgd_timer *leaf);
QEL_API int qel_mgd_timer_leaf_stop_internal(qel_mgd_timer *leaf);
QEL_API bool qel_mgd_timer_leaf_running(qel_mgd_timer *leaf);
/* Runs and is not yet due. */
QEL_API bool qel_mgd_timer_leaf_running_and_sleeping(qel_mgd_timer *leaf);
/* Runs and is due. */
QEL_API bool qel_mgd_timer_leaf_expired(qel_mgd_timer *leaf);
/* Milliseconds left, rounded to the nearest; 0 when stopped or due. */
QEL_API uint64_t qel_mgd_timer_leaf_remaining(qel_mgd_timer *leaf);
QEL_API void qel_mgd_timer_leaf_set_type(qel_mgd_timer *leaf, uint16_t type);
QEL_API uint16_t qel_mgd_timer_leaf_get_type(qel_mgd_timer *leaf);
QEL_API void qel_mgd_timer_leaf_set_context(qel_mgd_timer *leaf, void *context);
QEL_API void *qel_mgd_timer_leaf_get_context(qel_mgd_timer *leaf);
/* The lock of the leaf's tree. */
QEL_API int qel_mgd_timer_leaf_lock(qel_mgd_timer *leaf);
QEL_API int qel_mgd_timer_leaf_unlock(qel_mgd_timer *leaf);

/* Calls the expiry handler with (tree, leaf, leaf context) with the tree's
 * lock released around the call (REQUIRES: the tree's lock). */
QEL_API void qel_mgd_timer_invoke_handler(qel_mgd_timer *tree, qel_mgd_timer *leaf);
/* The handler of every tree's QDM timer; ctx is the tree. */
QEL_API void qdm_timer_handler(qel_dm_handle qdm, qel_dm_timer *timer, void *ctx);

QEL_END_DECLS

#endif /* QEL_QEL_MGD_TIMER_H */
