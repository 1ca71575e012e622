// Policy-map operations and their classes: the policy-map list, the
// operations with their getters and status, the classes an operation adds,
// changes or removes with the rules that keep them of one kind and one
// shim, and the list's deletion.
#include <qel/qel_mem.h>
#include <qel/qel_string.h>

#include "plc_internal.h"
#include "plc_olist.h"

namespace qel::plc {
namespace {

constexpr uint32_t kStatsSize = 48;

qel_plc_op_pmap *new_pmap_op(uint32_t op_type) noexcept {
    auto *op = static_cast<qel_plc_op_pmap *>(qel_named_calloc(1, sizeof(qel_plc_op_pmap), QEL_MEM_PLC));
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate pmap operation", "PLERROR049");
        return nullptr;
    }
    qel_queue_init(&op->classes, 0);
    holder_init(op->targets.elems);
    op->class_kind = kNoClassKind;
    op->info.op_type = op_type;
    return op;
}

qel_plc_op_class *new_class_op(uint32_t op_type, uint32_t kind) noexcept {
    auto *c = static_cast<qel_plc_op_class *>(qel_named_calloc(1, sizeof(qel_plc_op_class), QEL_MEM_PLC));
    if (c == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate class operation", "PLERROR050");
        return nullptr;
    }
    holder_init(c->actions.elems);
    holder_init(c->matches.elems);
    c->info.op_type = op_type;
    c->info.class_kind = kind;
    return c;
}

void free_class_op(qel_plc_op_class *c) noexcept {
    free_elems(c->actions.elems);
    free_elems(c->matches.elems);
    qel_named_free(c->info.stats);
    qel_named_free(c);
}

void free_pmap_op(qel_plc_op_pmap *op) noexcept {
    free_elems(op->targets.elems);
    while (auto *c = static_cast<qel_plc_op_class *>(qel_queue_dequeue(&op->classes))) free_class_op(c);
    qel_named_free(op);
}

// A class operation on the class of handle: its kind is the handle's
// inline bit.
qel_plc_op_class *existing_class(uint32_t op_type, uint64_t handle) noexcept {
    qel_plc_op_class *c =
        new_class_op(op_type, (handle & QEL_PLC_HANDLE_INLINE) != 0 ? QEL_PLC_CLASS_INLINE : QEL_PLC_CLASS_POLICY);
    if (c == nullptr) return nullptr;
    c->info.class_handle = qel_plc_unset_shim_id(handle);
    c->info.flags |= QEL_PLC_CLASS_HAS_HANDLE;
    c->shim_id = shim_of(handle);
    return c;
}

// A class joins an operation that has no shim yet or the class's own; the
// class-default class (no shim bits) joins any when let.
bool class_shim_fits(const qel_plc_op_pmap &op, const qel_plc_op_class &c, bool class_default_joins) noexcept {
    if (op.shim_id == 0) return true;
    if (class_default_joins && c.info.class_handle == QEL_PLC_CLASS_DEFAULT_HANDLE) return true;
    return c.shim_id != 0 && c.shim_id == op.shim_id;
}

void mixed(const char *code, const qel_plc_op_pmap &op, const qel_plc_op_class &c) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: mix req to different shims is not allowedpmap shim_id[%u] class shim_id[%u]", code,
                     unsigned(op.shim_id), unsigned(c.shim_id));
}

void append_class(qel_plc_op_pmap &op, qel_plc_op_class *c) noexcept { qel_queue_enqueue(&op.classes, c); }

