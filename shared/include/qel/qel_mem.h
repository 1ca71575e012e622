/*
 * Named allocator, allocation tags and fixed-size element pools.
 *
 * The named allocator behaves exactly as malloc/calloc/realloc/free: the tag
 * and name only annotate the call and nothing is accounted.
 *
 * An element pool (qel_mem_chunk) hands out elements of one size from
 * sub-chunks of a fixed element count, grows by further sub-chunks when
 * QEL_MEM_CHUNK_GROWABLE is given, and gives an added sub-chunk back to the
 * heap once all its elements are free again.
 */
#ifndef QEL_QEL_MEM_H
#define QEL_QEL_MEM_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* Allocation tags: the component that allocates. */
typedef enum qel_tag_e_ {
    QEL_MEM_BASE = 0,
    QEL_MEM_UTILS = 1,
    QEL_MEM_QDM = 2,
    QEL_MEM_QDT = 3,
    QEL_MEM_TIMER = 4,
    QEL_MEM_IPC = 5,
    QEL_MEM_INTF = 6,
    QEL_MEM_PAK = 7,
    QEL_MEM_VRF = 8,
    QEL_MEM_ADDR = 9,
    QEL_MEM_THREAD = 10,
    QEL_MEM_HA = 11,
    QEL_MEM_TEST = 12,
    QEL_MEM_RTG = 13,
    QEL_MEM_ASYNC = 14,
    QEL_MEM_PLC = 15
} qel_tag_e;

/* The tag's name ("QEL_MEM_BASE" ...) for 0..15; NULL for any other number. */
QEL_API const char *qel_tag_e_get_string(int tag);

/* Behave as malloc / calloc / realloc / free; tag and name are ignored. */
QEL_API void *qel_named_malloc_(size_t size, const char *tag, const char *name);
QEL_API void *qel_named_calloc_(size_t count, size_t size, const char *tag, const char *name);
/* NULL ptr: as malloc(size). size 0 with a ptr: frees it and returns NULL. */
QEL_API void *qel_named_realloc(void *ptr, size_t size);
QEL_API void qel_named_free(void *ptr);
/* Both do nothing and return 0. */
QEL_API int _qel_named_init(void);
QEL_API int _qel_named_uninit(void);

#define qel_named_malloc(size, tag) qel_named_malloc_((size), qel_tag_e_get_string(tag), NULL)
#define qel_named_calloc(count, size, tag) \
    qel_named_calloc_((count), (size), qel_tag_e_get_string(tag), NULL)

/* Element pool flags. Those marked "pool" are set by create itself. */
#define QEL_MEM_CHUNK_GROWABLE 0x1u     /* caller: add a sub-chunk when none is free */
#define QEL_MEM_CHUNK_SEPARATE 0x2u     /* pool: element memory allocated apart (alignment > 4) */
#define QEL_MEM_CHUNK_BACKPTR 0x10u     /* pool: elements point at their sub-chunk (unless NO_BACKPTR) */
#define QEL_MEM_CHUNK_REFCOUNT 0x20u    /* caller: elements carry a reference count */
#define QEL_MEM_CHUNK_GUARD 0x40u       /* caller: guard word; freed elements are poisoned */
#define QEL_MEM_CHUNK_NO_BACKPTR 0x80u  /* caller: no sub-chunk pointer in front of elements */
#define QEL_MEM_CHUNK_ZERO 0x100u       /* caller: elements are zero-filled when handed out */
#define QEL_MEM_CHUNK_MUTEX 0x200u      /* pool: the pool has a mutex (unless NO_MUTEX) */
#define QEL_MEM_CHUNK_NO_MUTEX 0x400u   /* caller: no pool mutex, the caller serialises */
#define QEL_MEM_CHUNK_KEEP 0x800u       /* caller: keep added sub-chunks when all free */
#define QEL_MEM_CHUNK_NAME_INSIDE 0x1000u /* caller: keep the name inside the pool record */

#define QEL_MEM_CHUNK_FREE_MARKER 0xef4321cdu
#define QEL_MEM_CHUNK_GUARD_WORD 0x15a3c78bu

typedef struct qel_mem_chunk_ qel_mem_chunk;

/*
 * Creates a pool of elem_size-byte elements, elems_per_chunk per sub-chunk.
 * alignment is a power of two (values up to 4 mean 4). Returns NULL for an
 * element size of 0 or above 65535, a count of 0 or above INT32_MAX, an
 * alignment that is not a power of two or above 32768, or when memory or a
 * mutex cannot be had.
 */
QEL_API qel_mem_chunk *qel_mem_chunk_create(uint32_t elem_size, uint32_t elems_per_chunk,
                                            uint32_t flags, void *unused, uint32_t alignment,
                                            const char *name);
/* An element, or NULL when the pool is empty and may not (or cannot) grow. */
QEL_API void *qel_mem_chunk_malloc(qel_mem_chunk *pool);
/*
 * 1 when the element went back to the pool or still holds other references;
 * 0 when it was not accepted (NULL arguments, not an element of this pool,
 * its sub-chunk already full); 22 when the element is already free (a double
 * return is refused and changes nothing). An element whose added sub-chunk
 * went back to the heap is no element of the pool any more: returning it
 * again gives 0. Nothing at or around elem is read or written before elem
 * has been found, by its address, on an element boundary of one of the
 * pool's sub-chunks.
 */
QEL_API int qel_mem_chunk_free(qel_mem_chunk *pool, void *elem);
/*
 * Adds one reference: 1, or 0 when the pool keeps no counts (or elem is free).
 * elem must be an element this pool handed out; the pool mutex is not taken.
 */
QEL_API int qel_mem_chunk_lock(qel_mem_chunk *pool, void *elem);
/* The element's reference count, or 0xffffffff when the pool keeps none. */
QEL_API uint32_t qel_mem_chunk_refcount(qel_mem_chunk *pool, void *elem);
/*
 * True when no sub-chunk was added and every element of the first is free.
 * A pool with QEL_MEM_CHUNK_KEEP keeps its added sub-chunks, so for it every
 * element of every sub-chunk must be free; destroy then frees them all.
 */
QEL_API bool qel_mem_chunk_is_destroyable(qel_mem_chunk *pool);
/* Destroys a destroyable pool: true; false (nothing changes) otherwise. */
QEL_API bool qel_mem_chunk_destroy(qel_mem_chunk *pool);

QEL_END_DECLS

#endif /* QEL_QEL_MEM_H */
