// Internal: the operation list and its operations as the service lays them
// out. Callers hold them by pointer only (qel_plc.h); a shim reads and
// writes their information parts and makes handles through them.
#pragma once

#include <qel/qel_plc.h>
#include <qel/qel_queue.h>

// The holders of matches, actions and targets.
struct qel_plc_match_holder_;
struct qel_plc_action_holder_;
struct qel_plc_target_holder_;

struct qel_plc_olist_ {
    qel_queue ops;  // qel_plc_op_cmap or qel_plc_op_pmap, in the order added
    qel_plc_olist_req req;
};

struct qel_plc_op_cmap_ {
    qel_queue_elem link;
    struct qel_plc_match_holder_ *matches;
    qel_plc_op_cmap_info info;
    qel_plc_olist *list;  // a create's; the shim's handle making reaches the client through it
    uint16_t shim_id;     // a create's list's, else its handle's
};

struct qel_plc_op_pmap_ {
    qel_queue_elem link;
    qel_queue classes;  // qel_plc_op_class, in the order added
    struct qel_plc_target_holder_ *targets;
    uint32_t class_kind;  // 0xffff until a class is added
    qel_plc_op_pmap_info info;
    qel_plc_olist *list;
    uint16_t shim_id;
};

struct qel_plc_op_class_ {
    qel_queue_elem link;
    struct qel_plc_action_holder_ *actions;
    struct qel_plc_match_holder_ *matches;  // inline classes only
    qel_plc_op_class_info info;
    qel_plc_op_pmap *pmap;  // the policy-map operation it was added to
    uint16_t shim_id;
};
