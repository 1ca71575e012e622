/*
 * Routing-table service, the provider's side.
 *
 * A routing provider ("shim") fills a qel_rtg_shim_registration with its
 * identity, the address families it serves, option bits and handlers, and
 * registers it before the network services start; at most six providers
 * register, and a registration while the services run is refused. Each
 * client binding is served by the first provider (lowest slot) whose AFI and
 * SAFI masks share a bit with the client's and whose options match: a
 * client without option bit 1 (only bit 0 allowed) by a provider with
 * options 0, a client with bit 1 by a provider with option bit 0.
 *
 * Every handler gets the provider's qel_rtg_shim_info first and returns 0 or
 * a composite error code. Operations come in pairs: the synchronous handler
 * runs on the sync worker "QEL Sync QDM", one at a time, and the library
 * provides its result; the asynchronous handler runs on the client's thread,
 * returns 0 to accept (or, for bind.async, QEL_SHIM_BIND_PENDING: the bind
 * status follows as a report), and later, from any thread, the provider calls
 * qel_rtg_shim_op_guard, the lookups it needs, the opcode's provide call
 * exactly once, and qel_rtg_shim_op_yield; an accepted operation must be
 * provided also once its client has gone.
 *
 * Reports (bind status, flow control lifted, repopulate) may come from any
 * thread at any time; for a client being unbound they answer 0xa0000002.
 *
 * The registry is read without a lock while the services run. A provider
 * is deregistered only while the services are stopped and no client binding
 * and no list it backs (a getter's included) refers to it.
 */
#ifndef QEL_QEL_RTG_SHIM_H
#define QEL_QEL_RTG_SHIM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <qel/qel_async.h>
#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_rtg.h>

QEL_BEGIN_DECLS

/* The most providers registered at once. */
#define QEL_RTG_MAX_SHIMS 6u
/* Provider option bit 0: serves clients that ask for QEL_RTG_BIND_OPT_ALT_SHIM. */
#define QEL_RTG_SHIM_OPT_ALT 0x1u

/* Route-list usages. */
#define QEL_RTG_RLIST_USAGE_UPDATE 0u
#define QEL_RTG_RLIST_USAGE_GETTER 1u
#define QEL_RTG_RLIST_USAGE_EVENT 2u

/* A registered provider's entry (the library's). */
typedef struct qel_rtg_shim_entry qel_rtg_shim_entry;

/* ---- Records the library makes for the provider ---- */

/* One per registered provider, first argument of every handler. */
typedef struct qel_rtg_shim_info_ {
    uint32_t shim_id;
    const char *name;  /* the provider's own text */
    qel_dm_handle qdm; /* "QEL Async QDM", stored before init (providers with init only) */
    uint32_t afi_mask;
    uint32_t safi_mask;
    uint32_t options;
} qel_rtg_shim_info;

/* One per client binding, from the bind to the provider's unbind. */
typedef struct qel_rtg_shim_bind_ctx_ {
    uint32_t protocol;
    const char *tag; /* the binding's copy (127 characters at most), or NULL */
    uint32_t afi;
    uint32_t scheme;
    uint32_t safi;
    uint32_t options;
    uint32_t value1;
    uint32_t value2;
    uint32_t hold_time;
    uint32_t client_handle;
    uint8_t watch; /* 1 when the client follows bind-status reports */
} qel_rtg_shim_bind_ctx;

/* Unbind values of a route-table binding. */
#define QEL_RTG_UNBIND_BY_TABLE 0u  /* the client unbinds this table */
#define QEL_RTG_UNBIND_BY_CLIENT 1u /* the client unbinds */
#define QEL_RTG_UNBIND_BIND_DOWN 2u /* the client's binding went down */

/* One per route-table binding, from its bind to the binding's end. */
typedef struct qel_rtg_shim_rtable_ctx_ {
    uint32_t table_id;
    uint32_t rtable_handle;
    uint32_t unbind_value; /* set just before unbind_rtable */
} qel_rtg_shim_rtable_ctx;

/* One per client with event callbacks, from register_callbacks to
 * deregister_callbacks. */
typedef struct qel_rtg_shim_reg_ctx_ {
    uint32_t client_handle;
    uint64_t shim_data; /* the provider's, 0 at first */
} qel_rtg_shim_reg_ctx;

/* Copies of a client's event requests, one per event-update operation.
 * mask is a copy of at most 127 characters, or NULL. */
