/*
 * The interface service, the shim's side: the registry of interface shims
 * and their operation tables, the per-application binding records a shim is
 * handed, its reports (bind status, interface and attribute events, generic
 * events, configuration results), the service's calls that take an
 * application's context in place of its handle (the twins of the getters
 * and requests of <qel/qel_if.h>), and the validators shims use.
 *
 * <qel/qel_if.h> includes this header; a shim may include either.
 */
#ifndef QEL_QEL_IF_SHIM_H
#define QEL_QEL_IF_SHIM_H

#include <qel/qel_if.h>

QEL_BEGIN_DECLS

/* ---- Shim registration ---- */

typedef struct qel_if_shim_bind_info_ qel_if_shim_bind_info;
typedef struct qel_if_shim_binding_ qel_if_shim_binding;
typedef struct qel_if_shim_event_reg_ qel_if_shim_event_reg;

/* A shim's operations. Every one but hdl_to_native, the asynchronous
 * configuration handlers and spare takes the application's native handle
 * first (the address of its qel_if_shim_bind_info with this shim). Each
 * returns 0 or a composite code; QEL_NO_HANDLER says the shim does not serve
 * the request. Operations may be called from any application thread at
 * once. */
typedef cerrno (*qel_if_shim_bind_fn)(qel_if_shim_bind_info *info);
typedef cerrno (*qel_if_shim_unbind_fn)(qel_if_shim_bind_info *nh);
typedef cerrno (*qel_if_shim_get_attr_fn)(qel_if_shim_bind_info *nh, uint64_t ifh, qel_if_attr attr,
                                          qel_if_attr_value *value);
typedef cerrno (*qel_if_shim_bulk_get_attr_fn)(qel_if_shim_bind_info *nh, const uint64_t *ifhs,
                                               qel_if_attr attr, qel_if_attr_value *values,
                                               cerrno *results, uint32_t count);
typedef cerrno (*qel_if_shim_event_reg_fn)(qel_if_shim_bind_info *nh, qel_if_shim_event_reg *reg);
typedef cerrno (*qel_if_shim_get_handle_fn)(qel_if_shim_bind_info *nh, const char *name,
                                            uint64_t *ifh);
typedef cerrno (*qel_if_shim_bulk_get_handle_fn)(qel_if_shim_bind_info *nh, const char *const *names,
                                                 uint64_t *ifhs, cerrno *results, uint32_t count);
typedef cerrno (*qel_if_shim_mac_filter_fn)(qel_if_shim_bind_info *nh, uint64_t ifh, uint32_t value,
                                            void *arg);
typedef cerrno (*qel_if_shim_mac_filter_all_fn)(qel_if_shim_bind_info *nh, uint64_t ifh);
typedef cerrno (*qel_if_shim_hdl_to_native_fn)(uint64_t ifh, void *out, uint32_t shim_index);
typedef cerrno (*qel_if_shim_attr_redirect_fn)(qel_if_shim_bind_info *nh,
                                               const qel_if_attr_redirect *what, uint32_t *shim_index);
typedef cerrno (*qel_if_shim_has_property_fn)(qel_if_shim_bind_info *nh, uint64_t ifh,
                                              qel_if_property prop, uint8_t *answer);
typedef cerrno (*qel_if_shim_bulk_has_property_fn)(qel_if_shim_bind_info *nh, const uint64_t *ifhs,
                                                   qel_if_property prop, uint8_t *answers,
                                                   cerrno *results, uint32_t count);
/* Synchronous configuration handlers return the op status. */
typedef cerrno (*qel_if_shim_cfg_fn)(qel_if_shim_bind_info *nh, qel_if_cfg_res_attr *res);
typedef cerrno (*qel_if_shim_cfg_async_fn)(qel_if_shim_binding *binding, qel_if_cfg_res_attr *res,
                                           uint32_t op_id);
