/*
 * Id manager: reference-counted 32-bit handles for the caller's contexts.
 *
 * A pool maps ids to context pointers. Taking an id gives it one reference
 * (the owner's); users look the id up and retain it, and release it when
 * done; the owner withdraws it so that no new plain lookup succeeds. When the
 * last reference goes, the entry is freed and the pool's destructor, if set,
 * is called with (context, argument) after the pool lock is released, so it
 * may take other locks and call the id manager again.
 *
 * Pool handle: bits 0-15 the slot in the process-wide table (1..127), bits
 * 16-31 a creation counter (1..0xffff), so a destroyed pool's handle stays
 * refused until the counter comes round.
 *
 * Id, never 0:
 *   normal pool:     ((generation << 24) | (slab << 16) | index) + 1
 *   persistent pool: ((slab << 16) | index) + 1
 * The 8-bit generation of a normal pool moves on each time the entry is
 * freed, so a stale id is refused instead of reaching the entry's next
 * users, for 255 reuses of the entry: the generation wraps at 256, and the
 * 256th reuse gives the stale id again. Free entries are reused in the
 * order they were freed, so in a pool whose ids come from one slab of 88
 * entries a stale id names a live one again once 22,528 more are taken.
 * Persistent ids stay the same for a slot and can be chosen by the caller.
 * An id is live only while its entry is in use (and, in a normal pool, its
 * generation matches); a guessed id of a free entry is refused.
 *
 * Slabs of entries are allocated on first need. A pool has at most
 * QEL_IDM_MAX_SLABS slabs of at most QEL_IDM_MAX_SLAB_SIZE entries, the
 * limits of the id's encoding.
 *
 * Lookups with a reference, and releases that leave a reference behind,
 * take no lock; every other operation takes the pool's mutex except
 * qel_idm_get_count, and pool creation and destruction also take the
 * process-wide mutex. Either way each call acts at once on the entry: a
 * lookup that races with the last release either takes its reference first
 * or finds the id gone. A destroy waits for no lookup: one that took its
 * reference before the destroy began may return the context, any later one
 * returns NULL, and the pool's memory is freed once the last lock-free call
 * that came before the destroy has left it. Results are composite error
 * codes (qel_cerrno.h) of subsystem 0, so they print as their errno.
 */
#ifndef QEL_QEL_IDM_H
#define QEL_QEL_IDM_H

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>

QEL_BEGIN_DECLS

typedef uint32_t qel_idm_pool_handle;
typedef uint32_t qel_idm_id;

/* Called with (context, argument) when an id's last reference goes. */
typedef void (*qel_idm_destructor)(void *ctx, void *arg);

/* Bad argument, unknown pool, id 0 or out of range (slab or index beyond
 * the pool, or its slab not allocated). */
#define QEL_IDM_ERR_INVALID 0xa0000016u
/* No such live id (free, or stale), or the pool is full. */
#define QEL_IDM_ERR_NOENT 0xa0000002u
/* No room for a new slab, or its allocation failed, when taking an id. */
#define QEL_IDM_ERR_NOSPC 0xa000001cu
/* A slab for a reserved id cannot be allocated. */
#define QEL_IDM_ERR_FAULT 0xa000000eu
/* The id is already withdrawn. */
#define QEL_IDM_ERR_WITHDRAWN 0xa0000010u
/* The chosen id is already in use. */
#define QEL_IDM_ERR_IN_USE 0xa0000011u

#define QEL_IDM_MAX_POOLS 128u         /* table slots; slot 0 is never used */
#define QEL_IDM_MAX_SLABS 256u         /* slab numbers are 8 bits */
#define QEL_IDM_MAX_SLAB_SIZE 65535u   /* index + 1 must fit in 16 bits */

/* Entry flags. */
#define QEL_IDM_ENTRY_IN_USE 0x01u
#define QEL_IDM_ENTRY_WITHDRAWN 0x02u
/* In a persistent pool the generation is this bit while in use, else 0. */
#define QEL_IDM_PERSISTENT_GEN_IN_USE 0x80u

/* One per possible id. While the entry is free, ctx is the link of the
 * pool's free queue. generation, slab, flags and refcount fill the second
 * 8 bytes, which the id manager reads and writes as one atomic word. */
typedef struct qel_idm_entry_ {
    void *ctx;
    uint8_t generation;
    uint8_t slab;
    uint8_t flags;
    int32_t refcount;
} qel_idm_entry;

/* A pool for max_ids ids (persistent when persistent is nonzero). Its slabs
 * hold 4 x the integer square root of max_ids entries, the root rounded up
 * to an even number, and there are as many as max_ids needs: 16 -> 1 x 16,
 * 32 -> 2 x 24, 64 -> 2 x 32, 128 -> 3 x 48, 512 -> 6 x 88.
 * QEL_IDM_ERR_INVALID for a null or empty name, a null out, max_ids 0, a
 * layout beyond the encoding limits, no free slot or no memory for the
 * slab table. */
QEL_API cerrno qel_idm_pool_create(const char *name, uint32_t max_ids, uint32_t persistent,
                                   qel_idm_pool_handle *out);
/* As qel_idm_pool_create with the layout given; max_ids is
 * slab_count x slab_size. */