typedef struct shim_event_tbl_ctx_ {
    uint32_t detach; /* 0 attach, 1 detach */
    uint32_t events;
    uint32_t protocol;
    char *mask;
} shim_event_tbl_ctx;

typedef struct shim_event_rte_ctx_ {
    uint32_t detach; /* 0 attach, 1 detach */
    uint32_t protocol;
    char *mask;
    uint32_t cls;
    uint32_t attr;
} shim_event_rte_ctx;

/* What a provider's route-list handlers get: one per route list. */
typedef struct qel_rtg_shim_rlist_ctx_ {
    uint32_t usage;        /* QEL_RTG_RLIST_USAGE_ */
    uint8_t last_in_batch; /* the list ends a batch */
    qel_rtg_rlist *rlist;
    uint32_t route_type;   /* the client binding's */
    uint64_t shim_data;    /* the provider's, 0 at first */
} qel_rtg_shim_rlist_ctx;

/* What the library keeps of a reported event for the provider. */
typedef struct qel_rtg_shim_event_rec_ {
    uint32_t client_handle;
    uint32_t event_handle;
    uint64_t value; /* the report's */
} qel_rtg_shim_event_rec;

/* ---- Handlers ---- */

typedef uint32_t (*qel_rtg_shim_fn)(qel_rtg_shim_info *info);
typedef uint32_t (*qel_rtg_shim_bind_sync_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind);
typedef uint32_t (*qel_rtg_shim_bind_async_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                               uint32_t op_id);
typedef uint32_t (*qel_rtg_shim_rtable_sync_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                qel_rtg_shim_rtable_ctx *rtable);
typedef uint32_t (*qel_rtg_shim_rtable_async_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                 qel_rtg_shim_rtable_ctx *rtable, uint32_t op_id);
typedef uint32_t (*qel_rtg_shim_find_id_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                            const qel_rtg_l3_ucast_rtable_info *table, uint32_t *table_id);
typedef uint32_t (*qel_rtg_shim_get_attr_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                             uint32_t table_id, qel_rtg_l3_ucast_rtable_attr *attr);
typedef uint32_t (*qel_rtg_shim_rtable_upd_sync_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                    qel_rtg_shim_rtable_ctx *rtable, qel_rtg_shim_rlist_ctx *rlist,
                                                    const qel_rtg_rtable_upd_option *option);
typedef uint32_t (*qel_rtg_shim_rtable_upd_async_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                     qel_rtg_shim_rtable_ctx *rtable, qel_rtg_shim_rlist_ctx *rlist,
                                                     const qel_rtg_rtable_upd_option *option, uint32_t op_id);
typedef uint32_t (*qel_rtg_shim_get_routes_sync_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                    qel_rtg_shim_rtable_ctx *rtable, qel_rtg_shim_rlist_ctx *rlist,
                                                    qel_rtg_getter *getter, uint32_t continue_flag);
typedef uint32_t (*qel_rtg_shim_get_routes_async_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                     qel_rtg_shim_rtable_ctx *rtable, qel_rtg_shim_rlist_ctx *rlist,
                                                     qel_rtg_getter *getter, uint32_t continue_flag,
                                                     uint32_t op_id);
typedef uint32_t (*qel_rtg_shim_callbacks_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                              qel_rtg_shim_reg_ctx *reg);
typedef uint32_t (*qel_rtg_shim_event_tbl_sync_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                   qel_rtg_shim_reg_ctx *reg, qel_rtg_shim_rtable_ctx *rtable,
                                                   shim_event_tbl_ctx *event);
typedef uint32_t (*qel_rtg_shim_event_tbl_async_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                    qel_rtg_shim_reg_ctx *reg, qel_rtg_shim_rtable_ctx *rtable,
                                                    shim_event_tbl_ctx *event, uint32_t op_id);
typedef uint32_t (*qel_rtg_shim_event_rte_sync_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                   qel_rtg_shim_reg_ctx *reg, qel_rtg_shim_rtable_ctx *rtable,
                                                   shim_event_rte_ctx *event);
typedef uint32_t (*qel_rtg_shim_event_rte_async_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                                    qel_rtg_shim_reg_ctx *reg, qel_rtg_shim_rtable_ctx *rtable,
                                                    shim_event_rte_ctx *event, uint32_t op_id);
