/*
 * Routing-table service, the client's side.
 *
 * A hosted application binds a routing client (qel_rtg_bind_async) for one
 * protocol, tag, address family and scheme; the service chooses the routing
 * provider ("shim", qel_rtg_shim.h) that serves those attributes and hands it
 * the bind as an asynchronous operation (qel_async.h). Once the bind result
 * is fetched with status 0 (or, for a client with a bind-status watch, once
 * the provider reports it up) the client binds route tables by id and works
 * on them through route-table handles. qel_rtg_unbind ends the client with
 * its route tables, events, queued jobs and pending operations.
 *
 * Clients bind only while the network services run (qel_netinfra.h) and at
 * least one routing provider is registered. A client that names a dispatch
 * manager gets its completions and the provider's reports as jobs on it, one
 * at a time in order; without one it is called back on the reporting thread.
 *
 * Handles are id-manager handles (qel_idm.h): a binding stays alive while
 * any call or operation holds it, and lookups of a withdrawn handle fail.
 *
 * Results are 0 or composite error codes (qel_cerrno.h). Failures write one
 * record to "qel.gen.buffer.errors"; events go to "qel.rtg.buffer.events"
 * (0x8000 bytes, made on first use, exported as rtg_dbg): binds, unbinds and
 * the service's start at level 6, each operation's steps at level 7. Every
 * record's first %s is its code ("RTERROR084", "RTEVENT166" ...). A record of
 * the service handed a pointer with a wrong kind word stops the process
 * ("RTERROR000").
 */
#ifndef QEL_QEL_RTG_H
#define QEL_QEL_RTG_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include <qel/qel_async.h>
#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_trace.h>

QEL_BEGIN_DECLS

#define QEL_RTG_EVENT_BUFFER "qel.rtg.buffer.events"
#define QEL_RTG_EVENT_BUFFER_SIZE 0x8000u

/* The routing event buffer, set when it is first made. */
QEL_API extern qel_dt_buffer *rtg_dbg;

/* A 32-bit field not set (afi, safi, value1, value2, a table id meaning
 * "every table", a protocol meaning "every protocol"). */
#define QEL_RTG_UNSET 0xffffffffu

/* Address families, schemes and sub-address families. */
#define QEL_RTG_AFI_IPV4 1u
#define QEL_RTG_AFI_IPV6 2u
#define QEL_RTG_AFI_MAC 4u /* refused: not supported */
#define QEL_RTG_SCHEME_UNICAST 1u
#define QEL_RTG_SCHEME_MULTICAST 2u
#define QEL_RTG_SAFI_UNICAST 1u
#define QEL_RTG_SAFI_MULTICAST 2u /* refused with the unicast scheme */

/* Route types a binding derives from afi, scheme and safi: L3 unicast (afi
 * 1 or 2, scheme 1, safi 1), the only type routes, filters and getters
 * exist for, and L3 multicast (scheme 2, safi not set), which can bind route
 * tables only. Next hops of an L3 unicast route are of next-hop type 0. */
#define QEL_RTG_ROUTE_TYPE_L3_UCAST 0u
#define QEL_RTG_ROUTE_TYPE_L3_MCAST 2u
#define QEL_RTG_NH_TYPE_L3_UCAST 0u

/* A route's action, and what it allows its next hops: ADD and REPLACE only
 * next-hop ADD, DEL only next-hop DEL, UPDATE any, in non-decreasing order
 * along the route (after an UPDATE only UPDATE or DEL, after a DEL only
 * DEL). The provider gives each its effect on the table. */
#define QEL_RTG_ROUTE_ACTION_ADD 0u
#define QEL_RTG_ROUTE_ACTION_UPDATE 1u
#define QEL_RTG_ROUTE_ACTION_REPLACE 2u
#define QEL_RTG_ROUTE_ACTION_DEL 3u
#define QEL_RTG_NH_ACTION_ADD 10u
#define QEL_RTG_NH_ACTION_UPDATE 11u
#define QEL_RTG_NH_ACTION_DEL 12u
/* An action or status not set. */
#define QEL_RTG_UNSET8 255u

/* Bind option bits: the whole word goes to the provider. */
#define QEL_RTG_BIND_OPT_READONLY 0x1u /* route-table updates are refused */
#define QEL_RTG_BIND_OPT_ALT_SHIM 0x2u /* served by a provider with option bit 0 */

/* Routing protocols, one bit each (qel_proto_to_string names them). */
#define QEL_RTG_PROTO_NONE 0x0u
#define QEL_RTG_PROTO_TEST 0x1u
#define QEL_RTG_PROTO_APP 0x2u
#define QEL_RTG_PROTO_CONNECTED 0x4u
#define QEL_RTG_PROTO_STATIC 0x8u
#define QEL_RTG_PROTO_RIP 0x10u
#define QEL_RTG_PROTO_EIGRP 0x20u
#define QEL_RTG_PROTO_IGRP 0x40u
#define QEL_RTG_PROTO_IGRP2 0x80u
#define QEL_RTG_PROTO_ISIS 0x100u
#define QEL_RTG_PROTO_ESIS 0x200u
#define QEL_RTG_PROTO_OSPF 0x400u
#define QEL_RTG_PROTO_OSPFV3 0x800u
#define QEL_RTG_PROTO_BGP 0x1000u
#define QEL_RTG_PROTO_LISP 0x2000u
#define QEL_RTG_PROTO_HSRP 0x4000u
#define QEL_RTG_PROTO_NHRP 0x8000u
#define QEL_RTG_PROTO_MOBILE 0x10000u
#define QEL_RTG_PROTO_NEMO 0x20000u
#define QEL_RTG_PROTO_ND 0x40000u
#define QEL_RTG_PROTO_ODR 0x80000u
#define QEL_RTG_PROTO_RPL 0x100000u
#define QEL_RTG_PROTO_LOCAL 0x200000u
#define QEL_RTG_PROTO_ALL 0xffffffffu