typedef cerrno (*qel_if_shim_cfg_query_fn)(qel_if_shim_bind_info *nh, qel_if_cfg_query_res_attr *res);
typedef cerrno (*qel_if_shim_cfg_query_async_fn)(qel_if_shim_binding *binding,
                                                 qel_if_cfg_query_res_attr *res, uint32_t op_id);
typedef cerrno (*qel_if_shim_cfg_intf_fn)(qel_if_shim_bind_info *nh, qel_if_cfg_intf_res_attr *res);
typedef cerrno (*qel_if_shim_cfg_intf_async_fn)(qel_if_shim_binding *binding,
                                                qel_if_cfg_intf_res_attr *res, uint32_t op_id);
/* Lookups: the first caller value, the object kind (QEL_IF_OBJ_*), the three
 * other caller values. */
typedef cerrno (*qel_if_shim_lookup_fn)(qel_if_shim_bind_info *nh, uint64_t value, uint32_t kind,
                                        uint64_t v2, uint64_t v3, uint64_t v4);
typedef cerrno (*qel_if_shim_bd_iter_start_fn)(qel_if_shim_bind_info *nh, uint32_t kind,
                                               void *filter, void **iterator);
typedef cerrno (*qel_if_shim_bd_iter_next_fn)(qel_if_shim_bind_info *nh, uint32_t kind,
                                              void *iterator, void *out);
typedef cerrno (*qel_if_shim_bd_iter_end_fn)(qel_if_shim_bind_info *nh, uint32_t kind,
                                             void *iterator);
typedef cerrno (*qel_if_shim_spare_fn)(void);

/* The 27 operation slots, in their order. Required: bind, unbind,
 * get_attr, register_events, deregister_events; the bridge-domain iterator
 * comes as all three or none. */
typedef struct qel_if_shim_ops_ {
    qel_if_shim_bind_fn bind; /* 0, QEL_ASYNC_PENDING (reports later) or a failure */
    qel_if_shim_unbind_fn unbind;
    qel_if_shim_get_attr_fn get_attr;
    qel_if_shim_bulk_get_attr_fn bulk_get_attr;
    qel_if_shim_event_reg_fn register_events;
    qel_if_shim_event_reg_fn deregister_events;
    qel_if_shim_get_handle_fn get_handle_by_name;
    qel_if_shim_bulk_get_handle_fn bulk_get_handle;
    qel_if_shim_mac_filter_fn add_mac_filter;
    qel_if_shim_mac_filter_fn remove_mac_filter;
    qel_if_shim_mac_filter_all_fn remove_all_mac_filters;
    qel_if_shim_hdl_to_native_fn hdl_to_native;
    qel_if_shim_attr_redirect_fn attr_redirect;
    qel_if_shim_has_property_fn has_property;
    qel_if_shim_bulk_has_property_fn bulk_has_property;
    qel_if_shim_cfg_fn cfg;
    qel_if_shim_cfg_async_fn cfg_async;
    qel_if_shim_cfg_query_fn cfg_query;
    qel_if_shim_cfg_query_async_fn cfg_query_async;
    qel_if_shim_cfg_intf_fn cfg_intf;
    qel_if_shim_cfg_intf_async_fn cfg_intf_async;
    qel_if_shim_lookup_fn lookup_by_id;
    qel_if_shim_lookup_fn bd_from_name;
    qel_if_shim_bd_iter_start_fn bd_iter_start;
    qel_if_shim_bd_iter_next_fn bd_iter_next;
    qel_if_shim_bd_iter_end_fn bd_iter_end;
    qel_if_shim_spare_fn spare; /* never called */
} qel_if_shim_ops;
QEL_STATIC_ASSERT(sizeof(qel_if_shim_ops) == 27 * sizeof(void (*)(void)), "27 operation slots");

/* Registration flag: this shim's interface events pass every filter. */
#define QEL_IF_SHIM_FLAG_UNFILTERED 0x1u

