/*
 * Policy service: what the shims can do.
 *
 * Each registered shim is asked once per process for its tables (what a
 * class map is created in, named by a table handle) and its pipelines;
 * the answers stay in two process-wide stores, keyed by the full table
 * handle and pipeline id, that any bound client walks and reads. The
 * global capability record is asked of the client's last shim at each
 * request. Shims build their answers with the allocators below; the
 * service frees what it stores. A count of an answer (tables, pipelines,
 * match and action entries, pipeline tables, relation pairs) beyond what
 * its allocator was asked for refuses the load with 0xa0000016.
 */
#ifndef QEL_QEL_PLC_CAPS_H
#define QEL_QEL_PLC_CAPS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_plc_holder.h>

QEL_BEGIN_DECLS

/* What a table accepts of one match kind: with values_restricted 1 the
 * holder lists the allowed values, each of that kind. */
typedef struct qel_plc_table_match_caps_ {
    uint32_t match_type; /* qel_plc_match_type */
    uint32_t values_restricted;
    qel_plc_match_holder *values;
} qel_plc_table_match_caps;

/* An action a table accepts; the allocator sets the three flags to 1, and
 * their meaning is the shim's. */
typedef struct qel_plc_table_action_caps_ {
    uint64_t word;
    uint8_t flags[3];
} qel_plc_table_action_caps;

/* One table, as a shim answers it. The service reads the first five
 * fields; the others are the shim's and the application's. */
typedef struct qel_plc_table_caps_ {
    uint64_t table_handle; /* the shim's id is added when bits 63-61 are 0 */
    uint32_t selector;     /* compared with a walk's filter */
    uint64_t num_match_caps;
    qel_plc_table_match_caps *match_caps;
    qel_plc_table_action_caps *action_caps;
    qel_plc_action_holder *default_actions;
    uint64_t num_action_caps;
    uint64_t data[4];
} qel_plc_table_caps;

/* Pairs of table handles of a pipeline, grown by 10 pairs when full. */
typedef struct qel_plc_table_pair_ {
    uint64_t first;
    uint64_t second;
} qel_plc_table_pair;
QEL_STATIC_ASSERT(sizeof(qel_plc_table_pair) == 16, "two table handles");

typedef struct qel_plc_table_relation_ {
    uint32_t capacity;
    uint32_t count;
    qel_plc_table_pair *pairs;
} qel_plc_table_relation;

/* One pipeline, as a shim answers it. The service reads the first four
 * fields. */
typedef struct qel_plc_pipeline_caps_ {
    uint64_t pipeline_id;
    uint64_t num_tables;
    uint64_t *tables; /* from qel_plc_shim_alloc_pipeline_table_hdl */
    qel_plc_table_relation *relation;
    uint64_t data[4];
} qel_plc_pipeline_caps;

/* A table walk's filter: tables whose selector equals this one. */
typedef struct qel_plc_table_filter_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t selector;
    uint64_t reserved[2];
} qel_plc_table_filter;

/* Four words the shim fills. */
typedef struct qel_plc_global_caps_ {
    uint64_t words[4];
} qel_plc_global_caps;

/* A shim's static class: its word and two holders. */
typedef struct qel_plc_static_class_ {
    uint64_t word;
    qel_plc_match_holder *matches;
    qel_plc_action_holder *actions;
} qel_plc_static_class;

typedef void (*qel_plc_table_walk_fn)(uint64_t table_handle, void *user_data);
typedef void (*qel_plc_pipeline_walk_fn)(uint64_t pipeline_id, void *user_data);
/* False stops the walk. */
typedef bool (*qel_plc_table_pair_walk_fn)(uint64_t first, uint64_t second, void *user_data);

/* ---- Clients ---- */

/* Asks every registered shim for its tables (pipelines) once per process:
 * 0 when loaded, now or before. 0xa000005f when a shim has no table
 * handler; 0xa0000001 when a table's restricted values are of another
 * kind; 0xa0000011 for a table handle (pipeline id) already stored; the
 * shim's own refusal. A failed load can be retried. */
QEL_API cerrno qel_plc_load_tables(uint32_t client_handle);
QEL_API cerrno qel_plc_load_pipelines(uint32_t client_handle);
/* Calls fn for each stored table (whose selector equals the filter's, when
 * one is given) or pipeline, in store order. 0xa0000002 before a load,
 * 0xa0000016 without fn. */