/* The longest tag a client may give; the binding keeps its first 127
 * characters. */
#define QEL_RTG_TAG_MAX 128u

/* Asynchronous operations of the service (qel_async_handle.opcode). */
#define QEL_RTG_OP_BIND 1u
#define QEL_RTG_OP_BIND_RTABLE 2u
#define QEL_RTG_OP_RTABLE_UPD 3u
#define QEL_RTG_OP_GET_ROUTES 4u
#define QEL_RTG_OP_EVENT_RTE_UPD 5u
#define QEL_RTG_OP_EVENT_TBL_UPD 6u

/* Results of the service beside those of qel_async.h. */
#define QEL_RTG_ERR_STOPPED 0xa0000004u   /* a walk stopped by its visitor */
#define QEL_RTG_ERR_REFUSED 0xa0000005u   /* the provider refused a pending route */
#define QEL_RTG_ERR_EXISTS 0xa0000011u    /* the same client (or provider) is there */
#define QEL_RTG_ERR_OPCODE 0xa000002au    /* a result fetched for another operation */
#define QEL_RTG_ERR_MARKER 0xa000004au    /* a record without QEL_INIT_MAGIC */
#define QEL_RTG_ERR_NOT_SUPPORTED 0xa0000061u
#define QEL_RTG_ERR_NOT_UP 0xa000006bu    /* the binding is not up (or lacks a callback) */
#define QEL_RTG_ERR_NO_TABLE 0xa000006fu  /* repopulate names a table the client has not bound */
#define QEL_RTG_ERR_NOT_ALLOWED 0xa0000001u /* an action against the rule, a list without a table */
#define QEL_RTG_ERR_TOO_MANY 0xa0000007u  /* a next-hop count above 65535 */
#define QEL_RTG_ERR_BAD_TEXT 0xa000000eu  /* an address that does not parse; a route without action */
#define QEL_RTG_ERR_BUSY 0xa0000010u      /* a getter read or an event walk under way */
#define QEL_RTG_ERR_UNSET 0xa000003du     /* an action, status or count read while not set */
#define QEL_RTG_ERR_NOT_WALKED 0xa000007du /* an event walk's result before the walk */
/* A warning: the provider's storage for the list has no room for another
 * route or next hop; send the list, reset it and append again. */
#define QEL_RTG_STORAGE_FULL 0x40000069u

/* A client binding, a route-table binding and an event, reached through
 * their handles. */
typedef struct qel_rtg_bind_ctx_ qel_rtg_bind_ctx;
typedef struct qel_rtg_rtable_ctx_ qel_rtg_rtable_ctx;
typedef struct qel_rtg_event_ctx_ qel_rtg_event_ctx;

/* Route lists, routes, next hops, getters and filters: records of the
 * library, reached through the calls below. */
typedef struct qel_rtg_rlist qel_rtg_rlist;
typedef struct qel_rtg_route qel_rtg_route;
typedef struct qel_rtg_next_hop qel_rtg_next_hop;
typedef struct qel_rtg_getter qel_rtg_getter;
typedef struct qel_rtg_filter qel_rtg_filter;

/* The L3 unicast part of a route (qel_rtg_downcast_l3_ucast_route). The
 * prefix, its length and key form the route's key, after which a getter
 * resumes; the other values are the client's and the provider's. */
typedef struct qel_rtg_l3_ucast_route {
    struct sockaddr_storage prefix; /* a sockaddr_in (AF_INET) or sockaddr_in6 (AF_INET6) */
    uint16_t prefix_len;
    uint32_t key;
    uint32_t value1;
    uint32_t value2;
} qel_rtg_l3_ucast_route;

/* The L3 unicast part of a next hop (qel_rtg_downcast_l3_ucast_next_hop):
 * its address; the values are the client's and the provider's. */
typedef struct qel_rtg_l3_ucast_next_hop {
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
    struct sockaddr_storage addr; /* a sockaddr_in or sockaddr_in6 */
    uint64_t value64;
    uint32_t value4;
} qel_rtg_l3_ucast_next_hop;

/* The L3 unicast part of a filter, filled by the client and read by the
 * provider; the service does not look at it. */
typedef struct qel_rtg_l3_ucast_filter {
    struct sockaddr_storage prefix; /* family 0: any */
    uint16_t prefix_len;
    uint32_t protocol; /* QEL_RTG_PROTO_ bits, 0: any */
    uint32_t value;
} qel_rtg_l3_ucast_filter;

/* A getter's resume key (qel_rtg_downcast_l3_ucast_getter): the key of the
 * last route of the page before, zero before the first. */
typedef struct qel_rtg_l3_ucast_getter {
    struct sockaddr_storage prefix;
    uint16_t prefix_len;
    uint32_t key;
} qel_rtg_l3_ucast_getter;

