// Object handles: the shim bits, the handles the service makes with a key
// record in one of three pools, the handles shims supply themselves, key
// lookups, walks and collections by owner, and deletion.
//
// A key record is filled whole before its id is taken, so a walk that
// finds it reads it without a lock; the handle is its prefix with the id.
// Every lookup and delete compares the whole handle with the record's, so
// a shim's own handle whose low bits happen to name a pool id never
// reaches another object's key.
#include <qel/qel_mem.h>
#include <qel/qel_string.h>

#include <cstring>

#include "plc_internal.h"
#include "plc_olist.h"

namespace qel::plc {
namespace {

enum class Kind { kCmap, kPmap, kClass };

constexpr const char *kLookupCodes[] = {"PLERROR305", "PLERROR318", "PLERROR319"};

qel_idm_pool_handle pool_for(Kind k) noexcept {
    PoolWords &p = pools();
    switch (k) {
    case Kind::kCmap:
        return pool_of(p.cmap);
    case Kind::kPmap:
        return pool_of(p.pmap);
    case Kind::kClass:
        break;
    }
    return pool_of(p.klass);
}

constexpr char kClassDefault[] = "class-default";
constexpr uint64_t kLowBits = (uint64_t{1} << QEL_PLC_HANDLE_SHIM_SHIFT) - 1;

std::atomic<uint64_t> g_class_default{0};

bool is_class_default_name(const qel_plc_key &key) noexcept {
    return std::memcmp(key.name, kClassDefault, sizeof kClassDefault) == 0;
}

uint64_t shim_bits(uint32_t shim_id) noexcept { return uint64_t{shim_id} << QEL_PLC_HANDLE_SHIM_SHIFT; }

const qel_plc_client_bind *binding_of(const qel_plc_olist *list) noexcept {
    return list != nullptr ? list->req.client_bind : nullptr;
}

// What a made handle records beside its key.
struct Made {
    uint32_t shim_id;
    bool mode0;
    const qel_plc_client_bind *owner;
    uint64_t pmap_handle;
};

// Makes the key record and its id; the handle without the inline bit.
cerrno make(Kind k, const qel_plc_key &key, const Made &m, uint64_t *handle) noexcept {
    auto *rec = static_cast<KeyRecord *>(qel_named_calloc(1, sizeof(KeyRecord), QEL_MEM_PLC));
    if (rec == nullptr) {
        // One call site per text: a record's format is fixed at its site.
        switch (k) {
        case Kind::kCmap:
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate cmap key", "PLERROR315");
            break;
        case Kind::kPmap:
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate pmap key", "PLERROR316");
            break;
        case Kind::kClass:
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate class key", "PLERROR317");
            break;
        }
        return kNoMemory;
    }
    rec->key = key;
    rec->prefix = shim_bits(m.shim_id) | (m.mode0 ? QEL_PLC_HANDLE_CFG_MODE0 : 0);
    if (m.owner != nullptr && !(k == Kind::kCmap && is_class_default_name(key))) {
        rec->owner = m.owner->ids;
        rec->has_owner = true;
    }
    rec->pmap_handle = m.pmap_handle;
    qel_idm_id id = 0;
    if (const cerrno rc = qel_plc_get_id(pool_for(k), rec, &id); rc != 0) {
        qel_named_free(rec);
        return rc;
    }
    *handle = handle_of(*rec, id);
    return 0;
}

// The key record of a handle with a reference, or null.
const KeyRecord *retain_key(Kind k, uint64_t handle) noexcept {
    const qel_idm_pool_handle pool = pool_for(k);
    const auto id = qel_idm_id(handle & QEL_PLC_HANDLE_ID_MASK);
    const auto *rec = static_cast<const KeyRecord *>(qel_idm_lookup_and_retain_id(pool, id));
    if (rec == nullptr) return nullptr;
    if (handle_of(*rec, id) == (handle & ~QEL_PLC_HANDLE_INLINE)) return rec;
    qel_idm_release_id(pool, id);
    return nullptr;
}

cerrno handle_to_key(Kind k, uint64_t handle, qel_plc_key *key) noexcept {
    if (key == nullptr) return kInvalid;
    const KeyRecord *rec = retain_key(k, handle);
    if (rec == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get key from handle 0x%lx - '%s'", kLookupCodes[int(k)],
                         static_cast<unsigned long>(handle), cerr_strerror(kNotFound));
        return kNotFound;
    }
    *key = rec->key;
    qel_idm_release_id(pool_for(k), qel_idm_id(handle & QEL_PLC_HANDLE_ID_MASK));
    return 0;
}

cerrno delete_handle(Kind k, uint64_t handle) noexcept {
    const qel_idm_pool_handle pool = pool_for(k);
    const auto id = qel_idm_id(handle & QEL_PLC_HANDLE_ID_MASK);
    if (retain_key(k, handle) == nullptr) return kNotFound;
    // Withdrawing first makes a second delete of the handle fail instead of
    // dropping a reference a walker holds.
    if (qel_idm_release_and_withdraw_id(pool, id) != 0) return kNotFound;
    qel_idm_release_id(pool, id);
    return 0;
}

// Visits every key of the pool in pool order, from after id prev, until
// visit answers true; each is retained for the visit.
template <class Visit>
void walk(Kind k, qel_idm_id prev, Visit &&visit) noexcept {
    const qel_idm_pool_handle pool = pool_for(k);
    qel_idm_id id = 0;
    while (const auto *rec = static_cast<const KeyRecord *>(qel_idm_lookup_next_and_retain(pool, prev, &id))) {
        const bool stop = visit(*rec, id);
        qel_idm_release_id(pool, id);
        if (stop) return;
        prev = id;
    }
}

uint64_t next_handle(Kind k, const qel_plc_client_ids *owner, uint64_t handle) noexcept {
    if (owner == nullptr) return 0;
    uint64_t found = 0;
    walk(k, qel_idm_id(handle & QEL_PLC_HANDLE_ID_MASK), [&](const KeyRecord &rec, qel_idm_id id) {
        const uint64_t h = handle_of(rec, id);
        if (!rec.has_owner || !qel_plc_compare_client_ids(&rec.owner, owner) || (h & QEL_PLC_HANDLE_CFG_MODE0) == 0)
            return false;
        found = h;
        return true;
    });
    return found;
}

template <class Pick>
uint64_t collect(Kind k, qel_plc_handle_list *list, Pick &&pick) noexcept {
    uint64_t count = 0;
    walk(k, 0, [&](const KeyRecord &rec, qel_idm_id id) {
        if (!pick(rec)) return false;
        if (list == nullptr)
            ++count;
        else if (list->handles != nullptr && list->count < list->room)
            list->handles[list->count++] = handle_of(rec, id);
        return false;
    });
    return list == nullptr ? count : 0;
}

constexpr uint32_t kAnyShim = UINT32_MAX;

// The client's keys; with a shim id, only those whose handle carries its
// bits (the client's bind records for every shim have the same ids).
uint64_t collect_owned(Kind k, const qel_plc_shim_bind_ctx *bind, qel_plc_handle_list *list,
                       uint32_t shim_id = kAnyShim) noexcept {
    if (bind == nullptr) return 0;
    return collect(k, list, [&](const KeyRecord &rec) {
        return rec.has_owner && qel_plc_compare_client_ids(&rec.owner, &bind->ids) &&
               (shim_id == kAnyShim || (rec.prefix & QEL_PLC_HANDLE_SHIM_MASK) == shim_bits(shim_id & 7));
    });
}

bool bad_create(const void *op, const qel_plc_key *key, uint32_t shim_id, const uint64_t *handle) noexcept {
    return op == nullptr || key == nullptr || handle == nullptr || shim_id >= kMaxShims;
}

// Makes the handle (with extra bits on top) into the operation's handle
// field and presence flags, and *handle.
template <class Flags>
cerrno make_into(Kind k, const qel_plc_key &key, const Made &m, uint64_t extra, uint64_t &field, Flags &flags,
                 unsigned bit, uint64_t *handle) noexcept {
    uint64_t h = 0;
    if (const cerrno rc = make(k, key, m, &h); rc != 0) return rc;
    field = h | extra;
    flags = Flags(flags | bit);
    *handle = field;
    return 0;
}

// The handle a shim supplies: its bits 60-0 with the operation's shim id.
uint64_t supplied(uint64_t value, uint16_t shim_id) noexcept { return (value & kLowBits) | shim_bits(shim_id & 7); }

}  // namespace

