/*
 * Message channels between processes of one host over POSIX shared memory.
 *
 * Every IPC call returns 0 or a composite code whose code and subsystem
 * fields are 0: QEL_IPC_E(errno) (severity 5), QEL_IPC_AGAIN for try again,
 * QEL_IPC_BUSY for busy.
 */
#ifndef QEL_QEL_IPC_H
#define QEL_QEL_IPC_H

#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_ipc_ring.h>

#include <pthread.h>

QEL_BEGIN_DECLS

#define QEL_IPC_E(n) (0xa0000000u + (uint32_t)(n))
#define QEL_IPC_AGAIN 0x8000000bu
#define QEL_IPC_BUSY 0x40000010u

#define QEL_IPC_MAX_CHANNELS 48
#define QEL_IPC_MAX_ENDPOINTS 32
#define QEL_IPC_NAME_MAX 32
#define QEL_IPC_MSG_COUNT_MIN 8u
#define QEL_IPC_MSG_COUNT_MAX 65535u
#define QEL_IPC_MSG_SIZE_MAX 4096u
#define QEL_IPC_HEAP_SIZE_MAX 0x4000000u
#define QEL_IPC_CTL_SIZE 5576u

/* Handler events. */
#define QEL_IPC_EV_MSG 0x0001u
#define QEL_IPC_EV_OPEN 0x0800u
#define QEL_IPC_EV_FLOW_OPEN 0x1000u
#define QEL_IPC_EV_FLOW_CLOSED 0x2000u
#define QEL_IPC_EV_EP_UPDATE 0x4000u
#define QEL_IPC_EV_DESTROY 0x8000u

/* Signal flags between processes. */
#define QEL_IPC_SIG_MSG 0x0001u
#define QEL_IPC_SIG_LOW_WATER 0x0100u
#define QEL_IPC_SIG_FLOW_EVAL 0x1000u
#define QEL_IPC_SIG_FLOW_BCAST 0x2000u
#define QEL_IPC_SIG_EP_UPDATE 0x4000u
#define QEL_IPC_SIG_CLOSING 0x8000u

/* The control segment of a channel and one process's context of it. */
typedef struct qel_ipc_ctl_ qel_ipc_ctl;
typedef struct qel_ipc_ctx_ qel_ipc_ctx;

/* Credit flow control. The counters live in the control segment under its
 * flow-control mutex; a peer that dies holding it is repaired by the next
 * locker (the counters are recounted from ring 0's message owners). */

/* Water marks for a quota of n slots. */
QEL_API void qel_ipc_fc_init_hlw(qel_ipc_ctl *control, uint32_t n);
/* Recomputes producers, quota, overflow quota and every endpoint's reserve.
 * REQUIRES: the flow-control mutex held. */
QEL_API void qel_ipc_fc_recalc(qel_ipc_ctx *ctx);
/* One credit for the own endpoint before an allocation: 0 or QEL_IPC_E(12). */
QEL_API uint32_t qel_ipc_fc_sub_credit(qel_ipc_ctx *ctx);
/* One credit back to the endpoint that allocated a freed message, waking
 * whoever's flow reopens. 0, or QEL_IPC_E(22) for an endpoint out of range or
 * counters that a peer corrupted (recorded, the credit is dropped and the
 * counters recounted). */
QEL_API uint32_t qel_ipc_fc_add_credit(qel_ipc_ctx *ctx, uint32_t endpoint);
/* The own flow event now due: 0, QEL_IPC_EV_FLOW_OPEN or QEL_IPC_EV_FLOW_CLOSED.
 * REQUIRES: the flow-control mutex held. */
QEL_API uint32_t qel_ipc_fc_get_flags(qel_ipc_ctx *ctx);

/* Channel handle: (generation << 16) | slot in the process's channel table. */
typedef uint32_t qel_ipc_handle;

#define QEL_IPC_ROLE_CLIENT 0u
#define QEL_IPC_ROLE_SERVER 1u

#define QEL_IPC_TYPE_ASYNC 1u
#define QEL_IPC_TYPE_SYNC 2u       /* synchronous sends allowed as well */
#define QEL_IPC_TYPE_SYNC_ALT 3u   /* the same as QEL_IPC_TYPE_SYNC */