/* A route's status (the provider's answer to it) and its owner. */
typedef struct qel_rtg_route_status_ {
    uint32_t status; /* kept in 8 bits */
    uint32_t detail;
} qel_rtg_route_status;

typedef struct qel_rtg_route_owner_ {
    uint32_t id;
    uint64_t value;
} qel_rtg_route_owner;

/* What the client's callbacks receive. */
typedef struct qel_rtg_repopulate_info_ {
    uint32_t table_id; /* QEL_RTG_UNSET: every table */
    uint64_t value;    /* the provider's */
    uint32_t detail;   /* the provider's */
    void *user_data;   /* the bind attributes' */
} qel_rtg_repopulate_info;

typedef struct qel_rtg_bind_status_info_ {
    uint32_t client_handle;
    uint32_t status; /* 0 up, anything else down */
    uint32_t value;  /* the provider's */
    void *user_data; /* the watch's */
} qel_rtg_bind_status_info;

typedef struct qel_rtg_flow_control_info_ {
    uint32_t client_handle;
    void *user_data; /* the bind attributes' */
} qel_rtg_flow_control_info;

/* The provider asks the client to send its routes again. */
typedef void (*qel_rtg_repopulate_cb)(const qel_rtg_repopulate_info *info);
/* The provider has room again after it refused an append. */
typedef void (*qel_rtg_flow_control_lifted_cb)(const qel_rtg_flow_control_info *info);
/* The provider reports the client's bind status. */
typedef void (*qel_rtg_bind_status_cb)(const qel_rtg_bind_status_info *info);

/* The client's bind attributes (qel_rtg_bind_attr_init writes the
 * defaults). */
typedef struct qel_rtg_bind_attr_ {
    uint32_t magic;    /* QEL_INIT_MAGIC */
    uint32_t protocol; /* one QEL_RTG_PROTO_ bit; 0 */
    const char *tag;   /* the client's name, at most 128 characters, or NULL */
    uint32_t afi;      /* QEL_RTG_AFI_IPV4 or _IPV6; QEL_RTG_UNSET */
    uint32_t scheme;   /* QEL_RTG_SCHEME_UNICAST */
    uint32_t safi;     /* QEL_RTG_SAFI_UNICAST; QEL_RTG_UNSET */
    uint32_t value1;   /* handed to the provider; QEL_RTG_UNSET */
    uint32_t value2;   /* handed to the provider; QEL_RTG_UNSET */
    uint32_t hold_time; /* handed to the provider; 0 */
    qel_dm_handle qdm;  /* completions and reports as jobs on it; 0: none */
    qel_rtg_flow_control_lifted_cb flow_control_lifted; /* NULL */
    qel_rtg_repopulate_cb repopulate; /* NULL; required to update route tables */
    void *user_data;                  /* for the two callbacks above */
    uint32_t options;                 /* QEL_RTG_BIND_OPT_ bits; 0 */
} qel_rtg_bind_attr;

/* Optional: follow the provider's bind-status reports. */
typedef struct qel_rtg_bind_status_watch_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    qel_rtg_bind_status_cb callback; /* required */
    void *user_data;
} qel_rtg_bind_status_watch;

/* What qel_rtg_bind_get_result fills. */
typedef struct qel_rtg_bind_result_ {
    uint32_t client_handle;
    uint32_t bind_status; /* 0 up; QEL_ASYNC_PENDING: reported later; else failed */
} qel_rtg_bind_result;

/* Selects a route table by VRF and topology name. */
typedef struct qel_rtg_l3_ucast_rtable_info_ {
    uint32_t magic;        /* QEL_INIT_MAGIC */
    uint32_t value;        /* 0; handed to the provider */
    const char *vrf_name;  /* "default" */
    const char *topo_name; /* "default" */
} qel_rtg_l3_ucast_rtable_info;

/* A route table's attributes, filled by the provider; release with
 * qel_rtg_l3_ucast_rtable_free_attr. */
typedef struct qel_rtg_l3_ucast_rtable_attr_ {
    uint32_t afi;
    uint32_t safi;
    char *vrf_name;
    char *topo_name;
} qel_rtg_l3_ucast_rtable_attr;

/* What qel_rtg_bind_rtable_get_result fills. */
typedef struct qel_rtg_bind_rtable_result_ {
    uint32_t rtable_handle;
    uint32_t status; /* the provider's answer: 0 bound */
} qel_rtg_bind_rtable_result;

/* Options of a route-table update, handed to the provider. */
typedef struct qel_rtg_rtable_upd_option_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t value; /* 0; the provider's */
} qel_rtg_rtable_upd_option;

/* What qel_rtg_rtable_upd_get_result fills: the provider's status and the
 * list, with each route's status, back with the client. */
typedef struct qel_rtg_rtable_upd_result_ {
    uint32_t status;
    qel_rtg_rlist *rlist;
} qel_rtg_rtable_upd_result;

/* What qel_rtg_get_routes_get_result fills. */
typedef struct qel_rtg_get_routes_result_ {
    uint32_t status;
    qel_rtg_getter *getter;
} qel_rtg_get_routes_result;

/* What an event walk's table callback receives, for one table of the
 * event. */
