// Internal: the operation list and its operations as the service lays them
// out. Callers hold them by pointer only (qel_plc.h); a shim reads and
// writes their information parts and makes handles through them.
#pragma once

#include <qel/qel_plc.h>
#include <qel/qel_queue.h>

#include "plc_elem.h"

struct qel_plc_olist_ {
    qel_queue ops;  // qel_plc_op_cmap or qel_plc_op_pmap, in the order added
    qel_plc_olist_req req;
    // The owner's hold (1 until its delete) and one per operation that
    // carries the list to a shim: the last to let go destroys it.
    uint32_t refs;
    void (*destroy)(qel_plc_olist *list);  // set by the owner's delete
};

struct qel_plc_op_cmap_ {
    qel_queue_elem link;
    qel_plc_match_holder_ matches;
    qel_plc_op_cmap_info info;
    qel_plc_olist *list;  // a create's; the shim's handle making reaches the client through it
    uint16_t shim_id;     // a create's list's, else its handle's
};

struct qel_plc_op_pmap_ {
    qel_queue_elem link;
    qel_queue classes;  // qel_plc_op_class, in the order added
    qel_plc_target_holder_ targets;
    uint32_t class_kind;  // 0xffff until a class is added
    qel_plc_op_pmap_info info;
    qel_plc_olist *list;
    uint16_t shim_id;
};

struct qel_plc_op_class_ {
    qel_queue_elem link;
    qel_plc_action_holder_ actions;
    qel_plc_match_holder_ matches;  // inline classes only
    qel_plc_op_class_info info;
    qel_plc_op_pmap *pmap;  // the policy-map operation it was added to
    uint16_t shim_id;
};

namespace qel::plc {

inline constexpr uint32_t kNoClassKind = 0xffff;

// The replace filters an operation takes.
inline bool valid_filter(uint32_t f) noexcept { return f == 1 || f == 2 || f == 256 || f == 512; }

// The shim id a handle names.
inline uint16_t shim_of(uint64_t handle) noexcept { return uint16_t(QEL_PLC_HANDLE_SHIM(handle)); }

// The create's table-handle rule: a list without a shim takes the table
// handle's; one with a shim takes only a table handle of that shim. False
// (recorded) when refused.
bool table_handle_fits(const qel_plc_olist &list, uint64_t table_handle, const char *code) noexcept;
// The list's shim after a create with table_handle.
void take_table_handle(qel_plc_olist &list, uint64_t table_handle) noexcept;
// An operation on an existing object of the handle's shim: the shim must be
// registered (kInvalid, recorded under registered_code, in the replace
// wording with replace_text) and the list must hold no other shim
// (QEL_PLC_ERR_MIXED_SHIMS, recorded under mixed_code).
cerrno handle_shim_fits(const qel_plc_olist &list, uint64_t handle, const char *registered_code,
                        const char *mixed_code, bool replace_text = false) noexcept;

// What both kinds of list share; each refusal recorded under code.
cerrno create_list(const qel_plc_olist_attr *attr, qel_plc_olist **out, const char *null_code,
                   const char *magic_code) noexcept;
cerrno delete_list(qel_plc_olist **list, const char *code, void (*destroy)(qel_plc_olist *)) noexcept;
cerrno list_count(const qel_plc_olist *list, uint64_t *count, const char *code) noexcept;
void *list_next(qel_plc_olist *list, void *prev) noexcept;
cerrno list_set_ctx(qel_plc_olist *list, uint64_t ctx, const char *code) noexcept;
cerrno list_get_ctx(const qel_plc_olist *list, uint64_t *ctx, const char *code) noexcept;

// A set request carries the list until it is provided (or ends unprovided).
void hold_list(qel_plc_olist *list) noexcept;
void release_list(qel_plc_olist *list) noexcept;

// The two kinds' list deletion, run by the last holder.
void destroy_cmap_list(qel_plc_olist *list) noexcept;
void destroy_pmap_list(qel_plc_olist *list) noexcept;

}  // namespace qel::plc
