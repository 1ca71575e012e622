/*
 * Asynchronous operations of the network services (interfaces, routing,
 * policy).
 *
 * A client fills a qel_async_req (qel_async_req_init, then its callback and
 * user fields), calls a service's _async operation and gets a
 * qel_async_handle at once. The result comes later: the completion callback
 * is called once with a pointer to a copy of the handle, or, without a
 * callback, the client waits with qel_async_wait or polls the service's
 * _get_result, which fetches the result and ends the operation.
 *
 * Behind each operation is a qel_async_ctx named by an op id of the pool
 * "QEL Request IDs" (512 ids). The id's references keep the context alive:
 * the creation reference (dropped when the operation is fetched or
 * discarded), the provider's reference (kept from creation to the provide, so
 * that what an accepted provider fills outlives a discard; for a departed
 * client only until its shim's unbind has returned, and never past the
 * layer's stop), and one per lookup. A context is never freed under a holder, and nothing of this layer
 * calls a callback, a provider handler or a job with a lock held.
 *
 * Op ids of the 512-id pool keep bits 13-15 clear; the policy service carries
 * a shim index there.
 *
 * The layer owns two private dispatch managers, each served by one thread:
 * "QEL Async QDM", handed to routing and policy providers, and "QEL Sync QDM",
 * the sync worker that runs providers' synchronous handlers one at a time in
 * submission order.
 *
 * Results are 0 or a composite error code (qel_cerrno.h). Failures write one
 * record, whose code ("ADERROR011" ...) is its first %s, to the process's
 * error buffer "qel.gen.buffer.errors"; events ("ADEVENT001" ...) go to
 * "qel.async.buffer.events" (0x8000 bytes, made on first use): start, stop
 * and the drain at level 6 (remaining operations at 4), each operation's steps
 * at level 7.
 */
#ifndef QEL_QEL_ASYNC_H
#define QEL_QEL_ASYNC_H

#include <pthread.h>

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_queue.h>

QEL_BEGIN_DECLS

/* First word of every record a caller of the network services fills in and
 * hands over; each record's _init writes it. */
#define QEL_INIT_MAGIC 0x8f3c8765u

/* Results of the network services. */
#define QEL_ASYNC_PENDING 0x4000000bu          /* warning: no result yet */
#define QEL_ASYNC_ALREADY_PROVIDED 0xa0000072u /* a second provide */
#define QEL_SHIM_BIND_PENDING 0x4000006fu      /* a policy bind reports later */
#define QEL_NO_HANDLER 0xa000005fu             /* the provider lacks the operation */
/* Results of this layer. */
#define QEL_ASYNC_ERR_CALLBACK 0xa0000001u   /* waiting on an operation that has a callback */
#define QEL_ASYNC_ERR_UNKNOWN_OP 0xa0000002u /* no such operation (or no such client) */
#define QEL_ASYNC_ERR_NO_MEMORY 0xa000000cu
#define QEL_ASYNC_ERR_INVALID 0xa0000016u    /* null argument */
#define QEL_ASYNC_ERR_DEADLOCK 0xa0000023u   /* waiting on the sync worker */
/* A dispatch-manager call failed with errno e. */
#define QEL_ASYNC_ERR_DM(e) (0xa0000000u | (uint32_t)(e))

/* Ids of the pool "QEL Request IDs": the most operations alive at once. */
#define QEL_ASYNC_MAX_OPS 512u
#define QEL_ASYNC_POOL_NAME "QEL Request IDs"
#define QEL_ASYNC_QDM_NAME "QEL Async QDM"
#define QEL_ASYNC_SYNC_QDM_NAME "QEL Sync QDM"
#define QEL_ASYNC_EVENT_BUFFER "qel.async.buffer.events"
#define QEL_ASYNC_EVENT_BUFFER_SIZE 0x8000u

/* What every _async call fills and every _get_result takes. */
typedef struct qel_async_handle_ {
    uint32_t op_id;
    uint32_t opcode;
    uint32_t user_value;
    void *user_data;
} qel_async_handle;

/* Called once per operation with a pointer to a copy of its handle. */
typedef void (*qel_async_callback)(qel_async_handle *handle);

/* The caller's request. */
typedef struct qel_async_req_ {
    uint32_t magic;              /* QEL_INIT_MAGIC */
    qel_async_callback callback; /* NULL: wait with qel_async_wait or poll */
    uint32_t user_value;         /* copied into the handle */
    void *user_data;             /* copied into the handle */
} qel_async_req;

typedef struct qel_async_ctx_ qel_async_ctx;

/* Run on the sync worker after the work function. */
typedef void (*qel_async_done_fn)(qel_async_ctx *ctx);
/* Run on the sync worker: calls a provider's synchronous handler and
 * provides its result. */
