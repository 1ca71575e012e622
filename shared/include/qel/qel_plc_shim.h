/*
 * Policy service, the providers' side: the shim registry, the handlers a
 * shim offers, its reports, and the object handles it makes.
 *
 * A policy shim registers (qel_plc_shim_register) before the network
 * services start: its id (1 to 6; also its registry index), its name and
 * 40 handler slots. Every handler gets the shim's qel_plc_shim_info first
 * and returns 0 or a composite error code. Of a sync/async pair the async
 * slot wins: it is called on the client's thread with the operation id,
 * which carries the shim's index in bits 13-15, returns 0 to accept, and
 * reports later from any thread between qel_plc_shim_op_guard (which makes
 * the id's shim the thread's current shim) and qel_plc_shim_op_yield. A
 * sync slot runs on the sync worker and reports by its return value.
 *
 * A shim's bind record (qel_plc_shim_bind_ctx) stays valid until the shim's
 * unbind handler returns; for a bind that failed the service calls no
 * unbind and the record goes with the binding.
 *
 * The registry is read without a lock while the services run: registration
 * and deregistration belong to a stopped service. No handler, callback or
 * job runs under a lock of the service.
 */
#ifndef QEL_QEL_PLC_SHIM_H
#define QEL_QEL_PLC_SHIM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <qel/qel_async.h>
#include <qel/qel_idm.h>
#include <qel/qel_plc.h>
#include <qel/qel_trace.h>

QEL_BEGIN_DECLS

#define QEL_PLC_MAX_SHIMS 7u /* registry indices 0 to 6; shim 0 is refused */
#define QEL_PLC_SHIM_MAGIC 0x7010fe91u        /* kind word "SHIM" */
#define QEL_PLC_CLIENT_BIND_MAGIC 0x7010fe92u /* kind word "CLIENT_BIND" */
#define QEL_PLC_EVENT_BUFFER "qel.plc.buffer.events"
#define QEL_PLC_EVENT_BUFFER_SIZE 0x8000u

/* The shim index an asynchronous handler's op id carries. */
#define QEL_PLC_OP_ID_SHIM_SHIFT 13
#define QEL_PLC_OP_ID_SHIM_MASK (7u << QEL_PLC_OP_ID_SHIM_SHIFT)

/* The policy event buffer "qel.plc.buffer.events" (0x8000 bytes), NULL
 * until the first policy event opens it. */
QEL_API extern qel_dt_buffer *plc_dbg;

/* Records of the set requests, capabilities and queries; the handlers that
 * take them are declared here so that the registration is whole. */
typedef struct qel_plc_table_caps_ qel_plc_table_caps;
typedef struct qel_plc_pipeline_caps_ qel_plc_pipeline_caps;
typedef struct qel_plc_cmap_get_filter_ qel_plc_cmap_get_filter;
typedef struct qel_plc_pmap_filter_ qel_plc_pmap_filter;
typedef struct qel_plc_handles_result_ qel_plc_handles_result;
typedef struct qel_plc_cmap_get_request_ qel_plc_cmap_get_request;
typedef struct qel_plc_cmap_by_handle_result_ qel_plc_cmap_by_handle_result;
typedef struct qel_plc_cmap_by_name_result_ qel_plc_cmap_by_name_result;
typedef struct qel_plc_pmap_get_request_ qel_plc_pmap_get_request;
typedef struct qel_plc_pmap_by_handle_result_ qel_plc_pmap_by_handle_result;
typedef struct qel_plc_pmap_by_name_result_ qel_plc_pmap_by_name_result;
typedef struct qel_plc_class_get_request_ qel_plc_class_get_request;
typedef struct qel_plc_class_handles_result_ qel_plc_class_handles_result;
typedef struct qel_plc_stat_request_ qel_plc_stat_request;
typedef struct qel_plc_stat_result_ qel_plc_stat_result;
typedef struct qel_plc_stat_clear_request_ qel_plc_stat_clear_request;
typedef struct qel_plc_client_data_result_ qel_plc_client_data_result;

