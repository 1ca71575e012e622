/*
 * The interface service: hosted applications see the device's interfaces
 * through providers called interface shims.
 *
 * Shims register a table of operations in one of eight registry slots; the
 * slot index is the shim index, carried in the top three bits of every
 * interface handle that shim hands out. An application binds once
 * (qel_if_bind) and gets a 32-bit application handle; the service binds it to
 * every registered shim, giving each shim a qel_if_shim_bind_info record whose
 * address is the application's native handle with that shim. Applications
 * register callback vectors for events; shims report events from any thread
 * and the service fans each out to the registrations whose filter lets it
 * through, on the reporting thread for an application that named no
 * dispatch manager, else as jobs run in order on its dispatch manager.
 *
 * Shims are outside code: what they report is checked before it is read (an
 * argument shorter than its callback id's shape is refused). Shims must hold
 * none of their own locks while they call the service: a report or a release
 * may drop an application's last reference, and the application's clean-up
 * (which calls the shim's unbind) then runs on that thread.
 *
 * Results are 0 or a composite error code (qel_cerrno.h). Failures write one
 * record to "qel.gen.buffer.errors", whose first %s is the record's code
 * ("IFERROR301" ...); events ("IFEVENT14" ...) go to "qel.if.buffer.events"
 * (0x8000 bytes, made on first use, exported as qel_if_event_buffer): binds,
 * destroys and registrations at level 6, each event's steps at level 7, or
 * every one while qel_if_event_flag is set.
 */
#ifndef QEL_QEL_IF_H
#define QEL_QEL_IF_H

#include <qel/qel_async.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_trace.h>

QEL_BEGIN_DECLS

/* ---- Results ---- */

#define QEL_IF_ERR_NOT_FOUND 0xa0000002u    /* no such shim, context or entry */
#define QEL_IF_ERR_NO_SHIM 0xa000000bu      /* no shim registered at bind */
#define QEL_IF_ERR_NO_MEMORY 0xa000000cu
#define QEL_IF_ERR_DOWN 0xa000000eu         /* a link-level attribute of a down interface */
#define QEL_IF_ERR_WITHDRAWN 0xa0000010u    /* already withdrawn (id manager) */
#define QEL_IF_ERR_IN_USE 0xa0000011u       /* slot occupied; context set already */
#define QEL_IF_ERR_INVALID 0xa0000016u      /* bad argument or handle */
#define QEL_IF_ERR_FULL 0xa000001cu         /* all eight registry slots occupied */
#define QEL_IF_ERR_INDEX 0xa0000022u        /* shim index above 7 */
#define QEL_IF_ERR_WRONG_OPCODE 0xa000002au /* a result fetched for another opcode */
#define QEL_IF_ERR_NO_MARKER 0xa000004au    /* a record without QEL_INIT_MAGIC */

/* ---- Interface handles, attributes, properties ---- */

/* Bits 61-63: the owning shim's index; the rest is the shim's. 0 is never
 * a valid interface handle. */
typedef uint64_t qel_if_handle;
#define QEL_IF_HANDLE_ANY UINT64_MAX
#define QEL_IF_SHIM_OF(ifh) ((uint32_t)((uint64_t)(ifh) >> 61))

#define QEL_IF_MAX_SHIMS 8u

typedef uint32_t qel_if_attr;
#define QEL_IF_ATTR_IS_LAYER2 0xff000000u           /* byte boolean, 1 */
#define QEL_IF_ATTR_BASE_IF 0xff000001u             /* interface handle, 8 */
#define QEL_IF_ATTR_IF_TYPE 0xff000002u             /* 4 */
#define QEL_IF_ATTR_PHYS_LOC 0xff000003u            /* 24 */
#define QEL_IF_ATTR_IF_ENCAP 0xff000004u            /* 4 */
#define QEL_IF_ATTR_OPER_STATE 0xff000005u          /* 4 */
#define QEL_IF_ATTR_ADMIN_STATE 0xff000006u         /* 4 */
#define QEL_IF_ATTR_IF_NAME 0xff000007u             /* the caller's buffer */
#define QEL_IF_ATTR_IF_SHORT_NAME 0xff000008u       /* the caller's buffer */
#define QEL_IF_ATTR_SNMP_INDEX 0xff000009u          /* 8 */
#define QEL_IF_ATTR_UNIDIR_MODE 0xff00000au         /* 4 */
#define QEL_IF_ATTR_MTU 0xff00000bu                 /* 4 */
#define QEL_IF_ATTR_TX_BANDWIDTH 0xff00000cu        /* 4 */
#define QEL_IF_ATTR_RX_BANDWIDTH 0xff00000du        /* 4 */
#define QEL_IF_ATTR_DUPLEX_MODE 0xff00000eu         /* 4 */
#define QEL_IF_ATTR_MAC_ADDR 0xff00000fu            /* 6 */
#define QEL_IF_ATTR_MAX_MAC_FILTERS 0xff000010u     /* 4 */
#define QEL_IF_ATTR_STATISTICS 0xff000011u          /* 152 */
#define QEL_IF_ATTR_IF_DESCRIPTION 0xff000012u      /* the caller's buffer */
#define QEL_IF_ATTR_ENCAP_DOT1Q 0xff000013u         /* 12 */
#define QEL_IF_ATTR_VRF 0xff000014u                 /* qel_if_vrf, 40 */
#define QEL_IF_ATTR_BD 0xff000015u                  /* qel_if_bd, 72 */
#define QEL_IF_ATTR_GENERIC_STATS 0xff000016u       /* 24 */
#define QEL_IF_ATTR_SUPPORTED_STAT_COUNT 0xff000017u /* 8 */
#define QEL_IF_ATTR_STAT_SUPPORTED 0xff000018u      /* 16 */
#define QEL_IF_ATTR_SPEED 0xff000019u               /* 4 */
#define QEL_IF_ATTR_SPEED_MAX 0xff00001au           /* 4 */
#define QEL_IF_ATTR_INPUT_FLOW_CONTROL 0xff00001bu  /* 4 */
#define QEL_IF_ATTR_OUTPUT_FLOW_CONTROL 0xff00001cu /* 4 */
#define QEL_IF_ATTR_AUTO_NEGOTIATION 0xff00001du    /* 4 */
#define QEL_IF_ATTR_PC_ID 0xff00001eu               /* 8 */
#define QEL_IF_ATTR_PC_PRIORITY 0xff00001fu         /* 2 */
#define QEL_IF_ATTR_PC_MODE 0xff000020u             /* 4 */
#define QEL_IF_ATTR_PC_ID_FROM_HANDLE 0xff000021u   /* 16 */

typedef uint32_t qel_if_property;
#define QEL_IF_PROP_VISIBLE 0u
#define QEL_IF_PROP_HIDDEN 1u
#define QEL_IF_PROP_RESYNC 2u
#define QEL_IF_PROP_LAYER2 3u
#define QEL_IF_PROP_VIRTUAL 4u
#define QEL_IF_PROP_SUBINTERFACE 5u
#define QEL_IF_PROP_PHYSICAL 6u
#define QEL_IF_PROP_DELETED 101u