typedef void (*qel_async_work_fn)(qel_async_ctx *ctx, void *arg);
/* Called with (ctx, destructor_arg) when the context is freed. */
typedef void (*qel_async_dtor_fn)(qel_async_ctx *ctx, void *arg);

/* The head of every service's area: what the shared delivery and clean-up
 * read and write. */
typedef struct qel_async_svc_head_ {
    qel_dm_handle client_qdm; /* the client's dispatch manager, 0 for none */
    uint32_t client_handle;   /* the client the operation belongs to */
    uint32_t op_status;       /* the provider's result */
    uint32_t internal_status; /* the service's own outcome; 0xa0000002 when the
                                 layer ended the operation for a departed client
                                 or a stop */
    uint32_t reserved;
} qel_async_svc_head;

#define QEL_ASYNC_SERVICE_AREA_WORDS 12

/* The operation context: one zeroed allocation per operation, freed when
 * the last reference of its withdrawn id goes. */
struct qel_async_ctx_ {
    uint32_t result_provided; /* 0 until provided, then 1 */
    uint8_t sync_run;         /* 1 once submitted to the sync worker */
    uint32_t op_id;
    uint32_t opcode;
    qel_async_callback callback;
    uint32_t user_value;
    void *user_data;
    qel_async_done_fn done;       /* set by qel_async_impl_submit */
    qel_async_work_fn work;       /* set by qel_async_impl_submit */
    qel_async_dtor_fn destructor; /* optional, set by the service */
    pthread_mutex_t mutex;        /* guards result_provided and the service's status */
    pthread_cond_t cond;          /* signalled when a result is provided */
    /* The owning service's fields, beginning with qel_async_svc_head; each
     * service overlays its own record (at most 96 bytes). */
    union {
        qel_async_svc_head head;
        uint64_t words[QEL_ASYNC_SERVICE_AREA_WORDS];
    } service;
    void *destructor_arg;
};
QEL_STATIC_ASSERT(sizeof(qel_async_ctx) == 256, "the operation context is 256 bytes");

/* ---- Clients ---- */

/* Clears the request and writes the marker; QEL_ASYNC_ERR_INVALID for NULL. */
QEL_API cerrno qel_async_req_init(qel_async_req *req);
/* Blocks until the result of an operation without callback is provided;
 * the operation stays alive for the service's _get_result. 0 (also once a
 * departed client's operation was ended: its fetch then answers
 * 0xa0000002); QEL_ASYNC_ERR_CALLBACK for an operation with a callback;
 * QEL_ASYNC_ERR_UNKNOWN_OP when the layer stopped before a result came;
 * QEL_ASYNC_ERR_DEADLOCK on the sync worker, which would wait for itself;
 * the lookup's code for an unknown op id. */
QEL_API cerrno qel_async_wait(const qel_async_handle *handle);
/* *capacity 512, *in_use the ids in use (0 while the layer is stopped). */
QEL_API cerrno qel_async_get_stats(uint32_t *capacity, uint32_t *in_use);

/* ---- Start, stop, drain (network-services start and stop) ---- */

/* Starts the layer: the two dispatch managers and the op-id pool; 0 at once
 * when started. On failure nothing it made is left. */
QEL_API cerrno qel_async_impl_init(void);
/* Stops the layer: lets the sync worker finish what was submitted, destroys
 * both dispatch managers, wakes waiters (their wait answers 0xa0000002) and
 * discards every live operation; nothing is kept for providers past it (a
 * later provide answers 0xa0000002). The pool goes once no context is left;
 * a context still held (by a provider's guard, a waiter or a queued
 * completion) ends with its last holder. REQUIRES: not called on the sync
 * worker. */
QEL_API cerrno qel_async_impl_fini(void);
/* Polls the ids in use every 10 ms, at most 400 times (about 4 s), until
 * none is left, then traces the op ids that remain. Ends nothing. */
QEL_API cerrno qel_async_impl_drain_ops(void);
/* "QEL Async QDM", or 0 while the layer is stopped. */
QEL_API qel_dm_handle qel_async_impl_get_qdm(void);

/* ---- Operations (the services' side) ----
 *
 * A service creates the context, fills its area under the context's lock
 * (a client's walk reads it), and either calls the provider's asynchronous
 * handler (then qel_async_impl_handler_returned) or submits its work to the
 * sync worker (a failed submit: discard). The provider provides exactly once
 * between qel_async_impl_op_guard and qel_async_impl_op_yield, also for an
 * operation whose client has gone: the service locks the context, fills its
 * status (unless a result was provided already) and calls
 * qel_async_impl_deliver. The client's _get_result retains and locks by op
 * id, checks opcode and result, copies it out and calls
 * qel_async_impl_withdrawn_ctx. */

