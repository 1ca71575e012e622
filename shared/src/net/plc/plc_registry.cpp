// The policy shim registry: registration and its checks, the entries and
// shim infos, the thread's current shim, the op guard and yield, and the
// shims' allocator.
//
// Register and deregister take "fs.mutex"; everything else reads the
// registry without it, since the set of shims is fixed while the services
// run (registration is refused then).
#include <qel/qel_mem.h>
#include <qel/qel_netinfra.h>

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "pthread_lock.h"
#include "plc_internal.h"

namespace qel::plc {
namespace {

// Keeps a fixed table of shims indexed by shim id and lets threads read it while registrations
// come and go. A registration is checked, copied to the heap and then published as an entry
// through an atomic pointer, which readers load without locking. Bindings report their use of an
// entry through a counter, and deregistration gives way while that counter is above zero.
// Separately, a thread-specific value records which shim a thread is working for; the op guard
// sets it from bits carried in the operation id before it takes the operation.
constexpr const char *kRegistryMutex = "fs.mutex";

// A shim's id is its slot in all three arrays, and slot 0 stays empty because registration refuses
// id 0. The entry pointers and counters are atomic for readers outside the mutex, while copies is
// plain and may only be touched with the mutex held.
struct Registry {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> count{0};
    std::atomic<qel_plc_shim_entry *> entries[kMaxShims] = {};
    qel_plc_shim_registration *copies[kMaxShims] = {};
    std::atomic<int> users[kMaxShims] = {};  // bindings holding the entry
};

Registry g_registry;

void registry_mutex_failed(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: mutex %s lock failed, '%s'", "PLERROR301", kRegistryMutex, strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: mutex %s unlock failed, '%s'", "PLERROR302", kRegistryMutex, strerror(rc));
}

// Returned by value, so a caller must keep it in a named variable that outlives the lock_guard,
// which holds only a reference to it.
PthreadMutexRef registry_mutex() noexcept { return PthreadMutexRef(&g_registry.mutex, registry_mutex_failed); }

// Brings handlers of different signatures to one pointer type so the same set-or-unset helpers can
// test them; the result is only compared, never called through.
template <class F>
const void *ptr(F fn) noexcept {
    return reinterpret_cast<const void *>(fn);
}

// Checks 8 to 12 of a registration: 0 or kInvalid, each failure recorded.
cerrno check_slots(const qel_plc_shim_registration &reg) noexcept {
    const qel_plc_shim_handlers &h = reg.handlers;
    const int id = int(reg.shim_id);
    if (h.unbind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - unbind handler is NULL", "PLERROR304", id);
        return kInvalid;
    }
    // Exactly one of the sync and async forms must be present: both set is refused just like both
    // missing. The class-map and policy-map set pairs below follow the same rule.
    if (qel_is_both_set_or_both_unset(ptr(h.bind_sync), ptr(h.bind_async))) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - bind handler sync and async", "PLERROR325", id);
        return kInvalid;
    }
    if (qel_is_both_set_or_both_unset(ptr(h.cmap_set_sync), ptr(h.cmap_set_async))) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - cmap set handler sync and async", "PLERROR326", id);
        return kInvalid;
    }
    if (qel_is_both_set_or_both_unset(ptr(h.pmap_set_sync), ptr(h.pmap_set_async))) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - pmap set handler sync and async", "PLERROR327", id);
        return kInvalid;
    }
    // As the branches below read these results, 0 means neither handler is set, 1 means just one,
    // and 0xffffffff means both. The iterator needs both of its own handlers plus exactly one next
    // handler, so itr 0xffffffff with next 1 passes, while itr 1 is refused whatever next is. With
    // itr 0 and next 1 a record is written, yet the registration still succeeds.
    const uint32_t itr = qel_is_either_or_neither_set(ptr(h.cmap_itr_a), ptr(h.cmap_itr_b));
    const uint32_t next = qel_is_either_or_neither_set(ptr(h.cmap_itr_next_sync), ptr(h.cmap_itr_next_async));
    if (itr == 0xffffffffu && next != 1) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - cmap itr handler sync and async", "PLERROR328", id);
        return kInvalid;
    }
    if (itr == 1) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - cmap itr handler mismatch", "PLERROR330", id);
        return kInvalid;
    }
    // Next handlers without the iterator's pair are never called: noted only.
    if (itr == 0 && next != 0)
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - cmap itr handler mismatch", "PLERROR329", id);
    return 0;
}