QEL_API cerrno qel_idm_pool_create_by_slots(const char *name, uint32_t slab_count,
                                            uint32_t slab_size, uint32_t persistent,
                                            qel_idm_pool_handle *out);
/* Frees the pool and sets *pool to 0; an invalid handle is ignored. The
 * contexts of ids still in use are not passed to the destructor: destroy a
 * pool once qel_idm_get_count gives 0. */
QEL_API void qel_idm_pool_destroy(qel_idm_pool_handle *pool);

/* A new id for ctx (not null) with reference count 1. QEL_IDM_ERR_NOENT
 * when the ids in use reach the maximum, QEL_IDM_ERR_NOSPC when no slab
 * can be added. */
QEL_API cerrno qel_idm_get_id(qel_idm_pool_handle pool, void *ctx, qel_idm_id *out);
/* Binds the chosen id to ctx (not null) with reference count 1; the
 * maximum is not checked. QEL_IDM_ERR_INVALID for an id outside the pool's
 * layout (in a persistent pool, one with generation bits), QEL_IDM_ERR_IN_USE
 * when it is taken, QEL_IDM_ERR_FAULT when its slab cannot be allocated. */
QEL_API cerrno qel_idm_reserve_id(qel_idm_pool_handle pool, qel_idm_id id, void *ctx);

/* The context with one more reference, or NULL when the id is not live, is
 * withdrawn, or its count cannot grow. */
QEL_API void *qel_idm_lookup_and_retain_id(qel_idm_pool_handle pool, qel_idm_id id);
/* As qel_idm_lookup_and_retain_id, also for a withdrawn id. */
QEL_API void *qel_idm_lookup_and_retain_any_id(qel_idm_pool_handle pool, qel_idm_id id);
/* The context without a reference (withdrawn ids are found); *ctx is NULL
 * on failure. 0, QEL_IDM_ERR_NOENT or QEL_IDM_ERR_INVALID. */
QEL_API cerrno qel_idm_id_to_ctx(qel_idm_pool_handle pool, qel_idm_id id, void **ctx);

/* Drops one reference; an id that is not live is ignored (0). 0 or
 * QEL_IDM_ERR_INVALID. */
QEL_API cerrno qel_idm_release_id(qel_idm_pool_handle pool, qel_idm_id id);
/* qel_idm_release_id of *id; *id is not changed. */
QEL_API cerrno qel_idm_delete_id(qel_idm_pool_handle pool, qel_idm_id *id);
/* Drops one reference and, when others remain, withdraws the id. Only one
 * withdraw of an id succeeds: a later one answers QEL_IDM_ERR_WITHDRAWN and
 * still drops its reference, also when that was the last (the destructor
 * then runs). An id that is not live is ignored (0). */
QEL_API cerrno qel_idm_release_and_withdraw_id(qel_idm_pool_handle pool, qel_idm_id id);

/* The context of the first live, not withdrawn id after prev (0: from the
 * start) in slab and index order, with a reference; its id in *out. NULL and
 * *out 0 at the end, so a NULL context is told apart by *out. */
QEL_API void *qel_idm_lookup_next_and_retain(qel_idm_pool_handle pool, qel_idm_id prev,
                                             qel_idm_id *out);
/* As qel_idm_lookup_next_and_retain for any id in use (withdrawn too),
 * without a reference; persistent pools only (NULL otherwise). */
QEL_API void *qel_idm_get_next_id(qel_idm_pool_handle pool, qel_idm_id prev, qel_idm_id *out);

/* Ids in use, withdrawn ones with references included; read without the
 * pool mutex. 0 or QEL_IDM_ERR_INVALID. */
QEL_API cerrno qel_idm_get_count(qel_idm_pool_handle pool, uint32_t *count);
/* 0, or QEL_IDM_ERR_INVALID for a null destructor or a bad pool. */
QEL_API cerrno qel_idm_set_destructor(qel_idm_pool_handle pool, qel_idm_destructor destructor,
                                      void *arg);
/* 0, QEL_IDM_ERR_NOENT (not live) or QEL_IDM_ERR_INVALID. */
QEL_API cerrno qel_idm_get_id_refcount(qel_idm_pool_handle pool, qel_idm_id id, uint32_t *count);
/* *withdrawn is 1 or 0. 0, QEL_IDM_ERR_NOENT (not live) or
 * QEL_IDM_ERR_INVALID. */
QEL_API cerrno qel_idm_is_id_withdrawn(qel_idm_pool_handle pool, qel_idm_id id,
                                       uint8_t *withdrawn);

/* index = slab x slab size + index in slab, for a live id. 0,
 * QEL_IDM_ERR_NOENT or QEL_IDM_ERR_INVALID. */
QEL_API cerrno qel_idm_id_to_index(qel_idm_pool_handle pool, qel_idm_id id, uint32_t *index);
/* The persistent id of an index below slab count x slab size:
 * ((index / slab size) << 16) + index mod slab size + 1. Persistent pools
 * only; 0 or QEL_IDM_ERR_INVALID. */
QEL_API cerrno qel_idm_index_to_id(qel_idm_pool_handle pool, uint32_t index, qel_idm_id *out);

QEL_END_DECLS

#endif /* QEL_QEL_IDM_H */