// Modify, delete, activate and deactivate: an operation on the policy map
// of handle.
cerrno add_existing_pmap(qel_plc_olist &list, uint32_t op_type, uint64_t handle, const char *registered_code,
                         const char *mixed_code, qel_plc_op_pmap **out) noexcept {
    qel_plc_op_pmap *op = new_pmap_op(op_type);
    if (op == nullptr) return kNoMemory;
    op->info.pmap_handle = qel_plc_unset_shim_id(handle);
    op->info.flags |= QEL_PLC_PMAP_HAS_HANDLE;
    op->list = &list;
    op->shim_id = shim_of(handle);
    if (const cerrno rc = handle_shim_fits(list, handle, registered_code, mixed_code); rc != 0) {
        free_pmap_op(op);
        return rc;
    }
    list.req.shim_id = op->shim_id;
    qel_queue_enqueue(&list.ops, op);
    *out = op;
    return 0;
}

// What both remove calls check and make; null (recorded) when refused, with
// the code in *rc.
qel_plc_op_class *removal(qel_plc_op_pmap &op, uint64_t handle, cerrno *rc, const char *default_code,
                          const char *op_type_code) noexcept {
    if (handle == QEL_PLC_CLASS_DEFAULT_HANDLE) {
        QEL_ERROR_RECORD("ERROR: %s: Cannot remove class-default class", default_code);
        *rc = kNotPermitted;
        return nullptr;
    }
    if (op.info.op_type != QEL_PLC_PMAP_OP_MODIFY) {
        QEL_ERROR_RECORD("ERROR: %s: remove incompatible with pmap op type %d", op_type_code, int(op.info.op_type));
        *rc = kNotPermitted;
        return nullptr;
    }
    qel_plc_op_class *c = existing_class(QEL_PLC_CLASS_OP_REMOVE, handle);
    *rc = c == nullptr ? kNoMemory : 0;
    return c;
}

}  // namespace

void destroy_pmap_list(qel_plc_olist *list) noexcept {
    while (auto *op = static_cast<qel_plc_op_pmap *>(qel_queue_dequeue(&list->ops))) {
        free_elems(op->targets.elems);
        while (auto *c = static_cast<qel_plc_op_class *>(qel_queue_dequeue(&op->classes))) {
            const qel_plc_op_class_info &ci = c->info;
            // A removed class is gone once its shim said so; so is a deleted
            // policy map.
            if (ci.op_type == QEL_PLC_CLASS_OP_REMOVE && (ci.flags & QEL_PLC_CLASS_HAS_STATUS) != 0 && ci.status == 0)
                qel_plc_class_delete_handle(ci.class_handle);
            free_class_op(c);
        }
        const qel_plc_op_pmap_info &info = op->info;
        if (info.op_type == QEL_PLC_PMAP_OP_DELETE && (info.flags & QEL_PLC_PMAP_HAS_STATUS) != 0 &&
            info.status == 0) {
            delete_classes_of(info.pmap_handle);
            qel_plc_pmap_delete_handle(info.pmap_handle);
        }
        free_pmap_op(op);
    }
    qel_named_free(list);
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// ---- The policy-map list ----

QEL_API cerrno qel_plc_create_pmap_olist(const qel_plc_olist_attr *attr, qel_plc_olist **list) {
    return create_list(attr, list, "PLERROR201", "PLERROR202");
}

QEL_API cerrno qel_plc_delete_pmap_olist(qel_plc_olist **list) {
    return delete_list(list, "PLERROR181", destroy_pmap_list);
}

QEL_API cerrno qel_plc_olist_get_num_pmap(const qel_plc_olist *list, uint64_t *count) {
    return list_count(list, count, "PLERROR144");
}

QEL_API qel_plc_op_pmap *qel_plc_olist_pmap_get_next(qel_plc_olist *list, qel_plc_op_pmap *prev) {
    return static_cast<qel_plc_op_pmap *>(list_next(list, prev));
}

QEL_API cerrno qel_plc_olist_pmap_set_ctx(qel_plc_olist *list, uint64_t ctx) {
    return list_set_ctx(list, ctx, "PLERROR264");
}

QEL_API cerrno qel_plc_olist_pmap_get_ctx(const qel_plc_olist *list, uint64_t *ctx) {
    return list_get_ctx(list, ctx, "PLERROR268");
}

// ---- Policy-map operations ----

QEL_API cerrno qel_plc_olist_create_pmap(qel_plc_olist *list, uint32_t cfg_mode, const char *name,
                                         uint64_t table_handle, uintptr_t client_value, qel_plc_op_pmap **op) {
    if (list == nullptr || op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR143");
        return kInvalid;
    }
    *op = nullptr;
    if (cfg_mode > 1) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid cfg mode %d", "PLERROR211", int(cfg_mode));
        return kInvalid;
    }
    if (!table_handle_fits(*list, table_handle, "PLERROR567")) return kInvalid;
    qel_plc_op_pmap *o = new_pmap_op(QEL_PLC_PMAP_OP_CREATE);
    if (o == nullptr) return kNoMemory;
    qel_plc_op_pmap_info &info = o->info;
    info.client_value = client_value;
    info.flags |= QEL_PLC_PMAP_HAS_CLIENT_VALUE;
    if (name != nullptr) {
        sstrncpy(info.name, name, sizeof info.name);
        info.flags |= QEL_PLC_PMAP_HAS_NAME;
    }
    info.cfg_mode = cfg_mode;
    info.table_handle = table_handle;
    info.flags |= QEL_PLC_PMAP_HAS_CFG_MODE | QEL_PLC_PMAP_HAS_TABLE;
    o->list = list;
    take_table_handle(*list, table_handle);
    o->shim_id = list->req.shim_id;
    qel_queue_enqueue(&list->ops, o);
    *op = o;
    return 0;
}

