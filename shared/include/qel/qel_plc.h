/*
 * Policy service, the client's side: binding to the policy shims, object
 * handles, and the records of operation lists.
 *
 * A hosted application binds as a client of a type and an ID
 * (qel_plc_bind_async). The bind is handed to every registered policy shim
 * at once and completes when all of them have reported, from their threads,
 * the sync worker or the client's own: the completion comes as for every
 * asynchronous operation (qel_async.h), and qel_plc_bind_get_result then
 * gives the client handle and the bind's status. A client that gave a
 * bind-status watch hears later changes of its bind status there. Every
 * later policy request names the client handle; qel_plc_unbind ends the
 * binding, and the shims are told once the last request that holds it ends.
 *
 * Completions and bind-status events of a client that named a dispatch
 * manager run there as jobs, one at a time in report order; a client that
 * named none is called back on the reporting thread.
 *
 * Class maps, policy maps and classes are named by 64-bit handles:
 *   bits 63-61  the owning shim's id (0: no shim)
 *   bit  60     an inline class
 *   bit  54     made by an operation of configuration mode 0 (handles the
 *               service makes)
 *   bits 31-0   the id in the object's handle pool (handles the service
 *               makes)
 * 0x00ffffffffffffff is the class-default class.
 *
 * Results are 0 or a composite error code (qel_cerrno.h). Failures write
 * one record whose code ("PLERROR016" ...) is its first %s to the process's
 * error buffer; events ("PLEVENT005" ...) go to "qel.plc.buffer.events"
 * (plc_dbg in qel_plc_shim.h): start, stop, binds and unbinds at level 6,
 * each operation's and handler's steps at level 7.
 */
#ifndef QEL_QEL_PLC_H
#define QEL_QEL_PLC_H

#include <stdbool.h>
#include <stdint.h>

#include <qel/qel_async.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_plc_holder.h>

QEL_BEGIN_DECLS

/* Results of the policy service beside the asynchronous layer's. */
#define QEL_PLC_ERR_NOT_PERMITTED 0xa0000001u /* class-default, op type */
#define QEL_PLC_ERR_NOT_FOUND 0xa0000002u     /* not started, unknown id */
#define QEL_PLC_ERR_MIXED_SHIMS 0xa000000du   /* a list reaching two shims */
#define QEL_PLC_ERR_BUSY 0xa0000010u          /* started already, in use */
#define QEL_PLC_ERR_DUPLICATE 0xa0000011u     /* id or type/ID taken */
#define QEL_PLC_ERR_FULL 0xa000001cu          /* seven shims registered */
#define QEL_PLC_ERR_WRONG_OPCODE 0xa000002au  /* result asked of another operation */
#define QEL_PLC_ERR_BAD_MAGIC 0xa000004au     /* a record without QEL_INIT_MAGIC */

/* Opcodes of the policy operations. */
#define QEL_PLC_OPCODE_BIND 201u
#define QEL_PLC_OPCODE_CMAP_SET 202u
#define QEL_PLC_OPCODE_PMAP_SET 203u
#define QEL_PLC_OPCODE_CMAP_GET_HANDLES 205u
#define QEL_PLC_OPCODE_PMAP_GET_HANDLES 206u
#define QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE 207u
#define QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE 208u
#define QEL_PLC_OPCODE_CMAP_GET_BY_NAME 209u
#define QEL_PLC_OPCODE_PMAP_GET_BY_NAME 210u
#define QEL_PLC_OPCODE_CMAP_ITR 211u
#define QEL_PLC_OPCODE_PMAP_ITR 212u
#define QEL_PLC_OPCODE_CLASS_GET_HANDLES 213u
#define QEL_PLC_OPCODE_STAT_GET 214u
#define QEL_PLC_OPCODE_STAT_CLEAR 215u
#define QEL_PLC_OPCODE_CLIENT_DATA 216u

/* ---- Object handles ---- */

