/*
 * Network-services state: whether the services are started, the process-wide
 * dispatch manager of the network services, and two small predicates the
 * routing and policy registries use to check their pairs of operation slots.
 */
#ifndef QEL_QEL_NETINFRA_H
#define QEL_QEL_NETINFRA_H

#include <stdbool.h>
#include <stdint.h>

#include <qel/qel_common.h>
#include <qel/qel_dm.h>

QEL_BEGIN_DECLS

/* Starts the network services: binds the interface-shim registry (the Linux
 * default shim takes slot 0 when no provider did), then the asynchronous
 * layer, routing, policy and interfaces, each start hook given arg. 0;
 * 0xa0000010 when started; else the failing step's code, the steps before
 * it undone (async layer first, then routing, then policy).
 * Neither this nor qel_netinfra_fini may be called from a start or stop
 * hook (a provider's init or fini): there both answer 0xa0000010 and write
 * the record "ADERROR032". */
QEL_API uint32_t qel_netinfra_init(uint32_t arg);
/* Drains outstanding operations (about 4 s at most), stops routing, policy,
 * interfaces and the asynchronous layer, and removes interface slot 0. 0, or
 * 0xa0000002 when not started. */
QEL_API uint32_t qel_netinfra_fini(void);

/* True between a successful start and the end of the stop. Read without a
 * lock: a caller may see it change between two of its calls. */
QEL_API bool qel_netinfra_is_init(void);

/* Stores a process-wide dispatch manager once: 0xa0000016 when qdm is not a
 * live dispatch manager, 0xa0000010 when one is already stored (the first
 * stays), else 0. It is never cleared. */
QEL_API uint32_t qel_netinfra_register_qdm(qel_dm_handle qdm);

/* The stored dispatch manager, or 0. */
QEL_API qel_dm_handle qel_netinfra_get_qdm(void);

/* True when both pointers are null or both are set. */
QEL_API bool qel_is_both_set_or_both_unset(const void *a, const void *b);

/* 0 when neither pointer is set, 1 when exactly one is, 0xffffffff when
 * both are. */
QEL_API uint32_t qel_is_either_or_neither_set(const void *a, const void *b);

QEL_END_DECLS

#endif