/* Filled by the shim after qel_if_shim_registration_init (no marker). */
typedef struct qel_if_shim_registration_ {
    uint32_t index; /* registry slot and shim index, 0-7 */
    uint32_t flags; /* QEL_IF_SHIM_FLAG_* */
    const char *name; /* required, not empty */
    qel_if_shim_ops ops;
} qel_if_shim_registration;

/* A snapshot of the registry (qel_if_backup_shim_reg); the caller frees it
 * with free(). */
typedef struct qel_if_shim_reg_backup_ {
    cerrno first_failure;
    uint32_t count;
    uint8_t present[QEL_IF_MAX_SHIMS];
    qel_if_shim_registration entries[QEL_IF_MAX_SHIMS]; /* names point into names[] */
    char names[QEL_IF_MAX_SHIMS][QEL_IF_NAME_MAX];
} qel_if_shim_reg_backup;

/* Zeroes the record: 0, or QEL_IF_ERR_INVALID for NULL. */
QEL_API cerrno qel_if_shim_registration_init(qel_if_shim_registration *reg);
/* Registers a copy of the record (name included) under its index; checks
 * in order: index above 7 (QEL_IF_ERR_INDEX), registry full (QEL_IF_ERR_FULL),
 * slot occupied (QEL_IF_ERR_IN_USE), name missing, a required slot missing or
 * the bridge-domain iterator group incomplete (QEL_IF_ERR_INVALID), no
 * memory. The first failure since the last clear is kept: it then refuses
 * every bind (and the network services' start) with its code. A NULL record
 * is refused (QEL_IF_ERR_INVALID) without being kept. Shims may register at
 * any time; an application binds to the shims registered when it binds. */
QEL_API cerrno qel_if_shim_register(const qel_if_shim_registration *reg);
/* As qel_if_shim_register. REQUIRES: the registry's mutex ("fs.mutex") held
 * (the network services' own start steps). */
QEL_API cerrno qel_if_shim_register_locked(const qel_if_shim_registration *reg);
/* Removes slot index: 0, QEL_IF_ERR_INDEX, QEL_IF_ERR_NOT_FOUND for an empty
 * slot. Bindings made with the shim keep their copies of its operations;
 * calls in flight through the slot finish with the copy they hold. */
QEL_API cerrno qel_if_shim_deregister(uint32_t index);
/* Forgets the kept first failure. */
QEL_API void qel_if_clear_shim_reg_error(void);
/* The number of occupied slots. */
QEL_API uint32_t qel_if_get_num_shim_reg(void);
/* A snapshot (first failure, count, copies of the entries), or NULL when out
 * of memory. */
QEL_API qel_if_shim_reg_backup *qel_if_backup_shim_reg(void);
/* Empties the registry and forgets the first failure. */
QEL_API void qel_if_clear_shim_reg(void);
/* Puts a snapshot's first failure, count and entries in place of the
 * current ones (those are dropped); the snapshot stays the caller's. 0,
 * QEL_IF_ERR_INVALID for NULL, QEL_IF_ERR_NO_MEMORY (nothing changed). */
QEL_API cerrno qel_if_restore_shim_reg(const qel_if_shim_reg_backup *backup);
/* For shims: the owning shim's hdl_to_native with (ifh, out, its index):
 * QEL_IF_ERR_NOT_FOUND for an empty slot, QEL_NO_HANDLER when it has none. */
QEL_API cerrno qel_if_shim_hdl_to_native_handle(uint64_t ifh, void *out);

/* ---- Application binding ---- */

/* One per application and shim; its address is the native handle. The
 * service owns it; a shim may change *scope during its bind. */
struct qel_if_shim_bind_info_ {
    const char *app_name; /* the service's copy */
    uint32_t app_handle;
    uint32_t shim_index;
    uint32_t *scope;
    qel_dm_handle qdm;   /* the application's, or 0 */
    uint32_t apps_bound; /* application handles in use when it was made (1: the first) */
    uint8_t status_cb;   /* the application gave a bind-status callback */
};