/* event_aux_upd: checked at registration, never called. */
typedef uint32_t (*qel_rtg_shim_event_aux_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                              qel_rtg_shim_reg_ctx *reg, qel_rtg_shim_rtable_ctx *rtable,
                                              void *event);
typedef uint32_t (*qel_rtg_shim_event_fn)(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind,
                                          qel_rtg_shim_reg_ctx *reg, qel_rtg_shim_event_rec *event);

/* The provider's registration (qel_rtg_shim_registration_init zeroes it,
 * writes the marker and scheme 1). */
typedef struct qel_rtg_shim_registration_ {
    uint32_t magic;     /* QEL_INIT_MAGIC */
    uint32_t shim_id;   /* unique among the registered */
    const char *name;   /* kept, not copied: it must outlive the registration */
    uint32_t afi_mask;  /* AFIs served, or-ed: 1 IPv4, 2 IPv6 (3 both) */
    uint32_t scheme;    /* 1 */
    uint32_t safi_mask; /* SAFIs served, or-ed: 1 unicast, 2 multicast */
    uint32_t options;   /* QEL_RTG_SHIM_OPT_ bits */
    qel_rtg_shim_fn init; /* optional */
    qel_rtg_shim_fn fini; /* optional */
    struct {
        qel_rtg_shim_bind_sync_fn sync; /* exactly one of the two */
        qel_rtg_shim_bind_async_fn async;
    } bind;
    qel_rtg_shim_bind_sync_fn unbind; /* required */
    struct {
        qel_rtg_shim_rtable_sync_fn sync; /* exactly one of the two */
        qel_rtg_shim_rtable_async_fn async;
    } bind_rtable;
    qel_rtg_shim_rtable_sync_fn unbind_rtable; /* required */
    struct {
        qel_rtg_shim_find_id_fn rtable_find_id;   /* optional */
        qel_rtg_shim_get_attr_fn rtable_get_attr; /* optional */
    } l3_ucast;
    struct {
        qel_rtg_shim_rtable_upd_sync_fn sync; /* exactly one of the two */
        qel_rtg_shim_rtable_upd_async_fn async;
    } rtable_upd;
    struct {
        qel_rtg_shim_get_routes_sync_fn sync; /* exactly one of the two */
        qel_rtg_shim_get_routes_async_fn async;
    } get_routes;
    /* Optional; when set, deregister_callbacks, event_walk and event_dtor
     * are required, and at least one event pair has exactly one member. */
    qel_rtg_shim_callbacks_fn register_callbacks;
    qel_rtg_shim_callbacks_fn deregister_callbacks;
    struct {
        qel_rtg_shim_event_tbl_sync_fn sync; /* at most one of each pair */
        qel_rtg_shim_event_tbl_async_fn async;
    } event_tbl_upd;
    struct {
        qel_rtg_shim_event_rte_sync_fn sync;
        qel_rtg_shim_event_rte_async_fn async;
    } event_rte_upd;
    struct {
        qel_rtg_shim_event_aux_fn sync;
        qel_rtg_shim_event_aux_fn async;
    } event_aux_upd;
    qel_rtg_shim_event_fn event_walk;
    qel_rtg_shim_event_fn event_dtor;
} qel_rtg_shim_registration;

/* Route-list handlers of a provider that keeps routes in its own storage. */
typedef uint32_t (*qel_rtg_rlist_create_fn)(qel_rtg_shim_bind_ctx *bind, qel_rtg_shim_rtable_ctx *rtable,
                                            qel_rtg_shim_rlist_ctx *rlist, uint32_t arg);
typedef uint32_t (*qel_rtg_rlist_fn)(qel_rtg_shim_rlist_ctx *rlist);
typedef uint32_t (*qel_rtg_rlist_count_fn)(qel_rtg_shim_rlist_ctx *rlist, uint64_t *count);
typedef uint32_t (*qel_rtg_rlist_push_route_fn)(qel_rtg_shim_rlist_ctx *rlist, qel_rtg_route *route);
typedef uint32_t (*qel_rtg_rlist_push_nh_fn)(qel_rtg_shim_rlist_ctx *rlist, qel_rtg_route *route,
                                             qel_rtg_next_hop *nh);
typedef bool (*qel_rtg_rlist_append_route_fn)(qel_rtg_shim_rlist_ctx *rlist, uint32_t value);
typedef bool (*qel_rtg_rlist_append_nh_fn)(qel_rtg_shim_rlist_ctx *rlist);
typedef bool (*qel_rtg_rlist_read_route_fn)(qel_rtg_shim_rlist_ctx *rlist, qel_rtg_route *route);
typedef bool (*qel_rtg_rlist_read_nh_fn)(qel_rtg_shim_rlist_ctx *rlist, qel_rtg_route *route,
                                         qel_rtg_next_hop *nh);