#define QEL_PLC_HANDLE_SHIM_SHIFT 61
#define QEL_PLC_HANDLE_SHIM_MASK (UINT64_C(7) << QEL_PLC_HANDLE_SHIM_SHIFT)
#define QEL_PLC_HANDLE_INLINE (UINT64_C(1) << 60)
#define QEL_PLC_HANDLE_CFG_MODE0 (UINT64_C(1) << 54)
#define QEL_PLC_HANDLE_ID_MASK UINT64_C(0xffffffff)
/* The class-default class: no shim bits, all 56 low bits set. */
#define QEL_PLC_CLASS_DEFAULT_HANDLE UINT64_C(0x00ffffffffffffff)
/* The shim id a handle names (0: none). */
#define QEL_PLC_HANDLE_SHIM(h) ((uint32_t)((uint64_t)(h) >> QEL_PLC_HANDLE_SHIM_SHIFT))

/* Sizes of the handle pools. */
#define QEL_PLC_MAX_CLIENTS 128u
#define QEL_PLC_MAX_CMAPS 10000u
#define QEL_PLC_MAX_PMAPS 10000u
#define QEL_PLC_MAX_CLASSES 50000u

/* Maximum and in-use count of each pool. */
typedef struct qel_plc_handle_count_ {
    uint32_t client_max;
    uint32_t clients;
    uint32_t cmap_max;
    uint32_t cmaps;
    uint32_t pmap_max;
    uint32_t pmaps;
    uint32_t class_max;
    uint32_t classes;
} qel_plc_handle_count;
QEL_STATIC_ASSERT(sizeof(qel_plc_handle_count) == 32, "eight u32");

/* All eight counts; 0xa0000016 for NULL. A pool that does not exist counts
 * 0 in use. */
QEL_API cerrno qel_plc_get_handle_count(qel_plc_handle_count *count);

/* ---- Clients ---- */

typedef enum qel_plc_client_type_ {
    QEL_PLC_CLIENT_NONE = 0,
    QEL_PLC_CLIENT_TEST = 1,
    QEL_PLC_CLIENT_RSVP = 2,
    QEL_PLC_CLIENT_DARVE = 3,
    QEL_PLC_CLIENT_YOB = 4,
    QEL_PLC_CLIENT_NAT = 5,
    QEL_PLC_CLIENT_FIREWALL = 6,
    QEL_PLC_CLIENT_IPS = 7,
    QEL_PLC_CLIENT_GEX = 8,
    QEL_PLC_CLIENT_BOLN = 9,
    QEL_PLC_CLIENT_HAV = 10,
    QEL_PLC_CLIENT_IPMCAST = 11,
    QEL_PLC_CLIENT_TRAFFIC_DYN = 12,
    QEL_PLC_CLIENT_MUFT = 13,
    QEL_PLC_CLIENT_ZUT = 14,
    QEL_PLC_CLIENT_ANCP = 15,
    QEL_PLC_CLIENT_KRO = 16,
    QEL_PLC_CLIENT_LUPO = 17,
    QEL_PLC_CLIENT_RIW = 18,
    QEL_PLC_CLIENT_PLONK = 19,
    QEL_PLC_CLIENT_CLI = 20,
    QEL_PLC_CLIENT_TYPE_MAX = 20
} qel_plc_client_type;

/* "NONE", "TEST", ... "CLI"; NULL above 20. */
QEL_API const char *qel_plc_client_type_to_name(uint32_t type);

/* A client's type and ID, compared as one pair. */
typedef struct qel_plc_client_ids_ {
    uint32_t type;
    uint32_t id;
} qel_plc_client_ids;

/* True when type and ID are both equal; false when either is NULL. */
QEL_API bool qel_plc_compare_client_ids(const qel_plc_client_ids *a, const qel_plc_client_ids *b);

typedef struct qel_plc_bind_attr_ {
    uint32_t magic;    /* QEL_INIT_MAGIC */
    uint32_t type;     /* qel_plc_client_type */
    uint32_t id;
    qel_dm_handle qdm; /* where completions and events run; 0 for none */
    void *user_data;   /* handed to the shims */
} qel_plc_bind_attr;

/* A change of a client's bind status, in the shape of a qel_async_handle:
 * the client handle in place of the op id, the status in place of the
 * opcode. */
