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
 * tables only. */
#define QEL_RTG_ROUTE_TYPE_L3_UCAST 0u
#define QEL_RTG_ROUTE_TYPE_L3_MCAST 2u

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

/* A client binding, a route-table binding and an event, reached through
 * their handles. */
typedef struct qel_rtg_bind_ctx_ qel_rtg_bind_ctx;
typedef struct qel_rtg_rtable_ctx_ qel_rtg_rtable_ctx;
typedef struct qel_rtg_event_ctx_ qel_rtg_event_ctx;

/* Route lists, routes, next hops and getters. */
typedef struct qel_rtg_rlist qel_rtg_rlist;
typedef struct qel_rtg_route qel_rtg_route;
typedef struct qel_rtg_next_hop qel_rtg_next_hop;
typedef struct qel_rtg_getter qel_rtg_getter;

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

QEL_END_DECLS

#endif /* QEL_QEL_RTG_H */
