/*
 * Atomic operations on 32-bit words and a spin lock built from them. All are
 * sequentially consistent; the _mb forms add a full fence afterwards. The
 * lock works across processes when its word lies in shared memory.
 */
#ifndef QEL_QEL_ATOMIC_H
#define QEL_QEL_ATOMIC_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* 1 when *word held expected and now holds desired, else 0. */
QEL_API int qel_atomic_cas(volatile uint32_t *word, uint32_t expected, uint32_t desired);
QEL_API int qel_atomic_cas_vptr(void *volatile *word, void *expected, void *desired);

QEL_API void qel_atomic_add(volatile uint32_t *word, uint32_t n);
QEL_API void qel_atomic_add_mb(volatile uint32_t *word, uint32_t n);
QEL_API uint32_t qel_atomic_add_and_fetch(volatile uint32_t *word, uint32_t n);
QEL_API uint32_t qel_atomic_add_and_fetch_mb(volatile uint32_t *word, uint32_t n);
QEL_API void qel_atomic_sub(volatile uint32_t *word, uint32_t n);
QEL_API void qel_atomic_sub_mb(volatile uint32_t *word, uint32_t n);
QEL_API uint32_t qel_atomic_sub_and_fetch(volatile uint32_t *word, uint32_t n);
QEL_API uint32_t qel_atomic_sub_and_fetch_mb(volatile uint32_t *word, uint32_t n);
QEL_API void qel_atomic_incr(volatile uint32_t *word);
QEL_API void qel_atomic_incr_mb(volatile uint32_t *word);
QEL_API uint32_t qel_atomic_incr_and_fetch(volatile uint32_t *word);
QEL_API uint32_t qel_atomic_incr_and_fetch_mb(volatile uint32_t *word);
QEL_API void qel_atomic_decr(volatile uint32_t *word);
QEL_API void qel_atomic_decr_mb(volatile uint32_t *word);
QEL_API uint32_t qel_atomic_decr_and_fetch(volatile uint32_t *word);
QEL_API uint32_t qel_atomic_decr_and_fetch_mb(volatile uint32_t *word);

/* Spins (compare-and-swap 0 -> 1, no yield) until it holds the lock; 1. */
QEL_API int qel_atomic_lock(volatile uint32_t *word);
/* Releases a held lock (1 -> 0): 1; 0 when the word was not held. */
QEL_API int qel_atomic_unlock(volatile uint32_t *word);

QEL_END_DECLS

#endif /* QEL_QEL_ATOMIC_H */