#define QEL_IF_SHIM_BINDING_MAGIC 0x5380c6abu

/* One per application and shim: a copy of the shim's operations. */
struct qel_if_shim_binding_ {
    uint32_t magic; /* QEL_IF_SHIM_BINDING_MAGIC */
    uint32_t shim_index;
    qel_if_shim_ops ops;
    qel_if_shim_bind_info *info;
};

/* A shim's report on one application's binding. */
typedef struct qel_if_shim_bind_status_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t app_handle;
    uint32_t status; /* QEL_IF_BIND_STATUS_* */
    uint32_t detail;
    uint8_t flag;
} qel_if_shim_bind_status;

/* Binds the context to every registered shim (the second half of
 * qel_if_bind). */
QEL_API cerrno qel_if_shim_bind(app_ctx *app);
/* Clears the report and writes the marker: 0 or QEL_IF_ERR_INVALID. */
QEL_API cerrno qel_if_shim_bind_status_init(qel_if_shim_bind_status *status);
/* A shim reports the state of one application's binding. Status 1 ends the
 * application's event registrations and pending operations (the handle
 * stays). The application's callback runs on its dispatch manager:
 * QEL_IF_ERR_INVALID when it gave a callback but no dispatch manager. */
QEL_API cerrno qel_if_shim_report_bind_status(const qel_if_shim_bind_status *status);
/* Reports the status to every bound application that gave a callback: the
 * last failure, or 0. */
QEL_API cerrno qel_if_shim_demux_and_report_bind_status(uint32_t status, uint32_t detail, uint8_t flag);

/* ---- Application handles ---- */

/* Releases the application's bindings with every shim (their unbind): the
 * first failure, or 0. */
QEL_API cerrno qel_if_shim_destroy(app_ctx *app);

/* ---- Events ---- */

/* What a shim's register and deregister event operations receive: the
 * registration's wanted ids. Valid until that deregistration returns. */
struct qel_if_shim_event_reg_ {
    uint32_t reg_handle;
    uint8_t creation; /* callback 0 set */
    uint8_t deletion; /* callback 1 set */
    uint32_t num_ids;
    const uint32_t *ids; /* further ids 2-47 wanted, ascending; NULL when none */
    const qel_if_event_filter *filter;
    void *client_ctx;
    uint32_t regs_in_use; /* registrations in use when it was made */
};

/* A shim's generic event report, after qel_if_shim_event_init. */
typedef struct qel_if_shim_event_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t reg_handle;
    uint32_t cb_id;
    qel_if_event_fn callback;
    const void *object; /* the 64-bit object handle */
    uint64_t object_len;
    const void *arg; /* may be NULL for ids 23-32 */
    uint64_t arg_len;
} qel_if_shim_event;

/* The argument of a creation or deletion report. */
typedef struct qel_if_shim_event_arg_ {
    uint64_t arg_len;
    const void *arg;
} qel_if_shim_event_arg;
/* The argument of an attribute-change report. */
typedef struct qel_if_shim_attr_change_ {
    qel_if_attr attr;
    uint64_t arg_len;
    const void *arg;
} qel_if_shim_attr_change;

QEL_API cerrno qel_if_shim_register_callbacks(app_ctx *app, qel_if_event_reg *reg);
/* Takes the registration back from every shim that has it: the first
 * failure, or 0. */
QEL_API cerrno qel_if_shim_deregister_callbacks(app_ctx *app, qel_if_event_reg *reg);
/* For shims: whether the record wants id (0 and 1: its two flags). */
QEL_API bool qel_if_shim_event_has_cb(const qel_if_shim_event_reg *reg, uint32_t id);
/* Whether the registration's filter lets the event through; arg is read
 * only within arg_len. */
QEL_API bool qel_if_shim_match_event_filter(qel_if_event_reg *reg, uint32_t id, const uint64_t *object,
                                            const void *arg, uint64_t arg_len);
