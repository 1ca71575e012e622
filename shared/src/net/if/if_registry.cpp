// The interface shim registry: eight slots, each holding a private copy of
// one shim's registration, and the first registration failure since the
// last clear.
//
// Registration and deregistration run under "fs.mutex". Each slot holds
// its copy through a shared pointer, taken by a reader under the slot's own
// mutex (held for the copy alone, never across a call): the reader holds the
// copy for its call, and a deregistration only drops the registry's share,
// so the copy goes with its last holder.
#include <qel/qel_if.h>
#include <qel/qel_if_lnx.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// One registry slot's copy.
class Slot {
public:
    ShimRef get() const noexcept {
        std::lock_guard lock(mu_);
        return entry_;
    }
    // The slot's previous copy, dropped by the caller outside the lock.
    ShimRef exchange(ShimRef entry) noexcept {
        std::lock_guard lock(mu_);
        entry_.swap(entry);
        return entry;
    }

private:
    mutable std::mutex mu_;
    ShimRef entry_;
};

// The slots hold the truth; flags, present and count repeat parts of it as atomics, so that a
// query needs no mutex. publish is the one writer of all four, which is what keeps them in step.
struct Registry {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;  // "fs.mutex"
    Slot slots[QEL_IF_MAX_SHIMS];
    std::atomic<uint32_t> flags[QEL_IF_MAX_SHIMS] = {};
    std::atomic<bool> present[QEL_IF_MAX_SHIMS] = {};
    std::atomic<uint32_t> count{0};
    // 0 while nothing has failed. A failed registration writes it only over 0, the two clears
    // reset it and a restore overwrites it.
    std::atomic<cerrno> first_failure{0};
};

// Never destroyed: shims and applications may outlive static destruction.
Registry &registry() noexcept {
    static Registry *const r = new Registry;
    return *r;
}

// Handed to PthreadMutexRef by registry_mutex. rc is the pthread call's own return value, since
// those calls do not report through errno.
void mutex_failed(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: mutex %s lock failed, '%s'", "IFERROR407", "fs.mutex", strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: mutex %s unlock failed, '%s'", "IFERROR408", "fs.mutex", strerror(rc));
}

// A private copy of a registration, its name cut to the copy's buffer.
ShimRef copy_of(const qel_if_shim_registration &reg, const char *name) noexcept {
    try {
        auto entry = std::make_shared<ShimEntry>();
        entry->reg = reg;
        // strncpy adds no NUL when it fills the span, so a cut name ends at the last byte, left as
        // make_shared's value-initialization made it.
        std::strncpy(entry->name, name, sizeof entry->name - 1);
        // The struct copy still points at the caller's string, which may go away after the call,
        // so the entry is made to point into itself.
        entry->reg.name = entry->name;
        return entry;
    } catch (const std::bad_alloc &) {
        // The function is noexcept, so a failed allocation becomes null, which both callers turn
        // into QEL_IF_ERR_NO_MEMORY.
        return nullptr;
    }
}

// REQUIRES: fs.mutex. Puts entry (or nothing) in slot i.
void publish(Registry &r, uint32_t i, ShimRef entry) noexcept {
    const bool now = entry != nullptr;
    // Read before the move below empties entry.
    const uint32_t flags = now ? entry->reg.flags : 0;
    // The slot changes first and present last, with release, so a reader that sees present newly
    // set finds slot and flags already written. On removal the slot empties first: for a moment
    // shim_present can say true while shim gives null.
    const ShimRef old = r.slots[i].exchange(std::move(entry));
    r.flags[i].store(flags, std::memory_order_release);
    r.present[i].store(now, std::memory_order_release);
    // Only a change between empty and filled moves count; replacing one copy with another, as a
    // restore can, leaves it alone.
    if (now && old == nullptr) r.count.fetch_add(1, std::memory_order_relaxed);
    if (!now && old != nullptr) r.count.fetch_sub(1, std::memory_order_relaxed);
}