/* One per registered shim, handed first to each of its handlers. */
typedef struct qel_plc_shim_info_ {
    uint32_t shim_id;
    const char *name;  /* the registration's text */
    qel_dm_handle qdm; /* "QEL Async QDM", set just before init (shims with init only) */
} qel_plc_shim_info;

/* One per shim and binding, handed to the shim's bind, unbind, set and get
 * handlers. */
typedef struct qel_plc_shim_bind_ctx_ {
    qel_plc_client_ids ids;
    void *user_data; /* the bind attributes' */
    uint32_t client_handle;
    uint8_t has_watch; /* 1 when the client gave a watch callback */
} qel_plc_shim_bind_ctx;

/* ---- Handlers ---- */

typedef cerrno (*qel_plc_shim_start_fn)(qel_plc_shim_info *info);
typedef cerrno (*qel_plc_shim_bind_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind);
typedef cerrno (*qel_plc_shim_bind_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                             uint32_t op_id);
typedef cerrno (*qel_plc_shim_global_caps_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                              void *caps);
typedef cerrno (*qel_plc_shim_table_caps_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                             qel_plc_table_caps ***tables, uint32_t *count,
                                             uint32_t shim_index);
typedef cerrno (*qel_plc_shim_pipeline_caps_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                qel_plc_pipeline_caps ***pipelines, uint32_t *count,
                                                uint32_t shim_index);
typedef cerrno (*qel_plc_shim_set_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                           qel_plc_olist_req *req);
typedef cerrno (*qel_plc_shim_set_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                            qel_plc_olist_req *req, uint32_t op_id);
/* Slots the service never calls (10-13, 22-25). */
typedef void (*qel_plc_shim_unused_fn)(void);
typedef cerrno (*qel_plc_shim_cmap_handles_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                    qel_plc_cmap_get_filter *filter,
                                                    qel_plc_handles_result *partial);
typedef cerrno (*qel_plc_shim_cmap_handles_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                     const qel_plc_cmap_get_filter *filter, uint32_t op_id);
typedef cerrno (*qel_plc_shim_cmap_get_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                qel_plc_cmap_get_request *req,
                                                qel_plc_cmap_by_handle_result *answer);
typedef cerrno (*qel_plc_shim_cmap_get_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                 qel_plc_cmap_get_request *req, uint32_t op_id);
typedef cerrno (*qel_plc_shim_cmap_by_name_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                    qel_plc_cmap_get_request *req,
                                                    qel_plc_cmap_by_name_result *answer);
typedef cerrno (*qel_plc_shim_pmap_handles_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                    qel_plc_pmap_filter *filter,
                                                    qel_plc_handles_result *partial);
typedef cerrno (*qel_plc_shim_pmap_handles_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                     const qel_plc_pmap_filter *filter, uint32_t op_id);
typedef cerrno (*qel_plc_shim_pmap_get_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                qel_plc_pmap_get_request *req,
                                                qel_plc_pmap_by_handle_result *answer);
typedef cerrno (*qel_plc_shim_pmap_get_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                 qel_plc_pmap_get_request *req, uint32_t op_id);
typedef cerrno (*qel_plc_shim_pmap_by_name_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                    qel_plc_pmap_get_request *req,
                                                    qel_plc_pmap_by_name_result *answer);
typedef cerrno (*qel_plc_shim_class_handles_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                     qel_plc_class_get_request *req,
                                                     qel_plc_class_handles_result *answer);
typedef cerrno (*qel_plc_shim_class_handles_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                      qel_plc_class_get_request *req, uint32_t op_id);
typedef cerrno (*qel_plc_shim_stat_get_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                qel_plc_stat_request *req, qel_plc_stat_result **answer);
typedef cerrno (*qel_plc_shim_stat_get_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                 qel_plc_stat_request *req, uint32_t op_id);
typedef cerrno (*qel_plc_shim_stat_clear_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                  qel_plc_stat_clear_request *req, uint32_t *answer);
typedef cerrno (*qel_plc_shim_stat_clear_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                   qel_plc_stat_clear_request *req, uint32_t op_id);
typedef cerrno (*qel_plc_shim_client_data_sync_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                   qel_plc_client_data_result *answer);
typedef cerrno (*qel_plc_shim_client_data_async_fn)(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind,
                                                    uint32_t op_id);

