/*
 * Policy service: statistics of policy maps and the policy maps' client
 * data, asked of the shims.
 *
 * Every counter comes from a shim: the library shapes the records that
 * carry them, hands out holders of statistics elements, adds shim ids to
 * class handles and delivers the answer. Statistics and their clearing go
 * to the shim that owns the policy map; client data to the client's last
 * shim. Answers are the client's once fetched, freed with the free calls.
 */
#ifndef QEL_QEL_PLC_STAT_H
#define QEL_QEL_PLC_STAT_H

#include <stddef.h>
#include <stdint.h>

#include <qel/qel_async.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_plc_holder.h>
#include <qel/qel_plc_shim.h>

QEL_BEGIN_DECLS

/* A policy map's content or statistics query: the map, the classes asked
 * (count handles; an array with count 0 asks for its first), two values
 * handed back unchanged. */
typedef struct qel_plc_pmap_input_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint64_t pmap_handle;
    uint64_t class_count;
    uint64_t *class_handles;
    uint64_t values[2];
} qel_plc_pmap_input;
QEL_STATIC_ASSERT(sizeof(qel_plc_pmap_input) == 48, "policy-map input");

/* Zeroes the record and writes the marker; 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_pmap_input_init(qel_plc_pmap_input *input);
/* A copy of every element in order, or NULL when memory runs out. */
QEL_API qel_plc_target_holder *qel_plc_clone_target_holder(const qel_plc_target_holder *holder);

/* Statistics categories. */
#define QEL_PLC_STAT_CLASS 1u
#define QEL_PLC_STAT_MATCH 2u
#define QEL_PLC_STAT_ACTION 4u
#define QEL_PLC_STAT_ALL 7u

typedef struct qel_plc_stat_filter_ {
    uint32_t magic;
    qel_plc_target_holder *targets; /* made empty */
    uint32_t categories;            /* 7 when made */
} qel_plc_stat_filter;
QEL_STATIC_ASSERT(sizeof(qel_plc_stat_filter) == 24, "statistics filter");

/* What a shim is asked. */
typedef struct qel_plc_stat_request_ {
    uint64_t pmap_handle;
    uint64_t word; /* 0; the shim's */
    qel_plc_target_holder *targets; /* a clone of the filter's; NULL without */
    uint32_t categories;
    uint64_t class_count;
    uint64_t *class_handles;
} qel_plc_stat_request;

/* A holder of statistics elements. */
typedef struct qel_plc_stat_holder_ qel_plc_stat_holder;

/* One class of the answer: the shim writes the handle and fills the rest. */
typedef struct qel_plc_class_stat_ {
    uint64_t class_handle;
    uint8_t data[32];
    void *class_stats;                /* 48 bytes, category 1 */
    qel_plc_stat_holder *match_stats; /* category 2 */
    qel_plc_stat_holder *action_stats; /* category 4 */
} qel_plc_class_stat;
QEL_STATIC_ASSERT(sizeof(qel_plc_class_stat) == 64, "class statistics entry");

#define QEL_PLC_CLASS_STATS_SIZE 48u

/* The statistics record: the answer half, then what the shim was asked. */
typedef struct qel_plc_stat_result_ {
    uint64_t pmap_handle;
    uint32_t status;
    uint64_t *request_word; /* &request.word */
    uint64_t class_count;
    qel_plc_class_stat *classes;
    uint64_t values[2]; /* the input's */
    qel_plc_stat_request request;
} qel_plc_stat_result;
QEL_STATIC_ASSERT(sizeof(qel_plc_stat_result) == 104, "statistics record");

/* Statistics kinds of an element. */
#define QEL_PLC_STAT_GENERIC 0u
#define QEL_PLC_STAT_POLICE 1u
#define QEL_PLC_STAT_QUEUEING 2u

/* A statistics element's public record; its counter block follows at byte
 * 24 (QEL_PLC_STAT_COUNTERS): 24 bytes for a match, 16, 72 or 64 for a
 * generic, police or queueing action. Its layout is the shim's. */
typedef struct qel_plc_stat_elem_ {
    uint32_t magic;
    uint32_t value; /* the caller's */
    uint32_t kind;  /* QEL_PLC_STAT_... */
    uint32_t type;  /* match or action type */
    struct qel_plc_stat_elem_ *self;
} qel_plc_stat_elem;
QEL_STATIC_ASSERT(sizeof(qel_plc_stat_elem) == 24, "statistics element header");
#define QEL_PLC_STAT_COUNTERS(e) ((void *)((unsigned char *)(e) + sizeof(qel_plc_stat_elem)))

/* A clear request: the shim sets *answer. */
typedef struct qel_plc_stat_clear_request_ {
    uint64_t pmap_handle;
    uint64_t class_count;
    uint64_t *class_handles;
    uint64_t word;
    uint32_t *answer;
} qel_plc_stat_clear_request;
QEL_STATIC_ASSERT(sizeof(qel_plc_stat_clear_request) == 40, "clear request");

/* One client-data entry: 176 bytes the shim fills, then a zeroed 32-byte
 * target buffer made with it. */
typedef struct qel_plc_client_data_entry_ {
    uint8_t data[176];
    void *targets;
} qel_plc_client_data_entry;
QEL_STATIC_ASSERT(sizeof(qel_plc_client_data_entry) == 184, "client data entry");
#define QEL_PLC_CLIENT_DATA_TARGETS_SIZE 32u

typedef struct qel_plc_client_data_result_ {
    uint32_t status;
    uint64_t count;
    qel_plc_client_data_entry *entries;
} qel_plc_client_data_result;
QEL_STATIC_ASSERT(sizeof(qel_plc_client_data_result) == 24, "client data answer");