typedef struct qel_rtg_event_tbl_info_ {
    uint32_t rtable_handle;
    uint32_t table_event; /* the provider's */
    uint32_t reserved;    /* QEL_RTG_UNSET */
    uint64_t value;       /* the provider's */
    void *walk_user_data;
} qel_rtg_event_tbl_info;

/* What an event walk's route callback receives, for one route of the
 * event (valid during the call). */
typedef struct qel_rtg_event_rte_info_ {
    uint32_t rtable_handle;
    qel_rtg_route *route;
    void *walk_user_data;
} qel_rtg_event_rte_info;

/* The provider reported an event: walk it (qel_rtg_event_walk) with its
 * handle, here or on any thread. */
typedef void (*qel_rtg_event_cb)(uint32_t event_handle, void *user_data);
/* One table or route of an event being walked: non-zero stops the walk and
 * becomes its stop code. */
typedef uint32_t (*qel_rtg_event_tbl_cb)(const qel_rtg_event_tbl_info *info);
typedef uint32_t (*qel_rtg_event_rte_cb)(const qel_rtg_event_rte_info *info);
/* Kept with the binding, never called. */
typedef void (*qel_rtg_event_res_cb)(void);

/* A client's event callbacks (qel_rtg_event_reg_info_init: all NULL, the
 * marker). cb is required, and at least one of tbl, rte and res. */
typedef struct qel_rtg_event_reg_info_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    qel_rtg_event_cb cb;
    qel_rtg_event_tbl_cb tbl;
    qel_rtg_event_rte_cb rte;
    qel_rtg_event_res_cb res;
} qel_rtg_event_reg_info;

/* What qel_rtg_event_walk fills. */
typedef struct qel_rtg_event_walk_result_ {
    uint32_t result; /* QEL_RTG_ERR_NOT_WALKED, else the stop code (0: walked to its end) */
    uint8_t flag;    /* 0 */
} qel_rtg_event_walk_result;

/* A request to attach or detach table events of a route table. */
typedef struct qel_rtg_event_tbl_req_ {
    uint32_t magic;         /* QEL_INIT_MAGIC */
    uint32_t client_handle;
    uint32_t rtable_handle;
    uint32_t detach;        /* 0 attach, 1 detach */
    uint32_t events;        /* the provider's mask of table events */
    uint32_t protocol;      /* one protocol bit, or QEL_RTG_PROTO_ALL */
    const char *mask;       /* NULL, or a text for a single protocol */
} qel_rtg_event_tbl_req;

/* A request to attach or detach route events of a route table. */
typedef struct qel_rtg_event_rte_req_ {
    uint32_t magic;         /* QEL_INIT_MAGIC */
    uint32_t client_handle;
    uint32_t rtable_handle;
    uint32_t detach;        /* 0 attach, 1 detach */
    uint32_t protocol;      /* one protocol bit, or QEL_RTG_PROTO_ALL */
    const char *mask;       /* NULL, or a text for a single protocol */
    uint32_t cls;           /* the provider's, not 0 */
    uint32_t attr;          /* the provider's, not 0 */
} qel_rtg_event_rte_req;

/* ---- Start and stop (network-services start and stop call them) ---- */

/* Starts the service: the handle pools "RTG client bindings" (128), "RTG
 * rtable bindings" (10000) and "RTG events" (10000), unless they are left
 * from an earlier start, then the providers' init handlers. With no
 * provider registered it makes nothing and answers 0. The argument is not
 * used. On failure nothing it made is left. */
QEL_API uint32_t qel_rtg_init(uint32_t arg);
/* Stops the service: frees each pool that no handle holds any more (a pool
 * still in use is kept for the next start), then runs the providers' fini
 * handlers. Nothing with no provider registered. */
QEL_API void qel_rtg_fini(void);
/* The name of one protocol bit: "none" for 0, "unknown" for anything that
 * is not a single known bit. */
QEL_API const char *qel_proto_to_string(uint32_t protocol);

/* ---- Client binding ---- */

/* Writes the defaults above; 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_bind_attr_init(qel_rtg_bind_attr *attr);
/* Clears the watch and writes the marker; 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_bind_status_watch_init(qel_rtg_bind_status_watch *watch);
/* Starts a bind (watch may be NULL). 0: *client_handle is valid and the bind
 * is under way (opcode 1; fetch with qel_rtg_bind_get_result). Refused:
 * 0xa0000016 (NULL argument, bad afi, safi or scheme, a tag over 128
 * characters, a watch without callback), 0xa0000002 (the services not
 * started, no provider registered or none serves these attributes, all 128
 * handles taken), 0xa000004a (a record without the marker), 0xa0000061 (MAC
 * afi, a multicast safi), 0xa0000011 (a client with the same protocol, tag,
 * afi, scheme, safi and options is bound), or the provider's refusal; nothing
 * is kept then. */
QEL_API uint32_t qel_rtg_bind_async(const qel_rtg_bind_attr *attr, const qel_rtg_bind_status_watch *watch,
                                    const qel_async_req *req, uint32_t *client_handle,
                                    qel_async_handle *handle);
/* Fetches the bind's result and ends the operation. Status 0: the binding is
 * up; QEL_ASYNC_PENDING: the provider reports the status later; anything
 * else: the handle is no longer valid (do not unbind it). Returns 0, or
 * 0xa0000002 when the binding went while the provider worked; before the
 * result: QEL_ASYNC_PENDING (call again), another opcode 0xa000002a. */