/* The 40 slots, in slot order; NULL: the shim does not offer the handler. */
typedef struct qel_plc_shim_handlers_ {
    qel_plc_shim_start_fn init;                   /* 0: at start, optional */
    qel_plc_shim_start_fn fini;                   /* 1: at stop, optional */
    qel_plc_shim_bind_fn bind_sync;               /* 2: exactly one of 2, 3 */
    qel_plc_shim_bind_async_fn bind_async;        /* 3 */
    qel_plc_shim_global_caps_fn global_caps;      /* 4 */
    qel_plc_shim_table_caps_fn table_caps;        /* 5 */
    qel_plc_shim_pipeline_caps_fn pipeline_caps;  /* 6 */
    qel_plc_shim_bind_fn unbind;                  /* 7: required */
    qel_plc_shim_set_sync_fn cmap_set_sync;       /* 8: exactly one of 8, 9 */
    qel_plc_shim_set_async_fn cmap_set_async;     /* 9 */
    qel_plc_shim_unused_fn cmap_itr_a;            /* 10: both or neither of 10, 11 */
    qel_plc_shim_unused_fn cmap_itr_b;            /* 11 */
    qel_plc_shim_unused_fn cmap_itr_next_sync;    /* 12: with 10 and 11, exactly one of 12, 13 */
    qel_plc_shim_unused_fn cmap_itr_next_async;   /* 13 */
    qel_plc_shim_cmap_handles_sync_fn cmap_get_handles_sync;   /* 14 */
    qel_plc_shim_cmap_handles_async_fn cmap_get_handles_async; /* 15 */
    qel_plc_shim_cmap_get_sync_fn cmap_get_sync;               /* 16 */
    qel_plc_shim_cmap_get_async_fn cmap_get_async;             /* 17 */
    qel_plc_shim_cmap_by_name_sync_fn cmap_get_by_name_sync;   /* 18 */
    qel_plc_shim_cmap_get_async_fn cmap_get_by_name_async;     /* 19 */
    qel_plc_shim_set_sync_fn pmap_set_sync;       /* 20: exactly one of 20, 21 */
    qel_plc_shim_set_async_fn pmap_set_async;     /* 21 */
    qel_plc_shim_unused_fn reserved[4];           /* 22-25: neither checked nor called */
    qel_plc_shim_pmap_handles_sync_fn pmap_get_handles_sync;     /* 26 */
    qel_plc_shim_pmap_handles_async_fn pmap_get_handles_async;   /* 27 */
    qel_plc_shim_pmap_get_sync_fn pmap_get_sync;                 /* 28 */
    qel_plc_shim_pmap_get_async_fn pmap_get_async;               /* 29 */
    qel_plc_shim_pmap_by_name_sync_fn pmap_get_by_name_sync;     /* 30 */
    qel_plc_shim_pmap_get_async_fn pmap_get_by_name_async;       /* 31 */
    qel_plc_shim_class_handles_sync_fn class_get_handles_sync;   /* 32 */
    qel_plc_shim_class_handles_async_fn class_get_handles_async; /* 33 */
    qel_plc_shim_stat_get_sync_fn stat_get_sync;                 /* 34 */
    qel_plc_shim_stat_get_async_fn stat_get_async;               /* 35 */
    qel_plc_shim_stat_clear_sync_fn stat_clear_sync;             /* 36 */
    qel_plc_shim_stat_clear_async_fn stat_clear_async;           /* 37 */
    qel_plc_shim_client_data_sync_fn pmap_client_data_sync;      /* 38 */
    qel_plc_shim_client_data_async_fn pmap_client_data_async;    /* 39 */
} qel_plc_shim_handlers;
QEL_STATIC_ASSERT(sizeof(qel_plc_shim_handlers) == 40 * sizeof(void (*)(void)), "40 handler slots");