QEL_API cerrno qel_plc_olist_modify_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op) {
    if (list == nullptr || op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR040");
        return kInvalid;
    }
    *op = nullptr;
    return add_existing_pmap(*list, QEL_PLC_PMAP_OP_MODIFY, pmap_handle, "PLERROR1011", "PLERROR974", op);
}

QEL_API cerrno qel_plc_olist_delete_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op) {
    if (list == nullptr || op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR174");
        return kInvalid;
    }
    return add_existing_pmap(*list, QEL_PLC_PMAP_OP_DELETE, pmap_handle, "PLERROR1008", "PLERROR975", op);
}

QEL_API cerrno qel_plc_olist_activate_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op) {
    if (list == nullptr || op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR141");
        return kInvalid;
    }
    *op = nullptr;
    return add_existing_pmap(*list, QEL_PLC_PMAP_OP_ACTIVATE, pmap_handle, "PLERROR1009", "PLERROR1009", op);
}

QEL_API cerrno qel_plc_olist_deactivate_pmap(qel_plc_olist *list, uint64_t pmap_handle, qel_plc_op_pmap **op) {
    if (list == nullptr || op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR142");
        return kInvalid;
    }
    *op = nullptr;
    return add_existing_pmap(*list, QEL_PLC_PMAP_OP_DEACTIVATE, pmap_handle, "PLERROR1010", "PLERROR1010", op);
}

QEL_API qel_plc_op_pmap_info *qel_plc_op_pmap_get_info(qel_plc_op_pmap *op) {
    return op != nullptr ? &op->info : nullptr;
}

QEL_API qel_plc_target_holder *qel_plc_op_pmap_get_target_holder(qel_plc_op_pmap *op) {
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR151");
        return nullptr;
    }
    return &op->targets;
}

QEL_API cerrno qel_plc_op_pmap_get_num_class(const qel_plc_op_pmap *op, uint64_t *count) {
    if (op == nullptr || count == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR168");
        return kInvalid;
    }
    *count = op->classes.count;
    return 0;
}

QEL_API qel_plc_op_class *qel_plc_op_class_get_next(qel_plc_op_pmap *op, qel_plc_op_class *prev) {
    if (op == nullptr) return nullptr;
    return static_cast<qel_plc_op_class *>(prev == nullptr ? qel_queue_peek_head(&op->classes)
                                                          : qel_queue_get_next(prev));
}