QEL_API uint32_t qel_rtg_bind_get_result(const qel_async_handle *handle, qel_rtg_bind_result *result);
/* Ends the binding with its route tables, events, queued jobs and pending
 * operations (callbacks of those never run; waiters wake and their fetch
 * answers 0xa0000002); *client_handle becomes 0. */
QEL_API uint32_t qel_rtg_unbind(uint32_t *client_handle);
/* *status 0 when the binding is up, else 1. */
QEL_API uint32_t qel_rtg_get_bind_status(uint32_t client_handle, uint32_t *status);
/* The first client with this protocol and tag (compared in their first 127
 * characters; a NULL tag matches nothing): 0, 0xa000006b when it is not up,
 * 0xa0000002 when there is none. */
QEL_API uint32_t qel_rtg_client_find_handle(uint32_t protocol, const char *tag, uint32_t *client_handle);

/* Called for each binding, held meanwhile; false stops the walk. */
typedef bool (*qel_rtg_bind_visitor)(qel_rtg_bind_ctx *binding, void *user_data);
/* Visits every live binding in handle order: 0, 0xa0000004 when the visitor
 * stopped it, 0xa0000016 for a NULL argument. */
QEL_API uint32_t qel_rtg_walk_bind_ctx(qel_rtg_bind_visitor visitor, void *user_data);
/* The binding of a handle with a reference; 0xa0000016 for an unknown or
 * withdrawn handle. */
QEL_API uint32_t qel_rtg_retain_client_ctx(uint32_t client_handle, qel_rtg_bind_ctx **binding);
/* Drops the reference of qel_rtg_retain_client_ctx. */
QEL_API void qel_rtg_release_client_ctx(uint32_t client_handle);
/* 0 when the binding is up, else 0xa000006b. */
QEL_API uint32_t qel_rtg_is_client_bind_up(const qel_rtg_bind_ctx *binding);
/* A provider's bind-status report, as the binding follows it: with a watch,
 * 0 brings it up and anything else takes it down, ending its route tables,
 * events and pending operations; without one, 1 ends its pending
 * operations. */
QEL_API uint32_t qel_rtg_report_bind_status(qel_rtg_bind_ctx *binding, uint32_t status);

/* ---- Route-table binding ---- */

/* Writes the marker, 0 and the names "default"; 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_l3_ucast_rtable_info_init(qel_rtg_l3_ucast_rtable_info *info);
/* The provider's table id for a VRF and topology (on the caller's thread):
 * its code, 0xa000005f when it has no such handler, 0xa000006b for a
 * binding not up. */
QEL_API uint32_t qel_rtg_l3_ucast_rtable_find_id(uint32_t client_handle, const qel_rtg_l3_ucast_rtable_info *info,
                                                 uint32_t *table_id);
/* The provider's attributes of a table id; free them with
 * qel_rtg_l3_ucast_rtable_free_attr. */
QEL_API uint32_t qel_rtg_l3_ucast_rtable_get_attr(uint32_t client_handle, uint32_t table_id,
                                                  qel_rtg_l3_ucast_rtable_attr *attr);
/* Frees the two names and clears the record; NULL is ignored. */
QEL_API void qel_rtg_l3_ucast_rtable_free_attr(qel_rtg_l3_ucast_rtable_attr *attr);
/* Starts binding a table id (opcode 2): 0 and *rtable_handle valid. The
 * handle is usable once the result is fetched with status 0. */
QEL_API uint32_t qel_rtg_bind_rtable_async(uint32_t client_handle, uint32_t table_id, const qel_async_req *req,
                                           uint32_t *rtable_handle, qel_async_handle *handle);
/* Fetches the table bind's result; a non-zero status (or a binding gone
 * meanwhile, 0xa0000002) leaves the handle invalid. */
QEL_API uint32_t qel_rtg_bind_rtable_get_result(const qel_async_handle *handle,
                                                qel_rtg_bind_rtable_result *result);
/* Ends the route-table binding (the provider's unbind_rtable answer);
 * *rtable_handle becomes 0 unless it was unknown (0xa0000016). */
QEL_API uint32_t qel_rtg_unbind_rtable(uint32_t *rtable_handle);
/* The table id of an up route-table binding. */
QEL_API uint32_t qel_rtg_rtable_get_id(uint32_t rtable_handle, uint32_t *table_id);
/* The first live route-table binding of the client for a table id:
 * 0xa0000002 when there is none. */
QEL_API uint32_t qel_rtg_rtable_find_handle(uint32_t client_handle, uint32_t table_id, uint32_t *rtable_handle);
/* The route-table binding of a handle with a reference; 0xa0000016 for an
 * unknown or withdrawn handle. */
QEL_API uint32_t qel_rtg_retain_rtable_ctx(uint32_t rtable_handle, qel_rtg_rtable_ctx **rtable);
QEL_API void qel_rtg_release_rtable_ctx(uint32_t rtable_handle);
/* An up route-table binding and its client, both held until
 * rtg_release_bindings: 0xa0000016 unknown, 0xa000006b not up. */
QEL_API uint32_t rtg_retain_and_check_bindings(uint32_t rtable_handle, qel_rtg_bind_ctx **binding,
                                               qel_rtg_rtable_ctx **rtable);