// The checks of a registration, in order; records what they find.
cerrno check(const Registry &r, const qel_if_shim_registration &reg) noexcept {
    // The index comes first because present is read with it. FULL comes before IN_USE: with all
    // eight slots taken, a registration for slot 3 gets QEL_IF_ERR_FULL; with only slot 3 taken,
    // QEL_IF_ERR_IN_USE. These early returns record nothing themselves and leave that to the
    // caller's IFERROR301.
    if (reg.index >= QEL_IF_MAX_SHIMS) return QEL_IF_ERR_INDEX;
    if (r.count.load(std::memory_order_relaxed) >= QEL_IF_MAX_SHIMS) return QEL_IF_ERR_FULL;
    if (r.present[reg.index].load(std::memory_order_relaxed)) return QEL_IF_ERR_IN_USE;
    if (reg.name == nullptr || reg.name[0] == '\0') return QEL_IF_ERR_INVALID;
    cerrno rc = 0;
    const qel_if_shim_ops &ops = reg.ops;
    // A missing operation does not end the checks, so one registration can leave both this record
    // and an iterator record.
    if (ops.bind == nullptr || ops.unbind == nullptr || ops.get_attr == nullptr ||
        ops.register_events == nullptr || ops.deregister_events == nullptr) {
        shim_rc_record("IFERROR285", reg.index, QEL_IF_ERR_INVALID);
        rc = QEL_IF_ERR_INVALID;
    }
    const bool next_or_end = ops.bd_iter_next != nullptr || ops.bd_iter_end != nullptr;
    // The three iterator operations come together or not at all: start without both others is
    // IFERROR299, next or end without start is IFERROR324.
    if (ops.bd_iter_start != nullptr && (ops.bd_iter_next == nullptr || ops.bd_iter_end == nullptr)) {
        shim_rc_record("IFERROR299", reg.index, QEL_IF_ERR_INVALID);
        rc = QEL_IF_ERR_INVALID;
    } else if (ops.bd_iter_start == nullptr && next_or_end) {
        shim_rc_record("IFERROR324", reg.index, QEL_IF_ERR_INVALID);
        rc = QEL_IF_ERR_INVALID;
    }
    return rc;
}

}  // namespace

ShimRef shim(uint32_t index) noexcept {
    if (index >= QEL_IF_MAX_SHIMS) return nullptr;
    return registry().slots[index].get();
}

// Only a momentary answer: a caller about to use the shim needs shim() and its null test.
bool shim_present(uint32_t index) noexcept {
    return index < QEL_IF_MAX_SHIMS && registry().present[index].load(std::memory_order_acquire);
}

// 0 also stands for an empty slot or an index out of range.
uint32_t shim_flags(uint32_t index) noexcept {
    return index < QEL_IF_MAX_SHIMS ? registry().flags[index].load(std::memory_order_acquire) : 0;
}

cerrno shim_first_failure() noexcept { return registry().first_failure.load(std::memory_order_acquire); }

PthreadMutexRef registry_mutex() noexcept { return PthreadMutexRef(&registry().mu, mutex_failed); }

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API cerrno qel_if_shim_registration_init(qel_if_shim_registration *reg) {
    if (reg == nullptr) {
        rc_record("IFERROR358", QEL_IF_ERR_INVALID);
        return QEL_IF_ERR_INVALID;
    }
    // Zeroing leaves each operation null, which is how check and qel_if_shim_hdl_to_native_handle
    // tell that one was not supplied.
    std::memset(reg, 0, sizeof *reg);
    return 0;
}

// REQUIRES: fs.mutex, held from check through publish, so that no other registration takes the
// slot in between.
QEL_API cerrno qel_if_shim_register_locked(const qel_if_shim_registration *reg) {
    if (reg == nullptr) {
        rc_record("IFERROR300", QEL_IF_ERR_INVALID);
        return QEL_IF_ERR_INVALID;
    }
    Registry &r = registry();
    cerrno rc = check(r, *reg);
    if (rc == 0) {
        ShimRef entry = copy_of(*reg, reg->name);
        if (entry != nullptr)
            publish(r, reg->index, std::move(entry));
        else
            rc = QEL_IF_ERR_NO_MEMORY;
    }
    if (rc == 0) return 0;
    shim_rc_record("IFERROR301", reg->index, rc);
    cerrno none = 0;
    // Succeeds only while first_failure is 0: after QEL_IF_ERR_IN_USE and then QEL_IF_ERR_INVALID,
    // the former stays. A null reg has returned earlier and is not kept.
    r.first_failure.compare_exchange_strong(none, rc, std::memory_order_acq_rel);
    return rc;
}

QEL_API cerrno qel_if_shim_register(const qel_if_shim_registration *reg) {
    qel::PthreadMutexRef mu = registry_mutex();
    std::lock_guard lock(mu);
    return qel_if_shim_register_locked(reg);
}

QEL_API cerrno qel_if_shim_deregister(uint32_t index) {
    Registry &r = registry();
    cerrno rc = 0;
    {
        qel::PthreadMutexRef mu = registry_mutex();
        std::lock_guard lock(mu);
        if (index >= QEL_IF_MAX_SHIMS)
            rc = QEL_IF_ERR_INDEX;
        else if (!r.present[index].load(std::memory_order_relaxed))
            rc = QEL_IF_ERR_NOT_FOUND;
        else
            publish(r, index, nullptr);
    }
    // Recorded after the mutex is released. first_failure is left alone, as it keeps registration
    // failures only.
    if (rc != 0) shim_rc_record("IFERROR302", index, rc);
    return rc;
}

QEL_API void qel_if_clear_shim_reg_error(void) { registry().first_failure.store(0, std::memory_order_release); }

