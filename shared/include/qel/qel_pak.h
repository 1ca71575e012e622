/*
 * Packet buffers, packet queues and per-packet contexts.
 *
 * A packet (qel_pak) is one allocation: the header below, then the
 * headroom, then the datagram. Prepending and trimming move the datagram
 * start and its 16-bit size; the data never moves, and a packet never grows
 * past the end of the length first asked for (there is no tailroom).
 *
 * Positioned accesses name a layer (offset type) and a byte offset from that
 * layer's start; the position must lie inside the datagram. Every offset,
 * length and count is checked before a byte moves, and a failed operation
 * leaves the packet as it was (a scatter-gather copy stopped by a NULL entry
 * keeps what it copied).
 *
 * Results are 0 or one of the QEL_PAK_ERR_ codes. Every failure writes one
 * record, beginning "QEL-PAK-ERROR: ", to the process's error buffer
 * "qel.gen.buffer.errors"; successful calls write records beginning
 * "QEL-PAK-EVENT: " to the trace buffer "qel.pak.buffer.events" as
 * qel_pak_trace_level asks (context and parameter events at every level).
 *
 * A packet carries no lock: one thread uses it at a time. Packet queues carry
 * no lock either. Only the parameter registration and the context registry
 * take the process's packet mutex.
 */
#ifndef QEL_QEL_PAK_H
#define QEL_QEL_PAK_H

#include <sys/uio.h>

#include <qel/qel_common.h>
#include <qel/qel_queue.h>

QEL_BEGIN_DECLS

#define QEL_PAK_ERR_NOENT 0xa0000002u   /* no blob for the context on the packet */
#define QEL_PAK_ERR_NOMEM 0xa000000cu   /* no block or node; no headroom or tail room left */
#define QEL_PAK_ERR_FAULT 0xa000000eu   /* a node cannot be queued; a dump cannot print */
#define QEL_PAK_ERR_BUSY 0xa0000010u    /* packet on a queue; parameters already registered */
#define QEL_PAK_ERR_INVALID 0xa0000016u /* bad argument, id or position */
#define QEL_PAK_ERR_NOSPC 0xa000001cu   /* dump buffer too small */

#define QEL_PAK_HEADROOM_DEFAULT 96u
#define QEL_PAK_HEADROOM_MAX 512u
#define QEL_PAK_LENGTH_MAX 65535u  /* the datagram size is 16 bits */
#define QEL_PAK_IOV_MAX 1023u      /* entries of one scatter-gather list */

/* Offset types: the layer a position is counted from. */
typedef uint32_t qel_pak_offset_type;
#define QEL_PAK_OFFSET_DATAGRAM 0u
#define QEL_PAK_OFFSET_NETWORK 1u
#define QEL_PAK_OFFSET_TRANSPORT 2u
#define QEL_PAK_OFFSET_APPLICATION 3u

typedef struct qel_pak_ qel_pak;
struct qel_pak_ {
    qel_pak *next;              /* next packet on its packet queue; NULL on none or last */
    uint8_t *datagram_start;
    uint8_t *network_start;
    uint8_t *transport_start;
    uint8_t *application_start;
    uint32_t proto_id;          /* the application's */
    uint32_t priority;          /* the application's */
    uint16_t datagram_size;     /* bytes from datagram_start */
    uint8_t queue[6];           /* the queue operations' own: which packet queue holds it */
    uint64_t if_input;          /* interface handles, the application's */
    uint64_t if_output;
    qel_queue contexts;         /* context nodes, in the order first set */
    uint8_t *last_usable;       /* the initial datagram's last byte */
    uint8_t on_queue;           /* 1 while on a packet queue */
};
QEL_STATIC_ASSERT(sizeof(qel_pak) == 120, "a packet header is 120 bytes");
QEL_STATIC_ASSERT(offsetof(qel_pak, queue) == 50 && offsetof(qel_pak, if_input) == 56,
                  "the queue mark fills the gap after the datagram size");