uint64_t collect_served_cmaps(const qel_plc_shim_bind_ctx *bind, uint32_t shim_id, qel_plc_handle_list *list) noexcept {
    return collect_owned(Kind::kCmap, bind, list, shim_id);
}

uint64_t collect_served_pmaps(const qel_plc_shim_bind_ctx *bind, uint32_t shim_id, qel_plc_handle_list *list) noexcept {
    return collect_owned(Kind::kPmap, bind, list, shim_id);
}

void delete_classes_of(uint64_t pmap_handle) noexcept {
    // The walk's reference keeps each key until its visit ends.
    walk(Kind::kClass, 0, [&](const KeyRecord &rec, qel_idm_id id) {
        if (rec.pmap_handle == pmap_handle) delete_handle(Kind::kClass, handle_of(rec, id));
        return false;
    });
}

void free_key(void *key, void *) noexcept { qel_named_free(key); }

uint64_t class_default_cmap() noexcept { return g_class_default.load(std::memory_order_acquire); }

cerrno make_class_default(uint32_t shim_id) noexcept {
    qel_plc_key key{};
    sstrncpy(key.name, kClassDefault, 64);
    // A zeroed operation: a create of configuration mode 0 with no list, so
    // the handle carries bit 54 and the key no owner.
    qel_plc_op_cmap op{};
    uint64_t h = 0;
    const cerrno rc = qel_plc_shim_op_cmap_create_handle(&op, &key, shim_id, &h);
    if (rc == 0) g_class_default.store(h, std::memory_order_release);
    return rc;
}