/* Bit 0 of close_flags: qel_ipc_close refuses while the process holds
 * messages of the channel. */
#define QEL_IPC_CLOSE_REFUSE_HELD 1u

/* Open attributes: qel_ipc_attr_init, then the caller's changes. */
typedef struct qel_ipc_attr_ {
    uint32_t type;            /* QEL_IPC_TYPE_*, 1 */
    uint32_t mode;            /* 0..2, 1; no other effect */
    uint32_t role;            /* QEL_IPC_ROLE_* */
    uint8_t ext_cs;           /* the server may send to clients and counts as a producer */
    uint32_t max_clients;     /* 0..31, 1; the channel has max_clients + 1 endpoints (32 for 0) */
    uint32_t msg_count;       /* slots in the pool, 8..65535 (slot numbers are 16-bit), 128 */
    uint32_t overflow_count;  /* slots outside the per-endpoint split: 0 or 8..msg_count - 8 */
    uint32_t reserved;        /* stored in the control segment, not read */
    uint8_t water_check_off;  /* non-zero: the percentages are not validated */
    uint8_t low_water_pct;    /* 30 */
    uint8_t high_water_pct;   /* 70; low < high <= 100 */
    uint32_t msg_size;        /* inline payload bytes per slot, at most 4096, 128 */
    uint32_t heap_size;       /* large-data heap bytes, at most 64 MiB, 0 for none */
    uint32_t reserved2;       /* 8, not read */
    uint64_t appid;           /* identifies the endpoint across restarts, 0 */
    uint32_t close_flags;     /* 0 or QEL_IPC_CLOSE_REFUSE_HELD */
} qel_ipc_attr;

/* Send attributes, zeroed by qel_ipc_send_attr_init. */
typedef struct qel_ipc_send_attr_ {
    uint32_t dest_ep;
    uint32_t reserved;
    uint32_t timeout_ms;  /* synchronous sends; 0 waits without limit */
    uint32_t priority;    /* must be 0 */
} qel_ipc_send_attr;

/* Zero-fills attr, then the defaults above with role: 0 or QEL_IPC_E(22). */
QEL_API uint32_t qel_ipc_attr_init(qel_ipc_attr *attr, uint32_t role);
/* Type 1..3, mode <= 2, role <= 1, close flags <= 1: 0, else QEL_IPC_E(22).
 * Sizes, counts, percentages and clients are checked when a server opens. */
QEL_API uint32_t qel_ipc_attr_is_valid(const qel_ipc_attr *attr);
QEL_API uint32_t qel_ipc_send_attr_init(qel_ipc_send_attr *send_attr);

/* Maps or creates the ring of endpoint ep (segment "<channel>.<ep>") with
 * the channel's message count and size; store is ring 0 for other rings.
 * 0 or QEL_IPC_E(n): 22 for bad arguments, 17 for a ring left with another
 * shape (qel_ring_open). */
QEL_API uint32_t qel_ipc_open_ring(const qel_ipc_ctl *control, uint32_t ep, qel_ring *store,
                                   qel_ring **ring_out);

/* The channel's large-data heap "<name>.heap": created with zero-filled
 * allocations and a smallest request of msg_size + 1 bytes in size bytes of
 * shared memory, or attached when it exists. 0 with *heap_out set, or
 * QEL_IPC_E(n): 22 for bad arguments or an existing heap of another chunk
 * size. */
QEL_API uint32_t qel_ipc_init_large_data_heap(const char *name, uint32_t msg_size, uint32_t size,
                                              uint32_t *heap_out);

/* Removes the segments of a channel by name: the rings of endpoints 31 down
 * to 0, a leftover large-data heap, then the control segment. The result of
 * removing the control segment: 0 or QEL_IPC_E(errno); QEL_IPC_E(22) for a
 * null, empty or over-long name. */
QEL_API uint32_t qel_ipc_cleanup(const char *name);