typedef struct qel_plc_bind_status_event_ {
    uint32_t client_handle;
    uint32_t status;
    uint32_t user_value; /* 0 */
    void *user_data;     /* the watch's */
} qel_plc_bind_status_event;
QEL_STATIC_ASSERT(sizeof(qel_plc_bind_status_event) == sizeof(qel_async_handle),
                  "a bind-status event has the shape of an async handle");

typedef void (*qel_plc_bind_status_cb)(qel_plc_bind_status_event *event);

typedef struct qel_plc_bind_status_watch_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    qel_plc_bind_status_cb callback;
    void *user_data;
} qel_plc_bind_status_watch;

typedef struct qel_plc_bind_result_ {
    uint32_t client_handle;
    uint32_t status; /* 0 bound; QEL_ASYNC_PENDING: the watch tells later */
} qel_plc_bind_result;

/* Clear the record and write the marker; 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_bind_attr_init(qel_plc_bind_attr *attr);
QEL_API cerrno qel_plc_bind_status_watch_init(qel_plc_bind_status_watch *watch);

/* Binds a client of attr's type and ID (watch may be NULL). On 0 the client
 * handle and the operation's handle (opcode 201) are written; the result
 * comes once every registered shim has reported. 0xa0000016 for a NULL
 * argument, a type above 20 or a watch without callback; 0xa0000002 while
 * the network services are stopped or no shim is registered; 0xa000004a for
 * a record without its marker; 0xa0000011 while a binding of the same type
 * and ID lives; or the failure of a shim's handler. */
QEL_API cerrno qel_plc_bind_async(const qel_plc_bind_attr *attr, const qel_plc_bind_status_watch *watch,
                                  const qel_async_req *req, uint32_t *client_handle,
                                  qel_async_handle *handle);
/* Fetches the bind's result and ends the operation. The status is the first
 * shim's failure, else QEL_ASYNC_PENDING when a shim will report later,
 * else 0. The binding is bound when it is 0; a failure withdraws the client
 * handle; pending leaves it for the watch. Returns the service's own
 * outcome: 0, QEL_ASYNC_PENDING (not all shims reported yet; the operation
 * stays), 0xa000002a for another opcode, 0xa0000002 when the client is gone
 * or the operation unknown. */
QEL_API cerrno qel_plc_bind_get_result(const qel_async_handle *handle, qel_plc_bind_result *result);
/* Ends the binding and sets *client_handle to 0: its queued completions and
 * events are dropped and its pending operations other than the bind end
 * (a waiter wakes). The shims are told when the last holder lets go. */
QEL_API cerrno qel_plc_unbind(uint32_t *client_handle);
/* *status: 0 when bound, 1 otherwise. */
QEL_API cerrno qel_plc_get_bind_status(uint32_t client_handle, uint32_t *status);

/* ---- Start and stop (network-services start and stop call them) ---- */

/* Starts policy with the shims registered now: the pools, the class-default
 * class map and each shim's init. With no shim registered it makes nothing
 * and answers 0. The argument is not used. */
QEL_API cerrno qel_plc_init(uint32_t arg);
/* Stops policy: each shim's fini; pools that still hold ids stay for the
 * next start. */
QEL_API void qel_plc_fini(void);

/* ---- Operation lists ----
 *
 * An application changes class maps or policy maps in batches: it builds
 * a list of operations of one kind (made by qel_plc_create_cmap_olist or
 * qel_plc_create_pmap_olist, and sent only by the set request of that
 * kind), fills each operation's holders, and sends the whole list to the
 * one shim that owns its objects. A list goes to the shim whose id it holds
 * when it is sent: a create takes its table handle's shim, an operation on
 * an existing object its handle's, and an object of another shim cannot
 * join (0xa000000d; 0xa0000016 for a create's table handle). A refused add
 * leaves the list as it was.
 *
 * From a set that returned 0 until its completion the list is the shim's:
 * the shim writes each operation's, class's and element's status and the
 * handles of created objects. The application then fetches the result
 * (once), reads the statuses and deletes the list, which also deletes the
 * handles of the objects the shim deleted (status 0). A list deleted while
 * its set is outstanding goes when the set ends. The records have no lock:
 * one thread builds a list. */