/* A new context with an op id and the provider's reference; fills *handle.
 * The request's marker is not checked here. QEL_ASYNC_ERR_NO_MEMORY, or the
 * id manager's code (0xa0000002 when all 512 ids are in use, 0xa0000016 while
 * the layer is stopped). */
QEL_API cerrno qel_async_impl_create_ctx(uint32_t opcode, const qel_async_req *req,
                                         qel_async_handle *handle, qel_async_ctx **ctx);
/* Runs work(ctx, arg) and then done(ctx) (when set) as one job on the sync
 * worker; an operation discarded meanwhile skips work. On failure the caller
 * discards the context. */
QEL_API cerrno qel_async_impl_submit(qel_async_ctx *ctx, qel_async_done_fn done,
                                     qel_async_work_fn work, void *arg);
/* A reference plus the lock; QEL_ASYNC_ERR_UNKNOWN_OP for an op id that is
 * not live or already fetched or discarded. */
QEL_API cerrno qel_async_impl_retain_and_lock_ctx(uint32_t op_id, qel_async_ctx **ctx);
QEL_API cerrno qel_async_impl_release_and_unlock_ctx(qel_async_ctx *ctx);
/* A provider's reference without the lock; finds a discarded operation too
 * (whose provide then delivers nothing). */
QEL_API cerrno qel_async_impl_op_guard(uint32_t op_id, qel_async_ctx **ctx);
/* Releases the guard's reference. */
QEL_API cerrno qel_async_impl_op_yield(qel_async_ctx *ctx);
QEL_API cerrno qel_async_impl_lock_op(qel_async_ctx *ctx);
QEL_API cerrno qel_async_impl_unlock_op(qel_async_ctx *ctx);
/* Wakes every waiter; 0. REQUIRES: the context's lock. */
QEL_API cerrno qel_async_impl_signal_op(qel_async_ctx *ctx);
/* Ends an operation that will not complete (a refused handler, a failed
 * submit): drops the creation and the provider's reference and withdraws
 * the id; its callback never runs. */
QEL_API cerrno qel_async_impl_discard_ctx(qel_async_ctx *ctx);
/* Ends an operation whose result was taken: unlocks, withdraws the id and
 * drops the creation reference, then the caller's. REQUIRES: the lock and a
 * reference of the caller's. */
QEL_API cerrno qel_async_impl_withdrawn_ctx(qel_async_ctx *ctx);
/* Called with a context locked; true picks it. It must not call this layer
 * on that context. */
typedef bool (*qel_async_pick_fn)(qel_async_ctx *ctx, void *arg);
/* Ends every live operation that pick picks (a client going away): sets its
 * internal status to 0xa0000002, wakes its waiters (their wait answers 0)
 * and withdraws it, so its callback never runs and its fetch answers
 * 0xa0000002. A provider that still holds it provides into nothing; what
 * it was handed stays valid until qel_async_impl_release_departed or the
 * layer's stop. */
QEL_API cerrno qel_async_impl_walk_and_cleanup(qel_async_pick_fn pick, void *arg);
/* Once the unbind of a departed client's shim has returned: drops what
 * qel_async_impl_walk_and_cleanup kept for the provider of the operations
 * pick picks, so they are freed (their ids with them) when no one else
 * holds them. A later provide answers 0xa0000002. */
QEL_API cerrno qel_async_impl_release_departed(qel_async_pick_fn pick, void *arg);
/* After the provider's asynchronous handler for op_id returned rc: 0 keeps
 * the operation; a refusal discards it and is returned, unless the handler
 * had provided already, which counts as accepted (0). By op id, since a
 * provided operation may be fetched and gone before its handler returns. */
QEL_API cerrno qel_async_impl_handler_returned(uint32_t op_id, cerrno rc);

/* ---- Client job queues (the services' side) ----
 *
 * A client that named a dispatch manager at bind owns a qel_client_queue:
 * its completions and events are queued as jobs and run, one at a time in
 * queue order, by the service's drain job on that dispatch manager; at most
 * one drain job per client is posted or running at any time, also on a
 * dispatch manager with several threads. A client without one is called on
 * the reporting thread. No job runs under the queue's mutex. */

typedef uint32_t qel_client_job_kind;
#define QEL_CLIENT_JOB_COMPLETION 0u /* kind 0 in every service */
#define QEL_CLIENT_QUEUE_NOMINAL_MAX 128

/* The head of every job; a kind's payload follows it. */
typedef struct qel_client_job_ {
    struct qel_client_job_ *link; /* queue link, NULL off a queue */
    qel_client_job_kind kind;
    void (*callback)(void); /* the client's callback, called in the kind's shape */
} qel_client_job;