/* What a shim's get-attribute operation fills: value_len bytes at value. */
typedef struct qel_if_attr_value_ {
    uint64_t value_len;
    void *value;
} qel_if_attr_value;
QEL_STATIC_ASSERT(sizeof(qel_if_attr_value) == 16, "qel_if_attr_value is 16 bytes");

/* The VRF and bridge-domain records begin with the 64-bit id that event
 * filters compare; the rest is agreed between applications and shims. */
typedef struct qel_if_vrf_ {
    uint64_t id;
    uint8_t rest[32];
} qel_if_vrf;
QEL_STATIC_ASSERT(sizeof(qel_if_vrf) == 40, "the VRF record is 40 bytes");
typedef struct qel_if_bd_ {
    uint64_t id;
    uint8_t rest[64];
} qel_if_bd;
QEL_STATIC_ASSERT(sizeof(qel_if_bd) == 72, "the bridge-domain record is 72 bytes");

/* What a shim's attribute redirect is asked about. */
typedef struct qel_if_attr_redirect_ {
    uint64_t if_handle;
    qel_if_attr attr;
} qel_if_attr_redirect;

/* The result records of the configuration requests. */
typedef struct qel_if_cfg_res_attr_ qel_if_cfg_res_attr;
typedef struct qel_if_cfg_query_res_attr_ qel_if_cfg_query_res_attr;
typedef struct qel_if_cfg_intf_res_attr_ qel_if_cfg_intf_res_attr;

/* Object kinds of the bridge-domain and port-channel lookups. */
#define QEL_IF_OBJ_BRIDGE_DOMAIN 1u
#define QEL_IF_OBJ_PORT_CHANNEL 3u

/* Names are copied; longer ones are cut to QEL_IF_NAME_MAX - 1 characters. */
#define QEL_IF_NAME_MAX 64u

/* ---- Application binding ---- */

/* Bind options. */
#define QEL_IF_OPTION_BIND_CFG 0x1u      /* configuration requests allowed */
#define QEL_IF_OPTION_ALLOW_DELETED 0x2u /* reads of deleted interfaces allowed */

/* Bind-status values. */
#define QEL_IF_BIND_STATUS_UP 0u
#define QEL_IF_BIND_STATUS_ENDED 1u

/* What an application's bind-status callback receives. */
typedef struct qel_if_bind_status_payload_ {
    uint32_t app_handle;
    uint32_t status; /* QEL_IF_BIND_STATUS_* */
    uint32_t detail; /* the shim's, passed through */
    uint8_t flag;    /* the shim's, passed through */
    void *cookie;    /* from the bind attributes */
} qel_if_bind_status_payload;
typedef void (*qel_if_bind_status_cb)(qel_if_bind_status_payload *status);

typedef struct qel_if_bind_attr_ {
    uint32_t magic;   /* QEL_INIT_MAGIC */
    uint32_t *scope;  /* required: copied in, written back after a bind */
    qel_dm_handle qdm; /* 0: callbacks on the reporting thread */
    uint32_t options; /* QEL_IF_OPTION_*; QEL_IF_OPTION_ALLOW_DELETED after init */
    qel_if_bind_status_cb status_cb; /* optional; needs qdm */
    void *cookie;
} qel_if_bind_attr;

/* qel_if_init's older form of the attributes. */
typedef struct qel_if_init_params_ {
    uint32_t *scope;
    qel_dm_handle qdm;
} qel_if_init_params;

/* An application's context with the service (opaque; qel_if_retain_client_ctx
 * gives it to the qel_if_shim_ twins). */
typedef struct app_ctx_ app_ctx;

/* Zeroes the attributes, writes the marker, options QEL_IF_OPTION_ALLOW_DELETED:
 * 0 or QEL_IF_ERR_INVALID. */
QEL_API cerrno qel_if_bind_attr_init(qel_if_bind_attr *attr);
/* Binds the application name to every registered shim and writes its
 * handle: 0, or QEL_ASYNC_PENDING when the last shim bound reports its
 * status later (the handle is usable in both cases). QEL_IF_ERR_INVALID for
 * a missing argument or scope, or a dispatch manager that is not live;
 * QEL_IF_ERR_NO_MARKER; the kept shim registration failure;
 * QEL_IF_ERR_NO_SHIM; the id manager's code beyond "qel.if.max.bind"
 * applications; a shim's bind failure (every other binding is released and
 * no handle is left behind). The name is copied (QEL_IF_NAME_MAX). */
QEL_API cerrno qel_if_bind(uint32_t *app_handle, const char *name, const qel_if_bind_attr *attr);
/* The older form: default attributes with the record's scope and
 * dispatch manager. */
QEL_API cerrno qel_if_init(uint32_t *app_handle, const char *name, const qel_if_init_params *params);
/* The service's reaction to a status: 1 withdraws the application's event
 * registrations, drains its queue and ends its pending operations. 0. */
QEL_API cerrno qel_if_report_bind_status(app_ctx *app, uint32_t status);

/* ---- Application handles ----
 *
 * Every call on an application handle holds a reference for its length;
 * qel_if_destroy withdraws the handle and the context goes with its last
 * reference, on the thread that drops it. */

/* A reference on the application and its context: 0, or QEL_IF_ERR_INVALID
 * (*app NULL). */
QEL_API cerrno qel_if_retain_client_ctx(uint32_t app_handle, app_ctx **app);
QEL_API void qel_if_release_client_ctx(uint32_t app_handle);
/* Drops one reference and withdraws the handle. */
QEL_API cerrno qel_if_withdraw_client_ctx(uint32_t app_handle);
/* True when the handle is withdrawn (or cannot be asked about). */
QEL_API bool qel_if_client_ctx_is_gone(uint32_t app_handle);
/* The handle's reference count, 0 when it cannot be read. */
QEL_API uint32_t qel_if_get_app_handle_refcount(uint32_t app_handle);
/* The same for event registrations. */
typedef struct qel_if_event_reg_ qel_if_event_reg;
QEL_API cerrno qel_if_retain_reg_ctx(uint32_t reg_handle, qel_if_event_reg **reg);
QEL_API void qel_if_release_reg_ctx(uint32_t reg_handle);
/* True when the application owns no event registration. */
QEL_API bool qel_if_reg_ctx_is_gone(uint32_t app_handle);
/* Ends the application's binding: its event registrations and pending
 * operations end, the handle is withdrawn and *app_handle set to 0. 0 (also
 * for the second of two concurrent calls, which leaves *app_handle alone);
 * QEL_IF_ERR_INVALID for NULL or an unknown handle. */
QEL_API cerrno qel_if_destroy(uint32_t *app_handle);

/* ---- Events ---- */