// Checks 4 to 12, under the registry's mutex.
cerrno check_locked(const qel_plc_shim_registration &reg) noexcept {
    cerrno rc = 0;
    if (g_registry.count.load(std::memory_order_relaxed) >= int(kMaxShims))
        rc = kFull;
    else if (reg.name == nullptr || reg.name[0] == '\0')
        rc = kInvalid;
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: shim registration errored[%s] name[%s]", "PLERROR105", cerr_strerror(rc),
                         reg.name != nullptr ? reg.name : "");
        return rc;
    }
    // Id 0 names no shim in handles, lists and op ids: it could own nothing
    // and its reports could not be told apart.
    if (reg.shim_id == 0 || reg.shim_id >= kMaxShims) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - is not a valid shim id", "PLERROR332", int(reg.shim_id));
        return kInvalid;
    }
    // A relaxed load is enough here because the caller holds the mutex and slots are written only
    // under it.
    if (g_registry.entries[reg.shim_id].load(std::memory_order_relaxed) != nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: shim id %d - is already in use", "PLERROR332", int(reg.shim_id));
        return kDuplicate;
    }
    return check_slots(reg);
}

// The thread's current shim: one process-wide key, a value per thread
// made on first use and freed when the thread ends.
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_key_made = false;

// The destructor must match the qel_named_malloc in set_current_shim, since it frees each thread's
// value at thread exit.
void make_key() noexcept { g_key_made = pthread_key_create(&g_key, qel_named_free) == 0; }

// pthread_once makes the write to g_key_made visible to each caller that returns from it, so the
// plain bool needs no atomic. A failed key creation is not retried.
bool key_ready() noexcept {
    pthread_once(&g_key_once, make_key);
    return g_key_made;
}

}  // namespace

// The acquire load pairs with the release store in registration, so a reader that sees the pointer
// also sees the filled entry. An index past the table gives null, which lets callers pass
// unchecked ids.
qel_plc_shim_entry *entry_at(uint32_t index) noexcept {
    return index < kMaxShims ? g_registry.entries[index].load(std::memory_order_acquire) : nullptr;
}

// Bit i stands for shim id i: with shims 1 and 3 registered the mask is 2 + 8 = 10. The shift
// requires kMaxShims to be no more than 32.
uint32_t registered_mask() noexcept {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < kMaxShims; ++i)
        if (entry_at(i) != nullptr) mask |= 1u << i;
    return mask;
}

// The limit is exclusive, so a limit of 3 reaches ids 1 and 2 at most. Shims without a fini
// handler are skipped, the handler's result is dropped, and the entries stay registered
// afterwards.
void finish_shims(uint32_t limit) noexcept {
    for (uint32_t i = 0; i < limit && i < kMaxShims; ++i) {
        qel_plc_shim_entry *e = entry_at(i);
        if (e == nullptr || e->handlers.fini == nullptr) continue;
        PLC_CHECK_ENTRY(e);
        traced_call(0, "fini", 0, e->shim_id, [&] { return e->handlers.fini(e->info); });
    }
}

void entry_users(uint32_t index, int delta) noexcept {
    if (index < kMaxShims) g_registry.users[index].fetch_add(delta, std::memory_order_acq_rel);
}

// On false the output is left untouched; ServedShim relies on this together with its own had_
// flag. A stored 0 still returns true.
bool current_shim(uint16_t *shim_id) noexcept {
    if (!key_ready()) return false;
    const auto *v = static_cast<const uint16_t *>(pthread_getspecific(g_key));
    if (v == nullptr) return false;
    *shim_id = *v;
    return true;
}

