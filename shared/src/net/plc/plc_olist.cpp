// Operation lists and class-map operations: the lists both kinds share
// (making, counting, walking, their user context, deletion and the holds of
// set requests), the rules by which a list picks its shim, the class-map
// operations with their getters and status, and the class-default test.
#include <qel/qel_mem.h>
#include <qel/qel_string.h>

#include <cstring>

#include "plc_internal.h"
#include "plc_olist.h"

namespace qel::plc {
namespace {

// Builds lists of class-map operations and ties each list to a single shim. The first object whose
// handle names a shim sets list.req.shim_id, and later handles are checked against it before their
// operation is queued. A queued operation belongs to the list; its matches are filled through its
// match holder and the shim writes its status. Lists are counted by references, so destroying one,
// which also drops the handles of class maps deleted with status 0, waits until the last holder
// lets go.
constexpr char kClassDefault[] = "class-default";

// The zeroed memory matters: no flag is set, so each info field counts as absent until its setter
// also sets the matching flag. The operation belongs to the caller until it is queued.
qel_plc_op_cmap *new_cmap_op(uint32_t op_type) noexcept {
    auto *op = static_cast<qel_plc_op_cmap *>(qel_named_calloc(1, sizeof(qel_plc_op_cmap), QEL_MEM_PLC));
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate cmap operation", "PLERROR048");
        return nullptr;
    }
    holder_init(op->matches.elems);
    op->info.op_type = op_type;
    return op;
}

// The matches are embedded in the operation, so their elements are freed but the holder is not
// freed separately.
void free_cmap_op(qel_plc_op_cmap *op) noexcept {
    free_elems(op->matches.elems);
    qel_named_free(op);
}

// Modify, replace and delete: an operation on the class map of handle.
cerrno add_existing_cmap(qel_plc_olist &list, uint32_t op_type, uint64_t handle, uint32_t filter,
                         const char *shim_code, qel_plc_op_cmap **out) noexcept {
    qel_plc_op_cmap *op = new_cmap_op(op_type);
    if (op == nullptr) return kNoMemory;
    qel_plc_op_cmap_info &info = op->info;
    // The handle is split: info keeps it without the shim bits, and the shim id goes into the
    // operation. shim_of must therefore read the original handle, not info.cmap_handle.
    info.cmap_handle = qel_plc_unset_shim_id(handle);
    info.flags |= QEL_PLC_CMAP_HAS_HANDLE;
    op->shim_id = shim_of(handle);
    const bool replace = op_type == QEL_PLC_CMAP_OP_REPLACE;
    if (replace) {
        info.replace_filter = filter;
        info.flags |= QEL_PLC_CMAP_HAS_REPLACE_FILTER;
        // A replace states the whole new set of matches, so remove-all on this holder is refused
        // with kNotPermitted.
        op->matches.flags |= kAddOnly;
    }
    // The operation is not queued yet, so a refusal frees it directly and leaves the list as it
    // was.
    if (const cerrno rc = handle_shim_fits(list, handle, shim_code, shim_code, replace); rc != 0) {
        free_cmap_op(op);
        return rc;
    }
    // After the check the list's shim is either 0 or this same id, so the store picks the shim for
    // a fresh list and changes nothing otherwise.
    list.req.shim_id = op->shim_id;
    qel_queue_enqueue(&list.ops, op);
    *out = op;
    return 0;
}

}  // namespace

// A list without a shim takes any table. With list shim 3, a table of shim 3 fits, while one of
// shim 5 or with no shim bits (0) is refused and recorded.
bool table_handle_fits(const qel_plc_olist &list, uint64_t table_handle, const char *code) noexcept {
    const uint16_t shim = shim_of(table_handle);
    if (list.req.shim_id == 0 || (shim != 0 && shim == list.req.shim_id)) return true;
    QEL_ERROR_RECORD("ERROR: %s: olist[%lx] and input table[%lx] handlenot same", code,
                     static_cast<unsigned long>(list.req.table_handle), static_cast<unsigned long>(table_handle));
    return false;
}

// Call only after table_handle_fits. The shim is set once, but the table handle is overwritten
// each time, so the list keeps the last table taken. A table without shim bits leaves the list's
// shim at 0.
void take_table_handle(qel_plc_olist &list, uint64_t table_handle) noexcept {
    if (list.req.shim_id == 0) list.req.shim_id = shim_of(table_handle);
    list.req.table_handle = table_handle;
}