typedef struct qel_plc_olist_ qel_plc_olist;
typedef struct qel_plc_op_cmap_ qel_plc_op_cmap;
typedef struct qel_plc_op_pmap_ qel_plc_op_pmap;
typedef struct qel_plc_op_class_ qel_plc_op_class;
struct qel_plc_client_bind_;

typedef struct qel_plc_olist_attr_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
} qel_plc_olist_attr;

/* The part of a list that a set request hands to its shim. */
typedef struct qel_plc_olist_req_ {
    qel_plc_olist *list;
    struct qel_plc_client_bind_ *client_bind; /* the sending client's */
    uint64_t table_handle;                    /* the last create's */
    uint16_t shim_id;                         /* 0: not set yet */
    uint64_t user_ctx;
} qel_plc_olist_req;

/* Op types of class-map operations. */
#define QEL_PLC_CMAP_OP_CREATE 0u
#define QEL_PLC_CMAP_OP_MODIFY 1u
#define QEL_PLC_CMAP_OP_REPLACE 2u
#define QEL_PLC_CMAP_OP_DELETE 3u

/* Presence bits of qel_plc_op_cmap_info.flags. */
#define QEL_PLC_CMAP_HAS_HANDLE (1u << 0)
#define QEL_PLC_CMAP_HAS_CLIENT_VALUE (1u << 1)
#define QEL_PLC_CMAP_HAS_NAME (1u << 2)
#define QEL_PLC_CMAP_HAS_TABLE (1u << 3)
#define QEL_PLC_CMAP_HAS_CFG_MODE (1u << 4)
#define QEL_PLC_CMAP_HAS_MATCH_OPER (1u << 5)
#define QEL_PLC_CMAP_HAS_REPLACE_FILTER (1u << 6)
#define QEL_PLC_CMAP_HAS_STATUS (1u << 7)
#define QEL_PLC_CMAP_HAS_USER_CTX (1u << 8)

#define QEL_PLC_NAME_SIZE 32

/* What a shim reads and writes of a class-map operation. */
typedef struct qel_plc_op_cmap_info_ {
    uint32_t op_type;
    uint64_t cmap_handle; /* a create's new handle is written by the shim */
    uint64_t client_value;
    char name[QEL_PLC_NAME_SIZE];
    uint64_t table_handle;
    uint32_t cfg_mode;   /* 0 or 1 */
    uint32_t match_oper; /* 0 or 1 */
    uint32_t replace_filter;
    uint32_t status; /* the shim's result for this operation */
    uint64_t user_ctx;
    uint16_t flags; /* QEL_PLC_CMAP_HAS_... */
} qel_plc_op_cmap_info;

/* Op types of policy-map operations. */
#define QEL_PLC_PMAP_OP_CREATE 0u
#define QEL_PLC_PMAP_OP_MODIFY 1u
#define QEL_PLC_PMAP_OP_DELETE 2u
#define QEL_PLC_PMAP_OP_ACTIVATE 3u
#define QEL_PLC_PMAP_OP_DEACTIVATE 4u

#define QEL_PLC_PMAP_HAS_HANDLE (1u << 0)
#define QEL_PLC_PMAP_HAS_NAME (1u << 1)
#define QEL_PLC_PMAP_HAS_TABLE (1u << 2)
#define QEL_PLC_PMAP_HAS_CFG_MODE (1u << 3)
#define QEL_PLC_PMAP_HAS_CLIENT_VALUE (1u << 4)
#define QEL_PLC_PMAP_HAS_STATUS (1u << 5)
#define QEL_PLC_PMAP_HAS_USER_CTX (1u << 6)

typedef struct qel_plc_op_pmap_info_ {
    uint32_t op_type;
    uint64_t pmap_handle;
    char name[QEL_PLC_NAME_SIZE];
    uint64_t table_handle;
    uint32_t cfg_mode;
    uintptr_t client_value;
    uint32_t status;
    uint64_t user_ctx;
    uint8_t flags; /* QEL_PLC_PMAP_HAS_... */
} qel_plc_op_pmap_info;