// Only a thread's first call allocates; later calls overwrite the same block, so they cannot fail
// for lack of memory. Storing 0 keeps the block.
cerrno set_current_shim(uint16_t shim_id) noexcept {
    if (!key_ready()) return kInvalid;
    auto *v = static_cast<uint16_t *>(pthread_getspecific(g_key));
    if (v == nullptr) {
        v = static_cast<uint16_t *>(qel_named_malloc(sizeof *v, QEL_MEM_PLC));
        if (v == nullptr) return kNoMemory;
        if (pthread_setspecific(g_key, v) != 0) {
            qel_named_free(v);
            return kInvalid;
        }
    }
    *v = shim_id;
    return 0;
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// Wipes the whole struct before setting the magic, so it has to run before the caller fills in the
// name, id and handlers.
QEL_API cerrno qel_plc_shim_registration_init(qel_plc_shim_registration *reg) {
    if (reg == nullptr) return kInvalid;
    *reg = qel_plc_shim_registration{};
    reg->magic = QEL_INIT_MAGIC;
    return 0;
}

QEL_API cerrno qel_plc_shim_register(const qel_plc_shim_registration *reg) {
    if (reg == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: invalid/NULL registration struct", "PLERROR103");
        return kInvalid;
    }
    if (qel_netinfra_is_init()) {
        QEL_ERROR_RECORD("ERROR: %s: Policy service already initialized", "PLERROR108");
        return kBusy;
    }
    if (reg->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Bad magic in shim registration struct", "PLERROR104");
        return kBadMagic;
    }
    auto mu = registry_mutex();
    std::lock_guard lock(mu);
    if (const cerrno rc = check_locked(*reg); rc != 0) return rc;

    // All three blocks are obtained before the registry is touched, so running out of memory
    // leaves it unchanged.
    auto *copy = static_cast<qel_plc_shim_registration *>(qel_named_calloc(1, sizeof *reg, QEL_MEM_PLC));
    auto *entry = static_cast<qel_plc_shim_entry *>(qel_named_calloc(1, sizeof(qel_plc_shim_entry), QEL_MEM_PLC));
    auto *info = static_cast<qel_plc_shim_info *>(qel_named_calloc(1, sizeof(qel_plc_shim_info), QEL_MEM_PLC));
    if (copy == nullptr || entry == nullptr || info == nullptr) {
        qel_named_free(copy);
        qel_named_free(entry);
        qel_named_free(info);
        return kNoMemory;
    }
    *copy = *reg;
    info->shim_id = reg->shim_id;
    // Only the pointer is copied, here and in the registration copy, so the name string must stay
    // valid as long as the shim is registered.
    info->name = reg->name;
    entry->magic = QEL_PLC_SHIM_MAGIC;
    entry->shim_id = reg->shim_id;
    entry->index = reg->shim_id;
    entry->handlers = reg->handlers;
    entry->info = info;
    g_registry.copies[reg->shim_id] = copy;
    // Published last, with release order, because readers may pick up the entry the moment it is
    // stored; fields set after this point could be missed.
    g_registry.entries[reg->shim_id].store(entry, std::memory_order_release);
    g_registry.count.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

QEL_API cerrno qel_plc_shim_deregister(uint32_t shim_id) {
    if (shim_id >= kMaxShims) return kNotFound;
    // Bindings keep pointers to the entry: it stays while they may use it.
    if (qel_netinfra_is_init()) return kBusy;
    auto mu = registry_mutex();
    std::lock_guard lock(mu);
    qel_plc_shim_entry *entry = g_registry.entries[shim_id].load(std::memory_order_relaxed);
    if (entry == nullptr || entry->shim_id != shim_id) return kNotFound;
    // A binding that still counts itself through entry_users keeps the entry alive; the caller
    // gets kBusy and nothing has been changed yet.
    if (g_registry.users[shim_id].load(std::memory_order_acquire) > 0) return kBusy;
    // The slot is cleared before the memory is freed, so that a later entry_at finds null and not
    // a freed entry.
    g_registry.entries[shim_id].store(nullptr, std::memory_order_release);
    g_registry.count.fetch_sub(1, std::memory_order_acq_rel);
    qel_named_free(g_registry.copies[shim_id]);
    g_registry.copies[shim_id] = nullptr;
    qel_named_free(entry->info);
    qel_named_free(entry);
    return 0;
}

QEL_API int qel_plc_get_num_reg_shims(void) { return g_registry.count.load(std::memory_order_acquire); }

QEL_API bool qel_plc_is_shim_registered(uint32_t shim_id) { return entry_at(shim_id) != nullptr; }

// Memory from here belongs to the named allocator and must go back through qel_plc_shim_free, not
// the C library's free.
QEL_API void *qel_plc_shim_malloc(size_t size) { return qel_named_malloc(size, QEL_MEM_PLC); }

QEL_API void qel_plc_shim_free(void *ptr) {
    if (ptr != nullptr) qel_named_free(ptr);
}

QEL_API cerrno qel_plc_shim_op_guard(uint32_t op_id, qel_async_ctx **ctx) {
    if (ctx == nullptr) return kInvalid;
    *ctx = nullptr;
    // The shim's index travels in the masked bits of the operation id. If those bits hold 3, shim
    // 3 becomes the thread's current shim; if they hold 0, the current shim is left as it was.
    const uint32_t index = (op_id & QEL_PLC_OP_ID_SHIM_MASK) >> QEL_PLC_OP_ID_SHIM_SHIFT;
    if (index >= kMaxShims) return kInvalid;
    if (index != 0) {
        if (const cerrno rc = set_current_shim(uint16_t(index)); rc != 0) return rc;
    }
    // The shim bits are stripped first, because the async layer is given the operation id without
    // them, as hand_over uses it before tagging.
    return qel_async_impl_op_guard(op_id & ~QEL_PLC_OP_ID_SHIM_MASK, ctx);
}

QEL_API cerrno qel_plc_shim_op_yield(qel_async_ctx *ctx) {
    if (ctx == nullptr) return kInvalid;
    // The client references are released before the yield, while the caller still has its guard on
    // the operation; afterwards the context may no longer be used.
    release_client_refs(ctx);
    qel_async_impl_op_yield(ctx);
    return 0;
}

}  // extern "C"