/* The provider's route-list operations: each group whole or empty
 * (qel_rtg_shim_registration_rlist_init zeroes it and writes the marker). */
typedef struct qel_rtg_shim_registration_rlist_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    struct {
        qel_rtg_rlist_create_fn create;
        qel_rtg_rlist_fn reset;
        qel_rtg_rlist_fn del; /* delete */
        qel_rtg_rlist_count_fn get_num_routes;
        qel_rtg_rlist_push_route_fn push_back_route;
        qel_rtg_rlist_push_nh_fn push_back_nh;
        qel_rtg_rlist_append_route_fn append_route;
        qel_rtg_rlist_append_nh_fn append_nh;
        qel_rtg_rlist_read_route_fn get_first_route;
        qel_rtg_rlist_read_route_fn get_next_route;
        qel_rtg_rlist_read_nh_fn get_first_nh;
        qel_rtg_rlist_read_nh_fn get_next_nh;
    } upd_rlist;
    struct {
        qel_rtg_rlist_create_fn create;
        qel_rtg_rlist_fn reset;
        qel_rtg_rlist_fn del;
        qel_rtg_rlist_count_fn get_num_routes;
        qel_rtg_rlist_read_route_fn get_first_route;
        qel_rtg_rlist_read_route_fn get_next_route;
        qel_rtg_rlist_read_route_fn get_last_route;
        qel_rtg_rlist_read_nh_fn get_first_nh;
        qel_rtg_rlist_read_nh_fn get_next_nh;
    } getter_rlist;
} qel_rtg_shim_registration_rlist;

/* ---- Reports ---- */

/* A client's bind status (qel_rtg_shim_bind_status_init: marker, rest 0). */
typedef struct qel_rtg_shim_bind_status_ {
    uint32_t magic;
    uint32_t client_handle;
    uint32_t status; /* 0 up, anything else down */
    uint32_t value;  /* handed to the client */
} qel_rtg_shim_bind_status;

/* Room again after a refused append (qel_rtg_shim_flow_control_init). */
typedef struct qel_rtg_shim_flow_control_ {
    uint32_t magic;
    uint32_t client_handle;
} qel_rtg_shim_flow_control;

/* Send the routes again (qel_rtg_shim_repopulate_init: marker, rest 0,
 * table id QEL_RTG_UNSET). Protocol QEL_RTG_PROTO_ALL without a tag asks
 * every client with a repopulate callback. */
typedef struct qel_rtg_shim_repopulate_ {
    uint32_t magic;
    uint64_t value;    /* handed to the client */
    uint32_t detail;   /* handed to the client */
    uint32_t protocol; /* one bit of the client's protocol */
    const char *tag;   /* the client's tag, or NULL */
    uint32_t table_id; /* QEL_RTG_UNSET: every table */
} qel_rtg_shim_repopulate;

/* An event to report to its client (qel_rtg_shim_event_init: marker, rest
 * 0). */
typedef struct qel_rtg_shim_event_ {
    uint32_t magic;
    uint32_t client_handle;
    uint64_t value; /* the provider's, back in its qel_rtg_shim_event_rec */
} qel_rtg_shim_event;

/* One table of an event, reported inside event_walk
 * (qel_rtg_shim_event_tbl_init: marker, rest 0). */
typedef struct shim_event_tbl_ {
    uint32_t magic;
    uint32_t table_id;
    uint32_t table_event; /* handed to the client */
    uint32_t client_handle;
    uint32_t event_handle;
    uint64_t value;       /* handed to the client */
} shim_event_tbl;

/* The routes of an event, reported inside event_walk
 * (qel_rtg_shim_event_rte_init: marker, rest 0). rlist_handle is an event
 * list made by qel_rtg_shim_event_rte_create_rlist and filled by the
 * provider, which deletes it (qel_rtg_delete_rlist), at the latest in its
 * event_dtor. */
typedef struct shim_event_rte_ {
    uint32_t magic;
    uint32_t client_handle;
    uint32_t event_handle;
    qel_rtg_rlist *rlist_handle;
} shim_event_rte;

/* ---- Registry ---- */