/* What a shim fills after qel_plc_shim_registration_init. */
typedef struct qel_plc_shim_registration_ {
    uint32_t magic;   /* QEL_INIT_MAGIC */
    uint32_t shim_id; /* 1 to 6, the registry index */
    const char *name; /* kept, not copied: it must live as long as the registration */
    qel_plc_shim_handlers handlers;
} qel_plc_shim_registration;

/* The registry's record of a shim. */
typedef struct qel_plc_shim_entry_ {
    uint32_t magic;   /* QEL_PLC_SHIM_MAGIC */
    uint32_t shim_id;
    uint32_t index;   /* the same value */
    qel_plc_shim_handlers handlers;
    qel_plc_shim_info *info;
} qel_plc_shim_entry;

/* A client's binding, owned by the pool "PLC client bindings" and kept
 * alive by its references. */
typedef struct qel_plc_client_bind_ {
    uint32_t magic; /* QEL_PLC_CLIENT_BIND_MAGIC */
    uint32_t client_handle;
    uint32_t bind_state; /* 1 bound, 0 not (yet) */
    qel_dm_handle qdm;   /* 0 when the client gave none */
    qel_plc_client_ids ids;
    void *user_data;
    qel_plc_bind_status_watch watch; /* zero without a watch */
    qel_client_queue plc_client_event; /* only with a dispatch manager */
    qel_plc_shim_entry *last_shim;     /* the highest index the bind went to */
    qel_plc_shim_entry *shims[QEL_PLC_MAX_SHIMS];
    qel_plc_shim_bind_ctx *latest_bind; /* NULL: no shim unbind at destruction */
    qel_plc_shim_bind_ctx *binds[QEL_PLC_MAX_SHIMS];
    uint8_t unbinding; /* set once unbinding began */
} qel_plc_client_bind;

/* ---- Registry ---- */

/* Zeroes the record and writes the marker; 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_shim_registration_init(qel_plc_shim_registration *reg);
/* Registers a shim (nothing is traced on success). 0xa0000016: NULL, empty
 * name, id 0 or above 6, a missing unbind, a sync/async pair with both or
 * neither set, the class-map iterator slots mismatched; 0xa0000010 while the
 * network services run; 0xa000004a without the marker; 0xa000001c with seven
 * registered; 0xa0000011 for an id in use; 0xa000000c. */
QEL_API cerrno qel_plc_shim_register(const qel_plc_shim_registration *reg);
/* Removes a shim: 0, 0xa0000002 when none is registered under the id,
 * 0xa0000010 while the network services run or a binding uses it. */
QEL_API cerrno qel_plc_shim_deregister(uint32_t shim_id);
QEL_API int qel_plc_get_num_reg_shims(void);
QEL_API bool qel_plc_is_shim_registered(uint32_t shim_id);
/* The named allocator under "QEL_MEM_PLC": what a shim hands the service
 * to free. Free ignores NULL. */
QEL_API void *qel_plc_shim_malloc(size_t size);
QEL_API void qel_plc_shim_free(void *ptr);

/* Holds the operation of an op id as its async handler got it: a shim
 * index in bits 13-15 becomes the thread's current shim (kept until set
 * again; 0 there leaves it). 0xa0000016 for index 7 or a NULL out, or when
 * the thread's value cannot be stored; 0xa000000c; 0xa0000002 for an
 * unknown op id. */
QEL_API cerrno qel_plc_shim_op_guard(uint32_t op_id, qel_async_ctx **ctx);
/* Drops the client references the operation took through
 * qel_plc_shim_get_bind_ctx and the guard's reference; 0. */
QEL_API cerrno qel_plc_shim_op_yield(qel_async_ctx *ctx);

