// Atomic operations on 32-bit words. The functions are out of line because
// they are part of the exported interface; __atomic builtins work on plain
// words, so a lock word may live in shared memory.
#include <qel/qel_atomic.h>

namespace {

constexpr int kSeq = __ATOMIC_SEQ_CST;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model stand-alone fences; a sequentially
// consistent read-modify-write orders the same way and it understands that.
uint32_t fence_word;
inline void full_fence() { __atomic_fetch_add(&fence_word, 0, __ATOMIC_SEQ_CST); }
#else
inline void full_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif

}  // namespace

extern "C" {

QEL_API int qel_atomic_cas(volatile uint32_t *word, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, kSeq, kSeq) ? 1 : 0;
}

QEL_API int qel_atomic_cas_vptr(void *volatile *word, void *expected, void *desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, kSeq, kSeq) ? 1 : 0;
}

QEL_API void qel_atomic_add(volatile uint32_t *word, uint32_t n) { __atomic_add_fetch(word, n, kSeq); }

QEL_API void qel_atomic_add_mb(volatile uint32_t *word, uint32_t n) {
    __atomic_add_fetch(word, n, kSeq);
    full_fence();
}

QEL_API uint32_t qel_atomic_add_and_fetch(volatile uint32_t *word, uint32_t n) {
    return __atomic_add_fetch(word, n, kSeq);
}

QEL_API uint32_t qel_atomic_add_and_fetch_mb(volatile uint32_t *word, uint32_t n) {
    uint32_t v = __atomic_add_fetch(word, n, kSeq);
    full_fence();
    return v;
}

QEL_API void qel_atomic_sub(volatile uint32_t *word, uint32_t n) { __atomic_sub_fetch(word, n, kSeq); }

QEL_API void qel_atomic_sub_mb(volatile uint32_t *word, uint32_t n) {
    __atomic_sub_fetch(word, n, kSeq);
    full_fence();
}

QEL_API uint32_t qel_atomic_sub_and_fetch(volatile uint32_t *word, uint32_t n) {
    return __atomic_sub_fetch(word, n, kSeq);
}

QEL_API uint32_t qel_atomic_sub_and_fetch_mb(volatile uint32_t *word, uint32_t n) {
    uint32_t v = __atomic_sub_fetch(word, n, kSeq);
    full_fence();
    return v;
}

QEL_API void qel_atomic_incr(volatile uint32_t *word) { qel_atomic_add(word, 1); }

QEL_API void qel_atomic_incr_mb(volatile uint32_t *word) { qel_atomic_add_mb(word, 1); }

QEL_API uint32_t qel_atomic_incr_and_fetch(volatile uint32_t *word) {
    return qel_atomic_add_and_fetch(word, 1);
}

QEL_API uint32_t qel_atomic_incr_and_fetch_mb(volatile uint32_t *word) {
    return qel_atomic_add_and_fetch_mb(word, 1);
}

QEL_API void qel_atomic_decr(volatile uint32_t *word) { qel_atomic_sub(word, 1); }

QEL_API void qel_atomic_decr_mb(volatile uint32_t *word) { qel_atomic_sub_mb(word, 1); }

QEL_API uint32_t qel_atomic_decr_and_fetch(volatile uint32_t *word) {
    return qel_atomic_sub_and_fetch(word, 1);
}

QEL_API uint32_t qel_atomic_decr_and_fetch_mb(volatile uint32_t *word) {
    return qel_atomic_sub_and_fetch_mb(word, 1);
}

QEL_API int qel_atomic_lock(volatile uint32_t *word) {
    for (;;) {
        if (qel_atomic_cas(word, 0, 1)) return 1;
        // Spin on a plain load so waiters do not bounce the cache line.
        while (__atomic_load_n(word, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
    }
}

QEL_API int qel_atomic_unlock(volatile uint32_t *word) {
    // 1 -> 0 either succeeds or the word was not held: retrying cannot help.
    return qel_atomic_cas(word, 1, 0);
}

}  // extern "C"