/* The header fields end here; the headroom begins at this byte of the block,
 * so a fresh datagram starts QEL_PAK_HEADER_END + headroom bytes in. */
#define QEL_PAK_HEADER_END 113u
QEL_STATIC_ASSERT(offsetof(qel_pak, on_queue) + 1 == QEL_PAK_HEADER_END,
                  "the header fields end at byte 113");

/* Process-wide packet parameters. The allocation callback gets the block size
 * (120 + headroom + length) and the caller's packet pointer and returns a
 * zeroed block or NULL; the release callback gets every packet returned,
 * also those allocated before the registration. An allocation callback
 * requires a release callback. Register before the first packet is
 * allocated: parameters are read without a lock, and packets keep the
 * headroom they were made with. */
typedef struct qel_pak_params_ {
    void *(*alloc_cb)(uint64_t size, qel_pak **pak);
    void (*free_cb)(qel_pak *pak);
    uint16_t headroom; /* 0..QEL_PAK_HEADROOM_MAX */
} qel_pak_params;

/* Dump flags. */
#define QEL_PAK_DUMP_HEADER 1u   /* the header fields (312 bytes of buffer) */
#define QEL_PAK_DUMP_RESERVE 2u  /* 512 more bytes of buffer, nothing printed */
#define QEL_PAK_DUMP_DATA 4u     /* bytes in hex (2 x length + 60 bytes of buffer) */
#define QEL_PAK_DUMP_LENGTH_MAX 256u

typedef struct qel_pak_dump_request_ {
    uint32_t flags;
    qel_pak_offset_type offset_type; /* where the data portion starts */
    uint64_t offset;
    uint64_t length;                 /* 1..QEL_PAK_DUMP_LENGTH_MAX bytes of data */
} qel_pak_dump_request;

/* 0 (initially): failures only; 1: allocation, head and tail, writes, queues;
 * 2: every accessor. Context and parameter events are written at every
 * level. */
QEL_API extern uint32_t qel_pak_trace_level;

/* Packets. A length is 1..QEL_PAK_LENGTH_MAX; every layer starts at the
 * datagram start. */
QEL_API uint32_t qel_pak_get_buffer(uint64_t length, qel_pak **pak);
/* Frees the context blobs and the block and NULLs *pak; a packet on a queue
 * is refused (QEL_PAK_ERR_BUSY). A packet already returned is refused
 * (QEL_PAK_ERR_INVALID), also when two threads return it at once, while its
 * block is kept for reuse (without a release callback the returning thread
 * keeps blocks up to a bound); a block that went on to the C library or to
 * a release callback is gone, as after free(). */
QEL_API uint32_t qel_pak_return_buffer(qel_pak **pak);
/* A new packet with the same datagram, layer offsets, protocol id and
 * interfaces, and a fresh headroom; neither the priority nor the contexts
 * are copied. */
QEL_API uint32_t qel_pak_duplicate(qel_pak *pak, qel_pak **dup);
QEL_API uint32_t qel_pak_clone(qel_pak *pak, qel_pak **dup);
/* A new packet holding a copy of length bytes of buf. */
QEL_API uint32_t qel_pak_from_buf_lnx(const void *buf, uint64_t length, qel_pak **pak);
QEL_API uint32_t qel_pak_get_data_ptr_lnx(qel_pak *pak, void **data, uint64_t *length);
/* Once per process; a second registration gives QEL_PAK_ERR_BUSY. */
QEL_API uint32_t qel_pak_params_register_lnx(const qel_pak_params *params);

/* Head and tail. Add head grows into the headroom and add tail into the
 * bytes a trim tail gave up (QEL_PAK_ERR_NOMEM beyond them); trims drop
 * bytes and pull the layer starts they pass back into the datagram (to its
 * start). Layer starts stay put otherwise. */