/* ---- Bindings ---- */

/* The binding of a client handle with a reference (the caller releases
 * it); 0xa0000016 and *bind NULL for an unknown or withdrawn handle. */
QEL_API cerrno qel_plc_retain_client_ctx(uint32_t client_handle, qel_plc_client_bind **bind);
QEL_API void qel_plc_release_client_ctx(uint32_t client_handle);
/* A shim's later word on a bind: with a watch, 0 makes the binding bound
 * and anything else unbound, ending its pending operations, and the watch
 * hears the status; without one, 1 ends the pending operations. */
QEL_API void qel_plc_report_bind_status(qel_plc_client_bind *bind, uint32_t status);
/* Hands the binding to every registered shim (opcode 201). */
QEL_API cerrno qel_plc_shim_bind_async(qel_plc_client_bind *bind, const qel_async_req *req,
                                       qel_async_handle *handle);
/* A shim's bind report, counted for the thread's current shim: the bind
 * completes once every shim reported. QEL_SHIM_BIND_PENDING counts as
 * pending. 0xa0000072 for a second report of one shim; 0xa0000016 for NULL
 * or an operation that is not a bind. */
QEL_API cerrno qel_plc_shim_provide_bind_result(qel_async_ctx *ctx, uint32_t status);
/* The operation's bind record for the thread's current shim (else the
 * binding's latest), with a client reference that qel_plc_shim_op_yield or
 * the sync worker drops; NULL when the client is gone. */
QEL_API qel_plc_shim_bind_ctx *qel_plc_shim_get_bind_ctx(qel_async_ctx *ctx);
/* Calls each shim's unbind and frees the bind records. */
QEL_API void qel_plc_shim_unbind(qel_plc_client_bind *bind);
/* Forgets the latest bind record: the binding's end then calls no unbind. */
QEL_API void qel_plc_shim_bind_fini(qel_plc_client_bind *bind);

/* ---- Delivery ---- */

/* Records a report (op and internal status) and delivers it; for a bind it
 * counts as the thread's current shim's report. */
QEL_API cerrno plc_shim_set_op_result(qel_async_ctx *ctx, uint32_t status);
/* Delivers the result, the operation locked on entry and unlocked on
 * return: 0, 0xa0000072 when provided already, or the failure to reach the
 * client (the operation then ends). */
QEL_API cerrno plc_shim_deliver_result(qel_async_ctx *ctx);
/* The sync worker's done function: drops the operation's client
 * references. */
QEL_API void plc_shim_sync_op_done(qel_async_ctx *ctx);
/* Queues a job for a client and posts its drain job when none is pending;
 * on failure the job stays the caller's. */
QEL_API cerrno plc_shim_queue_client_job(uint32_t client_handle, qel_dm_handle qdm, qel_client_job *job);
/* The drain job, posted on the client's dispatch manager with the client
 * handle as its argument. */
QEL_API void plc_shim_run_client_jobs(qel_dm_handle qdm, uint64_t client_handle, uint64_t unused);
/* Takes every queued job of the binding: completions end unheard. */
QEL_API void qel_plc_shim_event_drain_q(qel_plc_client_bind *bind);

/* ---- Pools ---- */

/* The id word of a pool that does not exist. */
#define QEL_PLC_NO_POOL 0xffffu

/* Creates the pool into *pool unless it exists: size 0 for 256 slabs of
 * 1024 ids made on need; flags are the id manager's (0: ids carry
 * generations). */
QEL_API cerrno qel_plc_create_id_pool(const char *name, uint32_t size, uint32_t flags,
                                      qel_idm_destructor destructor, qel_idm_pool_handle *pool);
/* Destroys the pool when it holds no id and sets *pool to QEL_PLC_NO_POOL;
 * one that holds ids stays. */
QEL_API void qel_plc_free_id_pool(qel_idm_pool_handle *pool);
/* An id of the pool for ctx; on failure the counts of every pool are
 * recorded. */