/* Zeroes the record, writes the marker and scheme 1; 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_shim_registration_init(qel_rtg_shim_registration *reg);
/* Registers a provider (a private copy of the record is kept). 0xa0000016
 * (NULL, empty name, missing unbind, a pair with both or no member, a bad
 * event set), 0xa0000010 (the services run), 0xa000004a (marker), 0xa0000061
 * (scheme not 1), 0xa000001c (six registered), 0xa0000011 (same shim id, or
 * AFI and SAFI masks overlapping a provider's with equal options),
 * 0xa000000c. A refusal leaves the registry as it was. */
QEL_API uint32_t qel_rtg_shim_register(const qel_rtg_shim_registration *reg);
/* Removes a provider: 0, 0xa0000002 for an unknown id, 0xa0000010 while the
 * services run or a client binding, or a list or getter whose routes it
 * keeps, still refers to it. */
QEL_API uint32_t qel_rtg_shim_deregister(uint32_t shim_id);
/* Zeroes the record and writes the marker; 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_shim_registration_rlist_init(qel_rtg_shim_registration_rlist *reg);
/* Registers a provider's route-list operations, at any time: 0xa0000016
 * (NULL, a group neither empty nor whole), 0xa000004a, 0xa0000002 (unknown
 * id), 0xa0000011 (registered before). */
QEL_API uint32_t qel_rtg_shim_register_rlist(uint32_t shim_id, const qel_rtg_shim_registration_rlist *reg);
/* The number of registered providers. */
QEL_API uint32_t qel_rtg_get_num_reg_shims(void);
/* Runs the providers' init handlers in slot order (the routing start): 0, or
 * the first failure, after the fini handlers of the slots before it. */
QEL_API uint32_t qel_rtg_shim_init(void);
/* Runs the providers' fini handlers in slot order (the routing stop). */
QEL_API void qel_rtg_shim_fini(void);

/* ---- Operations, called by the client side ---- */

/* Chooses the provider for a new binding and starts its bind (opcode 1). */
QEL_API uint32_t qel_rtg_shim_bind_async(qel_rtg_bind_ctx *binding, const qel_async_req *req,
                                         qel_async_handle *handle);
/* The provider's unbind (its result traced), then qel_rtg_shim_bind_fini. */
QEL_API uint32_t qel_rtg_shim_unbind(qel_rtg_bind_ctx *binding);
/* Frees the binding's bind ctx without the provider's unbind. */
QEL_API void qel_rtg_shim_bind_fini(qel_rtg_bind_ctx *binding);
/* Starts a route-table bind (opcode 2). */
QEL_API uint32_t qel_rtg_shim_bind_rtable_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                                const qel_async_req *req, qel_async_handle *handle);
/* The provider's unbind_rtable with the binding's unbind value; its result.
 * The rtable ctx stays with the binding until the binding is freed. */
QEL_API uint32_t qel_rtg_shim_unbind_rtable(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable);
/* The provider's l3_ucast handlers: their result, or QEL_NO_HANDLER. */
QEL_API uint32_t qel_rtg_shim_l3_ucast_rtable_find_id(qel_rtg_bind_ctx *binding,
                                                      const qel_rtg_l3_ucast_rtable_info *info, uint32_t *table_id);
QEL_API uint32_t qel_rtg_shim_l3_ucast_rtable_get_attr(qel_rtg_bind_ctx *binding, uint32_t table_id,
                                                       qel_rtg_l3_ucast_rtable_attr *attr);
/* Starts a route-table update (opcode 3): what the client filled last into a
 * provider-backed list goes to the provider first (0xa0000005 when it is
 * refused). option may be NULL; the provider gets a copy. */
QEL_API uint32_t qel_rtg_shim_rtable_upd_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                               qel_rtg_rlist *rlist, const qel_rtg_rtable_upd_option *option,
                                               const qel_async_req *req, qel_async_handle *handle);
/* Starts a page read (opcode 4); the getter counts the request. */
QEL_API uint32_t qel_rtg_shim_get_routes_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                               qel_rtg_rlist *rlist, qel_rtg_getter *getter,
                                               const qel_async_req *req, qel_async_handle *handle);
/* Makes the binding's reg ctx and calls register_callbacks: its result
 * (the reg ctx stays either way), or QEL_NO_HANDLER. */