/* Where a policy class goes among the classes of its map. */
typedef struct qel_plc_class_order_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t position;
    uint64_t value;
    uint64_t before_handle; /* the class it goes before, position 2 */
} qel_plc_class_order;
QEL_STATIC_ASSERT(sizeof(qel_plc_class_order) == 24, "marker, position, two 64-bit values");

/* The position that places a class before the class of before_handle; the
 * shim interprets the others. */
#define QEL_PLC_CLASS_ORDER_BEFORE 2u

/* Class kinds and op types of class operations. */
#define QEL_PLC_CLASS_POLICY 0u
#define QEL_PLC_CLASS_INLINE 1u
#define QEL_PLC_CLASS_OP_ADD 0u
#define QEL_PLC_CLASS_OP_MODIFY 1u
#define QEL_PLC_CLASS_OP_REPLACE 2u
#define QEL_PLC_CLASS_OP_REMOVE 3u

#define QEL_PLC_CLASS_HAS_HANDLE (1u << 0)
#define QEL_PLC_CLASS_HAS_CFG_MODE (1u << 1)
#define QEL_PLC_CLASS_HAS_INLINE_VALUE (1u << 2)
#define QEL_PLC_CLASS_HAS_ORDER (1u << 3)
#define QEL_PLC_CLASS_HAS_CLIENT_VALUE (1u << 4)
#define QEL_PLC_CLASS_HAS_CMAP (1u << 5)
#define QEL_PLC_CLASS_HAS_TIMEOUT (1u << 6)
#define QEL_PLC_CLASS_HAS_REPLACE_FILTER (1u << 7)
#define QEL_PLC_CLASS_HAS_STATS (1u << 8)
#define QEL_PLC_CLASS_HAS_MATCH_OPER (1u << 9)
#define QEL_PLC_CLASS_HAS_STATUS (1u << 10)
#define QEL_PLC_CLASS_HAS_USER_CTX (1u << 11)

typedef struct qel_plc_op_class_info_ {
    uint32_t class_kind; /* QEL_PLC_CLASS_POLICY or _INLINE */
    uint32_t op_type;
    uint32_t cfg_mode; /* the policy-map operation's */
    uint64_t class_handle;
    uintptr_t client_value;
    uint32_t inline_value;
    qel_plc_class_order order;
    uint64_t cmap_handle;
    uint64_t timeout;
    uint32_t replace_filter;
    void *stats; /* 48 bytes the shim fills, for a remove with statistics */
    uint32_t match_oper;
    uint32_t status;
    uint64_t user_ctx;
    uint16_t flags; /* QEL_PLC_CLASS_HAS_... */
} qel_plc_op_class_info;

/* What the set requests' _get_result calls fill. */
typedef struct qel_plc_olist_result_ {
    uint32_t status; /* the shim's overall result */
    qel_plc_olist *list;
} qel_plc_olist_result;

/* The list's calls. Each NULL argument is refused with 0xa0000016. */

/* Writes the marker. */
QEL_API cerrno qel_plc_olist_attr_init(qel_plc_olist_attr *attr);
/* A new empty list into *list (NULL first); 0xa000004a without the
 * attributes' marker, 0xa000000c. */
QEL_API cerrno qel_plc_create_cmap_olist(const qel_plc_olist_attr *attr, qel_plc_olist **list);
QEL_API cerrno qel_plc_create_pmap_olist(const qel_plc_olist_attr *attr, qel_plc_olist **list);
/* Frees the list with its operations and sets *list to NULL; deletes the
 * handle of each object whose delete (or class remove) the shim answered
 * with status 0. */
QEL_API cerrno qel_plc_delete_cmap_olist(qel_plc_olist **list);
QEL_API cerrno qel_plc_delete_pmap_olist(qel_plc_olist **list);
QEL_API cerrno qel_plc_olist_get_num_cmap(const qel_plc_olist *list, uint64_t *count);
QEL_API cerrno qel_plc_olist_get_num_pmap(const qel_plc_olist *list, uint64_t *count);
/* The first operation (prev NULL) or the one after prev; NULL at the end
 * and for a NULL list. */