/* Interface creation (id 0) and deletion (id 1) to every registration
 * concerned; after a deletion the interface's contexts leave every context
 * database. 0, or QEL_IF_ERR_INVALID for a missing or short argument (4
 * bytes), which is not delivered. */
QEL_API cerrno qel_if_shim_report_if_creation(uint64_t ifh, const qel_if_shim_event_arg *arg);
QEL_API cerrno qel_if_shim_report_if_deletion(uint64_t ifh, const qel_if_shim_event_arg *arg);
/* An attribute change: ids 2-15 by attribute; QEL_NO_HANDLER for another
 * attribute, QEL_IF_ERR_INVALID for a short argument. */
QEL_API cerrno qel_if_shim_report_attr_change(uint64_t ifh, const qel_if_shim_attr_change *change);
QEL_API cerrno qel_if_shim_event_init(qel_if_shim_event *event);
/* Delivers a generic event to its registration: 0; QEL_IF_ERR_INVALID for
 * bad arguments (a short object or argument included) or an unknown
 * registration or application; QEL_IF_ERR_NO_MARKER; QEL_IF_ERR_NO_MEMORY;
 * or the queueing failure. */
QEL_API cerrno qel_if_shim_report_event(const qel_if_shim_event *event);
/* Fans a generic event out: the last failure, or 0. */
QEL_API cerrno qel_if_shim_demux_and_report_event(uint32_t id, const void *object, uint64_t object_len,
                                                  const void *arg, uint64_t arg_len);
/* The drain job posted to an application's dispatch manager (arg: the
 * application handle). */
QEL_API void qel_if_shim_event_dispatcher(qel_dm_handle qdm, uint64_t app_handle, uint64_t modifier);
/* Empties the application's queue (completions end unheard): the number of
 * jobs taken. */
QEL_API uint32_t qel_if_shim_drain_event_q(app_ctx *app);

/* ---- Attributes and getters ----
 *
 * Each qel_if_shim_<name> below is the twin of qel_if_<name> in
 * <qel/qel_if.h>: it takes the application's context (from
 * qel_if_retain_client_ctx) in place of its handle, skips the argument
 * checks, and answers as its twin does. */