// Registration is tested first: for a list of shim 2, a handle of shim 5 gives kInvalid when 5 is
// not registered and QEL_PLC_ERR_MIXED_SHIMS when it is. The list is only read; storing the shim
// is left to the caller. replace_text changes nothing but the wording of the record.
cerrno handle_shim_fits(const qel_plc_olist &list, uint64_t handle, const char *registered_code,
                        const char *mixed_code, bool replace_text) noexcept {
    const uint16_t shim = shim_of(handle);
    const auto h = static_cast<unsigned long>(handle);
    if (!qel_plc_is_shim_registered(shim)) {
        if (replace_text)
            QEL_ERROR_RECORD("ERROR: %s: The shim id[%u] handle[%lx] passed is not registered", registered_code,
                             unsigned(shim), h);
        else
            QEL_ERROR_RECORD("ERROR: %s: The shim id[%u] hdl[%lx] passed is not registered", registered_code,
                             unsigned(shim), h);
        return kInvalid;
    }
    // A list goes to one shim: an object of another shim cannot join it.
    if (list.req.shim_id != 0 && list.req.shim_id != shim) {
        QEL_ERROR_RECORD("ERROR: %s: mix req to different shims is not allowedolist shim_id[%u] pmap shim_id[%u]",
                         mixed_code, unsigned(list.req.shim_id), unsigned(shim));
        return QEL_PLC_ERR_MIXED_SHIMS;
    }
    return 0;
}

// Relaxed order is enough because the caller must already have a reference, or be given the list
// by someone who has one; the count cannot reach 0 meanwhile.
void hold_list(qel_plc_olist *list) noexcept {
    std::atomic_ref<uint32_t>(list->refs).fetch_add(1, std::memory_order_relaxed);
}