QEL_API cerrno qel_plc_walk_tables(uint32_t client_handle, const qel_plc_table_filter *filter, qel_plc_table_walk_fn fn, void *user_data);
QEL_API cerrno qel_plc_walk_pipelines(uint32_t client_handle, qel_plc_pipeline_walk_fn fn, void *user_data);
/* The stored record of a table handle (pipeline id), NULL and the store's
 * code when there is none. The record stays the service's. */
QEL_API cerrno qel_plc_get_table_caps(uint64_t table_handle, qel_plc_table_caps **caps);
QEL_API cerrno qel_plc_get_pipeline_caps(uint64_t pipeline_id, qel_plc_pipeline_caps **caps);
/* The pairs in order until fn answers false. */
QEL_API cerrno qel_plc_walk_pipeline_table_caps(const qel_plc_table_relation *relation, qel_plc_table_pair_walk_fn fn, void *user_data);
/* Hands caps to the global handler of the client's last shim: 0xa000005f
 * when it has none. */
QEL_API cerrno qel_plc_get_global_caps(uint32_t client_handle, void *caps);
/* Frees a record allocated with qel_plc_shim_malloc. */
QEL_API cerrno qel_plc_free_global_caps(qel_plc_global_caps *caps);
/* Zero the record (the filter also gets its marker); 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_table_caps_init(qel_plc_table_caps *caps);
QEL_API cerrno qel_plc_pipeline_caps_init(qel_plc_pipeline_caps *caps);
QEL_API cerrno qel_plc_global_caps_init(qel_plc_global_caps *caps);
QEL_API cerrno qel_plc_table_filter_init(qel_plc_table_filter *filter);

/* ---- Shims ----
 *
 * Each allocator refuses a NULL out pointer or a zero count with
 * 0xa0000016 and answers 0xa000000c (nothing left allocated) when memory
 * runs out. */

/* count zeroed table records, each with a default-actions holder. */
QEL_API cerrno qel_plc_shim_alloc_table_caps(uint32_t count, qel_plc_table_caps ***tables);
/* count entries, each with a new match holder. */
QEL_API cerrno qel_plc_shim_alloc_table_match_caps(uint32_t count, qel_plc_table_match_caps **caps);
QEL_API cerrno qel_plc_shim_alloc_table_action_caps(uint32_t count, qel_plc_table_action_caps **caps);
QEL_API cerrno qel_plc_shim_alloc_default_actions_holder(qel_plc_action_holder **holder);
/* count zeroed pipeline records. */
QEL_API cerrno qel_plc_shim_alloc_pipeline_caps(uint32_t count, qel_plc_pipeline_caps ***pipelines);
QEL_API cerrno qel_plc_shim_alloc_pipeline_table_hdl(uint32_t count, uint64_t **tables);
/* A relation of capacity count with count empty pairs. */
QEL_API cerrno qel_plc_shim_alloc_pipeline_table_caps(uint32_t count, qel_plc_table_relation **relation);
/* Appends a pair (first not 0), growing a full relation by 10 pairs. */
QEL_API cerrno qel_plc_shim_add_pipeline_tbl_rel(qel_plc_table_relation *relation, uint64_t first, uint64_t second);
/* Frees the relation and clears *relation; NULL is ignored. */
QEL_API void qel_plc_shim_free_pipeline_table_caps(qel_plc_table_relation **relation);
QEL_API cerrno qel_plc_shim_alloc_static_class_list(uint32_t count, qel_plc_static_class **list);
QEL_API void qel_plc_shim_free_static_class_list(uint32_t count, qel_plc_static_class *list);
/* Free a stored record with everything it holds. */
QEL_API void qel_plc_shim_free_caps_table(qel_plc_table_caps *caps);
QEL_API void qel_plc_shim_free_caps_pipeline(qel_plc_pipeline_caps *caps);

/* The loads' gather and store steps, for a binding. */
struct qel_plc_client_bind_;
QEL_API cerrno qel_plc_shim_get_caps_tables(struct qel_plc_client_bind_ *bind);
QEL_API cerrno qel_plc_shim_get_caps_pipelines(struct qel_plc_client_bind_ *bind);
QEL_API cerrno qel_plc_store_table_caps(qel_plc_table_caps **tables, uint32_t count, uint32_t shim_index);
QEL_API cerrno qel_plc_store_pipeline_caps(qel_plc_pipeline_caps **pipelines, uint32_t count, uint32_t shim_index);

QEL_END_DECLS

#endif /* QEL_QEL_PLC_CAPS_H */