QEL_API cerrno qel_plc_op_pmap_set_ctx(qel_plc_op_pmap *op, uint64_t ctx) {
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR266");
        return kInvalid;
    }
    op->info.user_ctx = ctx;
    op->info.flags |= QEL_PLC_PMAP_HAS_USER_CTX;
    return 0;
}

QEL_API cerrno qel_plc_shim_op_pmap_set_status(qel_plc_op_pmap *op, uint32_t status) {
    if (op == nullptr) return kInvalid;
    op->info.status = status;
    op->info.flags |= QEL_PLC_PMAP_HAS_STATUS;
    return 0;
}

// ---- Classes ----

QEL_API cerrno qel_plc_class_order_init(qel_plc_class_order *order) {
    if (order == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR051");
        return kInvalid;
    }
    *order = qel_plc_class_order{};
    order->magic = QEL_INIT_MAGIC;
    return 0;
}

QEL_API cerrno qel_plc_op_pmap_add_pclass(qel_plc_op_pmap *op, const qel_plc_class_order *order,
                                          uint64_t cmap_handle, uintptr_t client_value, qel_plc_op_class **klass) {
    if (op == nullptr || order == nullptr || klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR045");
        return kInvalid;
    }
    *klass = nullptr;
    if (order->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Order is not properly initialized", "PLERROR184");
        return kBadMagic;
    }
    if (order->position == QEL_PLC_CLASS_ORDER_BEFORE && order->before_handle == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid class handle in before position", "PLERROR118");
        return kInvalid;
    }
    if (op->class_kind == QEL_PLC_CLASS_INLINE) {
        QEL_ERROR_RECORD("ERROR: %s: Mixing policy and inline classes in pmap", "PLERROR041");
        return kNotPermitted;
    }
    // Fixed before the checks below: a later refusal leaves it so.
    if (op->class_kind == kNoClassKind) op->class_kind = QEL_PLC_CLASS_POLICY;
    if (plc_is_class_default_cmap(cmap_handle)) {
        QEL_ERROR_RECORD("ERROR: %s: Cannot use class-default cmap to add class", "PLERROR031");
        return kNotPermitted;
    }
    qel_plc_op_class *c = new_class_op(QEL_PLC_CLASS_OP_ADD, QEL_PLC_CLASS_POLICY);
    if (c == nullptr) return kNoMemory;
    qel_plc_op_class_info &info = c->info;
    info.cmap_handle = cmap_handle;
    info.client_value = client_value;
    info.order = *order;
    info.cfg_mode = op->info.cfg_mode;
    info.flags |= QEL_PLC_CLASS_HAS_CFG_MODE | QEL_PLC_CLASS_HAS_ORDER | QEL_PLC_CLASS_HAS_CLIENT_VALUE |
                  QEL_PLC_CLASS_HAS_CMAP;
    c->pmap = op;
    c->shim_id = shim_of(cmap_handle);
    c->actions.flags |= kAddOnly;
    c->matches.flags |= kAddOnly;
    if (!qel_plc_is_shim_registered(c->shim_id)) {
        QEL_ERROR_RECORD("ERROR: %s: The shim id[%u] hdl[%lx] passed is not registered", "PLERROR1012",
                         unsigned(c->shim_id), static_cast<unsigned long>(cmap_handle));
        free_class_op(c);
        return kInvalid;
    }
    if (!class_shim_fits(*op, *c, false)) {
        mixed("PLERROR976", *op, *c);
        free_class_op(c);
        return QEL_PLC_ERR_MIXED_SHIMS;
    }
    op->shim_id = c->shim_id;
    append_class(*op, c);
    *klass = c;
    return 0;
}