QEL_API uint32_t qel_rtg_shim_register_callbacks(qel_rtg_bind_ctx *binding);
/* Calls deregister_callbacks, then frees the reg ctx: its result. */
QEL_API uint32_t qel_rtg_shim_deregister_callbacks(qel_rtg_bind_ctx *binding);
/* Start event updates (opcode 5: route events, 6: table events). */
QEL_API uint32_t qel_rtg_shim_event_rte_upd_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                                  const qel_rtg_event_rte_req *event, const qel_async_req *req,
                                                  qel_async_handle *handle);
QEL_API uint32_t qel_rtg_shim_event_tbl_upd_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                                  const qel_rtg_event_tbl_req *event, const qel_async_req *req,
                                                  qel_async_handle *handle);
/* Memory the provider hands the client (route-table attribute names). */
QEL_API void *qel_rtg_shim_malloc(size_t size);
QEL_API void qel_rtg_shim_free(void *p);

/* ---- Called by a provider while it works on an operation ---- */

/* A reference on the operation: 0, or 0xa0000002 for an unknown op id. */
QEL_API uint32_t qel_rtg_shim_op_guard(uint32_t op_id, qel_async_ctx **ctx);
/* Drops the binding references the lookups took, then the guard's. */
QEL_API uint32_t qel_rtg_shim_op_yield(qel_async_ctx *ctx);
/* The operation's records, its bindings held until the yield; NULL (and
 * internal status 0xa0000002) when the binding is gone or, for the event
 * records, the operation is of another opcode. */
QEL_API qel_rtg_shim_bind_ctx *qel_rtg_shim_get_bind_ctx(qel_async_ctx *ctx);
QEL_API qel_rtg_shim_rtable_ctx *qel_rtg_shim_get_rtable_ctx(qel_async_ctx *ctx);
QEL_API qel_rtg_shim_reg_ctx *qel_rtg_shim_get_reg_ctx(qel_async_ctx *ctx);
QEL_API qel_rtg_shim_rlist_ctx *qel_rtg_shim_get_rlist_ctx(qel_async_ctx *ctx);
QEL_API shim_event_tbl_ctx *qel_rtg_shim_get_event_tbl_ctx(qel_async_ctx *ctx);
QEL_API shim_event_rte_ctx *qel_rtg_shim_get_event_rte_ctx(qel_async_ctx *ctx);
/* Provide an operation's result: 0, QEL_ASYNC_ALREADY_PROVIDED for a second
 * provide, or the delivery's failure. A bind provided with status 0 is then
 * reported up for its client. */
QEL_API uint32_t qel_rtg_shim_provide_bind_result(qel_async_ctx *ctx, uint32_t status);
QEL_API uint32_t qel_rtg_shim_provide_bind_rtable_result(qel_async_ctx *ctx, uint32_t status);
QEL_API uint32_t qel_rtg_shim_provide_rtable_upd_result(qel_async_ctx *ctx, uint32_t status);
QEL_API uint32_t qel_rtg_shim_provide_get_routes_result(qel_async_ctx *ctx, uint32_t status);
QEL_API uint32_t qel_rtg_shim_provide_event_rte_upd_result(qel_async_ctx *ctx, uint32_t status);
QEL_API uint32_t qel_rtg_shim_provide_event_tbl_upd_result(qel_async_ctx *ctx, uint32_t status);

/* Outside any operation: hold a binding and read its record until the
 * matching yield; 0xa0000002 for an unknown handle. */
QEL_API uint32_t qel_rtg_shim_get_and_guard_bind_ctx(uint32_t client_handle, qel_rtg_shim_bind_ctx **bind);
QEL_API void qel_rtg_shim_yield_bind_ctx(uint32_t client_handle);
QEL_API uint32_t qel_rtg_shim_get_and_guard_rtable_ctx(uint32_t rtable_handle, qel_rtg_shim_rtable_ctx **rtable);
QEL_API void qel_rtg_shim_yield_rtable_ctx(uint32_t rtable_handle);

/* Called for each binding the provider serves; 0 stops the walk. */
typedef uint32_t (*qel_rtg_shim_bind_visitor)(qel_rtg_shim_bind_ctx *bind, void *user_data);
/* Visits the bindings the provider of info serves, in handle order, each
 * held during its call: 0, 0xa0000004 when stopped, 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_shim_walk_bind_ctx(const qel_rtg_shim_info *info, qel_rtg_shim_bind_visitor visitor,
                                            void *user_data);

/* ---- Reports ---- */

