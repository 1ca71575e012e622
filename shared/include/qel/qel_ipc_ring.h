/*
 * IPC rings: a shared-memory control block and a circular array of 16-bit
 * slot numbers per endpoint. Ring 0 also holds every message slot of the
 * channel and the free list; other rings hold slot numbers into ring 0.
 *
 * Production is serialised by the destination ring's production mutex;
 * consumption is lock-free and done only by the ring's owner; release,
 * free-pool insertion, allocation and reply re-allocation take the release
 * mutex of the ring concerned (ring 0 for allocation and the free pool).
 * Every word of a ring may come from a faulty peer: slot numbers and
 * positions are checked before use, and a peer that dies holding a ring
 * mutex is repaired after by the next locker.
 *
 * Results are 0 or the IPC codes of qel_ipc.h: QEL_IPC_E(n), QEL_IPC_AGAIN.
 */
#ifndef QEL_QEL_IPC_RING_H
#define QEL_QEL_IPC_RING_H

#include <qel/qel_common.h>
#include <qel/qel_shm.h>

QEL_BEGIN_DECLS

/* Message states. */
#define QEL_RING_MSG_FREE 0u
#define QEL_RING_MSG_ALLOCATED 1u
#define QEL_RING_MSG_PRODUCED 2u
#define QEL_RING_MSG_CONSUMED 3u

/* Message types. */
#define QEL_RING_MSG_ASYNC_REQ 0u
#define QEL_RING_MSG_SYNC_REQ 1u
#define QEL_RING_MSG_REPLY 2u
#define QEL_RING_MSG_SYNC_REPLY 0x8002u

/* The 48-byte header at the start of every message slot; the inline
 * payload follows it. */
typedef struct qel_ring_msg_ {
    uint32_t state;       /* QEL_RING_MSG_FREE .. QEL_RING_MSG_CONSUMED */
    uint32_t handle;      /* (allocation sequence << 16) + slot number */
    uint16_t ring;        /* ring now holding it (0 when free) */
    uint16_t pos;         /* its position in that ring's index array */
    uint16_t owner;       /* allocating endpoint: gets the credit back */
    uint16_t type;        /* QEL_RING_MSG_ASYNC_REQ .. */
    uint64_t context;     /* the application's */
    uint32_t req_heap;    /* request payload heap handle, 0 inline */
    uint32_t req_len;
    uint64_t reply_data;  /* heap handle, or in the replier only a buffer address */
    uint32_t reply_len;
    uint32_t reply_status;
} qel_ring_msg;
QEL_STATIC_ASSERT(sizeof(qel_ring_msg) == 48, "message header is 48 bytes");

#define QEL_RING_CTRL_SIZE 128u
#define QEL_RING_MSG_HDR_SIZE 48u

/* A ring as one process sees it. own is 0 after qel_ring_open; the process
 * that consumes from the ring sets it to 1 (it allows producing at the head). */
typedef struct qel_ring_ {
    struct qel_ring_ *store;  /* ring 0's record (itself for ring 0) */
    void *ctrl;               /* control block */
    uint16_t *index;          /* index array */
    uint8_t *slots;           /* ring 0's message slots */
    qel_shm_segment seg;
    uint32_t stride;          /* bytes per slot: round8(message size + 48) */
    uint16_t own;
    uint16_t size;            /* ring size as mapped; the shared copy is not trusted */
} qel_ring;

/* Gives the payload of a message to the dump: its address (NULL for none)
 * and *length. */
typedef const void *(*qel_ring_payload_fn)(void *ctx, const qel_ring_msg *msg,
                                           uint32_t *length);

/* Maps or creates ring number ring_num of slots entries (8..65535) with
 * message payloads of msg_size bytes. store is ring 0's record for other
 * rings, NULL for ring 0. An existing segment of another ring size, message
 * size or ring number is left alone: QEL_IPC_E(17). */
QEL_API uint32_t qel_ring_open(const char *name, uint16_t ring_num, uint32_t slots, uint32_t msg_size,
                          qel_ring *store, qel_ring **ring_out);
QEL_API void qel_ring_close(qel_ring **ring_ptr);
QEL_API uint32_t qel_ring_destroy(const char *name);

/* Takes a free slot of ring 0 for the endpoint that owns ring: state
 * Allocated, owner and holding ring = ring's number. QEL_IPC_E(28) none. */
QEL_API uint32_t qel_ring_msg_alloc(qel_ring *ring, qel_ring_msg **msg_out);
/* Into ring: QEL_IPC_E(32) frozen, QEL_IPC_E(28) full, QEL_IPC_E(22) for a
 * message that is not Allocated. */
QEL_API uint32_t qel_ring_msg_produce(qel_ring *ring, qel_ring_msg *msg);
/* As produce, and the message is consumed next. Only on the caller's own
 * ring (own set), else QEL_IPC_E(1). Linear in the produced count. */
QEL_API uint32_t qel_ring_msg_produce_at_head(qel_ring *ring, qel_ring_msg *msg);
/* Lock-free, by the ring's owner: QEL_IPC_AGAIN when empty. */
QEL_API uint32_t qel_ring_msg_consume(qel_ring *ring, qel_ring_msg **msg_out);
/* A consumed request taken back, Allocated again, for the reply. */
QEL_API uint32_t qel_ring_msg_realloc(qel_ring *ring, qel_ring_msg *msg);
/* Releases a consumed message on ring (the ring that holds it); one that is
 * still Allocated goes back to ring 0's free pool instead. */
QEL_API uint32_t qel_ring_msg_free(qel_ring *ring, qel_ring_msg *msg);
/* A released (Free) message back into ring 0's free pool. */
QEL_API uint32_t qel_ring_msg_add_to_free_pool(qel_ring *ring, qel_ring_msg *msg);
/* Refuses further production and puts consumed-but-unreleased messages
 * back as produced, so that the closing owner consumes and frees them. */
QEL_API uint32_t qel_ring_freeze(qel_ring *ring);
/* After a restart: the first message of ring 0 Allocated by this ring's
 * endpoint, and the oldest consumed one; QEL_IPC_AGAIN when none. */
QEL_API uint32_t qel_ring_msg_reclaim_alloc(qel_ring *ring, qel_ring_msg **msg_out);
QEL_API uint32_t qel_ring_msg_reclaim_consumed(qel_ring *ring, qel_ring_msg **msg_out);
/* After a restart, before the reclaim: finishes a consume that the dead
 * owner of ring left half done (consumption takes no lock). */
QEL_API uint32_t qel_ring_settle_consumer(qel_ring *ring);
/* QEL_IPC_E(22) for a slot out of range, a stale sequence or a free slot. */
QEL_API uint32_t qel_ring_msg_handle_to_addr(qel_ring *ring, uint32_t handle, qel_ring_msg **msg_out);

QEL_API uint32_t qel_ring_get_size(const qel_ring *ring);
QEL_API uint32_t qel_ring_get_num(const qel_ring *ring);
QEL_API uint32_t qel_ring_get_free_count(const qel_ring *ring);
QEL_API uint32_t qel_ring_get_produced_count(const qel_ring *ring);
QEL_API uint32_t qel_ring_get_consumed_count(const qel_ring *ring);

/* Positions and messages to standard output; level >= 2 adds payload bytes,
 * level > 2 on ring 0 the free list. */
QEL_API void qel_ring_dump(qel_ring *ring, int level, qel_ring_payload_fn payload, void *ctx);

QEL_END_DECLS

#endif /* QEL_QEL_IPC_RING_H */