void drop_class_default() noexcept {
    const uint64_t h = g_class_default.exchange(0, std::memory_order_acq_rel);
    if (h != 0) qel_plc_cmap_delete_handle(h);
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_shim_append_shim_id_to_handle(uint64_t *handle, uint32_t shim_id) {
    if (handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL table handle passed", "PLERROR539");
        return kInvalid;
    }
    if (*handle != QEL_PLC_CLASS_DEFAULT_HANDLE && (*handle & QEL_PLC_HANDLE_SHIM_MASK) == 0)
        *handle |= shim_bits(shim_id & 7);
    return 0;
}

QEL_API cerrno qel_plc_shim_append_shim_id_to_table_handle(uint64_t *handle, uint32_t shim_id) {
    if (handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL table handle passed", "PLERROR539");
        return kInvalid;
    }
    *handle = (*handle & ~QEL_PLC_HANDLE_SHIM_MASK) | shim_bits(shim_id & 7);
    return 0;
}

QEL_API uint64_t qel_plc_unset_shim_id(uint64_t handle) { return handle; }

QEL_API cerrno qel_plc_shim_op_cmap_create_handle(qel_plc_op_cmap *op, const qel_plc_key *key, uint32_t shim_id,
                                                  uint64_t *handle) {
    if (bad_create(op, key, shim_id, handle)) return kInvalid;
    qel_plc_op_cmap_info &info = op->info;
    if (info.op_type != QEL_PLC_CMAP_OP_CREATE) return kNotPermitted;
    const Made m{shim_id, info.cfg_mode == 0, binding_of(op->list), 0};
    return make_into(Kind::kCmap, *key, m, 0, info.cmap_handle, info.flags, QEL_PLC_CMAP_HAS_HANDLE, handle);
}

QEL_API cerrno qel_plc_shim_op_pmap_create_handle(qel_plc_op_pmap *op, const qel_plc_key *key, uint32_t shim_id,
                                                  uint64_t *handle) {
    if (bad_create(op, key, shim_id, handle)) return kInvalid;
    qel_plc_op_pmap_info &info = op->info;
    if (info.op_type != QEL_PLC_PMAP_OP_CREATE) return kNotPermitted;
    const Made m{shim_id, info.cfg_mode == 0, binding_of(op->list), 0};
    return make_into(Kind::kPmap, *key, m, 0, info.pmap_handle, info.flags, QEL_PLC_PMAP_HAS_HANDLE, handle);
}

QEL_API cerrno qel_plc_shim_op_class_create_handle(qel_plc_op_class *op, const qel_plc_key *key, uint32_t shim_id,
                                                   uint64_t *handle) {
    if (bad_create(op, key, shim_id, handle)) return kInvalid;
    qel_plc_op_class_info &info = op->info;
    if (info.op_type != QEL_PLC_CLASS_OP_ADD) return kNotPermitted;
    const qel_plc_op_pmap *pmap = op->pmap;
    const Made m{shim_id, info.cfg_mode == 0, pmap != nullptr ? binding_of(pmap->list) : nullptr,
                 pmap != nullptr ? pmap->info.pmap_handle : 0};
    const uint64_t inline_bit = info.class_kind == QEL_PLC_CLASS_INLINE ? QEL_PLC_HANDLE_INLINE : 0;
    return make_into(Kind::kClass, *key, m, inline_bit, info.class_handle, info.flags, QEL_PLC_CLASS_HAS_HANDLE,
                     handle);
}

QEL_API cerrno qel_plc_shim_op_cmap_set_handle(qel_plc_op_cmap *op, uint64_t handle) {
    if (op == nullptr) return kInvalid;
    if (op->info.op_type != QEL_PLC_CMAP_OP_CREATE) return kNotPermitted;
    op->info.cmap_handle = supplied(handle, op->shim_id);
    op->info.flags |= QEL_PLC_CMAP_HAS_HANDLE;
    return 0;
}

QEL_API cerrno qel_plc_shim_op_pmap_set_handle(qel_plc_op_pmap *op, uint64_t handle) {
    if (op == nullptr) return kInvalid;
    if (op->info.op_type != QEL_PLC_PMAP_OP_CREATE) return kNotPermitted;
    op->info.pmap_handle = supplied(handle, op->shim_id);
    op->info.flags |= QEL_PLC_PMAP_HAS_HANDLE;
    return 0;
}

QEL_API cerrno qel_plc_shim_op_class_set_handle(qel_plc_op_class *op, uint64_t handle) {
    if (op == nullptr) return kInvalid;
    if (op->info.op_type != QEL_PLC_CLASS_OP_ADD) return kNotPermitted;
    uint64_t h = supplied(handle, op->shim_id) & ~QEL_PLC_HANDLE_INLINE;
    if (op->info.class_kind == QEL_PLC_CLASS_INLINE) h |= QEL_PLC_HANDLE_INLINE;
    op->info.class_handle = h;
    op->info.flags |= QEL_PLC_CLASS_HAS_HANDLE;
    return 0;
}

QEL_API cerrno qel_plc_shim_cmap_handle_to_key(uint64_t handle, qel_plc_key *key) {
    return handle_to_key(Kind::kCmap, handle, key);
}

QEL_API cerrno qel_plc_shim_pmap_handle_to_key(uint64_t handle, qel_plc_key *key) {
    return handle_to_key(Kind::kPmap, handle, key);
}

QEL_API cerrno qel_plc_shim_class_handle_to_key(uint64_t handle, qel_plc_key *key) {
    if (key != nullptr && handle == QEL_PLC_CLASS_DEFAULT_HANDLE) {
        *key = qel_plc_key{};
        sstrncpy(key->name, "class-default", sizeof key->name);
        return 0;
    }
    return handle_to_key(Kind::kClass, handle, key);
}

QEL_API uint64_t qel_plc_shim_get_next_cmap_handle(const qel_plc_client_ids *owner, uint64_t handle) {
    return next_handle(Kind::kCmap, owner, handle);
}

QEL_API uint64_t qel_plc_shim_get_next_pmap_handle(const qel_plc_client_ids *owner, uint64_t handle) {
    return next_handle(Kind::kPmap, owner, handle);
}

QEL_API uint64_t qel_plc_shim_get_next_class_handle(const qel_plc_client_ids *owner, uint64_t handle) {
    return next_handle(Kind::kClass, owner, handle);
}

QEL_API cerrno qel_plc_cmap_delete_handle(uint64_t handle) { return delete_handle(Kind::kCmap, handle); }
QEL_API cerrno qel_plc_pmap_delete_handle(uint64_t handle) { return delete_handle(Kind::kPmap, handle); }
QEL_API cerrno qel_plc_class_delete_handle(uint64_t handle) { return delete_handle(Kind::kClass, handle); }
QEL_API cerrno qel_plc_shim_cmap_release_handle(uint64_t handle) { return delete_handle(Kind::kCmap, handle); }
QEL_API cerrno qel_plc_shim_pmap_release_handle(uint64_t handle) { return delete_handle(Kind::kPmap, handle); }
QEL_API cerrno qel_plc_shim_class_release_handle(uint64_t handle) { return delete_handle(Kind::kClass, handle); }

QEL_API uint64_t plc_shim_collect_cmap_handles(const qel_plc_shim_bind_ctx *bind, qel_plc_handle_list *list) {
    return collect_owned(Kind::kCmap, bind, list);
}

QEL_API uint64_t plc_shim_collect_pmap_handles(const qel_plc_shim_bind_ctx *bind, qel_plc_handle_list *list) {
    return collect_owned(Kind::kPmap, bind, list);
}

QEL_API uint64_t plc_shim_collect_class_handles(uint64_t pmap_handle, qel_plc_handle_list *list) {
    return collect(Kind::kClass, list, [&](const KeyRecord &rec) { return rec.pmap_handle == pmap_handle; });
}

}  // extern "C"