/*
 * Signal end points: how one process wakes another about one endpoint. The
 * shared part (96 bytes, in the endpoint's record of the control segment)
 * holds the pending signal flags under a robust process-shared mutex and a
 * condition; the owning process serves it with one thread, "QEL IPC Condvar
 * Thread", which hands pending flags to the endpoint's job. The job takes the
 * flags itself (qel_sep_get_signals), so signals sent meanwhile are merged.
 */
typedef struct qel_sep_shm_ qel_sep_shm;

#define QEL_SEP_STATE_IDLE 0u
#define QEL_SEP_STATE_SERVED 0xAAAAu
#define QEL_SEP_STATE_DESTROYING 0xBBBBu

/* The owning process's part, owned by the caller; qel_sep_init_once first. */
typedef struct qel_sep_ {
    uint16_t ep_id;
    uint8_t stop;                  /* set by destroy: the thread leaves (atomic) */
    qel_dm_handle qdm;             /* 0: the job runs on the end point's thread */
    qel_dm_exec_handler job;       /* job(ignored, channel handle, 0) */
    uint64_t chan;
    qel_sep_shm **shared;          /* the process's pointer to the shared part */
    uint32_t running;              /* guarded by mutex */
    uint32_t started;              /* a thread was created and not yet joined */
    pthread_t tid;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} qel_sep;

/* State and flags 0, a robust shared mutex and a condition that keeps no
 * record of its waiters (one that dies cannot block a signal): 0 or the
 * mutex's error (recorded). */
QEL_API int qel_sep_shm_init_once(qel_sep_shm *shared);
/* The process-private mutex and condition: 0 or the error. */
QEL_API int qel_sep_init_once(qel_sep *sep);
/* Serves the end point: *shared_out = shared, flags a previous owner left are
 * cleared, the thread is started and the state becomes served. 0 or the
 * thread creation's error (recorded; the state is left as it was). */
QEL_API int qel_sep_init(uint16_t ep_id, qel_sep *sep, qel_sep_shm **shared_out,
                         qel_sep_shm *shared, qel_dm_handle qdm, qel_dm_exec_handler job,
                         uint64_t chan);
/* A reference to a peer's end point: 0 with *peer = shared while it is
 * served, else 11 (recorded). */
QEL_API int qel_sep_open(void *unused, qel_sep_shm **peer, qel_sep_shm *shared);
QEL_API void qel_sep_close(void *unused, qel_sep_shm **peer);
/* ORs flags into a served peer's pending flags and wakes its thread; flags
 * already pending, a null peer or one not served cost nothing. 0 or the
 * error of locking or signalling. */
QEL_API int qel_sep_signal(qel_sep_shm *peer, uint32_t flags);
/* Takes and clears the pending flags; 0 for null. */
QEL_API uint32_t qel_sep_get_signals(qel_sep_shm *shared);
/* Stops the thread and waits, bounded, for its end (from the thread itself:
 * no wait), then sets the state to 0. Whatever a peer wrote into the shared
 * part, the thread is told and woken. Nothing when no shared part was
 * attached. */
QEL_API void qel_sep_destroy(qel_sep *sep);

/*
 * Channels. One process opens a channel as server (endpoint 0), up to 31
 * others as clients (endpoints 1..31). Events reach the application handler
 * as jobs on the QDM named at open; the handler calls of one channel never
 * overlap, however many threads serve that QDM.
 *
 * Locks nest: the process-wide IPC mutex, a channel's context mutex, the
 * channel mutex of the control segment, the flow-control mutex, then ring and
 * signal-end-point mutexes. The handler runs with none of them held.
 */

/* Handler events (qel_ipc_event). */
typedef uint32_t qel_ipc_event;
/* Connection events, from qel_ipc_get_connection_event inside the handler. */
#define QEL_IPC_CONN_NEW 0x4000u      /* an endpoint opened */
#define QEL_IPC_CONN_OLD 0x0800u      /* the old instance of a restarted endpoint */
#define QEL_IPC_CONN_REOPENED 0x0400u /* an endpoint opened again after a restart */
#define QEL_IPC_CONN_GONE 0x8000u     /* an endpoint closed */

/* Message handle: channel handle << 32 | ring message handle. */
typedef uint64_t qel_ipc_msg_handle;

