/*
 * Policy service: reading class maps back.
 *
 * The iterator pages through the class-map key table and keeps the
 * client's own class maps; the library serves it on the caller's thread.
 * Get-handles gathers the client's class-map handles from every registered
 * shim (or, for a shim without handlers, the client's maps that shim made,
 * from the key table), merged in the order the shims report.
 * Answers are the client's once fetched, freed with the free calls. A
 * shim fills an answer's arrays with the allocators offered to it; a count
 * it reports beyond what they allocated ends the query with 0xa0000016.
 */
#ifndef QEL_QEL_PLC_QUERY_H
#define QEL_QEL_PLC_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include <qel/qel_async.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_plc_holder.h>
#include <qel/qel_plc_shim.h>
#include <qel/qel_plc_stat.h>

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

/* One policy map's classes in an iterator page. */
typedef struct qel_plc_class_list_ {
    uint64_t count;
    uint64_t *handles;
} qel_plc_class_list;

/* One page of the policy-map iterator; the library fills only the handles. */
typedef struct qel_plc_pmap_itr_result_ {
    uint32_t status;
    uint64_t class_list_count; /* entries of class_lists in use (0 from the library) */
    uint64_t count;
    uint64_t *handles;               /* room for the page size, at least 1 */
    qel_plc_class_list *class_lists; /* room for the page size */
} qel_plc_pmap_itr_result;

/* Policy-map get-handles filter: copied (its target holder cloned) for the
 * answer, handed to the shims; the library reads only the marker. */
struct qel_plc_pmap_filter_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t client_type;
    uint32_t word0;
    uint32_t selector; /* 3 when made */
    qel_plc_target_holder *targets;
    uint64_t word1;
};
QEL_STATIC_ASSERT(sizeof(qel_plc_pmap_filter) == 32, "policy-map get-handles filter");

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

/* Content query by handle: the class maps asked, a value handed back. */
typedef struct qel_plc_cmap_input_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint64_t count;
    uint64_t *handles;
    uint64_t value;
} qel_plc_cmap_input;

/* One class map of a by-handle answer: two words of the shim's and the
 * matches. */
typedef struct qel_plc_cmap_attr_ {
    uint64_t words[2];
    qel_plc_match_holder *matches;
} qel_plc_cmap_attr;
QEL_STATIC_ASSERT(sizeof(qel_plc_cmap_attr) == 24, "class-map attribute");

struct qel_plc_cmap_by_handle_result_ {
    uint32_t status;
    uint64_t count;
    qel_plc_cmap_attr *attrs;
    uint64_t *handles;
    char **names;       /* count names of 32 bytes in one block */
    uint64_t value;     /* the input's */
    uint32_t *statuses; /* one per handle asked */
};

struct qel_plc_cmap_by_name_result_ {
    uint32_t status;
    uint64_t count;
    uint64_t *handles; /* 0 where no class map has the name */
    char **names;      /* NULL when the library answered */
    uint32_t *statuses;
};

/* What a content query's shim is handed (the library's until the end). */
struct qel_plc_cmap_get_request_ {
    uint64_t count;
    uint64_t *handles; /* by handle */
    char **names;      /* by name: count names cut to 31 characters */
    uint32_t opcode;
    qel_plc_cmap_by_name_result *by_name;
    qel_plc_cmap_by_handle_result *by_handle;
};

/* Class get-handles: the classes of each policy map asked. */
struct qel_plc_class_handles_result_ {
    uint64_t count;               /* policy maps */
    uint64_t *pmap_handles;       /* copies of the handles asked */
    qel_plc_class_list *classes;  /* count entries */
    uint32_t status;
};

/* What a class get-handles shim is handed. */
struct qel_plc_class_get_request_ {
    uint64_t count;
    uint64_t *pmap_handles; /* the answer's */
    qel_plc_class_handles_result *answer;
};

/* One class of a policy map's by-handle answer. */
typedef struct qel_plc_class_attr_ {
    uint64_t class_handle;
    uint64_t words[3];
    uint64_t cmap_handle; /* set when flags has QEL_PLC_CLASS_ATTR_HAS_CMAP */
    uint64_t word3;
    qel_plc_match_holder *matches;
    qel_plc_action_holder *actions;
    uint32_t flags;
} qel_plc_class_attr;
QEL_STATIC_ASSERT(sizeof(qel_plc_class_attr) == 72, "class attribute");
#define QEL_PLC_CLASS_ATTR_HAS_CMAP 4u