QEL_API qel_plc_op_cmap *qel_plc_olist_cmap_get_next(qel_plc_olist *list, qel_plc_op_cmap *prev);
QEL_API qel_plc_op_pmap *qel_plc_olist_pmap_get_next(qel_plc_olist *list, qel_plc_op_pmap *prev);
/* The list's user context, handed to the shim in the request part. */
QEL_API cerrno qel_plc_olist_cmap_set_ctx(qel_plc_olist *list, uint64_t ctx);
QEL_API cerrno qel_plc_olist_cmap_get_ctx(const qel_plc_olist *list, uint64_t *ctx);
QEL_API cerrno qel_plc_olist_pmap_set_ctx(qel_plc_olist *list, uint64_t ctx);
QEL_API cerrno qel_plc_olist_pmap_get_ctx(const qel_plc_olist *list, uint64_t *ctx);

/* True when the class map of handle has the key "class-default"; a handle
 * without a key record is not (its lookup is recorded). */
QEL_API bool plc_is_class_default_cmap(uint64_t handle);

/* Class-map operations: each appends one operation and hands it out.
 * Create: cfg mode and match oper 0 or 1, a non-zero table handle, a name
 * of up to 31 characters (NULL for none; "class-default" is refused with
 * 0xa0000001). Modify, replace (filter 1, 2, 256 or 512) and delete: the
 * class map's shim must be registered; the class-default class map is
 * refused with 0xa0000001. 0xa000000c. */
QEL_API cerrno qel_plc_olist_create_cmap(qel_plc_olist *list, uint32_t cfg_mode, const char *name, uint64_t table_handle, uint32_t match_oper, uint64_t client_value, qel_plc_op_cmap **op);
QEL_API cerrno qel_plc_olist_modify_cmap(qel_plc_olist *list, uint64_t cmap_handle, qel_plc_op_cmap **op);
QEL_API cerrno qel_plc_olist_replace_cmap(qel_plc_olist *list, uint64_t cmap_handle, uint32_t replace_filter, qel_plc_op_cmap **op);
QEL_API cerrno qel_plc_olist_delete_cmap(qel_plc_olist *list, uint64_t cmap_handle, qel_plc_op_cmap **op);
/* NULL (recorded) for NULL. The match holder of a create or replace is
 * add-only. */
QEL_API qel_plc_op_cmap_info *qel_plc_op_cmap_get_info(qel_plc_op_cmap *op);
QEL_API qel_plc_match_holder *qel_plc_op_cmap_get_match_holder(qel_plc_op_cmap *op);
QEL_API cerrno qel_plc_op_cmap_set_ctx(qel_plc_op_cmap *op, uint64_t ctx);

/* Policy-map operations. Create: cfg mode 0 or 1; a table handle of 0 is
 * taken while the list has no shim. Modify, delete, activate, deactivate:
 * the policy map's shim must be registered. */
QEL_API cerrno qel_plc_olist_create_pmap(qel_plc_olist *list, uint32_t cfg_mode, const char *name, uint64_t table_handle, uintptr_t client_value, qel_plc_op_pmap **op);
QEL_API cerrno qel_plc_olist_modify_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op);
QEL_API cerrno qel_plc_olist_delete_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op);
QEL_API cerrno qel_plc_olist_activate_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op);
QEL_API cerrno qel_plc_olist_deactivate_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op);
/* NULL for NULL (not recorded). */
QEL_API qel_plc_op_pmap_info *qel_plc_op_pmap_get_info(qel_plc_op_pmap *op);
QEL_API qel_plc_target_holder *qel_plc_op_pmap_get_target_holder(qel_plc_op_pmap *op);
QEL_API cerrno qel_plc_op_pmap_get_num_class(const qel_plc_op_pmap *op, uint64_t *count);
/* The first class operation (prev NULL) or the one after prev. */
QEL_API qel_plc_op_class *qel_plc_op_class_get_next(qel_plc_op_pmap *op, qel_plc_op_class *prev);
QEL_API cerrno qel_plc_op_pmap_set_ctx(qel_plc_op_pmap *op, uint64_t ctx);