/* Kind 0: an operation's completion, made with the operation. */
typedef struct qel_client_op_job_ {
    qel_client_job job;
    qel_async_handle handle; /* the callback receives a pointer to it */
} qel_client_op_job;
QEL_STATIC_ASSERT(sizeof(qel_client_op_job) == 48, "a completion job is 48 bytes");

/* A client's queue and its mutex (the services' if_client_event,
 * rtg_client_event, plc_client_event members). */
typedef struct qel_client_queue_ {
    pthread_mutex_t mutex;
    qel_queue jobs;          /* oldest first; the nominal maximum is not enforced */
    qel_dm_handle qdm;       /* the client's dispatch manager */
    uint8_t drain_scheduled; /* a drain job is posted or running */
} qel_client_queue;

/* What a service plugs into the shared queue code. Record hooks may be NULL
 * (nothing is recorded); the others are required unless noted. */
typedef struct qel_client_service_ {
    /* Posted to the client's dispatch manager with the client handle as its
     * argument; calls qel_client_queue_run. */
    qel_dm_exec_handler drain_job;
    /* The client with a reference, or NULL when it is gone (withdrawn). */
    void *(*retain)(uint32_t client);
    void (*release)(uint32_t client);
    /* The client's queue, or NULL when it named no dispatch manager. */
    qel_client_queue *(*queue)(void *client);
    /* True once the client is being unbound: its drain job stops. */
    bool (*being_unbound)(void *client);
    /* Runs a job of a kind other than 0; false for a kind it does not know. */
    bool (*run)(void *client, qel_client_job *job);
    /* Frees a job of a kind other than 0 after it ran (ran true) or when it
     * is dropped unrun (ran false: what it carries is released too). NULL:
     * qel_named_free. */
    void (*drop)(qel_client_job *job, bool ran);

    /* Records, each with the service's code and text. */
    void (*no_client)(uint32_t client, uint32_t kind, cerrno rc);
    void (*mutex_failed)(int rc, bool locking);
    void (*dispatching)(qel_dm_handle qdm, uint32_t jobs);
    void (*dropped)(uint32_t client, qel_dm_handle qdm, uint32_t jobs, cerrno rc);
    void (*drain_no_client)(uint32_t client, cerrno rc);
    void (*unknown_job)(uint32_t kind);
    void (*drained)(uint32_t count);
    void (*already_provided)(const qel_async_ctx *ctx);
    void (*async_ended)(const qel_async_ctx *ctx); /* an asynchronous handler's result */
    void (*submit_failed)(const qel_async_ctx *ctx, cerrno rc);
} qel_client_service;

/* An empty queue (nominal maximum 128) for a client of dispatch manager
 * qdm: 0, QEL_ASYNC_ERR_INVALID, or QEL_ASYNC_ERR_DM of the mutex's error. */
QEL_API cerrno qel_client_queue_init(qel_client_queue *q, qel_dm_handle qdm);
/* For the client's destructor: drops what is left (completions end
 * unheard) and destroys the mutex. */
QEL_API void qel_client_queue_fini(const qel_client_service *svc, qel_client_queue *q);
/* Queues a job for the client and posts the drain job when none is
 * scheduled. On failure (the client is gone or has no queue, or the post
 * failed: QEL_ASYNC_ERR_DM) the job is not queued and stays the caller's. */
QEL_API cerrno qel_client_queue_job(const qel_client_service *svc, uint32_t client,
                                    qel_client_job *job);
/* The drain job's body: runs the client's jobs until none is left or the
 * client is being unbound. */
QEL_API void qel_client_queue_run(const qel_client_service *svc, uint32_t client);
/* At unbind: takes every job; completions end their operations unheard,
 * other kinds are dropped. The number of jobs taken. */
QEL_API uint32_t qel_client_queue_drain(const qel_client_service *svc, qel_client_queue *q);

/* Delivers an operation's result (the provide's common path), called with
 * the context locked and its status filled, unless result_provided was set
 * already: a second provide leaves the first result as it was. Returns with
 * the context unlocked. A
 * waiter is woken; a client without dispatch manager is called back on this
 * thread; else the completion is queued. 0; QEL_ASYNC_ALREADY_PROVIDED;
 * QEL_ASYNC_ERR_UNKNOWN_OP when the operation was discarded (nothing is
 * delivered) or its client is gone (the operation ends unheard); or the
 * queueing failure (the operation is discarded). */
QEL_API cerrno qel_async_impl_deliver(const qel_client_service *svc, qel_async_ctx *ctx);

QEL_END_DECLS

#endif /* QEL_QEL_ASYNC_H */