// The last release runs destroy on its own thread. Acquire-release order makes what other holders
// wrote, such as statuses, visible before the list is taken apart. destroy is null until
// delete_list sets it, so the creator's reference must be dropped through delete_list.
void release_list(qel_plc_olist *list) noexcept {
    if (std::atomic_ref<uint32_t>(list->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) list->destroy(list);
}

void destroy_cmap_list(qel_plc_olist *list) noexcept {
    while (auto *op = static_cast<qel_plc_op_cmap *>(qel_queue_dequeue(&list->ops))) {
        // The status flag has to be tested too: a status that was never written is 0 from the
        // zeroed allocation and would pass for success. info refers into op, so the handle is
        // deleted before op is freed.
        const qel_plc_op_cmap_info &info = op->info;
        // The class map is gone once its shim said so.
        if (info.op_type == QEL_PLC_CMAP_OP_DELETE && (info.flags & QEL_PLC_CMAP_HAS_STATUS) != 0 &&
            info.status == 0)
            qel_plc_cmap_delete_handle(info.cmap_handle);
        free_cmap_op(op);
    }
    qel_named_free(list);
}

// The attr must have been through qel_plc_olist_attr_init, which sets the magic. *out is cleared
// before the magic check, so a later failure leaves the caller with null instead of an old
// pointer.
cerrno create_list(const qel_plc_olist_attr *attr, qel_plc_olist **out, const char *null_code,
                   const char *magic_code) noexcept {
    if (attr == nullptr || out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", null_code);
        return kInvalid;
    }
    *out = nullptr;
    if (attr->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in olist attr", magic_code);
        return kBadMagic;
    }
    auto *list = static_cast<qel_plc_olist *>(qel_named_calloc(1, sizeof(qel_plc_olist), QEL_MEM_PLC));
    if (list == nullptr) return kNoMemory;
    qel_queue_init(&list->ops, 0);
    // This one reference is the caller's, given up in delete_list. The zeroed req.shim_id means
    // that no shim is chosen yet.
    list->refs = 1;
    *out = list;
    return 0;
}

// The caller's pointer is cleared in any successful call, though the list may live on under
// another reference. destroy must be stored before the release, since another thread may drop the
// last reference right after it.
cerrno delete_list(qel_plc_olist **list, const char *code, void (*destroy)(qel_plc_olist *)) noexcept {
    if (list == nullptr || *list == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    qel_plc_olist *l = *list;
    *list = nullptr;
    // A set request that still carries it destroys it when it lets go.
    l->destroy = destroy;
    release_list(l);
    return 0;
}

cerrno list_count(const qel_plc_olist *list, uint64_t *count, const char *code) noexcept {
    if (list == nullptr || count == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    *count = list->ops.count;
    return 0;
}

// The operation itself is the queue's element, so prev goes to the queue unchanged; it must still
// be queued in this list. Null ends the walk, and also answers a null list with nothing recorded.
void *list_next(qel_plc_olist *list, void *prev) noexcept {
    if (list == nullptr) return nullptr;
    return prev == nullptr ? qel_queue_peek_head(&list->ops) : qel_queue_get_next(prev);
}

// This value belongs to the list's request and is separate from the user_ctx of a single
// operation. No flag marks it, so list_get_ctx gives 0 both for a stored 0 and for one never set.
cerrno list_set_ctx(qel_plc_olist *list, uint64_t ctx, const char *code) noexcept {
    if (list == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    list->req.user_ctx = ctx;
    return 0;
}

cerrno list_get_ctx(const qel_plc_olist *list, uint64_t *ctx, const char *code) noexcept {
    if (list == nullptr || ctx == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    *ctx = list->req.user_ctx;
    return 0;
}

// sizeof counts the terminator, so 14 characters are compared: "class-default" matches,
// "class-default2" differs at the 14th and "class-def" at its own end. A null name is simply not
// the reserved one.
bool is_class_default_name(const char *name) noexcept {
    // Up to the caller's terminator: a shorter name is not read past.
    return name != nullptr && std::strncmp(name, kClassDefault, sizeof kClassDefault) == 0;
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_olist_attr_init(qel_plc_olist_attr *attr) {
    if (attr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR046");
        return kInvalid;
    }
    attr->magic = QEL_INIT_MAGIC;
    return 0;
}

QEL_API cerrno qel_plc_create_cmap_olist(const qel_plc_olist_attr *attr, qel_plc_olist **list) {
    return create_list(attr, list, "PLERROR113", "PLERROR101");
}

QEL_API cerrno qel_plc_delete_cmap_olist(qel_plc_olist **list) {
    return delete_list(list, "PLERROR170", destroy_cmap_list);
}

QEL_API cerrno qel_plc_olist_get_num_cmap(const qel_plc_olist *list, uint64_t *count) {
    return list_count(list, count, "PLERROR153");
}

QEL_API qel_plc_op_cmap *qel_plc_olist_cmap_get_next(qel_plc_olist *list, qel_plc_op_cmap *prev) {
    return static_cast<qel_plc_op_cmap *>(list_next(list, prev));
}

QEL_API cerrno qel_plc_olist_cmap_set_ctx(qel_plc_olist *list, uint64_t ctx) {
    return list_set_ctx(list, ctx, "PLERROR263");
}

QEL_API cerrno qel_plc_olist_cmap_get_ctx(const qel_plc_olist *list, uint64_t *ctx) {
    return list_get_ctx(list, ctx, "PLERROR267");
}

// Goes by the name in the key behind the handle, terminator included. A handle whose key cannot be
// found gives false, so modify, replace and delete carry on and leave it to handle_shim_fits to
// judge the shim.
QEL_API bool plc_is_class_default_cmap(uint64_t handle) {
    qel_plc_key key;
    if (qel_plc_shim_cmap_handle_to_key(handle, &key) != 0) return false;
    return std::memcmp(key.name, "class-default", sizeof "class-default") == 0;
}

// The checks come before the allocation, so a refused create has nothing to free. A table handle
// of 0 counts as a missing argument, while a null name is allowed and leaves the class map
// unnamed. cfg_mode and match_oper accept 0 or 1.
QEL_API cerrno qel_plc_olist_create_cmap(qel_plc_olist *list, uint32_t cfg_mode, const char *name,
                                         uint64_t table_handle, uint32_t match_oper, uint64_t client_value,
                                         qel_plc_op_cmap **op) {
    if (list == nullptr || op == nullptr || table_handle == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR110");
        return kInvalid;
    }
    *op = nullptr;
    if (cfg_mode > 1) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid cfg mode %d", "PLERROR207", int(cfg_mode));
        return kInvalid;
    }
    if (match_oper > 1) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid match oper %d", "PLERROR208", int(match_oper));
        return kInvalid;
    }
    // The class-default class map is reserved; modify, replace and delete refuse it too, by its
    // handle instead of its name.
    if (is_class_default_name(name)) {
        QEL_ERROR_RECORD("ERROR: %s: Cannot use '%s' in cmap create", "PLERROR018", "class-default");
        return kNotPermitted;
    }
    if (!table_handle_fits(*list, table_handle, "PLERROR566")) return kInvalid;
    qel_plc_op_cmap *o = new_cmap_op(QEL_PLC_CMAP_OP_CREATE);
    if (o == nullptr) return kNoMemory;
    qel_plc_op_cmap_info &info = o->info;
    info.client_value = client_value;
    // The flag is set even for a client value of 0, so 0 reads as a given value and not as a
    // missing one.
    info.flags |= QEL_PLC_CMAP_HAS_CLIENT_VALUE;
    if (name != nullptr) {
        sstrncpy(info.name, name, sizeof info.name);
        info.flags |= QEL_PLC_CMAP_HAS_NAME;
    }
    info.cfg_mode = cfg_mode;
    info.table_handle = table_handle;
    info.match_oper = match_oper;
    info.flags |= QEL_PLC_CMAP_HAS_CFG_MODE | QEL_PLC_CMAP_HAS_TABLE | QEL_PLC_CMAP_HAS_MATCH_OPER;
    o->list = list;
    // A new class map has no earlier matches to remove, so remove-all is refused on this holder.
    o->matches.flags |= kAddOnly;
    take_table_handle(*list, table_handle);
    // Must follow take_table_handle: for the first operation the list's shim is still 0 before
    // that call picks it from the table.
    o->shim_id = list->req.shim_id;
    qel_queue_enqueue(&list->ops, o);
    *op = o;
    return 0;
}

QEL_API cerrno qel_plc_olist_modify_cmap(qel_plc_olist *list, uint64_t cmap_handle, qel_plc_op_cmap **op) {
    if (list == nullptr || op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR111");
        return kInvalid;
    }
    // Tested with the handle as the caller gave it, before add_existing_cmap strips the shim bits.
    if (plc_is_class_default_cmap(cmap_handle)) {
        QEL_ERROR_RECORD("ERROR: %s: Cannot modify class-default cmap", "PLERROR019");
        return kNotPermitted;
    }
    *op = nullptr;
    return add_existing_cmap(*list, QEL_PLC_CMAP_OP_MODIFY, cmap_handle, 0, "PLERROR1014", op);
}

QEL_API cerrno qel_plc_olist_replace_cmap(qel_plc_olist *list, uint64_t cmap_handle, uint32_t replace_filter,
                                          qel_plc_op_cmap **op) {
    if (list == nullptr || op == nullptr || !valid_filter(replace_filter)) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument or invalid filter", "PLERROR112");
        return kInvalid;
    }
    if (plc_is_class_default_cmap(cmap_handle)) {
        QEL_ERROR_RECORD("ERROR: %s: Cannot replace class-default cmap", "PLERROR020");
        return kNotPermitted;
    }
    *op = nullptr;
    return add_existing_cmap(*list, QEL_PLC_CMAP_OP_REPLACE, cmap_handle, replace_filter, "PLERROR1015", op);
}

// Queues the request only. The handle stays until the list is destroyed, and goes then only if the
// shim reported status 0.
QEL_API cerrno qel_plc_olist_delete_cmap(qel_plc_olist *list, uint64_t cmap_handle, qel_plc_op_cmap **op) {
    if (list == nullptr || op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR176");
        return kInvalid;
    }
    if (plc_is_class_default_cmap(cmap_handle)) {
        QEL_ERROR_RECORD("ERROR: %s: Cannot delete class-default cmap", "PLERROR029");
        return kNotPermitted;
    }
    return add_existing_cmap(*list, QEL_PLC_CMAP_OP_DELETE, cmap_handle, 0, "PLERROR1016", op);
}

QEL_API qel_plc_op_cmap_info *qel_plc_op_cmap_get_info(qel_plc_op_cmap *op) {
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR147");
        return nullptr;
    }
    return &op->info;
}

// The holder is part of the operation and lives as long as it does. Fill it, but do not pass it to
// qel_plc_delete_match_holder, which would free an address inside the operation.
QEL_API qel_plc_match_holder *qel_plc_op_cmap_get_match_holder(qel_plc_op_cmap *op) {
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR115");
        return nullptr;
    }
    return &op->matches;
}

// The flag lets a reader tell a context of 0 from none.
QEL_API cerrno qel_plc_op_cmap_set_ctx(qel_plc_op_cmap *op, uint64_t ctx) {
    if (op == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR265");
        return kInvalid;
    }
    op->info.user_ctx = ctx;
    op->info.flags |= QEL_PLC_CMAP_HAS_USER_CTX;
    return 0;
}

// Status and flag go together: for a delete operation, destroy_cmap_list drops the class map's
// handle only when it finds the flag set and the status 0. A later call overwrites the earlier
// status.
QEL_API cerrno qel_plc_shim_op_cmap_set_status(qel_plc_op_cmap *op, uint32_t status) {
    if (op == nullptr) return kInvalid;
    op->info.status = status;
    op->info.flags |= QEL_PLC_CMAP_HAS_STATUS;
    return 0;
}

}  // extern "C"