struct qel_plc_pmap_by_handle_result_ {
    uint32_t status;
    uint64_t class_count;
    uint64_t word0;
    uint64_t pmap_handle;
    char *name; /* 32 bytes */
    uint64_t word1;
    char *target; /* 32 bytes */
    qel_plc_class_attr *classes;
    uint64_t values[2]; /* the input's */
};
QEL_STATIC_ASSERT(sizeof(qel_plc_pmap_by_handle_result) == 80, "policy-map by-handle answer");

struct qel_plc_pmap_by_name_result_ {
    uint32_t status;
    uint64_t count;
    uint64_t *handles; /* 0 where no policy map has the name */
    char **names;      /* NULL when the library answered */
    uint32_t *statuses;
};

/* What a policy map's content query hands its shim (the library's until
 * the end). */
struct qel_plc_pmap_get_request_ {
    uint64_t count;          /* classes, or names */
    uint64_t pmap_handle;    /* by handle */
    uint64_t *class_handles; /* by handle */
    char **names;            /* by name: cut to 31 characters */
    uint32_t option;         /* by handle */
    uint32_t opcode;
    qel_plc_pmap_by_handle_result *by_handle;
    qel_plc_pmap_by_name_result *by_name;
};
QEL_STATIC_ASSERT(sizeof(qel_plc_pmap_get_request) == 56, "policy-map content request");

/* The caller's identity for the synchronous calls: the client type and,
 * when not 0, a selector are written into the get-handles filter. */
typedef struct qel_plc_app_identity_ {
    uint32_t word0;
    uint32_t client_type;
    uint32_t word2;
    uint32_t selector;
} qel_plc_app_identity;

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

/* A policy-map filter with an empty target holder; free deletes the holder
 * with its elements and clears *filter (a NULL *filter is accepted). */
QEL_API cerrno qel_plc_pmap_create_filter(qel_plc_pmap_filter **filter);
QEL_API cerrno qel_plc_pmap_free_filter(qel_plc_pmap_filter **filter);

/* The policy-map iterator, paged as the class-map one. */
QEL_API cerrno qel_plc_pmap_itr_start(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter,
                                      qel_plc_itr **out);