QEL_API cerrno qel_plc_op_pmap_add_iclass(qel_plc_op_pmap *op, uint32_t inline_value, uintptr_t client_value,
                                          qel_plc_op_class **klass) {
    if (op == nullptr || klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR044");
        return kInvalid;
    }
    *klass = nullptr;
    if (op->class_kind == QEL_PLC_CLASS_POLICY) {
        QEL_ERROR_RECORD("ERROR: %s: Mixing inline and policy classes in pmap", "PLERROR177");
        return kNotPermitted;
    }
    if (op->shim_id == 0) {
        QEL_ERROR_RECORD("ERROR: %s: shim id not set in pmap", "PLERROR676");
        return QEL_PLC_ERR_MIXED_SHIMS;
    }
    if (op->class_kind == kNoClassKind) op->class_kind = QEL_PLC_CLASS_INLINE;
    qel_plc_op_class *c = new_class_op(QEL_PLC_CLASS_OP_ADD, QEL_PLC_CLASS_INLINE);
    if (c == nullptr) return kNoMemory;
    qel_plc_op_class_info &info = c->info;
    info.inline_value = inline_value;
    info.cfg_mode = op->info.cfg_mode;
    info.client_value = client_value;
    info.flags |= QEL_PLC_CLASS_HAS_INLINE_VALUE | QEL_PLC_CLASS_HAS_CFG_MODE | QEL_PLC_CLASS_HAS_CLIENT_VALUE;
    c->pmap = op;
    c->shim_id = op->shim_id;
    c->actions.flags |= kAddOnly;
    c->matches.flags |= kAddOnly;
    append_class(*op, c);
    *klass = c;
    return 0;
}

QEL_API cerrno qel_plc_op_pmap_modify_class(qel_plc_op_pmap *op, uint64_t class_handle, qel_plc_op_class **klass) {
    if (op == nullptr || klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR145");
        return kInvalid;
    }
    *klass = nullptr;
    // The class-default class can be modified in an operation of any type.
    if (op->info.op_type != QEL_PLC_PMAP_OP_MODIFY && class_handle != QEL_PLC_CLASS_DEFAULT_HANDLE) {
        QEL_ERROR_RECORD("ERROR: %s: modify incompatible with pmap op type %d", "PLERROR197", int(op->info.op_type));
        return kNotPermitted;
    }
    qel_plc_op_class *c = existing_class(QEL_PLC_CLASS_OP_MODIFY, class_handle);
    if (c == nullptr) return kNoMemory;
    if (!class_shim_fits(*op, *c, true)) {
        mixed("PLERROR975", *op, *c);
        free_class_op(c);
        return QEL_PLC_ERR_MIXED_SHIMS;
    }
    append_class(*op, c);
    *klass = c;
    return 0;
}

QEL_API cerrno qel_plc_op_pmap_replace_class(qel_plc_op_pmap *op, uint64_t class_handle, uint32_t replace_filter,
                                             qel_plc_op_class **klass) {
    if (op == nullptr || klass == nullptr || !valid_filter(replace_filter)) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument or invalid filter", "PLERROR146");
        return kInvalid;
    }
    *klass = nullptr;
    if (op->info.op_type != QEL_PLC_PMAP_OP_MODIFY) {
        QEL_ERROR_RECORD("ERROR: %s: replace incompatible with pmap op type %d", "PLERROR198", int(op->info.op_type));
        return kNotPermitted;
    }
    qel_plc_op_class *c = existing_class(QEL_PLC_CLASS_OP_REPLACE, class_handle);
    if (c == nullptr) return kNoMemory;
    c->info.replace_filter = replace_filter;
    c->info.flags |= QEL_PLC_CLASS_HAS_REPLACE_FILTER;
    c->actions.flags |= kAddOnly;
    c->matches.flags |= kAddOnly;
    if (!class_shim_fits(*op, *c, true)) {
        mixed("PLERROR976", *op, *c);
        free_class_op(c);
        return QEL_PLC_ERR_MIXED_SHIMS;
    }
    append_class(*op, c);
    *klass = c;
    return 0;
}