/* The report records' inits: 0, or 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_shim_bind_status_init(qel_rtg_shim_bind_status *report);
QEL_API uint32_t qel_rtg_shim_flow_control_init(qel_rtg_shim_flow_control *report);
QEL_API uint32_t qel_rtg_shim_repopulate_init(qel_rtg_shim_repopulate *report);
/* The binding follows the status (qel_rtg_report_bind_status) and its watch
 * is called. 0, 0xa0000016, 0xa000004a, 0xa0000002 (no such client), or the
 * queueing failure. */
QEL_API uint32_t qel_rtg_shim_report_bind_status(const qel_rtg_shim_bind_status *report);
/* The client's flow-control-lifted callback is called (0 when it has
 * none). */
QEL_API uint32_t qel_rtg_shim_report_flow_control_lifted(const qel_rtg_shim_flow_control *report);
/* The repopulate callback of the client with this protocol and tag (or of
 * every client) is called: 0xa0000016 (protocol 0, several bits, every
 * protocol with a tag), 0xa0000002 (no such client), 0xa000006b (no
 * callback), 0xa000006f (a table id the client has not bound). */
QEL_API uint32_t qel_rtg_shim_report_repopulate(const qel_rtg_shim_repopulate *report);
/* At unbind: takes every queued job of the client; completions end unheard,
 * reports are dropped. */
QEL_API void qel_rtg_shim_event_drain_q(qel_rtg_bind_ctx *binding);
/* The event records' inits; NULL is ignored. */
QEL_API void qel_rtg_shim_event_init(qel_rtg_shim_event *report);
QEL_API void qel_rtg_shim_event_tbl_init(shim_event_tbl *report);
QEL_API void qel_rtg_shim_event_rte_init(shim_event_rte *report);
/* Reports an event to an up client with an event callback, which gets the
 * new event's handle (as a job on its dispatch manager, or at once on this
 * thread). 0xa0000016 (NULL, client 0), 0xa000004a, 0xa0000002 (no such
 * client), 0xa000006b (not up, no event callback), 0xa000000c, the event
 * pool's or the queueing failure: then no event is left. */
QEL_API uint32_t qel_rtg_shim_report_event(const qel_rtg_shim_event *report);
/* Only inside event_walk, for the event walked: calls the client's table
 * callback for the client's route table of the record's table id, or its
 * route callback for each route of the event list, first to last. 0;
 * 0xa0000004 when the callback stopped the walk now, 0xa0000005 when it did
 * before; 0xa0000016 (NULL, bad handles, a list that is no event list),
 * 0xa000004a (marker, or for a table a handle 0), 0xa0000002 (no such event
 * being walked, client or table), 0xa000006b (no such callback). */
QEL_API uint32_t qel_rtg_shim_report_event_tbl(const shim_event_tbl *report);
QEL_API uint32_t qel_rtg_shim_report_event_rte(const shim_event_rte *report);
/* The provider's event_walk (event_dtor) for an event of the client, with
 * the event's qel_rtg_shim_event_rec, on this thread: its result. */
QEL_API uint32_t qel_rtg_shim_event_walk(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx *event);
/* The provider's event_dtor for an event of the client, with the event's
 * qel_rtg_shim_event_rec: its result. */
QEL_API uint32_t qel_rtg_shim_event_dtor(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx *event);

/* ---- Events (the provider's reports make them) ----
 *
 * An event lives in the pool "RTG events" (10000 handles) from its report to
 * its walk, or to its client's unbind, and is freed with its last
 * reference. */

/* A new event of the client in state 0 with a handle: 0xa000000c, or the
 * pool's code (0xa0000002 when all handles are taken). */
QEL_API uint32_t qel_rtg_create_event_ctx(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx **event);
/* The event of a handle with a reference: 0xa0000016 for NULL or an unknown
 * or withdrawn handle. */
QEL_API uint32_t qel_rtg_retain_event_ctx(uint32_t event_handle, qel_rtg_event_ctx **event);
QEL_API void qel_rtg_release_event_ctx(uint32_t event_handle);
/* Drops a reference and withdraws the handle: 0 or the failure. */
QEL_API uint32_t qel_rtg_withdraw_event_ctx(uint32_t event_handle);

/* ---- Route lists on the provider's side ----
 *
 * A list is held by the library (a queue of routes, each with its next
 * hops) or backed by its provider, whose route-list handlers keep the routes:
 * update lists when the provider registered its upd_rlist group, getter lists
 * always, event lists never. The library moves one route or next hop at a
 * time between that storage and the list's scratch records: an append pushes
 * back what was handed out before, so does an update before it starts. No
 * lock: one thread uses a list at a time. */