QEL_API uint32_t qel_pak_add_head(qel_pak *pak, uint64_t bytes);
QEL_API uint32_t qel_pak_trim_head(qel_pak *pak, uint64_t bytes);
QEL_API uint32_t qel_pak_add_tail(qel_pak *pak, uint64_t bytes);
QEL_API uint32_t qel_pak_trim_tail(qel_pak *pak, uint64_t bytes);

/* Positioned copies: as many bytes as the datagram holds from the position,
 * at most length (a copy cut short at the datagram end is no failure); the
 * count goes to *written or *read. Source and datagram may overlap. */
QEL_API uint32_t qel_pak_write(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                               const void *src, uint64_t length, uint64_t *written);
QEL_API uint32_t qel_pak_read(qel_pak *pak, qel_pak_offset_type type, uint64_t offset, void *dst,
                              uint64_t length, uint64_t *read);
/* Scatter-gather over 1..QEL_PAK_IOV_MAX entries, in order, while the
 * datagram has room; empty entries are skipped. An entry with a NULL base
 * stops the copy (QEL_PAK_ERR_INVALID) with what was copied before it
 * counted in *written or *read. */
QEL_API uint32_t qel_pak_writev(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                const struct iovec *iov, uint32_t count, uint64_t *written);
QEL_API uint32_t qel_pak_readv(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                               const struct iovec *iov, uint32_t count, uint64_t *read);

/* Layer offsets from the datagram start. Set and adjust take the network,
 * transport or application layer and put it inside the datagram; a layer
 * may otherwise sit right at its end (an add head after a trim to nothing
 * leaves it there). */
QEL_API uint32_t qel_pak_get_offset(qel_pak *pak, qel_pak_offset_type type, uint64_t *offset);
QEL_API uint32_t qel_pak_set_offset(qel_pak *pak, qel_pak_offset_type type, uint64_t offset);
QEL_API uint32_t qel_pak_adjust_offset(qel_pak *pak, qel_pak_offset_type type, int64_t change);

QEL_API uint32_t qel_pak_get_if_input(qel_pak *pak, uint64_t *ifh);
QEL_API uint32_t qel_pak_set_if_input(qel_pak *pak, uint64_t ifh);
QEL_API uint32_t qel_pak_get_if_output(qel_pak *pak, uint64_t *ifh);
QEL_API uint32_t qel_pak_set_if_output(qel_pak *pak, uint64_t ifh);
QEL_API uint32_t qel_pak_get_proto_id(qel_pak *pak, uint32_t *id);
QEL_API uint32_t qel_pak_set_proto_id(qel_pak *pak, uint32_t id);
QEL_API uint32_t qel_pak_get_priority(qel_pak *pak, uint32_t *priority);
QEL_API uint32_t qel_pak_set_priority(qel_pak *pak, uint32_t priority);
QEL_API uint32_t qel_pak_get_datagram_size(qel_pak *pak, uint64_t *size);

/* Big-endian integers at a position; the whole width must lie inside the
 * datagram. */
QEL_API uint32_t qel_pak_uint64_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint64_t *value);
QEL_API uint32_t qel_pak_uint32_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint32_t *value);
QEL_API uint32_t qel_pak_uint16_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint16_t *value);
QEL_API uint32_t qel_pak_uint8_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                   uint8_t *value);
QEL_API uint32_t qel_pak_uint64_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint64_t value);
QEL_API uint32_t qel_pak_uint32_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint32_t value);
QEL_API uint32_t qel_pak_uint16_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint16_t value);
QEL_API uint32_t qel_pak_uint8_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                   uint8_t value);

/* The Internet checksum sum (RFC 1071, not complemented) of 16-bit words in
 * host byte order; an odd last byte counts as its own value. A length of 0
 * (or a NULL buffer) gives 0; 1 or a negative length the first byte. */
QEL_API uint16_t qel_pak_crc(const void *buf, int32_t length);
/* The sum of size bytes at a position; the whole range must lie inside the
 * datagram. */