#define QEL_IF_EVENT_IDS 48u
/* Callback ids with a meaning of their own (16-47 are the shims'). */
#define QEL_IF_EVENT_CREATED 0u
#define QEL_IF_EVENT_DELETED 1u
#define QEL_IF_EVENT_MTU 2u
#define QEL_IF_EVENT_TX_BANDWIDTH 3u
#define QEL_IF_EVENT_RX_BANDWIDTH 4u
#define QEL_IF_EVENT_OPER_STATE 5u
#define QEL_IF_EVENT_ADMIN_STATE 6u
#define QEL_IF_EVENT_MAC_ADDR 7u
#define QEL_IF_EVENT_ENCAP_DOT1Q 8u
#define QEL_IF_EVENT_VRF 9u
#define QEL_IF_EVENT_BD 10u
#define QEL_IF_EVENT_SPEED 11u
#define QEL_IF_EVENT_DUPLEX_MODE 12u
#define QEL_IF_EVENT_INPUT_FLOW_CONTROL 13u
#define QEL_IF_EVENT_OUTPUT_FLOW_CONTROL 14u
#define QEL_IF_EVENT_AUTO_NEGOTIATION 15u

/* A vector entry, cast from the shape of its id (first argument the object
 * handle; ctx the registration's client context):
 *   0-6, 11-15, 17-22, 33-37: qel_if_event_u32_cb, 4 bytes of argument
 *   7, 8, 9: qel_if_event_ptr_cb, at least 6, 12 and 40 bytes
 *   10: qel_if_event_bd_cb, 72 bytes passed by value
 *   16: qel_if_event_u8_cb, 1 byte
 *   23-32: qel_if_event_ctx_cb, no argument
 *   38-47: qel_if_event_u64_cb, 8 bytes
 * Ids 0-22 are interface events (the object is an interface handle). */
typedef void (*qel_if_event_fn)(void);
typedef void (*qel_if_event_u32_cb)(uint64_t obj, uint32_t value, void *ctx);
typedef void (*qel_if_event_ptr_cb)(uint64_t obj, const void *arg, void *ctx);
typedef void (*qel_if_event_bd_cb)(uint64_t obj, void *ctx, qel_if_bd bd);
typedef void (*qel_if_event_u8_cb)(uint64_t obj, uint8_t value, void *ctx);
typedef void (*qel_if_event_ctx_cb)(uint64_t obj, void *ctx);
typedef void (*qel_if_event_u64_cb)(uint64_t obj, uint64_t value, void *ctx);
#define QEL_IF_EVENT_CB(fn) ((qel_if_event_fn)(void (*)(void))(fn))

typedef struct qel_if_event_callback_vector_ {
    qel_if_event_fn callbacks[QEL_IF_EVENT_IDS]; /* NULL: the id is not wanted */
} qel_if_event_callback_vector;

/* Event filter flags. */
#define QEL_IF_FILTER_DROP_DELETED 0x1u
#define QEL_IF_FILTER_DROP_HIDDEN 0x2u

/* Filled by qel_if_event_filter_init, then by the application (no marker). */
typedef struct qel_if_event_filter_ {
    uint32_t type;      /* interface type; 1 any */
    uint32_t encap;     /* encapsulation; 1 any */
    uint64_t if_handle; /* QEL_IF_HANDLE_ANY any; 0 refused */
    uint32_t exact;     /* 1: that interface only; else it or any interface based on it */
    uint64_t vrf;       /* 0 any */
    uint64_t bd;        /* 0 any */
    uint8_t flags;      /* QEL_IF_FILTER_DROP_* */
    uint64_t object_id; /* events 29, 30, 36 (object), 44, 45 (argument); 0 any */
} qel_if_event_filter;

QEL_API extern qel_dt_buffer *qel_if_event_buffer;
/* When set, every event record is written, whatever the buffer's level. */
QEL_API extern qel_dt_flag *qel_if_event_flag;

/* Type 1, encapsulation 1, any interface, nothing else; NULL is ignored. */
QEL_API void qel_if_event_filter_init(qel_if_event_filter *filter);
/* Registers the vector (copied) with the filter (copied; NULL: the
 * defaults) and hands it to every bound shim, or to the filter's interface's
 * shim alone; writes the registration handle. QEL_IF_ERR_INVALID for bad
 * arguments or an unknown application; QEL_IF_ERR_NO_MEMORY; the pool's or
 * a shim's code (the shims that accepted it get it back). */
QEL_API cerrno qel_if_register_callbacks(uint32_t app_handle, const qel_if_event_callback_vector *vector,
                                         const qel_if_event_filter *filter, void *client_ctx,
                                         uint32_t *reg_handle);
/* Ends the application's registration *reg_handle and writes 0 there:
 * QEL_IF_ERR_INVALID for an unknown handle or another application's
 * registration. Its events reported afterwards, and queued ones not yet
 * running, are not delivered. */
QEL_API cerrno qel_if_deregister_callbacks(uint32_t app_handle, uint32_t *reg_handle);
/* The vector's entry, NULL above 47. */
QEL_API qel_if_event_fn qel_if_event_get_callback(const qel_if_event_callback_vector *vector, uint32_t id);
/* Fans an interface event out to every registration concerned. */
QEL_API void qel_if_event_demux_and_notify(uint64_t obj, uint32_t id, const void *arg, uint64_t arg_len);
/* Delivers an interface event to one registration (callback cb). */
QEL_API void qel_if_notify(qel_if_event_reg *reg, uint64_t obj, uint32_t id, qel_if_event_fn cb,
                           const void *arg, uint64_t arg_len);
/* Calls cb in the shape of id: 0, or QEL_IF_ERR_INVALID (nothing called) for
 * a missing or short argument, a missing object or an id above 47. */
QEL_API cerrno qel_if_nfy_dispatch(qel_if_event_fn cb, const void *arg, uint64_t arg_len,
                                   const uint64_t *obj, uint32_t id, void *client_ctx);

/* ---- Context databases ----
 *
 * One pointer of the application's per interface handle, kept in handle
 * order. After an interface's deletion event the service removes its entry
 * from every database, calling the free handler with the databases' mutex
 * held: such a handler must not call the operations below. Other removals
 * call it without the mutex. */

typedef struct qel_if_ctx_db_ qel_if_ctx_db;
typedef void (*qel_if_ctx_free_fn)(uint64_t ifh, qel_if_ctx_db *db, void *ctx);

QEL_API cerrno qel_if_ctx_create_db(const char *name, qel_if_ctx_free_fn free_handler, qel_if_ctx_db **db);
/* Removes every entry (free handler in handle order), then the database. */
QEL_API cerrno qel_if_ctx_destroy_db(qel_if_ctx_db *db);
/* Sets the handle's context (QEL_IF_ERR_IN_USE when one is set: it stays),
 * or with ctx NULL removes it (QEL_IF_ERR_NOT_FOUND). */
QEL_API cerrno qel_if_ctx_set(qel_if_ctx_db *db, uint64_t ifh, void *ctx);
QEL_API cerrno qel_if_ctx_get(qel_if_ctx_db *db, uint64_t ifh, void **ctx);
/* Removes the handle's entry from every database. */
QEL_API void qel_if_ctx_remove_by_if_handle(uint64_t ifh);
/* The first (next) entry's position and handle, NULL and *ifh 0 at the end.
 * A position is valid while its entry stays. */