QEL_API cerrno qel_if_shim_is_layer2(app_ctx *app, uint64_t ifh, uint8_t *is_layer2);
QEL_API cerrno qel_if_shim_get_base_interface(app_ctx *app, uint64_t ifh, uint64_t *base);
QEL_API cerrno qel_if_shim_get_type(app_ctx *app, uint64_t ifh, uint32_t *type);
QEL_API cerrno qel_if_shim_get_physical_loc(app_ctx *app, uint64_t ifh, qel_if_physical_loc *loc);
QEL_API cerrno qel_if_shim_get_encap(app_ctx *app, uint64_t ifh, uint32_t *encap);
QEL_API cerrno qel_if_shim_get_oper_state(app_ctx *app, uint64_t ifh, uint32_t *state);
QEL_API cerrno qel_if_shim_get_admin_state(app_ctx *app, uint64_t ifh, uint32_t *state);
QEL_API cerrno qel_if_shim_get_name(app_ctx *app, uint64_t ifh, char *name, uint32_t len);
QEL_API cerrno qel_if_shim_get_short_name(app_ctx *app, uint64_t ifh, char *name, uint32_t len);
QEL_API cerrno qel_if_shim_get_snmp_if_index(app_ctx *app, uint64_t ifh, uint64_t *index);
QEL_API cerrno qel_if_shim_get_unidir_mode(app_ctx *app, uint64_t ifh, uint32_t *mode);
QEL_API cerrno qel_if_shim_get_mtu(app_ctx *app, uint64_t ifh, uint32_t *mtu);
QEL_API cerrno qel_if_shim_get_tx_bandwidth(app_ctx *app, uint64_t ifh, uint32_t *bw);
QEL_API cerrno qel_if_shim_get_rx_bandwidth(app_ctx *app, uint64_t ifh, uint32_t *bw);
QEL_API cerrno qel_if_shim_get_ether_duplex_mode(app_ctx *app, uint64_t ifh, uint32_t *mode);
QEL_API cerrno qel_if_shim_get_ether_mac_address(app_ctx *app, uint64_t ifh, uint8_t *mac);
QEL_API cerrno qel_if_shim_get_max_mac_filters(app_ctx *app, uint64_t ifh, uint32_t *count);
QEL_API cerrno qel_if_shim_get_statistics(app_ctx *app, uint64_t ifh, qel_if_statistics *stats);
QEL_API cerrno qel_if_shim_get_description(app_ctx *app, uint64_t ifh, char *desc, uint32_t len);
QEL_API cerrno qel_if_shim_get_encap_dot1q(app_ctx *app, uint64_t ifh, qel_if_encap_dot1q *dot1q);
QEL_API cerrno qel_if_shim_get_vrf(app_ctx *app, uint64_t ifh, qel_if_vrf *vrf);
QEL_API cerrno qel_if_shim_get_bd(app_ctx *app, uint64_t ifh, qel_if_bd *bd);
QEL_API cerrno qel_if_shim_get_stat_count(app_ctx *app, uint64_t ifh, uint64_t *count);
QEL_API cerrno qel_if_shim_get_stat_supported(app_ctx *app, uint64_t ifh, uint32_t *list, uint64_t count);
QEL_API cerrno qel_if_shim_get_speed(app_ctx *app, uint64_t ifh, uint32_t *speed);
QEL_API cerrno qel_if_shim_get_speed_max(app_ctx *app, uint64_t ifh, uint32_t *speed);
QEL_API cerrno qel_if_shim_get_input_flow_control(app_ctx *app, uint64_t ifh, uint32_t *fc);
QEL_API cerrno qel_if_shim_get_output_flow_control(app_ctx *app, uint64_t ifh, uint32_t *fc);
QEL_API cerrno qel_if_shim_get_auto_negotiation(app_ctx *app, uint64_t ifh, uint32_t *an);
QEL_API cerrno qel_if_shim_get_port_channel_id(app_ctx *app, uint64_t ifh, uint64_t *pc_id);
QEL_API cerrno qel_if_shim_get_port_channel_member_priority(app_ctx *app, uint64_t ifh, uint16_t *priority);
QEL_API cerrno qel_if_shim_get_port_channel_member_mode(app_ctx *app, uint64_t ifh, uint32_t *mode);

QEL_API cerrno qel_if_shim_has_property(app_ctx *app, uint64_t ifh, qel_if_property prop, uint8_t *answer);
QEL_API cerrno qel_if_shim_get_handle(app_ctx *app, const char *name, uint64_t *ifh);

/* Type 4 (Ethernet) alone. */
QEL_API bool qel_if_shim_is_ethernet(uint32_t type);
/* Encapsulations 5, 6 and 10 carry a MAC address. */
QEL_API bool qel_if_shim_has_mac_address(uint32_t encap);

/* ---- Bulk getters (twins, as above) ---- */