/* Drops both references and clears the pointers. */
QEL_API void rtg_release_bindings(qel_rtg_bind_ctx **binding, qel_rtg_rtable_ctx **rtable);

/* ---- Routes and next hops ----
 *
 * Each call returns 0 or a code: 0xa0000016 for a NULL argument (traced
 * "NULL argument"); a record with a wrong kind word stops the process. A
 * standalone route or next hop lives from its create to its delete; those a
 * list hands out belong to the list: a library-held list frees them at its
 * reset or delete, a provider-backed one hands out one scratch route and
 * next hop, valid until the next read or append. */

/* The next-hop type of a route type: 0 for 0, else 0xa0000016. */
QEL_API uint32_t qel_rtg_route_type_to_nh_type(uint8_t route_type, uint8_t *nh_type);
/* A new route (next hop) of type 0, reset; another type 0xa000005f, no
 * memory 0xa000000c. */
QEL_API uint32_t qel_rtg_create_route(uint8_t route_type, qel_rtg_route **route);
QEL_API uint32_t qel_rtg_create_next_hop(uint8_t nh_type, qel_rtg_next_hop **nh);
/* Frees *route (*nh) and sets it to NULL; NULL in *route is 0. */
QEL_API uint32_t qel_rtg_delete_route(qel_rtg_route **route);
QEL_API uint32_t qel_rtg_delete_next_hop(qel_rtg_next_hop **nh);
/* Resets a route: the type, action, status and previous next-hop action
 * not set, no next hops, no prefix family, its two values 0. A next hop:
 * action not set, no status, no address family, its values 0. A type other
 * than 0 stops the process. */
QEL_API void qel_rtg_reset_route(qel_rtg_route *route, uint8_t route_type);
QEL_API void qel_rtg_reset_nh(qel_rtg_next_hop *nh, uint8_t nh_type);
QEL_API uint32_t qel_rtg_route_get_type(const qel_rtg_route *route, uint32_t *type);
QEL_API uint32_t qel_rtg_next_hop_get_type(const qel_rtg_next_hop *nh, uint32_t *type);
/* QEL_RTG_ROUTE_ACTION_ (0-3), else 0xa0000016. */
QEL_API uint32_t qel_rtg_route_set_action(qel_rtg_route *route, uint32_t action);
/* *action (QEL_RTG_UNSET8 when not set, answered 0xa000003d). */
QEL_API uint32_t qel_rtg_route_get_action(const qel_rtg_route *route, uint32_t *action);
QEL_API uint32_t qel_rtg_next_hop_get_action(const qel_rtg_next_hop *nh, uint32_t *action);
/* QEL_RTG_NH_ACTION_ (10-12), else 0xa0000016. In a route it must fit the
 * route's action and the next hops' order (above), else 0xa0000001; a route
 * whose action is not set: 0xa0000016. */
QEL_API uint32_t qel_rtg_next_hop_set_action(qel_rtg_next_hop *nh, uint32_t action);
/* The status is kept in 8 bits; reading one not set: 0xa000003d. */
QEL_API uint32_t qel_rtg_route_set_status(qel_rtg_route *route, const qel_rtg_route_status *status);
QEL_API uint32_t qel_rtg_route_get_status(const qel_rtg_route *route, qel_rtg_route_status *status);
QEL_API uint32_t qel_rtg_next_hop_set_status(qel_rtg_next_hop *nh, const uint32_t *status);
QEL_API uint32_t qel_rtg_next_hop_get_status(const qel_rtg_next_hop *nh, uint32_t *status);
/* Carried, not interpreted. */
QEL_API uint32_t qel_rtg_route_set_owner(qel_rtg_route *route, const qel_rtg_route_owner *owner);
QEL_API uint32_t qel_rtg_route_get_owner(const qel_rtg_route *route, qel_rtg_route_owner *owner);
/* The next hops appended; a route read from a provider-backed list whose
 * provider has not told its count: 0xa000003d. */
QEL_API uint32_t qel_rtg_route_get_num_next_hops(const qel_rtg_route *route, uint64_t *count);
/* The L3 unicast part of a record of type 0, NULL for NULL or another type. */
QEL_API qel_rtg_l3_ucast_route *qel_rtg_downcast_l3_ucast_route(qel_rtg_route *route);
QEL_API qel_rtg_l3_ucast_next_hop *qel_rtg_downcast_l3_ucast_next_hop(qel_rtg_next_hop *nh);
/* Sets the prefix from an address text of afi QEL_RTG_AFI_IPV4 (length up
 * to 32) or QEL_RTG_AFI_IPV6 (up to 128); the bits beyond the length are
 * kept as given. 0xa0000016 (NULL, length too long), 0xa000005f (another
 * afi), 0xa000000e (a text that does not parse; the family is set). */
QEL_API uint32_t qel_rtg_l3_ucast_prefix_set(uint32_t afi, const char *addr, uint16_t prefix_len,
                                             qel_rtg_l3_ucast_route *route);
/* Sets a next hop's address: as above, without a length. */
QEL_API uint32_t qel_rtg_l3_ucast_nh_addr_set(uint32_t afi, const char *addr, qel_rtg_l3_ucast_next_hop *nh);

