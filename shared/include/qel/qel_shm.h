/*
 * Named POSIX shared-memory segments under one naming rule, the safe open
 * (a 12-byte header in front of the caller's area tells other processes
 * whether the creator finished initialising it), and process-shared mutexes
 * and condition variables inside segments.
 *
 * A name that begins with "/" is used unchanged; any other gets the tunable
 * "qel.shm.root" in front. Name and prefixed name stay under 128 characters.
 * Segments are created owner read/write only (0600).
 */
#ifndef QEL_QEL_SHM_H
#define QEL_QEL_SHM_H

#include <pthread.h>

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

#define QEL_SHM_NAME_MAX 128

/* qel_shm_open_int flags. */
#define QEL_SHM_OPEN_EXCL 0x4u

/* qel_shm_safe_open flags. */
#define QEL_SHM_SAFE_CREATE 0x1u /* create when absent */
#define QEL_SHM_SAFE_EXACT 0x2u  /* an existing segment must be length + 12 bytes */
#define QEL_SHM_SAFE_EXCL 0x4u   /* fail when the segment exists */

/* Safe-open state words. */
#define QEL_SHM_STATE_NEW 0u
#define QEL_SHM_STATE_INIT 0xace00000u
#define QEL_SHM_STATE_READY 0xace01234u
#define QEL_SHM_STATE_FAILED 0xace0dead

/* A mapped segment, filled by the open calls and owned by the caller. */
typedef struct qel_shm_segment_ {
    uint32_t flags;      /* the caller's; handed to a safe-open initialiser */
    uint32_t hdr_offset; /* 0 plain, 12 safely opened */
    void *addr;          /* for a safe open: just behind the hidden header */
    uint32_t length;     /* for a safe open: the length behind the header */
} qel_shm_segment;

/* The hidden header in front of a safely opened segment. */
typedef struct qel_shm_safe_header_ {
    uint32_t state;    /* QEL_SHM_STATE_* */
    uint32_t version;  /* the creator's label, compared by every opener */
    uint32_t reserved;
} qel_shm_safe_header;
QEL_STATIC_ASSERT(sizeof(qel_shm_safe_header) == 12, "safe-open header is 12 bytes");

/* Called once by the creating process; view covers the caller's area. */
typedef int (*qel_shm_init_fn)(qel_shm_segment *view, void *arg, uint32_t length,
                               uint32_t flags);

/* length 0 opens an existing segment only; otherwise opens or creates it
 * (creation is exclusive, so of racing callers exactly one reports 0).
 * *existed is 1 when it existed, 0 when this call created it. An existing
 * segment of another size than a nonzero length is refused (22). 0 or errno.
 * The process umask is not changed. A segment gets its name only once it is
 * sized; a zero-length one (left by a maker that sizes after creating) is
 * waited for up to 0.9 s and then taken for dead: removed, and made anew
 * when length is not 0 (2 when it is). */
QEL_API int qel_shm_open(const char *name, uint32_t length, qel_shm_segment *seg, int *existed);
QEL_API int qel_shm_open_int(const char *name, uint32_t length, qel_shm_segment *seg,
                             int *existed, uint32_t flags);
/* Unmaps the whole mapping and clears the address. */
QEL_API void qel_shm_close(qel_shm_segment *seg);
QEL_API int qel_shm_unlink(const char *name);
/* 0 or errno: 22 bad argument or misfit, 36 name too long, 2 absent, 17
 * exists, 14 other version or failed initialisation, 110 not initialised in
 * time. retries > 0: at most that many 1 ms waits; 0 (or less): about 10 s.
 * An existing segment shorter than length + 12 is refused (22). While it
 * initialises, the creator's pid is in the header's reserved word; a caller
 * with QEL_SHM_SAFE_CREATE that finds that process gone takes the
 * initialisation over (the area is zeroed and init runs in the caller). */
QEL_API int qel_shm_safe_open(const char *name, uint32_t flags, uint32_t length, uint32_t version,
                              qel_shm_init_fn init, void *arg, int32_t retries,
                              qel_shm_segment *seg);
/* 38: not supported. */
QEL_API int qel_shm_safe_resize(void);

/* Process-shared initialisation: 0, 22 for NULL, or the pthread error. The
 * mutex is also robust: when its owner dies holding it, the next
 * pthread_mutex_lock returns EOWNERDEAD with the mutex held. */
QEL_API int qel_init_shared_mutex(pthread_mutex_t *mutex);
QEL_API int qel_init_shared_condvar(pthread_cond_t *cond);
/* Call while holding a robust mutex that pthread_mutex_lock returned with
 * EOWNERDEAD, after repairing what it protects: marks it consistent so that it
 * can be used again (pthread_mutex_consistent). 0, 22 for NULL or for a mutex
 * that is not in that state. Unlocking without it makes the mutex unusable
 * (ENOTRECOVERABLE). */
QEL_API int qel_revive_and_monitor_mutex(pthread_mutex_t *mutex);

QEL_API size_t qel_round64bit(size_t n);
QEL_API size_t qel_round32bit(size_t n);

QEL_END_DECLS

#endif /* QEL_QEL_SHM_H */