typedef void (*qel_ipc_handler)(qel_ipc_handle channel, qel_ipc_event events, void *user_data);

/* The application's name for the open record; set it before opening. */
QEL_API extern const char *qel_ipc_proc_name;

/* Opens the channel name (1..32 characters) in attr's role; qdm 0 takes the
 * process's default QDM. On success *handle_out is set and the handler later
 * gets QEL_IPC_EV_OPEN. A client whose application id matches an endpoint
 * whose owner is gone takes that endpoint back; a live owner's endpoint is
 * never taken (an id of 0 then takes a free endpoint, any other id gets
 * QEL_IPC_E(16)). A second live server gets QEL_IPC_E(16). */
QEL_API uint32_t qel_ipc_open(qel_ipc_handle *handle_out, const char *name, const qel_ipc_attr *attr,
                              qel_dm_handle qdm, qel_ipc_handler handler, void *user_data);
/* Closes and sets *handle_ptr to 0: 22 (plain) for NULL, QEL_IPC_E(22) stale,
 * QEL_IPC_BUSY while the process holds messages and QEL_IPC_CLOSE_REFUSE_HELD
 * is set. No handler call of the channel starts once a close begins, and one
 * running on another thread has returned when the close returns (a handler
 * may close its own channel). */
QEL_API uint32_t qel_ipc_close(qel_ipc_handle *handle_ptr);

/* The context of a live handle with its mutex held, or NULL. */
QEL_API qel_ipc_ctx *qel_lock_ipc_from_handle(qel_ipc_handle handle);
QEL_API void qel_ipc_unlock(qel_ipc_ctx *ctx);
/* Opens endpoint ep in the process (its ring and, for a peer, its signal end
 * point). REQUIRES: the context and the channel mutex held. */
QEL_API uint32_t qel_ipc_open_ep(qel_ipc_ctx *ctx, uint32_t endpoint);
/* The "qel-ipc" trace flag with "errors" and "traces", and the trace buffer
 * "qel_ipc_traces": 0 or QEL_IPC_E(errno). */
QEL_API uint32_t qel_ipc_init_tracing(void);

/* Messages. Every call looks the channel up by the handle's upper half. */
QEL_API uint32_t qel_ipc_msg_alloc(qel_ipc_handle channel, uint32_t length,
                                   qel_ipc_msg_handle *msgh_out, void **buffer_out);
QEL_API uint32_t qel_ipc_msg_alloc_reply_buffer(qel_ipc_msg_handle msgh, uint32_t length,
                                                void **buffer_out);
QEL_API uint32_t qel_ipc_msg_free(qel_ipc_msg_handle *msgh_ptr);
QEL_API uint32_t qel_ipc_msg_free_incoming_buffer(qel_ipc_msg_handle msgh);
QEL_API uint32_t qel_ipc_msg_get_buffer(qel_ipc_msg_handle msgh, void **buffer_out,
                                        uint32_t *length_out);
QEL_API uint32_t qel_ipc_msg_get_reply_buffer(qel_ipc_msg_handle msgh, void **buffer_out,
                                              uint32_t *length_out);
QEL_API uint32_t qel_ipc_msg_get_status(qel_ipc_msg_handle msgh, uint32_t *status_out);
QEL_API uint32_t qel_ipc_msg_set_context(qel_ipc_msg_handle msgh, uint64_t context);
QEL_API uint32_t qel_ipc_msg_get_context(qel_ipc_msg_handle msgh, uint64_t *context_out);
QEL_API uint32_t qel_ipc_msg_get_sender_ep(qel_ipc_msg_handle msgh, uint32_t *endpoint_handle_out);

/* Sending. A server names the destination in send_attr (ext_cs only); a
 * client always sends to the server. A synchronous send waits for the reply
 * (time-out 0: without limit) and returns QEL_IPC_E(110) on expiry,
 * QEL_IPC_E(32) once the destination's owner died or went away, and
 * QEL_IPC_E(35) at once on the only thread serving the channel's QDM. */
QEL_API uint32_t qel_ipc_async_send(qel_ipc_handle channel, const qel_ipc_send_attr *send_attr,
                                    qel_ipc_msg_handle msgh);