/* Routes and next hops without the NULL checks of qel_rtg_create_route and
 * the rest. REQUIRES: valid pointers. */
QEL_API uint32_t qel_rtg_create_route_internal(uint8_t route_type, qel_rtg_route **route);
QEL_API uint32_t qel_rtg_create_nh_internal(uint8_t nh_type, qel_rtg_next_hop **nh);
QEL_API uint32_t qel_rtg_delete_route_internal(qel_rtg_route **route);
QEL_API uint32_t qel_rtg_delete_nh_internal(qel_rtg_next_hop **nh);
/* A list of any usage for a route-table binding (as qel_rtg_create_rlist). */
QEL_API uint32_t qel_create_rlist_internal(uint8_t usage, uint32_t arg, uint32_t rtable_handle,
                                           qel_rtg_rlist **rlist);
/* Makes the provider's side of a new list whose usage is set (rtable is not
 * looked at for an event list). 0xa000005f when the provider backs lists of
 * the usage without a create, 0xa000000c, or its create's refusal. */
QEL_API uint32_t qel_rtg_shim_create_rlist(const qel_rtg_shim_entry *entry, qel_rtg_bind_ctx *binding,
                                           qel_rtg_rtable_ctx *rtable, uint32_t route_type, uint32_t arg,
                                           qel_rtg_rlist *rlist);
/* Frees the list's provider side (its routes too): 0 or the provider's
 * delete result. The list record stays the caller's. */
QEL_API uint32_t qel_rtg_shim_delete_rlist(qel_rtg_rlist *rlist);
/* Empties the list: 0, the provider's reset result, or 0xa000005f. */
QEL_API uint32_t qel_rtg_shim_reset_rlist(qel_rtg_rlist *rlist);
QEL_API uint32_t qel_rtg_shim_rlist_get_num_routes(qel_rtg_rlist *rlist, uint64_t *count);
/* Hands out a route to fill (qel_rtg_rlist_append_route). */
QEL_API uint32_t qel_rtg_shim_rlist_append_route(qel_rtg_rlist *rlist, uint32_t value, qel_rtg_route **route);
/* Hands out a next hop of a route of the list to fill. */
QEL_API uint32_t qel_rtg_shim_rlist_append_nh(qel_rtg_rlist *rlist, qel_rtg_route *route, qel_rtg_next_hop **nh);
/* The first (prev NULL) or next route, or NULL. */
QEL_API qel_rtg_route *qel_rtg_shim_rlist_get_next_route(qel_rtg_rlist *rlist, qel_rtg_route *prev);
/* The last route of a provider-backed list (a getter's page), or NULL. */
QEL_API qel_rtg_route *qel_rtg_shim_rlist_get_last_route(qel_rtg_rlist *rlist);
/* The route's first (prev NULL) or next next hop, or NULL. */
QEL_API qel_rtg_next_hop *qel_rtg_shim_rlist_get_next_hop(qel_rtg_rlist *rlist, qel_rtg_route *route,
                                                          qel_rtg_next_hop *prev);
/* Sets last_in_batch of the list's qel_rtg_shim_rlist_ctx: 0, or 0xa0000016
 * for NULL or a list without provider side. */
QEL_API uint32_t qel_rtg_shim_rlist_set_last_in_batch(qel_rtg_rlist *rlist);
/* An event list of the route table's client, stored as the record's
 * rlist_handle: 0xa0000016 (NULL), 0xa0000011 (set already), or the list
 * creation's failure. */
QEL_API uint32_t qel_rtg_shim_event_rte_create_rlist(uint32_t rtable_handle, uint32_t arg, shim_event_rte *report);
/* A route record (0xa0000016 for NULL pointers). */
QEL_API uint32_t qel_rtg_shim_create_route(uint8_t route_type, qel_rtg_route **route);
QEL_API uint32_t qel_rtg_shim_delete_route(qel_rtg_route **route);
/* Tells the next-hop count of a route the provider wrote into a list's
 * scratch route: 0xa0000007 from 65535 on (that value reads as not set),
 * 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_shim_route_set_num_next_hops(qel_rtg_route *route, uint32_t count);

QEL_END_DECLS

#endif /* QEL_QEL_RTG_SHIM_H */