QEL_API cerrno qel_plc_get_id(qel_idm_pool_handle pool, void *ctx, qel_idm_id *id);
/* The last six counts of qel_plc_handle_count. */
QEL_API cerrno qel_plc_shim_get_handle_count(qel_plc_handle_count *count);

/* ---- Handles and keys ---- */

/* The key a shim gives for an object whose handle the service makes: the
 * name as text in the first 64 bytes, then the shim's own 8. */
typedef struct qel_plc_key_ {
    char name[64];
    uint8_t data[8];
} qel_plc_key;
QEL_STATIC_ASSERT(sizeof(qel_plc_key) == 72, "a key is 72 bytes");

/* Room for handles that a collection fills. */
typedef struct qel_plc_handle_list_ {
    uint64_t count;    /* raised for each handle appended */
    uint64_t *handles;
    uint64_t room;     /* entries of handles; nothing is written past it */
} qel_plc_handle_list;

/* Sets bits 63-61 of *handle to shim_id when they are 0 (the class-default
 * class is left alone); 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_shim_append_shim_id_to_handle(uint64_t *handle, uint32_t shim_id);
/* Sets bits 63-61 to shim_id; 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_shim_append_shim_id_to_table_handle(uint64_t *handle, uint32_t shim_id);
/* The handle as it is. */
QEL_API uint64_t qel_plc_unset_shim_id(uint64_t handle);

/* Makes the handle of a created object with a key record: writes it into
 * the operation (presence bit 0) and *handle. 0xa0000016 for NULL or a shim
 * id above 6, 0xa0000001 for an operation that is not a create (an add for
 * a class), 0xa000000c, or the pool's code when it is full. */
QEL_API cerrno qel_plc_shim_op_cmap_create_handle(qel_plc_op_cmap *op, const qel_plc_key *key,
                                                  uint32_t shim_id, uint64_t *handle);
QEL_API cerrno qel_plc_shim_op_pmap_create_handle(qel_plc_op_pmap *op, const qel_plc_key *key,
                                                  uint32_t shim_id, uint64_t *handle);
QEL_API cerrno qel_plc_shim_op_class_create_handle(qel_plc_op_class *op, const qel_plc_key *key,
                                                   uint32_t shim_id, uint64_t *handle);
/* Gives a created object the shim's own handle value (bits 60-0) with the
 * operation's shim id; no key is kept. */
QEL_API cerrno qel_plc_shim_op_cmap_set_handle(qel_plc_op_cmap *op, uint64_t handle);
QEL_API cerrno qel_plc_shim_op_pmap_set_handle(qel_plc_op_pmap *op, uint64_t handle);
QEL_API cerrno qel_plc_shim_op_class_set_handle(qel_plc_op_class *op, uint64_t handle);

/* A copy of the key of a handle the service made; 0xa0000002 when the pool
 * holds no such handle. The class-default class gives "class-default". */
QEL_API cerrno qel_plc_shim_cmap_handle_to_key(uint64_t handle, qel_plc_key *key);
QEL_API cerrno qel_plc_shim_pmap_handle_to_key(uint64_t handle, qel_plc_key *key);
QEL_API cerrno qel_plc_shim_class_handle_to_key(uint64_t handle, qel_plc_key *key);

/* The next handle after handle (0: from the first) in pool order whose key
 * the client made with configuration mode 0; 0 when none is left. */
QEL_API uint64_t qel_plc_shim_get_next_cmap_handle(const qel_plc_client_ids *owner, uint64_t handle);
QEL_API uint64_t qel_plc_shim_get_next_pmap_handle(const qel_plc_client_ids *owner, uint64_t handle);
QEL_API uint64_t qel_plc_shim_get_next_class_handle(const qel_plc_client_ids *owner, uint64_t handle);

/* Deletes a handle the service made (its key goes with the last holder):
 * 0, or 0xa0000002 when the pool holds no such handle. */