QEL_API cerrno qel_plc_op_pmap_remove_class(qel_plc_op_pmap *op, uint64_t class_handle, qel_plc_op_class **klass) {
    if (op == nullptr || klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR175");
        return kInvalid;
    }
    cerrno rc = 0;
    qel_plc_op_class *c = removal(*op, class_handle, &rc, "PLERROR032", "PLERROR199");
    if (c == nullptr) return rc;
    if (!class_shim_fits(*op, *c, false)) {
        QEL_ERROR_RECORD(
            "ERROR: %s: mix req to different shims is not allowedpmap shim_id[%u] class shim_id[%u] handle[%lx]",
            "PLERROR974", unsigned(op->shim_id), unsigned(c->shim_id), static_cast<unsigned long>(class_handle));
        free_class_op(c);
        return QEL_PLC_ERR_MIXED_SHIMS;
    }
    append_class(*op, c);
    *klass = c;
    return 0;
}

QEL_API cerrno qel_plc_op_pmap_remove_class_get_stat(qel_plc_op_pmap *op, uint64_t class_handle) {
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR077");
        return kInvalid;
    }
    cerrno rc = 0;
    qel_plc_op_class *c = removal(*op, class_handle, &rc, "PLERROR264", "PLERROR083");
    if (c == nullptr) return rc;
    c->info.stats = qel_named_calloc(1, kStatsSize, QEL_MEM_PLC);
    if (c->info.stats == nullptr) {
        free_class_op(c);
        return kNoMemory;
    }
    c->info.flags |= QEL_PLC_CLASS_HAS_STATS;
    if (!class_shim_fits(*op, *c, false)) {
        mixed("PLERROR977", *op, *c);
        free_class_op(c);
        return QEL_PLC_ERR_MIXED_SHIMS;
    }
    append_class(*op, c);
    return 0;
}

QEL_API qel_plc_op_class_info *qel_plc_op_class_get_info(qel_plc_op_class *klass) {
    if (klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR148");
        return nullptr;
    }
    return &klass->info;
}

QEL_API qel_plc_action_holder *qel_plc_op_class_get_action_holder(qel_plc_op_class *klass) {
    if (klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR150");
        return nullptr;
    }
    return &klass->actions;
}

QEL_API qel_plc_match_holder *qel_plc_op_class_get_match_holder(qel_plc_op_class *klass) {
    if (klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR149");
        return nullptr;
    }
    return klass->info.class_kind == QEL_PLC_CLASS_INLINE ? &klass->matches : nullptr;
}

QEL_API cerrno qel_plc_op_class_set_timeout(qel_plc_op_class *klass, const uint64_t *timeout) {
    if (klass == nullptr || timeout == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR139");
        return kInvalid;
    }
    klass->info.timeout = *timeout;
    klass->info.flags |= QEL_PLC_CLASS_HAS_TIMEOUT;
    return 0;
}

QEL_API cerrno qel_plc_op_iclass_set_match_oper_type(qel_plc_op_class *klass, uint32_t match_oper) {
    if (klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR668");
        return kInvalid;
    }
    if (match_oper > 1) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid match oper %d", "PLERROR669", int(match_oper));
        return kInvalid;
    }
    klass->info.match_oper = match_oper;
    klass->info.flags |= QEL_PLC_CLASS_HAS_MATCH_OPER;
    return 0;
}

QEL_API cerrno qel_plc_op_class_set_ctx(qel_plc_op_class *klass, uint64_t ctx) {
    if (klass == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR267");
        return kInvalid;
    }
    klass->info.user_ctx = ctx;
    klass->info.flags |= QEL_PLC_CLASS_HAS_USER_CTX;
    return 0;
}

QEL_API cerrno qel_plc_shim_op_class_set_status(qel_plc_op_class *klass, uint32_t status) {
    if (klass == nullptr) return kInvalid;
    klass->info.status = status;
    klass->info.flags |= QEL_PLC_CLASS_HAS_STATUS;
    return 0;
}

}  // extern "C"