QEL_API void *qel_if_ctx_db_get_first(qel_if_ctx_db *db, uint64_t *ifh);
QEL_API void *qel_if_ctx_db_get_next(qel_if_ctx_db *db, void *position, uint64_t *ifh);

/* ---- Attributes and getters ----
 *
 * Every read goes to the shim that owns the interface (QEL_IF_SHIM_OF)
 * through the application's binding with it, with no lock held: shims must
 * accept concurrent get-attribute, redirect and has-property calls. Unless
 * the application bound with QEL_IF_OPTION_ALLOW_DELETED cleared, a read
 * first asks the owning shim whether the interface is deleted (property
 * 101), and a shim with an attribute redirect may hand the read to another
 * shim. A single read allocates nothing.
 *
 * Results: 0; QEL_IF_ERR_INVALID (a bad argument, an unknown application,
 * interface handle 0, no binding with the shim, a deleted interface);
 * QEL_IF_ERR_NOT_FOUND (no shim at the handle's index, also after a
 * redirect); QEL_NO_HANDLER (the attribute does not apply to the interface,
 * or the shim lacks the operation); QEL_IF_ERR_DOWN (a link-level attribute
 * of an interface that is down); otherwise the shim's own result. A failed
 * read leaves the output as the shim left it. */

/* Values of "if_type". */
#define QEL_IF_TYPE_UNSUPPORTED 0u
#define QEL_IF_TYPE_ANY 1u
#define QEL_IF_TYPE_NULL 2u
#define QEL_IF_TYPE_LOOPBACK 3u
#define QEL_IF_TYPE_ETHERNET 4u
#define QEL_IF_TYPE_ETHER_CHANNEL 5u
#define QEL_IF_TYPE_GIGABIT_ETHERNET 6u
#define QEL_IF_TYPE_SERIAL 7u
#define QEL_IF_TYPE_TUNNEL 8u
#define QEL_IF_TYPE_P2P 9u
#define QEL_IF_TYPE_MULTI_LINK 10u
#define QEL_IF_TYPE_TE 11u
#define QEL_IF_TYPE_PSEUDOWIRE 12u
#define QEL_IF_TYPE_WIRELESS 13u
#define QEL_IF_TYPE_ATM 14u
#define QEL_IF_TYPE_FRAME_RELAY 15u
#define QEL_IF_TYPE_VLAN 16u
#define QEL_IF_TYPE_PPP 17u
#define QEL_IF_TYPE_MLP_BUNDLE 18u
#define QEL_IF_TYPE_POS 19u
#define QEL_IF_TYPE_POS_CHANNEL 20u
#define QEL_IF_TYPE_NATIVE_VLAN 21u
#define QEL_IF_TYPE_HDLC 22u
#define QEL_IF_TYPE_BVI 23u
#define QEL_IF_TYPE_INTERFLEX_LEFT 24u
#define QEL_IF_TYPE_INTERFLEX_RIGHT 25u
#define QEL_IF_TYPE_PSEUDOWIRE_HE 26u
#define QEL_IF_TYPE_MANAGEMENT 27u
#define QEL_IF_TYPE_SVI 28u
#define QEL_IF_TYPE_VFI 29u

/* Values of "if_encap". */
#define QEL_IF_ENCAP_NULL 0u
#define QEL_IF_ENCAP_ANY 1u
#define QEL_IF_ENCAP_UNKNOWN 2u
#define QEL_IF_ENCAP_ARPA 3u
#define QEL_IF_ENCAP_LOOP 4u
#define QEL_IF_ENCAP_DOT1Q 5u
#define QEL_IF_ENCAP_ATM 6u
#define QEL_IF_ENCAP_SNAP 7u
#define QEL_IF_ENCAP_HDLC 8u
#define QEL_IF_ENCAP_PPP 9u
#define QEL_IF_ENCAP_ETHER 10u
#define QEL_IF_ENCAP_GRE 11u
#define QEL_IF_ENCAP_MPLS 12u

/* "oper_state" and "admin_state". */
#define QEL_IF_OPER_STATE_UP 0u
#define QEL_IF_OPER_STATE_DOWN 1u
#define QEL_IF_ADMIN_STATE_UP 0u
#define QEL_IF_ADMIN_STATE_DOWN 1u

#define QEL_IF_UNIDIR_OFF 0u
#define QEL_IF_UNIDIR_SEND_ONLY 1u
#define QEL_IF_UNIDIR_RECV_ONLY 2u

/* The kind of an 802.1Q encapsulation. */
#define QEL_IF_ENCAP_DOT1Q_NONE 0u
#define QEL_IF_ENCAP_DOT1Q_DOT1Q 1u
#define QEL_IF_ENCAP_DOT1Q_QINQ 2u
#define QEL_IF_ENCAP_DOT1Q_QINANY 3u

#define QEL_IF_FULL_DUPLEX 0u
#define QEL_IF_HALF_DUPLEX 1u
#define QEL_IF_AUTO_DUPLEX 2u

#define QEL_IF_FLOW_CONTROL_OFF 0u
#define QEL_IF_FLOW_CONTROL_ON 1u
#define QEL_IF_FLOW_CONTROL_DESIRED 2u

#define QEL_IF_AUTO_NEGOTIATION_OFF 0u
#define QEL_IF_AUTO_NEGOTIATION_ON 1u

/* Kinds of qel_if_has_attribute: each stands for one property. */
#define QEL_IF_ATTR_KIND_VISIBLE 0u /* QEL_IF_PROP_VISIBLE */
#define QEL_IF_ATTR_KIND_HIDDEN 1u  /* QEL_IF_PROP_HIDDEN */
#define QEL_IF_ATTR_KIND_DELETED 2u /* QEL_IF_PROP_DELETED */
#define QEL_IF_ATTR_KIND_RESYNC 3u  /* QEL_IF_PROP_RESYNC */

/* Shortest name and description buffers the getters accept. */
#define QEL_IF_NAME_BUF_MIN 64u
#define QEL_IF_DESCRIPTION_BUF_MIN 200u

/* Physical-location match flags (byte 0, read only by
 * qel_if_iterator_physical_loc_match). */
#define QEL_IF_LOC_MATCH_ONE 0x01u /* level 4 only, or level 5 only with 0x20 */
#define QEL_IF_LOC_MATCH_L1 0x02u
#define QEL_IF_LOC_MATCH_L2 0x04u
#define QEL_IF_LOC_MATCH_L3 0x08u
#define QEL_IF_LOC_MATCH_L4 0x10u
#define QEL_IF_LOC_MATCH_L5 0x20u

typedef struct qel_if_physical_loc_ {
    uint8_t match_flags; /* QEL_IF_LOC_MATCH_*, filters only */
    uint8_t reserved[3];
    uint32_t level[5];
} qel_if_physical_loc;
QEL_STATIC_ASSERT(sizeof(qel_if_physical_loc) == 24, "qel_if_physical_loc is 24 bytes");