QEL_API uint32_t qel_ipc_sync_send(qel_ipc_handle channel, const qel_ipc_send_attr *send_attr,
                                   qel_ipc_msg_handle msgh, qel_ipc_msg_handle *reply_out,
                                   uint32_t *status_out);
/* The next message for the own endpoint: QEL_IPC_AGAIN when none. */
QEL_API uint32_t qel_ipc_receive(qel_ipc_handle channel, void *ignored,
                                 qel_ipc_msg_handle *msgh_out, uint32_t *type_out);
/* Sends a received request back to its sender as the reply. */
QEL_API uint32_t qel_ipc_reply(qel_ipc_handle channel, void *ignored, qel_ipc_msg_handle msgh,
                               uint32_t status);

/* Endpoints. Endpoint handles are endpoint id | (per-channel counter << 16). */
typedef struct qel_ipc_app_id_ {
    uint64_t ext;   /* the extension word */
    uint64_t appid;
} qel_ipc_app_id;
/* Server only: the handles of the open client endpoints among 1..capacity. */
QEL_API uint32_t qel_ipc_ep_get_list(qel_ipc_handle channel, uint32_t *ids_out, uint32_t capacity,
                                     uint32_t *count_out);
/* Inside the handler: the next connection event (QEL_IPC_CONN_*), or
 * QEL_IPC_AGAIN. */
QEL_API uint32_t qel_ipc_get_connection_event(qel_ipc_handle channel, uint32_t *event_out,
                                              uint32_t *ep_handle_out);
QEL_API uint32_t qel_ipc_ep_get_app_id(qel_ipc_handle channel, uint32_t ep_handle,
                                       qel_ipc_app_id *out);

/* A snapshot taken under the flow-control mutex. */
typedef struct qel_ipc_stats_ {
    uint32_t msg_count;
    uint32_t overflow_count;
    uint32_t overflow_quota;
    uint32_t producers;
    uint32_t quota;
    uint32_t overflow_used;
    uint32_t flow_closed;  /* the own endpoint's */
    uint32_t hw;
    uint32_t lw;
    uint32_t used;         /* own slots in use */
    uint32_t reserved;     /* own credits left */
    uint64_t sent;
    uint64_t received;
} qel_ipc_stats;
QEL_API uint32_t qel_ipc_get_stats(qel_ipc_handle channel, qel_ipc_stats *out);

/* Diagnostics, printed to standard output. qel_ipc_debug requests: 0 dump
 * and 1 reset the IPC buffers and the process's error buffer (flags 1 errors,
 * 2 traces, anything else both); on the channel name, 2 print, 3 set the
 * trace level (flags & 3), 4 set the audit level (flags & 3) and the
 * core-dump flag (bit 7). QEL_IPC_E(95) for another request. */
QEL_API uint32_t qel_ipc_dump(qel_ipc_handle channel, int level);
QEL_API void qel_ipc_fc_dump(const char *text, qel_ipc_ctx *ctx);
QEL_API uint32_t qel_ipc_debug(uint32_t request, const char *name, uint32_t flags);
QEL_API QEL_NORETURN void qel_core_dump(void);
QEL_API void qel_ipc_wb_test(void);

/* Internal operations. */
typedef struct qel_ipc_ep_list_ qel_ipc_ep_list;
/* Posts events to the channel's handler as a QDM job. */
QEL_API uint32_t qel_ipc_send_local_event(qel_ipc_ctx *ctx, uint32_t events);
/* Signals flags to every open client endpoint in state 1. */
QEL_API void qel_ipc_signal_clients(qel_ipc_ctx *ctx, uint32_t flags);
/* The calling thread's connection-event list, made on first use (NULL
 * without memory). Its thread key is made by the first qel_ipc_open, which
 * fails with QEL_IPC_E(n) when the key cannot be made. */
QEL_API qel_ipc_ep_list *qel_ipc_threadspecific(void);
QEL_API void qel_ipc_free_all_ep_hdl(qel_ipc_ep_list *list);

QEL_END_DECLS

#endif /* QEL_QEL_IPC_H */
