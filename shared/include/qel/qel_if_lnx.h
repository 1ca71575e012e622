/*
 * The Linux default interface shim and the interface iterators.
 *
 * The shim serves the host's interfaces from rtnetlink: the first
 * application's bind dumps the kernel's links into a set keyed by interface
 * index (the index is the interface handle, shim index 0); link
 * notifications keep it current while event callbacks are registered, and
 * report interface creation (callback 0) and deletion (callback 1). A link
 * already known takes each notification whole (name, MTU, address, type,
 * base), without an event. When the kernel dropped notifications (ENOBUFS),
 * what was still queued is discarded, the set is dumped again, and its
 * differences are reported as creations and deletions. The notifications
 * are read on the dispatch manager the application named at bind, or else
 * the process's default one; a registration with neither is refused
 * (QEL_IF_ERR_INVALID). The set has a mutex of its own; reports are made
 * after it is released.
 *
 * Iterators walk that set, or an application's context database restricted
 * to interfaces the set knows. An iterator keeps the last index it gave, so
 * that a deletion between two calls never leaves it pointing at freed memory:
 * it resumes after that index.
 */
#ifndef QEL_QEL_IF_LNX_H
#define QEL_QEL_IF_LNX_H

#include <stdint.h>

#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_if.h>

QEL_BEGIN_DECLS

/* One interface of the Linux shim (a snapshot; see get_ifx). */
typedef struct qel_if_lnx_intf_ {
    uint64_t index;
    uint32_t type;  /* 4 Ethernet, 3 loopback, else 0 */
    uint32_t encap; /* 10 for Ethernet, else 0 */
    uint64_t base_if;
    char name[64];
    uint32_t mtu;
    uint32_t rx_bandwidth;
    uint32_t tx_bandwidth;
    uint32_t speed;
    uint32_t speed_max;
    uint32_t input_flow_control;
    uint32_t output_flow_control;
    uint32_t auto_negotiation;
    uint64_t snmp_index;
    uint32_t phys_loc[2];
    uint32_t oper_state;  /* QEL_IF_OPER_STATE_* */
    uint32_t admin_state; /* 0 up, 1 down */
    uint32_t duplex_mode;
    uint32_t unidir_mode;
    uint8_t mac[6];
} qel_if_lnx_intf;

/* Registers the Linux default shim in slot 0; the caller holds "fs.mutex". */
QEL_API cerrno qel_if_register_default_shim_locked(void);
/* The network-services start step: the kept registration failure, else the
 * Linux default shim in slot 0 unless slot 0 is taken (which is success). */
QEL_API cerrno qel_if_shim_register_shims(void);
/* The stop step: removes slot 0, whoever holds it. Always 0. */
QEL_API cerrno qel_if_shim_deregister_shims(void);
/* The interface service's start and stop hooks: nothing to do, 0. */
QEL_API cerrno qel_if_setup(uint32_t arg);
QEL_API cerrno qel_if_fini(void);

/* A copy of the record of index: 0, QEL_IF_ERR_INVALID for index 0 or a
 * missing out, QEL_IF_ERR_NOT_FOUND when the set does not hold it. */
QEL_API cerrno get_ifx(uint64_t index, qel_if_lnx_intf *out);
/* Reads and applies the link messages pending on one of the shim's sockets
 * (blocking until the dump is complete on the dump socket, what is pending on
 * the event socket): 0; 0x8000000b when the event socket had nothing;
 * 0xa000000e for a kernel error or a malformed or truncated datagram;
 * QEL_IF_ERR_NOT_FOUND for the deletion of an unknown index;
 * QEL_IF_ERR_NO_MEMORY; QEL_IF_ERR_INVALID for another socket. */
QEL_API cerrno qel_if_lnx_socket_recv_rtnlmsg(int sock);
/* The event socket's descriptor handler: reads, then watches again. */
QEL_API void qel_if_lnx_event_handler(qel_dm_handle qdm, int fd, uint32_t cond, void *ctx);

/* ---- Interface iterators ---- */

#define QEL_IF_ITER_ANY_TYPE 1u
#define QEL_IF_ITER_ANY_ENCAP 1u
#define QEL_IF_ITER_ANY_BASE UINT64_MAX

typedef struct qel_if_iteration_filter_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t type;  /* 1-29, 1 any */
    uint32_t encap; /* 0-12, 1 any */
    qel_if_ctx_db *ctx_db; /* NULL: the Linux shim's set */
    uint64_t base_if;      /* all ones any; 0 refused */
    uint8_t match_flags;   /* bit 0 with any of bits 1-4 is refused */
    uint8_t reserved[3];
    uint32_t extra[2];     /* all ones; not read */
} qel_if_iteration_filter;

typedef struct qel_if_iterator_ qel_if_iterator;

/* Defaults (any type, encapsulation and base); NULL does nothing. */
QEL_API void qel_if_iteration_filter_init(qel_if_iteration_filter *filter);
/* A new iterator: 0, QEL_IF_ERR_INVALID for bad arguments or an unknown
 * application, QEL_IF_ERR_NO_MEMORY. */
QEL_API cerrno qel_if_iterator_start(uint32_t app_handle, const qel_if_iteration_filter *filter,
                                     qel_if_iterator **iterator);
/* The next matching interface: 0, QEL_IF_ERR_NOT_FOUND at the end,
 * QEL_IF_ERR_INVALID for bad arguments, another application's iterator or
 * an unknown application. */
QEL_API cerrno qel_if_iterator_get_next(uint32_t app_handle, qel_if_iterator *iterator, uint64_t *ifh);
/* Frees the iterator: 0, or QEL_IF_ERR_INVALID when either is missing. */
QEL_API cerrno qel_if_iterator_end(uint32_t app_handle, qel_if_iterator *iterator);
/* The whole iteration as a calloc'd array the caller frees (NULL with count
 * 0 when nothing matches), counted and filled in one hold of the set. */
QEL_API cerrno qel_if_iterator_glob(uint32_t app_handle, const qel_if_iteration_filter *filter, uint64_t **ifhs,
                                    uint64_t *count);

QEL_END_DECLS

#endif /* QEL_QEL_IF_LNX_H */