/* Records whose contents are agreed between applications and shims. */
typedef struct qel_if_statistics_ {
    uint8_t bytes[152];
} qel_if_statistics;
QEL_STATIC_ASSERT(sizeof(qel_if_statistics) == 152, "the statistics record is 152 bytes");
typedef struct qel_if_encap_dot1q_ {
    uint8_t bytes[12];
} qel_if_encap_dot1q;
QEL_STATIC_ASSERT(sizeof(qel_if_encap_dot1q) == 12, "the 802.1Q record is 12 bytes");
/* What "pc_id_from_handle" fills per interface. */
typedef struct qel_if_pc_from_handle_ {
    uint8_t bytes[16];
} qel_if_pc_from_handle;
QEL_STATIC_ASSERT(sizeof(qel_if_pc_from_handle) == 16, "the port-channel record is 16 bytes");

/* Statistic identifiers, QEL_IF_STAT_RELIABILITY (0) to
 * QEL_IF_STAT_TX_PKTS_COLLISIONS (35): receive counters 0-18, transmit
 * counters 19-35. */
#define QEL_IF_STAT_RELIABILITY 0
#define QEL_IF_STAT_RX_PKTS_DISCARD 10
#define QEL_IF_STAT_TX_LOAD 19
#define QEL_IF_STAT_TX_PKTS_COLLISIONS 35
#define QEL_IF_STAT_COUNT 36

/* The output of "stat_supported": the shim fills up to count entries. */
typedef struct qel_if_stat_list_req_ {
    uint64_t count;
    uint32_t *list;
} qel_if_stat_list_req;
QEL_STATIC_ASSERT(sizeof(qel_if_stat_list_req) == 16, "the list request is 16 bytes");
/* A caller's record of qel_if_bulk_get_stat, one per interface: both words
 * non-zero, their meaning agreed with the shim. */
typedef struct qel_if_stat_record_ {
    uint64_t word[2];
} qel_if_stat_record;
/* The output of "generic_stats", one per interface. */
typedef struct qel_if_generic_stat_req_ {
    uint64_t list_len;
    const uint32_t *list; /* shared by every interface of the call */
    qel_if_stat_record *record;
} qel_if_generic_stat_req;
QEL_STATIC_ASSERT(sizeof(qel_if_generic_stat_req) == 24, "the statistics request is 24 bytes");

/* Single-interface getters: application handle, interface handle, output
 * (and for names and descriptions the buffer's length). Each has a twin
 * qel_if_shim_<name> taking the application's context, without argument
 * checks; the twins of the Ethernet getters apply the Ethernet rule. */
QEL_API cerrno qel_if_is_layer2(uint32_t app_handle, uint64_t ifh, uint8_t *is_layer2);
QEL_API cerrno qel_if_get_base_interface(uint32_t app_handle, uint64_t ifh, uint64_t *base);
QEL_API cerrno qel_if_get_type(uint32_t app_handle, uint64_t ifh, uint32_t *type);
/* Zeroes the whole record before the shim fills it. */
QEL_API cerrno qel_if_get_physical_loc(uint32_t app_handle, uint64_t ifh, qel_if_physical_loc *loc);
QEL_API cerrno qel_if_get_encap(uint32_t app_handle, uint64_t ifh, uint32_t *encap);
QEL_API cerrno qel_if_get_oper_state(uint32_t app_handle, uint64_t ifh, uint32_t *state);
QEL_API cerrno qel_if_get_admin_state(uint32_t app_handle, uint64_t ifh, uint32_t *state);
/* len at least QEL_IF_NAME_BUF_MIN. */
QEL_API cerrno qel_if_get_name(uint32_t app_handle, uint64_t ifh, char *name, uint32_t len);
QEL_API cerrno qel_if_get_short_name(uint32_t app_handle, uint64_t ifh, char *name, uint32_t len);
QEL_API cerrno qel_if_get_snmp_if_index(uint32_t app_handle, uint64_t ifh, uint64_t *index);
QEL_API cerrno qel_if_get_unidir_mode(uint32_t app_handle, uint64_t ifh, uint32_t *mode);
QEL_API cerrno qel_if_get_mtu(uint32_t app_handle, uint64_t ifh, uint32_t *mtu);
QEL_API cerrno qel_if_get_tx_bandwidth(uint32_t app_handle, uint64_t ifh, uint32_t *bw);
QEL_API cerrno qel_if_get_rx_bandwidth(uint32_t app_handle, uint64_t ifh, uint32_t *bw);
/* Ethernet and up: type 4 only (QEL_NO_HANDLER else), then QEL_IF_ERR_DOWN
 * while down. */
QEL_API cerrno qel_if_get_ether_duplex_mode(uint32_t app_handle, uint64_t ifh, uint32_t *mode);
/* Encapsulation 5, 6 or 10 only (QEL_NO_HANDLER else). 6 bytes. */
QEL_API cerrno qel_if_get_ether_mac_address(uint32_t app_handle, uint64_t ifh, uint8_t *mac);
QEL_API cerrno qel_if_get_max_mac_filters(uint32_t app_handle, uint64_t ifh, uint32_t *count);
QEL_API cerrno qel_if_get_statistics(uint32_t app_handle, uint64_t ifh, qel_if_statistics *stats);
/* len at least QEL_IF_DESCRIPTION_BUF_MIN. */
QEL_API cerrno qel_if_get_description(uint32_t app_handle, uint64_t ifh, char *desc, uint32_t len);
/* Encapsulation 5 only (QEL_NO_HANDLER else). */
QEL_API cerrno qel_if_get_encap_dot1q(uint32_t app_handle, uint64_t ifh, qel_if_encap_dot1q *dot1q);
/* Not layer 2 (QEL_NO_HANDLER else). */
QEL_API cerrno qel_if_get_vrf(uint32_t app_handle, uint64_t ifh, qel_if_vrf *vrf);
QEL_API cerrno qel_if_get_bd(uint32_t app_handle, uint64_t ifh, qel_if_bd *bd);
QEL_API cerrno qel_if_get_stat_count(uint32_t app_handle, uint64_t ifh, uint64_t *count);
/* "stat_supported" with {count, list}; list may be NULL when count is 0. */
QEL_API cerrno qel_if_get_stat_supported(uint32_t app_handle, uint64_t ifh, uint32_t *list, uint64_t count);
QEL_API cerrno qel_if_get_speed(uint32_t app_handle, uint64_t ifh, uint32_t *speed);
/* Ethernet: the type test alone. */
QEL_API cerrno qel_if_get_speed_max(uint32_t app_handle, uint64_t ifh, uint32_t *speed);
QEL_API cerrno qel_if_get_input_flow_control(uint32_t app_handle, uint64_t ifh, uint32_t *fc);
QEL_API cerrno qel_if_get_output_flow_control(uint32_t app_handle, uint64_t ifh, uint32_t *fc);
QEL_API cerrno qel_if_get_auto_negotiation(uint32_t app_handle, uint64_t ifh, uint32_t *an);
QEL_API cerrno qel_if_get_port_channel_id(uint32_t app_handle, uint64_t ifh, uint64_t *pc_id);
QEL_API cerrno qel_if_get_port_channel_member_priority(uint32_t app_handle, uint64_t ifh, uint16_t *priority);
QEL_API cerrno qel_if_get_port_channel_member_mode(uint32_t app_handle, uint64_t ifh, uint32_t *mode);