/* ---- Route lists ----
 *
 * A list belongs to one route-table binding and is used by one thread at a
 * time. From a successful qel_rtg_rtable_upd_async until its result is
 * fetched it belongs to the operation; deleting it meanwhile leaves the
 * free to the operation's end. */

/* A new update list for a route-table binding; arg goes to the provider's
 * create. 0xa0000016 (unknown table), 0xa000006b (not up), 0xa000005f (a
 * binding of another route type), 0xa000000c, or the provider's refusal.
 * The list does not hold the binding. */
QEL_API uint32_t qel_rtg_create_rlist(uint32_t rtable_handle, uint32_t arg, qel_rtg_rlist **rlist);
/* Frees *rlist with its routes and sets it to NULL: 0 (NULL in *rlist
 * too), or the provider's delete result. */
QEL_API uint32_t qel_rtg_delete_rlist(qel_rtg_rlist **rlist);
/* Empties the list (a provider-backed one: the provider's reset result). */
QEL_API uint32_t qel_rtg_reset_rlist(qel_rtg_rlist *rlist);
QEL_API uint32_t qel_rtg_rlist_get_num_routes(qel_rtg_rlist *rlist, uint64_t *count);
/* Marks the list that ends a sequence of updates; the provider sees it. */
QEL_API uint32_t qel_rtg_rlist_set_last_in_batch(qel_rtg_rlist *rlist);
/* The list's route-table handle; 0xa0000001 for a list without one. */
QEL_API uint32_t qel_rtg_rlist_get_route_table(const qel_rtg_rlist *rlist, uint32_t *rtable_handle);
/* A new route at the end of the list, to fill; value goes to the provider.
 * QEL_RTG_STORAGE_FULL: nothing was added (send the list first); 0xa0000005:
 * the provider refused what was filled before; 0xa0000001: the list was
 * handed over by an update, reset it first. */
QEL_API uint32_t qel_rtg_rlist_append_route(qel_rtg_rlist *rlist, uint32_t value, qel_rtg_route **route);
/* The first route (prev NULL) or the one after prev; NULL after the last. */
QEL_API qel_rtg_route *qel_rtg_rlist_get_next_route(qel_rtg_rlist *rlist, qel_rtg_route *prev);
/* A new next hop at the end of a route of a list, its action implied by the
 * route's (ADD for ADD and REPLACE, DEL for DEL, not set for UPDATE).
 * 0xa0000001 for a route in no list, 0xa000000e for a route without action,
 * 0xa0000007 for a route that holds 65,534 next hops already,
 * QEL_RTG_STORAGE_FULL and the rest as for routes. */
QEL_API uint32_t qel_rtg_route_append_next_hop(qel_rtg_route *route, qel_rtg_next_hop **nh);
/* The route's first next hop (prev NULL) or the one after prev, or NULL. */
QEL_API qel_rtg_next_hop *qel_rtg_route_get_next_hop(qel_rtg_route *route, qel_rtg_next_hop *prev);
/* Test values for a provider's tests, not used by the service: flags below
 * 65535, val1 and val2 below 255, else 0xa0000016. */
QEL_API uint32_t qel_rtg_wbt_rlist_set_pred(qel_rtg_rlist *rlist, uint32_t flags, uint32_t val1, uint32_t val2);
QEL_API uint32_t qel_rtg_wbt_rlist_get_pred(const qel_rtg_rlist *rlist, uint32_t *flags, uint32_t *val1,
                                            uint32_t *val2);

/* ---- Route-table updates ---- */

/* Writes the marker and 0; 0xa0000016 for NULL. */
QEL_API uint32_t qel_rtg_rtable_upd_option_init(qel_rtg_rtable_upd_option *option);
/* Sends an update list (opcode 3); option may be NULL. 0: the list belongs
 * to the operation until its result is fetched. Refused, the list stays as
 * it was: 0xa0000016 (NULL, an unknown table), 0xa000004a (a record without
 * marker), 0xa0000001 (a list without table, a read-only binding),
 * 0xa000006b (not up), 0xa0000002 (a client without repopulate callback),
 * 0xa0000005 (the provider refused the route filled last), or the
 * provider's refusal. */
QEL_API uint32_t qel_rtg_rtable_upd_async(qel_rtg_rlist *rlist, const qel_rtg_rtable_upd_option *option,
                                          const qel_async_req *req, qel_async_handle *handle);
/* Fetches the update's result, the list back with it, and ends the
 * operation: its internal status. 0xa0000002 without a result when the
 * route table was unbound meanwhile (the list is the client's again). */
QEL_API uint32_t qel_rtg_rtable_upd_get_result(const qel_async_handle *handle, qel_rtg_rtable_upd_result *result);

/* ---- Reading routes ----
 *
 * A getter reads a route table page by page: qel_rtg_get_routes_async, the
 * result, the routes of qel_rtg_getter_get_rlist (the list's scratch route,
 * valid until the next read), then qel_rtg_getter_next, until it answers
 * false. A getter is used by one thread at a time and does not hold its
 * route table. */

/* A filter of route type 0 (the client's until deleted; a getter points
 * to it): 0xa000005f for types 1-4, 0xa0000016 for 5 and above. */