QEL_API cerrno qel_if_shim_bulk_has_property(app_ctx *app, const uint64_t *ifhs, qel_if_property prop,
                                             uint8_t *answers, cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_has_attribute(app_ctx *app, const uint64_t *ifhs, uint8_t *answers, uint32_t kind,
                                              cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_type(app_ctx *app, const uint64_t *ifhs, uint32_t *types, cerrno *results,
                                         uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_encap(app_ctx *app, const uint64_t *ifhs, uint32_t *encaps, cerrno *results,
                                          uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_encap_dot1q(app_ctx *app, const uint64_t *ifhs, qel_if_encap_dot1q *dot1qs,
                                                cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_physical_loc(app_ctx *app, const uint64_t *ifhs, qel_if_physical_loc *locs,
                                                 cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_oper_state(app_ctx *app, const uint64_t *ifhs, uint32_t *states,
                                               cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_admin_state(app_ctx *app, const uint64_t *ifhs, uint32_t *states,
                                                cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_name(app_ctx *app, const uint64_t *ifhs, char *const *names, cerrno *results,
                                         uint32_t len, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_short_name(app_ctx *app, const uint64_t *ifhs, char *const *names,
                                               cerrno *results, uint32_t len, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_description(app_ctx *app, const uint64_t *ifhs, char *const *descs,
                                                cerrno *results, uint32_t len, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_mtu(app_ctx *app, const uint64_t *ifhs, uint32_t *mtus, cerrno *results,
                                        uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_handle(app_ctx *app, const char *const *names, uint64_t *ifhs, cerrno *results,
                                           uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_vrf(app_ctx *app, const uint64_t *ifhs, qel_if_vrf *vrfs, cerrno *results,
                                        uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_bd(app_ctx *app, const uint64_t *ifhs, qel_if_bd *bds, cerrno *results,
                                       uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_tx_bandwidth(app_ctx *app, const uint64_t *ifhs, uint32_t *bws, cerrno *results,
                                                 uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_rx_bandwidth(app_ctx *app, const uint64_t *ifhs, uint32_t *bws, cerrno *results,
                                                 uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_speed(app_ctx *app, const uint64_t *ifhs, uint32_t *speeds, cerrno *results,
                                          uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_speed_max(app_ctx *app, const uint64_t *ifhs, uint32_t *speeds, cerrno *results,
                                              uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_input_flow_control(app_ctx *app, const uint64_t *ifhs, uint32_t *fcs,
                                                       cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_output_flow_control(app_ctx *app, const uint64_t *ifhs, uint32_t *fcs,
                                                        cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_auto_negotiation(app_ctx *app, const uint64_t *ifhs, uint32_t *ans,
                                                     cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_snmp_if_index(app_ctx *app, const uint64_t *ifhs, uint64_t *indexes,
                                                  cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_statistics(app_ctx *app, const uint64_t *ifhs, qel_if_statistics *stats,
                                               cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_unidir_mode(app_ctx *app, const uint64_t *ifhs, uint32_t *modes,
                                                cerrno *results, uint32_t count);

/* ---- MAC filters, port channels, bridge domains, statistics (twins) ---- */

QEL_API cerrno qel_if_shim_add_mac_filter(app_ctx *app, uint64_t ifh, uint32_t value, void *arg);
QEL_API cerrno qel_if_shim_remove_mac_filter(app_ctx *app, uint64_t ifh, uint32_t value, void *arg);
QEL_API cerrno qel_if_shim_remove_all_mac_filters(app_ctx *app, uint64_t ifh);

QEL_API cerrno qel_if_shim_bulk_get_port_channel_id(app_ctx *app, const uint64_t *ifhs, uint64_t *ids,
                                                    cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_port_channel_member_priority(app_ctx *app, const uint64_t *ifhs,
                                                                 uint16_t *priorities, cerrno *results,
                                                                 uint32_t count);
QEL_API cerrno qel_if_shim_bulk_get_port_channel_member_mode(app_ctx *app, const uint64_t *ifhs, uint32_t *modes,
                                                             cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_get_port_channel_from_handle(app_ctx *app, const uint64_t *ifhs,
                                                        qel_if_pc_from_handle *out, cerrno *results, uint32_t count);
QEL_API cerrno qel_if_shim_get_port_channel_from_id(app_ctx *app, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4);
QEL_API cerrno qel_if_shim_get_port_channel_member_count(app_ctx *app, uint64_t v1, uint64_t v2, uint64_t v3,
                                                         uint64_t v4);
QEL_API cerrno qel_if_shim_get_port_channel_state(app_ctx *app, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4);

QEL_API cerrno qel_if_shim_get_bd_from_id(app_ctx *app, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4);
QEL_API cerrno qel_if_shim_get_bd_from_name(app_ctx *app, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4);

QEL_API cerrno qel_if_shim_bd_iterator_start(app_ctx *app, qel_if_bd_iteration_filter *filter,
                                             qel_if_bd_iterator **iterator);
QEL_API cerrno qel_if_shim_bd_iterator_get_next(app_ctx *app, qel_if_bd_iterator *iterator, uint64_t *bd_id);
QEL_API cerrno qel_if_shim_bd_iterator_end(app_ctx *app, qel_if_bd_iterator *iterator);

QEL_API cerrno qel_if_shim_bulk_get_stat(app_ctx *app, const uint64_t *ifhs, uint64_t count, const uint32_t *list,
                                         uint64_t list_len, cerrno *results, qel_if_stat_record *records);

/* ---- Configuration requests ----
 *
 * The twins of the three requests, then what a shim calls while it serves
 * one: the guard, the result report and the copies of result records. */
QEL_API cerrno qel_if_shim_cfg_async(app_ctx *app, qel_if_cfg_req_attr *req, qel_async_req *areq,
                                     qel_async_handle *handle);
QEL_API cerrno qel_if_shim_cfg_query_async(app_ctx *app, qel_if_cfg_query_req_attr *req, qel_async_req *areq,
                                           qel_async_handle *handle);
QEL_API cerrno qel_if_shim_cfg_interface_async(app_ctx *app, qel_if_cfg_interface_req_attr *req,
                                               qel_async_req *areq, qel_async_handle *handle);

/* For shims: provide the status of a configuration operation the shim has
 * guarded (QEL_ASYNC_ALREADY_PROVIDED for a second). */
QEL_API cerrno qel_if_shim_report_cfg_result(qel_async_ctx *ctx, int32_t status);
QEL_API cerrno qel_if_shim_op_guard(uint32_t op_id, qel_async_ctx **ctx);
QEL_API cerrno qel_if_shim_op_yield(qel_async_ctx *ctx);
/* Copy a result into one of the same shape whose buffers are allocated:
 * 0, or QEL_IF_ERR_INVALID for a missing buffer (entries before it are
 * copied). */
QEL_API cerrno qel_if_shim_copy_cfg_res_attr(const qel_if_cfg_res_attr *src, qel_if_cfg_res_attr *dst);
QEL_API cerrno qel_if_shim_copy_cfg_query_res_attr(const qel_if_cfg_query_res_attr *src,
                                                   qel_if_cfg_query_res_attr *dst);
QEL_API cerrno qel_if_shim_copy_cfg_intf_res_attr(const qel_if_cfg_intf_res_attr *src, qel_if_cfg_intf_res_attr *dst);
/* Free a result the service made, with its buffers; NULL does nothing. */
QEL_API void qel_if_shim_free_cfg_res_attr(qel_if_cfg_res_attr *res);
QEL_API void qel_if_shim_free_cfg_query_res_attr(qel_if_cfg_query_res_attr *res);
QEL_API void qel_if_shim_free_cfg_intf_res_attr(qel_if_cfg_intf_res_attr *res);
/* Validators for shims: a description of len characters (at most 200;
 * QEL_IF_ERR_FULL above); the dotted IPv4 mask of a prefix length
 * (QEL_IF_ERR_INVALID above 32, QEL_IF_ERR_DOWN for a short buffer); an
 * interface entry naming exactly one interface. 0 or QEL_IF_ERR_INVALID. */
QEL_API cerrno qel_if_shim_cfg_description_is_valid(const char *text, uint64_t len);
QEL_API cerrno qel_if_shim_prefixlen2mask(uint32_t prefix_len, char *buf, uint32_t size);
QEL_API cerrno qel_if_shim_cfg_intf_req_is_valid(const qel_if_cfg_intf_req *req);

QEL_END_DECLS

#endif /* QEL_QEL_IF_SHIM_H */