/* The attribute dispatch every read goes through: owning shim, deleted
 * test, redirect, binding, the serving shim's get-attribute with
 * {len, out}. */
QEL_API cerrno qel_if_get_attribute_dispatch(app_ctx *app, uint64_t ifh, qel_if_attr attr, void *out,
                                             uint64_t len);

/* Whether the interface has the property (*answer non-zero: yes); no
 * deleted test, no redirect. QEL_NO_HANDLER when the shim has no
 * has-property operation. */
QEL_API cerrno qel_if_has_property(uint32_t app_handle, uint64_t ifh, qel_if_property prop, uint8_t *answer);
/* qel_if_has_property of the kind's property (QEL_IF_ATTR_KIND_*; another
 * kind: QEL_IF_ERR_INVALID). Note the order of the last two arguments. */
QEL_API cerrno qel_if_has_attribute(uint32_t app_handle, uint64_t ifh, uint8_t *answer, uint32_t kind);
/* The scope given at bind. */
QEL_API cerrno qel_if_get_scope(uint32_t app_handle, uint32_t *scope);
/* The handle of the interface named, from the shim at index 0:
 * QEL_IF_ERR_NO_MEMORY without a binding with it, QEL_NO_HANDLER when it
 * has no get-handle-by-name operation. */
QEL_API cerrno qel_if_get_handle(uint32_t app_handle, const char *name, uint64_t *ifh);

/* Printable names of values ("Invalid Attribute" out of range). */
QEL_API const char *qel_if_get_printable_oper_state(int value);
QEL_API const char *qel_if_get_printable_admin_state(int value);
QEL_API const char *qel_if_get_printable_type(int value);
QEL_API const char *qel_if_get_printable_encap(int value);
QEL_API const char *qel_if_get_printable_unidir_mode(int value);
QEL_API const char *qel_if_get_printable_encap_dot1q(int value);
QEL_API const char *qel_if_get_printable_duplex_mode(int value);
QEL_API const char *qel_if_get_printable_flow_control(int value);
QEL_API const char *qel_if_get_printable_auto_negotiation(int value);
QEL_API const char *qel_if_get_printable_stat(int value);
/* Names of attribute and property ids ("unknown" for others). */
QEL_API const char *qel_if_attr_type_to_string(qel_if_attr attr);
QEL_API const char *qel_if_property_to_string(qel_if_property prop);
/* Whether loc passes the filter's match flags; false for a NULL pointer. */
QEL_API bool qel_if_iterator_physical_loc_match(const qel_if_physical_loc *filter, const qel_if_physical_loc *loc);

/* ---- Bulk getters ----
 *
 * One attribute of count interfaces (count at least 1; every array
 * present). When every handle belongs to one shim with a bulk operation the
 * array crosses to it once; otherwise each is read on its own. results[i]
 * is interface i's result; the return value is the call's: 0,
 * QEL_IF_ERR_INVALID, QEL_IF_ERR_NO_MEMORY, QEL_IF_ERR_NOT_FOUND (the single
 * shim is not registered), QEL_IF_ERR_INDEX (a bridge-domain redirect above
 * 7), QEL_NO_HANDLER (every interface answered it) or the shim's bulk
 * result. With deleted reads refused, a deleted interface gets
 * QEL_IF_ERR_INVALID. */
