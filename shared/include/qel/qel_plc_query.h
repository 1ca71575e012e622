/*
 * Policy service: reading class maps back.
 *
 * The iterator pages through the class-map key table and keeps the
 * client's own class maps; the library serves it on the caller's thread.
 * Get-handles gathers the client's class-map handles from every registered
 * shim (or from the key table for a shim without handlers), merged in the
 * order the shims report.
 * Answers are the client's once fetched, freed with the free calls.
 */
#ifndef QEL_QEL_PLC_QUERY_H
#define QEL_QEL_PLC_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include <qel/qel_async.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_plc_shim.h>

QEL_BEGIN_DECLS

/* Iterator filter: the library copies it and reads only the marker. */
typedef struct qel_plc_itr_filter_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t word0;
    uint64_t word1;
    uint32_t selector; /* 3 after init */
    uint32_t word2;
} qel_plc_itr_filter;
QEL_STATIC_ASSERT(sizeof(qel_plc_itr_filter) == 24, "iterator filter");

/* An iterator, the client's from start to end. */
typedef struct qel_plc_itr_ {
    uint32_t client_handle;
    qel_plc_itr_filter filter;
    uint32_t position;  /* the key id visited last (0: none yet) */
    uint64_t page_size; /* key-table entries one get-next visits (0: one) */
} qel_plc_itr;
QEL_STATIC_ASSERT(sizeof(qel_plc_itr) == 48, "iterator");

/* One page: the client's handles among the keys visited. */
typedef struct qel_plc_cmap_itr_result_ {
    uint32_t status;
    uint64_t count;
    uint64_t *handles; /* room for the page size, at least 1 */
} qel_plc_cmap_itr_result;

/* Get-handles filter: copied for the shims, only the marker read. */
struct qel_plc_cmap_get_filter_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t word0;
    uint32_t word1;
    uint32_t selector; /* 3 after init */
    uint64_t word2;
};
QEL_STATIC_ASSERT(sizeof(qel_plc_cmap_get_filter) == 24, "get-handles filter");

/* Handles gathered from the shims: the answer, and each shim's partial
 * (whose filter is the operation's copy). */
struct qel_plc_handles_result_ {
    uint64_t count;
    uint64_t *handles;
    void *filter;    /* the library's copy of the caller's filter */
    uint32_t status; /* the last partial merged; the operation's once fetched */
};

/* Writes the marker and selector 3, leaving the other words; 0xa0000016
 * for NULL. */
QEL_API cerrno qel_plc_itr_filter_init(qel_plc_itr_filter *filter);
/* Makes an iterator over the class maps of a client; page_size keys are
 * visited by each get-next (0 meaning 1). 0xa0000016 without out or for an
 * unknown client, 0xa000004a for a filter without its marker, 0xa000000c. */
QEL_API cerrno qel_plc_cmap_itr_start(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter,
                                      qel_plc_itr **out);
/* Reads the next page (opcode 211), answered before the call returns; a
 * short last page is delivered. 0xa0000002 when no key is left to visit. */
QEL_API cerrno qel_plc_cmap_itr_get_next_async(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_cmap_get_itr_result(const qel_async_handle *handle, qel_plc_cmap_itr_result **page);
QEL_API cerrno qel_plc_cmap_free_itr_result(qel_plc_cmap_itr_result *page);
/* Frees the iterator and sets *itr to NULL. */
QEL_API cerrno qel_plc_cmap_itr_end(qel_plc_itr **itr);

/* Zeroes the filter, writes the marker and selector 3; 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_cmap_get_filter_init(qel_plc_cmap_get_filter *filter);
/* Get-handles (opcode 205) from every registered shim. 0xa0000016 for a
 * missing argument or client 0, 0xa000004a for a record without its
 * marker, the client lookup's code, 0xa000000c, or a shim's refusal. */
QEL_API cerrno qel_plc_cmap_get_handles_async(uint32_t client_handle, const qel_plc_cmap_get_filter *filter,
                                              const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_cmap_get_handles_result(const qel_async_handle *handle, qel_plc_handles_result **result);
/* Frees the handles, the filter copy and the record. */
QEL_API cerrno qel_plc_cmap_free_get_handles_result(qel_plc_handles_result *result);

/* The provider side of get-handles; the binding is retained by the caller. */
QEL_API cerrno plc_shim_cmap_get_all_handles_async(qel_plc_client_bind *bind, const qel_plc_cmap_get_filter *filter,
                                                   const qel_async_req *req, qel_async_handle *handle);
QEL_API void plc_shim_native_cmap_get_handles_sync(qel_async_ctx *ctx, void *entry);
/* The partial of the thread's current shim for the operation, or NULL. */
QEL_API qel_plc_handles_result *qel_plc_shim_get_cmap_handles_result(qel_async_ctx *ctx);
/* Room for count handles in the partial; 0xa0000016 for count 0 or no
 * partial, 0xa000000c. */
QEL_API cerrno qel_plc_shim_cmap_get_handles_result_alloc(void *unused, uint64_t count,
                                                          qel_plc_handles_result *partial);
/* Merges the current shim's partial (its handles given the shim id) after
 * those merged before; the last shim's merge delivers. 0xa0000001 without
 * a current shim, 0xa0000016 for a partial that is not the shim's. */
QEL_API cerrno qel_plc_shim_cmap_provide_get_handles_result(qel_async_ctx *ctx, qel_plc_handles_result *partial);

/* The library's walk behind get-next; the binding is retained by the caller. */
QEL_API cerrno qel_plc_shim_cmap_itr_get_next(qel_plc_client_bind *bind, qel_plc_itr *itr, const qel_async_req *req,
                                              qel_async_handle *handle);
/* Does nothing: 0xa000005f. */
QEL_API cerrno qel_plc_shim_cmap_init_itr_result(void);
/* The page as the operation's result, its status as the operation's. */
QEL_API cerrno qel_plc_shim_cmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_cmap_itr_result *page);

QEL_END_DECLS

#endif