QEL_API cerrno qel_plc_pmap_itr_get_next_async(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_pmap_get_itr_result(const qel_async_handle *handle, qel_plc_pmap_itr_result **page);
QEL_API cerrno qel_plc_pmap_free_itr_result(qel_plc_pmap_itr_result *page);
QEL_API cerrno qel_plc_pmap_itr_end(qel_plc_itr **itr);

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

/* Zeroes the input and writes the marker; 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_cmap_input_init(qel_plc_cmap_input *input);
/* Content of class maps by handle (opcode 207) from the client's last
 * shim; option 0-3. */
QEL_API cerrno qel_plc_cmap_get_by_handle_async(uint32_t client_handle, const qel_plc_cmap_input *input,
                                                uint32_t option, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_cmap_get_by_handle_result(const qel_async_handle *handle,
                                                 qel_plc_cmap_by_handle_result **result);
QEL_API cerrno qel_plc_cmap_free_get_by_handle_result(qel_plc_cmap_by_handle_result *result);
/* Handles of class maps by name (opcode 209) from the client's last shim,
 * or from the key table when it has no handler ("class-default" first
 * answers the class-default class map alone). */
QEL_API cerrno qel_plc_cmap_get_by_name_async(uint32_t client_handle, uint64_t count, const char *const *names,
                                              uint32_t option, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_cmap_get_by_name_result(const qel_async_handle *handle, qel_plc_cmap_by_name_result **result);
QEL_API cerrno qel_plc_cmap_free_get_by_name_result(qel_plc_cmap_by_name_result *result);

QEL_API cerrno plc_shim_cmap_get_by_handle_async(qel_plc_client_bind *bind, const qel_plc_cmap_input *input,
                                                 const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno plc_shim_cmap_get_by_name_async(qel_plc_client_bind *bind, uint64_t count, const char *const *names,
                                               const qel_async_req *req, qel_async_handle *handle);
QEL_API void plc_shim_native_cmap_get_sync(qel_async_ctx *ctx, void *entry);
QEL_API void plc_shim_native_cmap_get_by_names_sync(qel_async_ctx *ctx, void *entry);
/* The request a content query carries, or NULL. */
QEL_API qel_plc_cmap_get_request *qel_plc_shim_get_cmap_get_ctx(qel_async_ctx *ctx);
/* Fills the answer's arrays for the request's count; 0xa0000016 for NULL,
 * 0xa000000c. */
QEL_API cerrno qel_plc_shim_cmap_get_by_handle_result_alloc(qel_plc_cmap_get_request *request,
                                                            qel_plc_cmap_by_handle_result *answer);
QEL_API cerrno qel_plc_shim_cmap_get_by_name_result_alloc(qel_plc_cmap_get_request *request,
                                                          qel_plc_cmap_by_name_result *answer);
QEL_API cerrno qel_plc_shim_cmap_provide_get_by_handle_result(qel_async_ctx *ctx,
                                                              qel_plc_cmap_by_handle_result *answer);
QEL_API cerrno qel_plc_shim_cmap_provide_get_by_name_result(qel_async_ctx *ctx, qel_plc_cmap_by_name_result *answer);
/* A by-name answer with count zeroed handles and statuses. */
QEL_API cerrno qel_plc_shim_cmap_create_get_result(void *unused1, void *unused2, uint64_t count,
                                                   qel_plc_cmap_by_name_result **answer);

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
QEL_API cerrno qel_plc_shim_pmap_itr_get_next(qel_plc_client_bind *bind, qel_plc_itr *itr, const qel_async_req *req,
                                              qel_async_handle *handle);
QEL_API cerrno qel_plc_shim_pmap_init_itr_result(void);
QEL_API cerrno qel_plc_shim_pmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_pmap_itr_result *page);
QEL_API cerrno qel_plc_shim_cmap_itr_get_next(qel_plc_client_bind *bind, qel_plc_itr *itr, const qel_async_req *req,
                                              qel_async_handle *handle);
/* Does nothing: 0xa000005f. */
QEL_API cerrno qel_plc_shim_cmap_init_itr_result(void);
/* The page as the operation's result, its status as the operation's. */
QEL_API cerrno qel_plc_shim_cmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_cmap_itr_result *page);

/* Policy-map get-handles (opcode 206) from every registered shim, merged as
 * for class maps. */
QEL_API cerrno qel_plc_pmap_get_handles_async(uint32_t client_handle, const qel_plc_pmap_filter *filter,
                                              const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_pmap_get_handles_result(const qel_async_handle *handle, qel_plc_handles_result **result);
/* Frees the handles, the filter copy with its target holder and the record. */
QEL_API cerrno qel_plc_pmap_free_get_handles_result(qel_plc_handles_result *result);
QEL_API cerrno plc_shim_pmap_get_all_handles_async(qel_plc_client_bind *bind, const qel_plc_pmap_filter *filter,
                                                   const qel_async_req *req, qel_async_handle *handle);
QEL_API void plc_shim_native_pmap_get_handles_sync(qel_async_ctx *ctx, void *entry);
QEL_API qel_plc_handles_result *qel_plc_shim_get_pmap_handles_result(qel_async_ctx *ctx);
QEL_API cerrno qel_plc_shim_pmap_get_handles_result_alloc(void *unused, uint64_t count,
                                                          qel_plc_handles_result *partial);
QEL_API cerrno qel_plc_shim_pmap_provide_get_handles_result(qel_async_ctx *ctx, qel_plc_handles_result *partial);

/* The classes of count policy maps of one shim (opcode 213). 0xa0000001
 * for handles of two shims. */
QEL_API cerrno qel_plc_class_get_handles_async(uint32_t client_handle, uint64_t count, const uint64_t *pmap_handles,
                                               const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_class_get_handles_result(const qel_async_handle *handle,
                                                qel_plc_class_handles_result **result);
QEL_API cerrno qel_plc_class_free_get_handles_result(qel_plc_class_handles_result *result);
QEL_API cerrno plc_shim_class_get_all_handles_async(qel_plc_client_bind *bind, uint64_t count,
                                                    const uint64_t *pmap_handles, const qel_async_req *req,
                                                    qel_async_handle *handle);
QEL_API void plc_shim_native_class_get_handles_sync(qel_async_ctx *ctx, void *entry);
/* The operation's answer, or NULL. */
QEL_API qel_plc_class_handles_result *qel_plc_shim_get_class_handles_result(qel_async_ctx *ctx);
/* count class handles into the entry (the count comes first here). */
QEL_API cerrno qel_plc_shim_class_get_handles_result_alloc(uint64_t count, void *unused, qel_plc_class_list *entry);
QEL_API cerrno qel_plc_shim_class_provide_get_handles_result(qel_async_ctx *ctx, qel_plc_class_handles_result *answer);

/* A policy map's content by handle (opcode 208) from the shim of its
 * handle; option 0-3, handed to the shim. */
QEL_API cerrno qel_plc_pmap_get_by_handle_async(uint32_t client_handle, const qel_plc_pmap_input *input,
                                                uint32_t option, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_pmap_get_by_handle_result(const qel_async_handle *handle,
                                                 qel_plc_pmap_by_handle_result **result);
QEL_API cerrno qel_plc_pmap_free_get_by_handle_result(qel_plc_pmap_by_handle_result *result);
/* Handles of policy maps by name (opcode 210) from the client's last shim,
 * or from the key table when it has no handler; option 0-3. */
QEL_API cerrno qel_plc_pmap_get_by_name_async(uint32_t client_handle, uint64_t count, const char *const *names,
                                              uint32_t option, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_pmap_get_by_name_result(const qel_async_handle *handle, qel_plc_pmap_by_name_result **result);
QEL_API cerrno qel_plc_pmap_free_get_by_name_result(qel_plc_pmap_by_name_result *result);
QEL_API cerrno plc_shim_pmap_get_by_handle_async(qel_plc_client_bind *bind, const qel_plc_pmap_input *input,
                                                 uint32_t option, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno plc_shim_pmap_get_by_name_async(qel_plc_client_bind *bind, uint64_t count, const char *const *names,
                                               const qel_async_req *req, qel_async_handle *handle);
QEL_API void plc_shim_native_pmap_get_sync(qel_async_ctx *ctx, void *entry);
QEL_API void plc_shim_native_pmap_get_by_names_sync(qel_async_ctx *ctx, void *entry);
QEL_API qel_plc_pmap_get_request *qel_plc_shim_get_pmap_get_ctx(qel_async_ctx *ctx);
/* Name and target buffers, class count and policy-map handle from the
 * request. */
QEL_API cerrno qel_plc_shim_pmap_get_by_handle_result_alloc(qel_plc_pmap_get_request *request,
                                                            qel_plc_pmap_by_handle_result *answer);
/* count class entries, each with new match and action holders; entry i
 * takes the request's class i while i is below the previous class count. */
QEL_API cerrno qel_plc_shim_class_get_result_alloc(qel_plc_pmap_get_request *request, uint64_t count,
                                                   qel_plc_pmap_by_handle_result *answer);
QEL_API cerrno qel_plc_shim_pmap_provide_get_by_handle_result(qel_async_ctx *ctx,
                                                              qel_plc_pmap_by_handle_result *answer);
QEL_API cerrno qel_plc_shim_pmap_get_by_name_result_alloc(qel_plc_pmap_get_request *request,
                                                          qel_plc_pmap_by_name_result *answer);
QEL_API cerrno qel_plc_shim_pmap_provide_get_by_name_result(qel_async_ctx *ctx, qel_plc_pmap_by_name_result *answer);
QEL_API cerrno qel_plc_shim_pmap_create_get_result(void *unused1, void *unused2, uint64_t count,
                                                   qel_plc_pmap_by_name_result **answer);

/* Blocking forms for clients that do not drive the requests themselves;
 * never on the sync dispatch manager's thread. */
QEL_API cerrno qel_plc_find_pmap_app_handles(const uint32_t *client_handle, const qel_plc_app_identity *identity,
                                             qel_plc_handles_result **result);
/* Deletes every policy map of the client in one set request; failures are
 * recorded only. */
QEL_API void qel_plc_delete_pmap(const uint32_t *client_handle, const qel_plc_app_identity *identity);
/* class_handle NULL: the policy map without its classes. */
QEL_API cerrno qel_plc_find_pmap_content_by_handle(const uint32_t *client_handle, const uint64_t *pmap_handle,
                                                   const uint64_t *class_handle, uint32_t option,
                                                   qel_plc_pmap_by_handle_result **result);
QEL_API cerrno qel_plc_find_cmap_content_by_handle(const uint32_t *client_handle, const uint64_t *cmap_handle,
                                                   uint32_t option, qel_plc_cmap_by_handle_result **result);

QEL_END_DECLS

#endif