/* ---- Clients ---- */

/* A filter of all categories with an empty target holder. */
QEL_API cerrno qel_plc_stat_create_filter(qel_plc_stat_filter **filter);
/* Frees the filter with its targets and clears *filter; *filter NULL is 0. */
QEL_API cerrno qel_plc_stat_free_filter(qel_plc_stat_filter **filter);
/* The statistics of the input's classes (opcode 214), from the policy
 * map's shim; filter NULL asks for every category. */
QEL_API cerrno qel_plc_pmap_get_stat_async(uint32_t client_handle, const qel_plc_pmap_input *input, const qel_plc_stat_filter *filter, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_pmap_get_stat_result(const qel_async_handle *handle, qel_plc_stat_result **result);
QEL_API cerrno qel_plc_pmap_free_stat_result(qel_plc_stat_result **result);
/* Clears the statistics of the input's classes (opcode 215), at the
 * policy map's shim. */
QEL_API cerrno qel_plc_pmap_clear_stat_async(uint32_t client_handle, const qel_plc_pmap_input *input, const qel_async_req *req, qel_async_handle *handle);
/* The word the shim set. */
QEL_API cerrno qel_plc_pmap_get_clear_stat_result(const qel_async_handle *handle, uint32_t **answer);
QEL_API cerrno qel_plc_pmap_free_clear_stat_result(uint32_t *answer);
/* The client data of the client's last shim (opcode 216). */
QEL_API cerrno qel_plc_pmap_get_client_data_async(uint32_t client_handle, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_pmap_get_client_data_result(const qel_async_handle *handle, qel_plc_client_data_result **result);
QEL_API cerrno qel_plc_pmap_free_client_data_result(qel_plc_client_data_result *result);

/* ---- Shims ---- */

/* What the operation asks; NULL for another operation. */
QEL_API qel_plc_stat_request *qel_plc_shim_pmap_get_stat_ctx(qel_async_ctx *ctx);
/* Completes the record of request with class_count entries and the blocks
 * and holders of its categories; *answer is the whole record. */
QEL_API cerrno qel_plc_shim_stat_result_alloc(qel_plc_stat_request *request, uint64_t class_count, qel_plc_stat_result **answer);
/* Adds the current shim's id to the class handles, records the answer's
 * status and delivers; a NULL answer completes with 0xa0000002. */
QEL_API cerrno qel_plc_shim_pmap_provide_get_stat_result(qel_async_ctx *ctx, qel_plc_stat_result *answer);
QEL_API cerrno qel_plc_match_stat_append_generic(qel_plc_stat_holder *holder, uint32_t match_type, uint32_t value, qel_plc_stat_elem **elem);
QEL_API cerrno qel_plc_action_stat_append_generic(qel_plc_stat_holder *holder, uint32_t action_type, uint32_t value, qel_plc_stat_elem **elem);
QEL_API cerrno qel_plc_action_stat_append_police(qel_plc_stat_holder *holder, uint32_t action_type, uint32_t value, qel_plc_stat_elem **elem);
QEL_API cerrno qel_plc_action_stat_append_queueing(qel_plc_stat_holder *holder, uint32_t action_type, uint32_t value, qel_plc_stat_elem **elem);
QEL_API qel_plc_stat_elem *qel_plc_match_stat_get_next(qel_plc_stat_holder *holder, qel_plc_stat_elem *prev);
QEL_API qel_plc_stat_elem *qel_plc_action_stat_get_next(qel_plc_stat_holder *holder, qel_plc_stat_elem *prev);
QEL_API cerrno qel_plc_match_stat_holder_size(const qel_plc_stat_holder *holder, uint64_t *size);
QEL_API cerrno qel_plc_action_stat_holder_size(const qel_plc_stat_holder *holder, uint64_t *size);
/* The clear answer word of the operation's request. */
QEL_API uint32_t *qel_plc_shim_get_clear_stat_result(qel_async_ctx *ctx);
/* Sets the word and delivers. */
QEL_API cerrno qel_plc_shim_pmap_provide_clear_stat_result(qel_async_ctx *ctx, uint32_t answer);
QEL_API qel_plc_client_data_result *qel_plc_shim_get_client_data_result(qel_async_ctx *ctx);
/* count entries with their target buffers into answer. */
QEL_API cerrno qel_plc_shim_pmap_get_client_data_result_alloc(uint64_t count, qel_plc_client_data_result *answer);
QEL_API cerrno qel_plc_shim_pmap_provide_client_data_result(qel_async_ctx *ctx, qel_plc_client_data_result *answer);

/* The provider side of the three queries, for a binding the caller holds,
 * and their sync workers. */
QEL_API cerrno qel_plc_shim_get_stat_async(qel_plc_client_bind *bind, const qel_plc_pmap_input *input, const qel_plc_stat_filter *filter, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_shim_clear_stat_async(qel_plc_client_bind *bind, const qel_plc_pmap_input *input, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_shim_pmap_client_data_async(qel_plc_client_bind *bind, const qel_async_req *req, qel_async_handle *handle);
QEL_API void plc_shim_get_stat_sync(qel_async_ctx *ctx, void *entry);
QEL_API void plc_shim_clear_stat_sync(qel_async_ctx *ctx, void *entry);
QEL_API void plc_shim_pmap_get_client_data_sync(qel_async_ctx *ctx, void *entry);

QEL_END_DECLS

#endif /* QEL_QEL_PLC_STAT_H */