/* Classes of a policy-map operation, all of one kind (a mix is refused
 * with 0xa0000001) and of its shim (0xa000000d). A policy class refers to
 * a class map (not class-default, 0xa0000001); an inline class carries its
 * matches and needs the operation's shim set (0xa000000d). Replace and
 * remove belong to a modify (0xa0000001); so does a modify of any class but
 * class-default, which can be modified in any operation and never removed
 * (0xa0000001). A class handle's bit 60 gives the class kind. */
QEL_API cerrno qel_plc_class_order_init(qel_plc_class_order *order);
QEL_API cerrno qel_plc_op_pmap_add_pclass(qel_plc_op_pmap *op, const qel_plc_class_order *order, uint64_t cmap_handle, uintptr_t client_value, qel_plc_op_class **klass);
QEL_API cerrno qel_plc_op_pmap_add_iclass(qel_plc_op_pmap *op, uint32_t inline_value, uintptr_t client_value, qel_plc_op_class **klass);
QEL_API cerrno qel_plc_op_pmap_modify_class(qel_plc_op_pmap *op, uint64_t class_handle, qel_plc_op_class **klass);
QEL_API cerrno qel_plc_op_pmap_replace_class(qel_plc_op_pmap *op, uint64_t class_handle, uint32_t replace_filter, qel_plc_op_class **klass);
QEL_API cerrno qel_plc_op_pmap_remove_class(qel_plc_op_pmap *op, uint64_t class_handle, qel_plc_op_class **klass);
/* A remove that asks the shim for the class's statistics too: 48 zeroed
 * bytes at info.stats. The new class operation is the last one. */
QEL_API cerrno qel_plc_op_pmap_remove_class_get_stat(qel_plc_op_pmap *op, uint64_t class_handle);
QEL_API qel_plc_op_class_info *qel_plc_op_class_get_info(qel_plc_op_class *klass);
QEL_API qel_plc_action_holder *qel_plc_op_class_get_action_holder(qel_plc_op_class *klass);
/* An inline class's matches; NULL for a policy class. */
QEL_API qel_plc_match_holder *qel_plc_op_class_get_match_holder(qel_plc_op_class *klass);
QEL_API cerrno qel_plc_op_class_set_timeout(qel_plc_op_class *klass, const uint64_t *timeout);
/* 0 or 1, whatever the class kind. */
QEL_API cerrno qel_plc_op_iclass_set_match_oper_type(qel_plc_op_class *klass, uint32_t match_oper);
QEL_API cerrno qel_plc_op_class_set_ctx(qel_plc_op_class *klass, uint64_t ctx);

/* Sends the list to its shim (opcode 202 class maps, 203 policy maps): 0
 * when the shim has it; the completion comes as for every asynchronous
 * operation. 0xa000004a without the request's marker; 0xa0000016 for an
 * unknown client or a list without a shim; the shim handler's refusal. An
 * empty list is sent like any other. */
QEL_API cerrno qel_plc_olist_cmap_set_async(uint32_t client_handle, qel_plc_olist *list, const qel_async_req *req, qel_async_handle *handle);
QEL_API cerrno qel_plc_olist_pmap_set_async(uint32_t client_handle, qel_plc_olist *list, const qel_async_req *req, qel_async_handle *handle);
/* The shim's overall status and the list, and the operation ends (a
 * result is fetched once): QEL_ASYNC_PENDING before the completion (the
 * operation stays), 0xa000002a for another operation's handle, the
 * lookup's code for an operation that is gone. */
QEL_API cerrno qel_plc_olist_cmap_get_result(const qel_async_handle *handle, qel_plc_olist_result *result);
QEL_API cerrno qel_plc_olist_pmap_get_result(const qel_async_handle *handle, qel_plc_olist_result *result);

QEL_END_DECLS

#endif /* QEL_QEL_PLC_H */