QEL_API uint32_t qel_if_get_num_shim_reg(void) { return registry().count.load(std::memory_order_relaxed); }

QEL_API qel_if_shim_reg_backup *qel_if_backup_shim_reg(void) {
    // Allocated before the mutex is taken, and zeroed, so that slots skipped below read as not
    // present.
    auto *b = static_cast<qel_if_shim_reg_backup *>(std::calloc(1, sizeof(qel_if_shim_reg_backup)));
    if (b == nullptr) return nullptr;
    Registry &r = registry();
    qel::PthreadMutexRef mu = registry_mutex();
    std::lock_guard lock(mu);
    b->first_failure = r.first_failure.load(std::memory_order_relaxed);
    b->count = r.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) {
        const ShimRef e = r.slots[i].get();
        if (e == nullptr) continue;
        b->present[i] = 1;
        b->entries[i] = e->reg;
        std::memcpy(b->names[i], e->name, sizeof b->names[i]);
        // e->reg.name points into the registry's entry, which may be gone before the backup is
        // used, so the name is pointed at the backup's own table.
        b->entries[i].name = b->names[i];
    }
    return b;
}

QEL_API void qel_if_clear_shim_reg(void) {
    Registry &r = registry();
    qel::PthreadMutexRef mu = registry_mutex();
    std::lock_guard lock(mu);
    // Publishing null into an empty slot changes nothing, so present need not be tested, and count
    // falls by one for each filled slot.
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) publish(r, i, nullptr);
    r.first_failure.store(0, std::memory_order_release);
}

QEL_API cerrno qel_if_restore_shim_reg(const qel_if_shim_reg_backup *backup) {
    if (backup == nullptr) return QEL_IF_ERR_INVALID;
    // Every copy is made before the registry changes.
    ShimRef copies[QEL_IF_MAX_SHIMS];
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) {
        if (backup->present[i] == 0) continue;
        char name[QEL_IF_NAME_MAX];
        // Taken from the backup's name table, not through entries[i].name, and terminated here
        // because copy_of reads up to a NUL.
        std::memcpy(name, backup->names[i], sizeof name);
        name[sizeof name - 1] = '\0';
        copies[i] = copy_of(backup->entries[i], name);
        if (copies[i] == nullptr) {
            alloc_record("IFERROR301");
            return QEL_IF_ERR_NO_MEMORY;
        }
    }
    Registry &r = registry();
    qel::PthreadMutexRef mu = registry_mutex();
    std::lock_guard lock(mu);
    // Slots absent from the backup get null and are emptied. publish works out count, so
    // backup->count is not used: with slots 0 and 3 filled and a backup of slot 0 alone, slot 0 is
    // replaced at count 2 and slot 3 emptied, leaving 1.
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) publish(r, i, std::move(copies[i]));
    r.first_failure.store(backup->first_failure, std::memory_order_release);
    return 0;
}

QEL_API cerrno qel_if_shim_register_shims(void) {
    // A kept failure of any shim's registration blocks this call until it is cleared or
    // overwritten by a restore.
    if (const cerrno kept = shim_first_failure(); kept != 0) {
        rc_record("IFERROR303", kept);
        return kept;
    }
    cerrno rc = 0;
    {
        // Tested and taken under the mutex: of two first binds, the loser
        // finds the slot taken, which is success.
        qel::PthreadMutexRef mu = registry_mutex();
        std::lock_guard lock(mu);
        // Slot 0 is the default shim's; a shim already registered there stays. The locked form is
        // needed because fs.mutex is held here.
        if (!registry().present[0].load(std::memory_order_relaxed)) rc = qel_if_register_default_shim_locked();
    }
    if (rc != 0) rc_record("IFERROR284", rc);
    return rc;
}

QEL_API cerrno qel_if_shim_deregister_shims(void) {
    // The result is dropped: an empty slot 0 is recorded as IFERROR302 but still returns success.
    qel_if_shim_deregister(0);
    return 0;
}

QEL_API cerrno qel_if_setup(uint32_t) { return 0; }

QEL_API cerrno qel_if_fini(void) { return 0; }

QEL_API cerrno qel_if_shim_hdl_to_native_handle(uint64_t ifh, void *out) {
    const uint32_t index = QEL_IF_SHIM_OF(ifh);
    // Kept in entry until the call below returns, so a deregistration meanwhile cannot free the
    // operations in use. An index out of range gives null too.
    const ShimRef entry = shim(index);
    if (entry == nullptr) return QEL_IF_ERR_NOT_FOUND;
    if (entry->reg.ops.hdl_to_native == nullptr) {
        shim_rc_record("IFERROR309", index, QEL_NO_HANDLER);
        return QEL_NO_HANDLER;
    }
    return entry->reg.ops.hdl_to_native(ifh, out, index);
}

}  // extern "C"