QEL_API uint32_t qel_rtg_create_filter(uint32_t route_type, qel_rtg_filter **filter);
QEL_API uint32_t qel_rtg_delete_filter(qel_rtg_filter **filter);
QEL_API qel_rtg_l3_ucast_filter *qel_rtg_downcast_l3_ucast_filter(qel_rtg_filter *filter);
/* A getter with its own list, which the provider backs: 0xa0000016,
 * 0xa000006b, 0xa000005f (a provider without getter lists, a binding of
 * another route type), 0xa000000c. */
QEL_API uint32_t qel_rtg_create_getter(uint32_t rtable_handle, qel_rtg_getter **getter);
/* Frees *getter with its list, not its filter, and sets it to NULL; a read
 * still outstanding frees it at its end. */
QEL_API uint32_t qel_rtg_delete_getter(qel_rtg_getter **getter);
/* The page size asked of the provider (0 at first). */
QEL_API uint32_t qel_rtg_getter_set_max_routes(qel_rtg_getter *getter, uint64_t max_routes);
QEL_API uint32_t qel_rtg_getter_get_max_routes(const qel_rtg_getter *getter, uint64_t *max_routes);
/* A filter of the getter's route type, else 0xa0000001. */
QEL_API uint32_t qel_rtg_getter_set_filter(qel_rtg_getter *getter, qel_rtg_filter *filter);
QEL_API uint32_t qel_rtg_getter_get_filter(const qel_rtg_getter *getter, qel_rtg_filter **filter);
/* 0 or 1, else 0xa0000016 and the setting stays. */
QEL_API uint32_t qel_rtg_getter_set_prefix_match(qel_rtg_getter *getter, uint32_t prefix_match);
QEL_API uint32_t qel_rtg_getter_get_rlist(const qel_rtg_getter *getter, qel_rtg_rlist **rlist);
QEL_API qel_rtg_l3_ucast_getter *qel_rtg_downcast_l3_ucast_getter(qel_rtg_getter *getter);
/* Starts reading a page (opcode 4): 0xa0000010 while a read is started and
 * qel_rtg_getter_next not yet called (a refused start counts), 0xa0000016,
 * 0xa000004a, 0xa000006b, or the provider's refusal. */
QEL_API uint32_t qel_rtg_get_routes_async(qel_rtg_getter *getter, const qel_async_req *req,
                                          qel_async_handle *handle);
/* Fetches a page's result and ends the operation; 0xa0000002 when the route
 * table was unbound meanwhile. */
QEL_API uint32_t qel_rtg_get_routes_get_result(const qel_async_handle *handle, qel_rtg_get_routes_result *result);
/* After a page: true when it held routes (the last one's key becomes the
 * resume key and the list is emptied), false at the end, for a getter that
 * never read, and for NULL. */
QEL_API bool qel_rtg_getter_next(qel_rtg_getter *getter);

/* ---- Route and table events ---- */

/* Clear the record and write the marker; NULL is traced and ignored. */
QEL_API void qel_rtg_event_reg_info_init(qel_rtg_event_reg_info *info);
QEL_API void qel_rtg_event_tbl_req_init(qel_rtg_event_tbl_req *req);
QEL_API void qel_rtg_event_rte_req_init(qel_rtg_event_rte_req *req);
/* Registers the client's event callbacks, once per binding, with the user
 * data cb receives: *reg_handle is the client handle. 0xa0000016 (NULL,
 * missing callbacks), 0xa000004a, 0xa000006b (not up), 0xa0000011
 * (registered already), or the provider's refusal (nothing is kept). */
QEL_API uint32_t qel_rtg_register_callbacks(uint32_t client_handle, const qel_rtg_event_reg_info *info,
                                            void *user_data, uint32_t *reg_handle);
/* Clears them: the provider's answer; *reg_handle becomes 0. */
QEL_API uint32_t qel_rtg_deregister_callbacks(uint32_t *reg_handle);
/* Attach or detach table (opcode 6) or route (opcode 5) events of a route
 * table of the request's client, for one protocol bit or QEL_RTG_PROTO_ALL
 * (a mask text only with one bit). 0xa0000016 (NULL, another client's
 * table, a bad request), 0xa000004a, 0xa000006b, or the provider's
 * refusal. */
QEL_API uint32_t qel_rtg_event_tbl_upd_async(const qel_rtg_event_tbl_req *req, const qel_async_req *async_req,
                                             qel_async_handle *handle);
QEL_API uint32_t qel_rtg_event_rte_upd_async(const qel_rtg_event_rte_req *req, const qel_async_req *async_req,
                                             qel_async_handle *handle);
/* Fetch the provider's status and end the operation. */
QEL_API uint32_t qel_rtg_event_tbl_upd_get_result(const qel_async_handle *handle, uint32_t *status);
QEL_API uint32_t qel_rtg_event_rte_upd_get_result(const qel_async_handle *handle, uint32_t *status);
/* Walks a reported event once, on this thread: the provider delivers its
 * tables and routes to the tbl and rte callbacks (walk_user_data, not NULL,
 * reaches them), then the event ends. 0; 0xa0000004 when a callback
 * stopped it (its code in result); 0xa0000002 for an event walked or ended
 * already; 0xa0000010 while another walk runs; 0xa0000016; or the
 * provider's walk failure (the event still ends). */
QEL_API uint32_t qel_rtg_event_walk(uint32_t event_handle, void *walk_user_data, qel_rtg_event_walk_result *result);

QEL_END_DECLS

#endif /* QEL_QEL_RTG_H */