QEL_API cerrno qel_if_bulk_has_property(uint32_t app_handle, const uint64_t *ifhs, qel_if_property prop,
                                        uint8_t *answers, cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_has_attribute(uint32_t app_handle, const uint64_t *ifhs, uint8_t *answers, uint32_t kind,
                                         cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_type(uint32_t app_handle, const uint64_t *ifhs, uint32_t *types, cerrno *results,
                                    uint32_t count);
QEL_API cerrno qel_if_bulk_get_encap(uint32_t app_handle, const uint64_t *ifhs, uint32_t *encaps, cerrno *results,
                                     uint32_t count);
/* An interface whose encapsulation is not 5 gets QEL_NO_HANDLER and a
 * zeroed record. */
QEL_API cerrno qel_if_bulk_get_encap_dot1q(uint32_t app_handle, const uint64_t *ifhs, qel_if_encap_dot1q *dot1qs,
                                           cerrno *results, uint32_t count);
/* Unlike qel_if_get_physical_loc, the outputs are not zeroed first. */
QEL_API cerrno qel_if_bulk_get_physical_loc(uint32_t app_handle, const uint64_t *ifhs, qel_if_physical_loc *locs,
                                            cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_oper_state(uint32_t app_handle, const uint64_t *ifhs, uint32_t *states,
                                          cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_admin_state(uint32_t app_handle, const uint64_t *ifhs, uint32_t *states,
                                           cerrno *results, uint32_t count);
/* names[i] is a buffer of len bytes (at least QEL_IF_NAME_BUF_MIN; for
 * descriptions QEL_IF_DESCRIPTION_BUF_MIN). */
QEL_API cerrno qel_if_bulk_get_name(uint32_t app_handle, const uint64_t *ifhs, char *const *names, cerrno *results,
                                    uint32_t len, uint32_t count);
QEL_API cerrno qel_if_bulk_get_short_name(uint32_t app_handle, const uint64_t *ifhs, char *const *names,
                                          cerrno *results, uint32_t len, uint32_t count);
QEL_API cerrno qel_if_bulk_get_description(uint32_t app_handle, const uint64_t *ifhs, char *const *descs,
                                           cerrno *results, uint32_t len, uint32_t count);
QEL_API cerrno qel_if_bulk_get_mtu(uint32_t app_handle, const uint64_t *ifhs, uint32_t *mtus, cerrno *results,
                                   uint32_t count);
/* Handles of the names from the shim at index 0. */
QEL_API cerrno qel_if_bulk_get_handle(uint32_t app_handle, const char *const *names, uint64_t *ifhs, cerrno *results,
                                      uint32_t count);
/* A layer-2 interface gets QEL_NO_HANDLER and a zeroed record. */
QEL_API cerrno qel_if_bulk_get_vrf(uint32_t app_handle, const uint64_t *ifhs, qel_if_vrf *vrfs, cerrno *results,
                                   uint32_t count);
/* The first handle's shim is asked for a redirect first. */
QEL_API cerrno qel_if_bulk_get_bd(uint32_t app_handle, const uint64_t *ifhs, qel_if_bd *bds, cerrno *results,
                                  uint32_t count);
QEL_API cerrno qel_if_bulk_get_tx_bandwidth(uint32_t app_handle, const uint64_t *ifhs, uint32_t *bws,
                                            cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_rx_bandwidth(uint32_t app_handle, const uint64_t *ifhs, uint32_t *bws,
                                            cerrno *results, uint32_t count);
/* The Ethernet rules per interface: an interface that fails them gets its
 * code and an output of 0; the call's result stays 0. */
QEL_API cerrno qel_if_bulk_get_speed(uint32_t app_handle, const uint64_t *ifhs, uint32_t *speeds, cerrno *results,
                                     uint32_t count);
QEL_API cerrno qel_if_bulk_get_speed_max(uint32_t app_handle, const uint64_t *ifhs, uint32_t *speeds,
                                         cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_input_flow_control(uint32_t app_handle, const uint64_t *ifhs, uint32_t *fcs,
                                                  cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_output_flow_control(uint32_t app_handle, const uint64_t *ifhs, uint32_t *fcs,
                                                   cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_auto_negotiation(uint32_t app_handle, const uint64_t *ifhs, uint32_t *ans,
                                                cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_snmp_if_index(uint32_t app_handle, const uint64_t *ifhs, uint64_t *indexes,
                                             cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_statistics(uint32_t app_handle, const uint64_t *ifhs, qel_if_statistics *stats,
                                          cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_unidir_mode(uint32_t app_handle, const uint64_t *ifhs, uint32_t *modes,
                                           cerrno *results, uint32_t count);

/* ---- MAC filters, port channels, bridge domains, statistics ---- */

/* The value and pointer (required) go to the owning shim unchanged; no
 * deleted test, no redirect. QEL_NO_HANDLER when the shim lacks the
 * operation. */
QEL_API cerrno qel_if_add_mac_filter(uint32_t app_handle, uint64_t ifh, uint32_t value, void *arg);
QEL_API cerrno qel_if_remove_mac_filter(uint32_t app_handle, uint64_t ifh, uint32_t value, void *arg);
QEL_API cerrno qel_if_remove_all_mac_filters(uint32_t app_handle, uint64_t ifh);

/* Bulk reads of "pc_id", "pc_priority", "pc_mode" and "pc_id_from_handle". */
QEL_API cerrno qel_if_bulk_get_port_channel_id(uint32_t app_handle, const uint64_t *ifhs, uint64_t *ids,
                                               cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_port_channel_member_priority(uint32_t app_handle, const uint64_t *ifhs,
                                                            uint16_t *priorities, cerrno *results, uint32_t count);
QEL_API cerrno qel_if_bulk_get_port_channel_member_mode(uint32_t app_handle, const uint64_t *ifhs, uint32_t *modes,
                                                        cerrno *results, uint32_t count);
QEL_API cerrno qel_if_get_port_channel_from_handle(uint32_t app_handle, const uint64_t *ifhs,
                                                   qel_if_pc_from_handle *out, cerrno *results, uint32_t count);
/* Four non-zero values, passed to the shims unchanged: the first shim (in
 * index order) that answers other than QEL_NO_HANDLER gives the result. */
QEL_API cerrno qel_if_get_port_channel_from_id(uint32_t app_handle, uint64_t v1, uint64_t v2, uint64_t v3,
                                               uint64_t v4);
/* QEL_NO_HANDLER after the argument check. */
QEL_API cerrno qel_if_get_port_channel_member_count(uint32_t app_handle, uint64_t v1, uint64_t v2, uint64_t v3,
                                                    uint64_t v4);
QEL_API cerrno qel_if_get_port_channel_state(uint32_t app_handle, uint64_t v1, uint64_t v2, uint64_t v3,
                                             uint64_t v4);

/* Bridge-domain lookups, as the port-channel lookup. */
QEL_API cerrno qel_if_get_bd_from_id(uint32_t app_handle, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4);
QEL_API cerrno qel_if_get_bd_from_name(uint32_t app_handle, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4);

/* A bridge-domain iteration filter: the marker, then the shims' part. */
typedef struct qel_if_bd_iteration_filter_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t reserved;
    uint64_t words[7];
} qel_if_bd_iteration_filter;
/* What the starting shim hands back; the rest is the shim's. */
typedef struct qel_if_bd_iterator_ {
    uint32_t app_handle; /* written by the shim */
    uint32_t shim_index; /* written by the service; QEL_IF_BD_NO_SHIM: none */
} qel_if_bd_iterator;
#define QEL_IF_BD_NO_SHIM 0xffffffffu

/* Zeroes the filter and writes the marker; NULL is ignored. */
QEL_API void qel_if_bd_iteration_filter_init(qel_if_bd_iteration_filter *filter);
/* Offers the start to the shims in index order: the first answer other
 * than QEL_NO_HANDLER is the result. */
QEL_API cerrno qel_if_bd_iterator_start(uint32_t app_handle, qel_if_bd_iteration_filter *filter,
                                        qel_if_bd_iterator **iterator);
/* The owning shim's next and end, their results unchanged; QEL_NO_HANDLER
 * for an iterator without a shim; QEL_IF_ERR_INVALID for another
 * application's iterator or a shim that no longer serves it. */
QEL_API cerrno qel_if_bd_iterator_get_next(uint32_t app_handle, qel_if_bd_iterator *iterator, uint64_t *bd_id);
QEL_API cerrno qel_if_bd_iterator_end(uint32_t app_handle, qel_if_bd_iterator *iterator);

/* Bulk read of "generic_stats": each interface's shim receives
 * {list_len, list, &records[i]}. count at most 0xffffffff. */
QEL_API cerrno qel_if_bulk_get_stat(uint32_t app_handle, const uint64_t *ifhs, uint64_t count, const uint32_t *list,
                                    uint64_t list_len, cerrno *results, qel_if_stat_record *records);

/* ---- Configuration requests ----
 *
 * An application bound with QEL_IF_OPTION_BIND_CFG asks the shim in slot 0
 * for configuration changes (opcode 101), queries (102) and interface
 * configurations (103), each an asynchronous operation over an array of
 * entries. The shim's asynchronous handler runs on the caller's thread, its
 * synchronous one on the sync worker; either fills the service's result
 * record (value slots of 16 bytes), and the application copies it out with
 * the matching _get_result once the operation completed. Refused while the
 * network services are not started (QEL_IF_ERR_NO_MARKER). */

#define QEL_IF_OP_CFG 101u
#define QEL_IF_OP_CFG_QUERY 102u
#define QEL_IF_OP_CFG_INTF 103u

/* Configuration attribute kinds. */
#define QEL_IF_CFG_ATTR_ADMIN 0
#define QEL_IF_CFG_ATTR_MTU 1
#define QEL_IF_CFG_ATTR_ENCAP_DOT1Q 2
#define QEL_IF_CFG_ATTR_BW 3
#define QEL_IF_CFG_ATTR_MAC 4
#define QEL_IF_CFG_ATTR_ADDRESS 5
#define QEL_IF_CFG_ATTR_DESCRIPTION 6
#define QEL_IF_CFG_ATTR_LAYER2 7
#define QEL_IF_CFG_ATTR_SWITCHPORT_MODE 8
#define QEL_IF_CFG_ATTR_IPV4_REDIRECTS 9
#define QEL_IF_CFG_ATTR_IPV6_REDIRECTS 10
#define QEL_IF_CFG_ATTR_IPV4_UNREACHABLES 11
#define QEL_IF_CFG_ATTR_IPV6_UNREACHABLES 12
#define QEL_IF_CFG_ATTR_IPV4_PROXY_ARP 13
#define QEL_IF_CFG_ATTR_IPV4_HELPER_ADDRESS 14
#define QEL_IF_CFG_ATTR_SPEED 15
#define QEL_IF_CFG_ATTR_DUPLEX_MODE 16
#define QEL_IF_CFG_ATTR_INPUT_FLOW_CONTROL 17
#define QEL_IF_CFG_ATTR_OUTPUT_FLOW_CONTROL 18
#define QEL_IF_CFG_ATTR_AUTO_NEG 19
#define QEL_IF_CFG_ATTR_FORWARD_CLASS 20
#define QEL_IF_CFG_OPENFLOW_STATE 21

/* One value slot of a result. */
typedef struct qel_if_cfg_value_ {
    uint8_t bytes[16];
} qel_if_cfg_value;

/* Entries (32 bytes each); the fields past those the service reads are
 * agreed between the application and the shim. */
typedef struct qel_if_cfg_req_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t attr_type; /* QEL_IF_CFG_ATTR_* */
    uint64_t num_values; /* value slots of this entry's result */
    uint64_t if_handle;
    void *data;
} qel_if_cfg_req;
QEL_STATIC_ASSERT(sizeof(qel_if_cfg_req) == 32, "a configuration entry is 32 bytes");
typedef struct qel_if_cfg_query_req_ {
    uint32_t magic;
    uint32_t attr_type;
    uint64_t num_values;
    uint64_t value; /* copied into the result */
    uint64_t if_handle;
} qel_if_cfg_query_req;
QEL_STATIC_ASSERT(sizeof(qel_if_cfg_query_req) == 32, "a query entry is 32 bytes");
/* Names either an existing interface or one to create, not both. */
typedef struct qel_if_cfg_intf_req_ {
    uint32_t magic;
    uint32_t if_index; /* an existing interface */
    uint32_t new_type; /* an interface to create: type and unit */
    uint32_t new_unit;
    uint64_t data[2];
} qel_if_cfg_intf_req;
QEL_STATIC_ASSERT(sizeof(qel_if_cfg_intf_req) == 32, "an interface entry is 32 bytes");

/* Outer requests. */
typedef struct qel_if_cfg_req_attr_ {
    uint32_t magic;
    uint32_t flags; /* copied into the result */
    uint64_t count;
    qel_if_cfg_req *requests;
} qel_if_cfg_req_attr;
typedef struct qel_if_cfg_query_req_attr_ {
    uint32_t magic;
    uint64_t count;
    qel_if_cfg_query_req *requests;
} qel_if_cfg_query_req_attr;
typedef struct qel_if_cfg_interface_req_attr_ {
    uint32_t magic;
    uint32_t flags;
    uint64_t count;
    qel_if_cfg_intf_req *interface_requests;
} qel_if_cfg_interface_req_attr;

/* Results. The service's are malloc'd with their buffers; the
 * application's have their buffers allocated by the application. */
struct qel_if_cfg_res_attr_ {
    uint64_t count;
    uint32_t flags;
    qel_if_cfg_req *requests;
    qel_if_cfg_value **values; /* one buffer per entry of its num_values slots */
};
typedef struct qel_if_cfg_query_res_ {
    qel_if_cfg_value *values; /* the entry's num_values slots */
    uint64_t value;
} qel_if_cfg_query_res;
QEL_STATIC_ASSERT(sizeof(qel_if_cfg_query_res) == 16, "a query result element is 16 bytes");
struct qel_if_cfg_query_res_attr_ {
    uint64_t count;
    qel_if_cfg_query_req *requests;
    qel_if_cfg_query_res *results;
};
struct qel_if_cfg_intf_res_attr_ {
    uint64_t count;
    uint32_t flags;
    qel_if_cfg_intf_req *requests;
    qel_if_cfg_value *values; /* count slots */
};

/* Write the marker and zero the fields named; NULL is recorded and
 * ignored. */
QEL_API void qel_if_cfg_req_attr_init(qel_if_cfg_req_attr *req);
QEL_API void qel_if_cfg_req_init(qel_if_cfg_req *req);
QEL_API void qel_if_cfg_query_req_attr_init(qel_if_cfg_query_req_attr *req);
QEL_API void qel_if_cfg_query_req_init(qel_if_cfg_query_req *req);
QEL_API void qel_if_cfg_interface_req_attr_init(qel_if_cfg_interface_req_attr *req);
QEL_API void qel_if_cfg_intf_req_init(qel_if_cfg_intf_req *req);

/* Start an operation and fill *handle: 0 (the completion comes); the
 * checks' codes (QEL_IF_ERR_NO_MARKER before the start or for a record
 * without its marker, QEL_IF_ERR_INVALID, QEL_IF_ERR_NOT_FOUND without
 * QEL_IF_OPTION_BIND_CFG); QEL_NO_HANDLER when the shim in slot 0 has no
 * handler; the async layer's or the handler's refusal. */
QEL_API cerrno qel_if_cfg_async(uint32_t app_handle, qel_if_cfg_req_attr *req, qel_async_req *areq,
                                qel_async_handle *handle);
QEL_API cerrno qel_if_cfg_query_async(uint32_t app_handle, qel_if_cfg_query_req_attr *req, qel_async_req *areq,
                                      qel_async_handle *handle);
QEL_API cerrno qel_if_cfg_interface_async(uint32_t app_handle, qel_if_cfg_interface_req_attr *req,
                                          qel_async_req *areq, qel_async_handle *handle);
/* The completed operation's result: 0 with *os_status 0 and *res filled;
 * 0 with the shim's non-zero status in *os_status; the service's own
 * failure; QEL_ASYNC_PENDING before the result (the operation stays);
 * QEL_IF_ERR_WRONG_OPCODE; QEL_IF_ERR_INVALID. The operation ends unless
 * pending or of another opcode. */
QEL_API cerrno qel_if_cfg_get_result(qel_async_handle *handle, int32_t *os_status, qel_if_cfg_res_attr *res);
QEL_API cerrno qel_if_cfg_query_get_result(qel_async_handle *handle, int32_t *os_status,
                                           qel_if_cfg_query_res_attr *res);
QEL_API cerrno qel_if_cfg_interface_get_result(qel_async_handle *handle, int32_t *os_status,
                                               qel_if_cfg_intf_res_attr *res);

/* "QEL_IF_CFG_ATTR_ADMIN" ..., "Invalid Attribute" for another value. */
QEL_API const char *qel_if_cfg_attr_type_to_string(int32_t type);

QEL_END_DECLS

/* The shim's side. */
#include <qel/qel_if_shim.h>

#endif /* QEL_QEL_IF_H */