QEL_API uint32_t qel_pak_checksum(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                  uint64_t size, uint16_t *sum);
/* qel_pak_writev, then the sum of the bytes written. */
QEL_API uint32_t qel_pak_writev_and_checksum(qel_pak *pak, qel_pak_offset_type type,
                                             uint64_t offset, const struct iovec *iov,
                                             uint32_t count, uint16_t *sum, uint64_t *written);
QEL_API uint32_t qel_pak_writev_and_checksum_cmn(qel_pak *pak, qel_pak_offset_type type,
                                                 uint64_t offset, const struct iovec *iov,
                                                 uint32_t count, uint16_t *sum,
                                                 uint64_t *written);

/* Prints the packet into text (size bytes, which must hold what the flags
 * ask for); *length gets the characters written plus the terminating zero. */
QEL_API uint32_t qel_pak_dump(qel_pak *pak, char *text, uint64_t size,
                              const qel_pak_dump_request *request, uint64_t *length);
QEL_API uint32_t qel_pak_dump_cmn(qel_pak *pak, char *text, uint64_t size,
                                  const qel_pak_dump_request *request, uint64_t *length);

/* Packet queues: a qel_queue that the caller owns and initialises, linking
 * packets through their next field. A packet is on one queue at most and
 * cannot be returned while it is. Insert requires prev on this queue, which
 * it tells in constant time from the mark the queue operations leave on each
 * packet: a queue that holds packets must stay where it is. */
typedef qel_queue qel_pak_queue;

QEL_API uint32_t qel_pak_queue_enqueue(qel_pak_queue *q, qel_pak *pak);
QEL_API uint32_t qel_pak_queue_enqueue_head(qel_pak_queue *q, qel_pak *pak);
QEL_API uint32_t qel_pak_queue_insert(qel_pak_queue *q, qel_pak *pak, qel_pak *prev);
/* The head packet, or NULL. */
QEL_API qel_pak *qel_pak_queue_dequeue(qel_pak_queue *q);
/* The packet after pak on its queue, or NULL. */
QEL_API qel_pak *qel_pak_queue_get_next(qel_pak *pak);

/* Per-packet contexts. A registration takes one of QEL_PAK_CTX_SLOTS slots
 * and gives an id: generation (1..0xffff, moved on by every registration)
 * in bits 16-31, slot in bits 0-15; 0 is never an id. The name is kept, not
 * copied, and must outlive the registration. Blobs of up to the registered
 * size travel with a packet and are freed with it; after an unregistration
 * the blobs a packet holds for the id stay unreachable until it is returned.
 * Set, get, exist and destroy read the registry without the mutex: an
 * application that unregisters an id other threads still use orders that
 * itself. */
typedef uint32_t qel_pak_ctx;
#define QEL_PAK_CTX_SLOTS 32u
#define QEL_PAK_CTX_NONE 0xffffffffu /* the id a failed registration gives */

QEL_API uint32_t qel_pak_ctx_register(const char *name, uint64_t size, qel_pak_ctx *id);
QEL_API uint32_t qel_pak_ctx_unregister(qel_pak_ctx id);
/* Stores length (1..size) bytes, replacing what the packet held for id. */
QEL_API uint32_t qel_pak_ctx_set(qel_pak_ctx id, qel_pak *pak, const void *src, uint64_t length);
/* Copies the blob out when *length can hold it and sets *length to its size. */
QEL_API uint32_t qel_pak_ctx_get(qel_pak_ctx id, qel_pak *pak, void *dst, uint64_t *length);
/* 1 when the packet holds a blob for id, else 0. */
QEL_API int qel_pak_ctx_exist(qel_pak_ctx id, qel_pak *pak);
QEL_API uint32_t qel_pak_ctx_destroy(qel_pak_ctx id, qel_pak *pak);

QEL_END_DECLS

#endif /* QEL_QEL_PAK_H */
