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

QEL_END_DECLS

#endif /* QEL_QEL_IPC_H */