QEL_API cerrno qel_plc_cmap_delete_handle(uint64_t handle);
QEL_API cerrno qel_plc_pmap_delete_handle(uint64_t handle);
QEL_API cerrno qel_plc_class_delete_handle(uint64_t handle);
QEL_API cerrno qel_plc_shim_cmap_release_handle(uint64_t handle);
QEL_API cerrno qel_plc_shim_pmap_release_handle(uint64_t handle);
QEL_API cerrno qel_plc_shim_class_release_handle(uint64_t handle);

/* Without a list: the number of keys the bind record's client owns (class
 * form: of the classes of a policy map). With one: their handles appended
 * in pool order, at most list->room, and 0. */
QEL_API uint64_t plc_shim_collect_cmap_handles(const qel_plc_shim_bind_ctx *bind, qel_plc_handle_list *list);
QEL_API uint64_t plc_shim_collect_pmap_handles(const qel_plc_shim_bind_ctx *bind, qel_plc_handle_list *list);
QEL_API uint64_t plc_shim_collect_class_handles(uint64_t pmap_handle, qel_plc_handle_list *list);

/* ---- Set requests ----
 *
 * A set handler gets the list's request part; the shim walks the
 * operations (qel_plc_olist_cmap_get_next and the getters of qel_plc.h and
 * qel_plc_holder.h), writes each operation's and touched element's status,
 * gives each created object its handle (made with a key, or its own), and
 * reports the overall status once. The list is the shim's until then: it
 * stays valid until that report even when the client goes. */

/* Hands a list to its shim (opcode 202, 203) for the set requests of
 * qel_plc.h; the binding is retained by the caller. 0xa0000016 for a list
 * without a shim or a shim the binding was not handed to; 0xa000005f; the
 * async handler's refusal. */
QEL_API cerrno qel_plc_shim_olist_cmap_set_async(qel_plc_client_bind *bind, qel_plc_olist *list, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_shim_olist_pmap_set_async(qel_plc_client_bind *bind, qel_plc_olist *list, const qel_async_req *req, qel_async_handle *handle);
/* The shim's overall result of a set: 0, 0xa0000072 when provided
 * already, 0xa0000016 for an operation that is not a set. */
QEL_API cerrno qel_plc_shim_provide_olist_cmap_result(qel_async_ctx *ctx, uint32_t status);
QEL_API cerrno qel_plc_shim_provide_olist_pmap_result(qel_async_ctx *ctx, uint32_t status);
/* The request part of the list a set operation carries; NULL for another
 * operation. */
QEL_API qel_plc_olist_req *qel_plc_shim_get_olist_cmap_ctx(qel_async_ctx *ctx);
QEL_API qel_plc_olist_req *qel_plc_shim_get_olist_pmap_ctx(qel_async_ctx *ctx);
/* There is no iterator context: NULL. */
QEL_API void *qel_plc_shim_get_cmap_itr_ctx(void);
QEL_API void *qel_plc_shim_get_pmap_itr_ctx(void);
/* Statuses of operations (with their presence bit) and elements; 0, or
 * 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_shim_op_cmap_set_status(qel_plc_op_cmap *op, uint32_t status);
QEL_API cerrno qel_plc_shim_op_pmap_set_status(qel_plc_op_pmap *op, uint32_t status);
QEL_API cerrno qel_plc_shim_op_class_set_status(qel_plc_op_class *klass, uint32_t status);
QEL_API cerrno qel_plc_shim_match_set_status(qel_plc_match *match, uint32_t status);
QEL_API cerrno qel_plc_shim_action_set_status(qel_plc_action *action, uint32_t status);
QEL_API cerrno qel_plc_shim_target_set_status(qel_plc_target *target, uint32_t status);

/* ---- Start and stop of the shim layer (qel_plc_init and _fini) ---- */

QEL_API cerrno qel_plc_shim_init(void);
QEL_API void qel_plc_shim_fini(void);

QEL_END_DECLS

#endif /* QEL_QEL_PLC_SHIM_H */
