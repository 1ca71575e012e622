// The routing shim registry: six slots of registered providers, their
// route-list operations, the selection of a provider for a client, and
// the providers' init and fini.
//
// Registration, deregistration and route-list registration serialise on
// "fs.mutex". Selection and the operations read the slots without it: an
// entry is published (release) only once complete, and the route-list
// tables of an entry before their flag, since those may be registered at
// any time.
#include <qel/qel_async.h>
#include <qel/qel_mem.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_rtg_shim.h>

#include <cstring>
#include <mutex>
#include <new>

#include "pthread_lock.h"
#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// One provider's place. Lock-free readers use entry and rlist_registered, while copy belongs to
// the registration calls and is touched only under the mutex.
struct Slot {
    std::atomic<qel_rtg_shim_entry *> entry{nullptr};
    qel_rtg_shim_registration *copy = nullptr;  // null: the slot is free
    // Kept apart from entry because the route-list tables may arrive after the entry is already
    // visible to readers.
    std::atomic<bool> rlist_registered{false};
};

pthread_mutex_t g_fs_mutex = PTHREAD_MUTEX_INITIALIZER;
Slot g_slots[QEL_RTG_MAX_SHIMS];
// Changed only under the mutex, but atomic so that qel_rtg_get_num_reg_shims can read it without
// locking.
std::atomic<uint32_t> g_count{0};

void fs_mutex_failed(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: mutex %s lock failed, '%s'", "RTERROR300", "fs.mutex", strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: mutex %s unlock failed, '%s'", "RTERROR301", "fs.mutex", strerror(rc));
}

// Wraps the one global mutex so that std::lock_guard can use it and failures reach
// fs_mutex_failed. Callers keep the wrapper in a named local declared before the guard, so it
// outlives the unlock.
PthreadMutexRef fs_mutex() noexcept { return PthreadMutexRef(&g_fs_mutex, fs_mutex_failed); }

// Its handlers are all null. It gives rlist_ops something to return by reference when a provider
// has no tables, so callers test single handlers and not the table.
const qel_rtg_shim_rlist_ops kNoRlistOps{};

// The acquire load pairs with the release store in qel_rtg_shim_register: whoever sees the pointer
// also sees the filled entry and its info.
qel_rtg_shim_entry *entry_at(size_t i) noexcept { return g_slots[i].entry.load(std::memory_order_acquire); }

bool overlaps(const qel_rtg_shim_registration &a, const qel_rtg_shim_registration &b) noexcept {
    // Two providers clash only if they share an address family bit, share a sub-family bit and
    // have equal options. Masks 0x3 and 0x2 share bit 0x2 and clash if the rest agrees; 0x1 and
    // 0x2 do not. Providers with different options can thus serve the same families side by side.
    return (a.afi_mask & b.afi_mask) != 0 && (a.safi_mask & b.safi_mask) != 0 && a.options == b.options;
}

// How many members of a handler pair are set: 0, 1, or all ones for both.
template <class Sync, class Async>
uint32_t members(Sync sync, Async async) noexcept {
    return qel_is_either_or_neither_set(reinterpret_cast<const void *>(sync), reinterpret_cast<const void *>(async));
}

// Step 11: each pair of synchronous and asynchronous handlers has exactly
// one member.
uint32_t check_pairs(const qel_rtg_shim_registration &r) noexcept {
    // Comparing with exactly 1 refuses a pair with no handler as well as a pair with both, so
    // later code can take the absence of one handler to mean that the other is there.
    const auto one = [](auto sync, auto async) { return members(sync, async) == 1; };
    if (!one(r.bind.sync, r.bind.async)) {
        QEL_ERROR_RECORD("ERROR: %s: bind is sync and async", "RTERROR306");
        return kInvalid;
    }
    if (!one(r.bind_rtable.sync, r.bind_rtable.async)) {
        QEL_ERROR_RECORD("ERROR: %s: bind_rtable is sync and async", "RTERROR307");
        return kInvalid;
    }
    if (!one(r.rtable_upd.sync, r.rtable_upd.async)) {
        QEL_ERROR_RECORD("ERROR: %s: rtable update is sync and async", "RTERROR308");
        return kInvalid;
    }
    if (!one(r.get_routes.sync, r.get_routes.async)) {
        QEL_ERROR_RECORD("ERROR: %s: get routes is sync and async", "RTERROR309");
        return kInvalid;
    }
    return 0;
}

// Step 12: a provider with event callbacks has the calls every event needs
// and at least one event pair with exactly one member, none with two.
uint32_t check_events(const qel_rtg_shim_registration &r) noexcept {
    // Without register_callbacks the provider offers no events, and its other event members are
    // not looked at.
    if (r.register_callbacks == nullptr) return 0;
    if (r.deregister_callbacks == nullptr || r.event_walk == nullptr || r.event_dtor == nullptr) return kInvalid;
    // Worked through: counts of 1, 0, 0 pass; 0, 0, 0 fail at the end for want of any handler; 1,
    // all ones, 0 fail in the loop because the second pair has both.
    const uint32_t pairs[] = {members(r.event_tbl_upd.sync, r.event_tbl_upd.async),
                              members(r.event_rte_upd.sync, r.event_rte_upd.async),
                              members(r.event_aux_upd.sync, r.event_aux_upd.async)};
    bool any = false;
    for (const uint32_t p : pairs) {
        if (p == 0xffffffffu) return kInvalid;
        any = any || p == 1;
    }
    return any ? 0 : kInvalid;
}

// Flattens the nested registration into the entry that the operations read. The name is copied as
// a pointer, not as text, so the provider's string must stay valid as long as the entry is
// registered.
void fill_entry(qel_rtg_shim_entry &e, const qel_rtg_shim_registration &r, uint32_t index,
                qel_rtg_shim_info *info) noexcept {
    e.magic = kShimMagic;
    e.shim_id = r.shim_id;
    e.index = index;
    e.init = r.init;
    e.fini = r.fini;
    e.bind_sync = r.bind.sync;
    e.bind_async = r.bind.async;
    e.unbind = r.unbind;
    e.bind_rtable_sync = r.bind_rtable.sync;
    e.bind_rtable_async = r.bind_rtable.async;
    e.unbind_rtable = r.unbind_rtable;
    e.rtable_find_id = r.l3_ucast.rtable_find_id;
    e.rtable_get_attr = r.l3_ucast.rtable_get_attr;
    e.rtable_upd_sync = r.rtable_upd.sync;
    e.rtable_upd_async = r.rtable_upd.async;
    e.get_routes_sync = r.get_routes.sync;
    e.get_routes_async = r.get_routes.async;
    e.register_callbacks = r.register_callbacks;
    e.deregister_callbacks = r.deregister_callbacks;
    e.event_tbl_upd_sync = r.event_tbl_upd.sync;
    e.event_tbl_upd_async = r.event_tbl_upd.async;
    e.event_rte_upd_sync = r.event_rte_upd.sync;
    e.event_rte_upd_async = r.event_rte_upd.async;
    e.event_aux_upd_sync = r.event_aux_upd.sync;
    e.event_aux_upd_async = r.event_aux_upd.async;
    e.event_walk = r.event_walk;
    e.event_dtor = r.event_dtor;
    // From here on info belongs to the entry and is freed with it by free_entry. The providers'
    // init and fini receive this same record.
    e.info = info;
    *info = qel_rtg_shim_info{r.shim_id, r.name, 0, r.afi_mask, r.safi_mask, r.options};
}

void free_entry(qel_rtg_shim_entry *e) noexcept {
    if (e == nullptr) return;
    // The info goes first because its pointer is stored in the entry. The destructor is called by
    // hand, since the entry was built with placement new in memory from qel_named_calloc.
    qel_named_free(e->info);
    e->~qel_rtg_shim_entry();
    qel_named_free(e);
}

// The route-list registration: each group whole (true) or empty (false);
// nullopt-like -1 for a partial group.
template <size_t N>
int group_state(void (*const (&slots)[N])()) noexcept {
    // With twelve slots, none empty gives 1, twelve empty gives 0, and five empty gives -1. The
    // array is taken by reference so that N comes from the argument itself.
    size_t empty = 0;
    for (auto *s : slots) empty += s == nullptr ? 1 : 0;
    if (empty == 0) return 1;
    return empty == N ? 0 : -1;
}

using AnyFn = void (*)();
// Gathers handlers of different signatures into one array so that group_state can count the null
// ones. The common pointer type serves for that comparison only; nothing is called through it.
template <class... F>
auto as_slots(F... f) noexcept {
    using Slots = AnyFn[sizeof...(F)];
    // A function cannot return a bare array, hence the struct around it.
    struct Holder {
        Slots s;
    };
    return Holder{{reinterpret_cast<AnyFn>(f)...}};
}

void call_fini(const qel_rtg_shim_entry &e) noexcept {
    // A provider may leave fini out. When present, its result is traced and otherwise ignored, and
    // operation ID 0 is logged because no operation is involved.
    if (e.fini == nullptr) return;
    trace_handler_end(e, 0, "fini", e.fini(e.info));
}

}  // namespace

qel_rtg_shim_entry *select_shim(uint32_t afi, uint32_t safi, uint32_t options) noexcept {
    // A request is plain if it asks for nothing beyond read-only, so both 0 and
    // QEL_RTG_BIND_OPT_READONLY count. Any other bit makes it false.
    const bool plain = (options & ~QEL_RTG_BIND_OPT_READONLY) == 0;
    const bool alt = (options & QEL_RTG_BIND_OPT_ALT_SHIM) != 0;
    // The first match in slot order wins, so a lower slot takes precedence when several providers
    // fit the request.
    for (size_t i = 0; i < QEL_RTG_MAX_SHIMS; ++i) {
        qel_rtg_shim_entry *e = entry_at(i);
        if (e == nullptr) continue;
        const qel_rtg_shim_info &info = *e->info;
        if ((info.afi_mask & afi) == 0 || (info.safi_mask & safi) == 0) continue;
        // A plain request takes only a provider registered with no options, and an alternate
        // request only one that carries the alternate option. A request that has some other bit
        // and not the alternate one matches neither test and ends with null.
        if ((plain && info.options == 0) || (alt && (info.options & QEL_RTG_SHIM_OPT_ALT) != 0)) return e;
    }
    return nullptr;
}

const qel_rtg_shim_rlist_ops &rlist_ops(const qel_rtg_shim_entry &entry, uint32_t usage) noexcept {
    // Both indexes are checked before they are used, and the flag is read before the table. Its
    // acquire load pairs with the release store in qel_rtg_shim_register_rlist, so a true flag
    // means that the tables written there are complete.
    if (usage > QEL_RTG_RLIST_USAGE_EVENT || entry.index >= QEL_RTG_MAX_SHIMS ||
        !g_slots[entry.index].rlist_registered.load(std::memory_order_acquire))
        return kNoRlistOps;
    return entry.rlist_ops[usage];
}

void trace_handler_start(const qel_rtg_shim_entry &entry, uint32_t op_id, const char *name,
                         uint32_t client_handle) noexcept {
    RTG_EVENT(kStep, "%s: OP ID 0x%x handler '%s' client handle 0x%x shim %d starting", "RTEVENT314", op_id, name,
              client_handle, int(entry.shim_id));
}

// Returns rc unchanged so that a handler call can be written as its argument: the handler runs
// first, then its result is logged and handed on.
uint32_t trace_handler_end(const qel_rtg_shim_entry &entry, uint32_t op_id, const char *name,
                           uint32_t rc) noexcept {
    if (rc == 0)
        RTG_EVENT(kStep, "%s: OP ID 0x%x handler '%s' shim %d ended, status 'success'", "RTEVENT315", op_id, name,
                  int(entry.shim_id));
    else
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x handler '%s' shim %d ended, status '%s'", "RTERROR316", op_id, name,
                         int(entry.shim_id), cerr_strerror(rc));
    return rc;
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_shim_registration_init(qel_rtg_shim_registration *reg) {
    // The provider starts from this call and then sets its own members. Registration refuses a
    // struct without the magic, and the scheme preset here is the one it accepts.
    if (reg == nullptr) return kInvalid;
    *reg = qel_rtg_shim_registration{};
    reg->magic = QEL_INIT_MAGIC;
    reg->scheme = QEL_RTG_SCHEME_UNICAST;
    return 0;
}

QEL_API uint32_t qel_rtg_shim_register(const qel_rtg_shim_registration *reg) {
    if (reg == nullptr) return kInvalid;
    // Providers must register before the network infrastructure comes up. One that came later
    // would have missed the pass of qel_rtg_shim_init over the slots.
    if (qel_netinfra_is_init()) return kBusy;
    if (reg->magic != QEL_INIT_MAGIC) return kMarker;
    if (reg->scheme != QEL_RTG_SCHEME_UNICAST) return kNotSupported;
    auto mu = fs_mutex();
    std::lock_guard lock(mu);
    // Tested under the mutex. As the count matches the number of used slots, passing this test
    // guarantees that the loop below finds a free one.
    if (g_count.load(std::memory_order_relaxed) >= QEL_RTG_MAX_SHIMS) return kFull;
    if (reg->name == nullptr || reg->name[0] == '\0') return kInvalid;
    RTG_EVENT(kLifecycle, "%s: Registering shim %s (%d) afi 0x%x scheme 0x%x safi 0x%x options 0x%x", "RTEVENT355",
              reg->name, int(reg->shim_id), reg->afi_mask, reg->scheme, reg->safi_mask, reg->options);
    // The value one past the last slot means that none has been found yet.
    size_t free_slot = QEL_RTG_MAX_SHIMS;
    uint32_t rc = 0;
    // The loop does not stop at the first free slot, because a clash may sit in a later one. With
    // slots 0 and 2 in use it picks slot 1, yet still compares against slot 2. The new provider is
    // then also considered before slot 2 in select_shim.
    for (size_t i = 0; i < QEL_RTG_MAX_SHIMS; ++i) {
        const qel_rtg_shim_registration *other = g_slots[i].copy;
        if (other == nullptr) {
            if (free_slot == QEL_RTG_MAX_SHIMS) free_slot = i;
        } else if (other->shim_id == reg->shim_id || overlaps(*other, *reg)) {
            rc = kExists;
        }
    }
    if (rc != 0) return rc;
    // Both are demanded of every provider, so that whatever it binds can also be ended.
    if (reg->unbind == nullptr || reg->unbind_rtable == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: unbind or unbind_rtable is NULL", "RTERROR305");
        return kInvalid;
    }
    if ((rc = check_pairs(*reg)) != 0 || (rc = check_events(*reg)) != 0) return rc;

    // Everything that can fail happens before the slot is touched. If one of the three allocations
    // fails, all are given back and the slot stays free.
    auto *copy = static_cast<qel_rtg_shim_registration *>(qel_named_malloc(sizeof *reg, QEL_MEM_RTG));
    void *entry_mem = qel_named_calloc(1, sizeof(qel_rtg_shim_entry), QEL_MEM_RTG);
    auto *info = static_cast<qel_rtg_shim_info *>(qel_named_calloc(1, sizeof(qel_rtg_shim_info), QEL_MEM_RTG));
    if (copy == nullptr || entry_mem == nullptr || info == nullptr) {
        qel_named_free(copy);
        qel_named_free(entry_mem);
        qel_named_free(info);
        return kNoMem;
    }
    *copy = *reg;
    // The memory is raw, and the entry has atomic counters, so it is constructed in place before
    // fill_entry writes to it.
    auto *entry = new (entry_mem) qel_rtg_shim_entry{};
    fill_entry(*entry, *reg, uint32_t(free_slot), info);
    Slot &slot = g_slots[free_slot];
    slot.copy = copy;
    slot.rlist_registered.store(false, std::memory_order_relaxed);
    // This store must stay last. It makes the entry visible to readers that take no lock, and its
    // release order carries all the writes above with it.
    slot.entry.store(entry, std::memory_order_release);
    const uint32_t n = g_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    RTG_EVENT(kLifecycle, "%s: Registered shim number %d : %s", "RTEVENT356", int(n), reg->name);
    return 0;
}

QEL_API uint32_t qel_rtg_shim_deregister(uint32_t shim_id) {
    auto mu = fs_mutex();
    std::lock_guard lock(mu);
    for (Slot &slot : g_slots) {
        // Free slots are skipped by their null copy. Registration refuses a shim_id that is
        // already in use, so at most one slot can match.
        if (slot.copy == nullptr || slot.copy->shim_id != shim_id) continue;
        // Relaxed is enough here, because entries are stored only under the mutex that this thread
        // holds.
        qel_rtg_shim_entry *e = slot.entry.load(std::memory_order_relaxed);
        // A binding's end, and a provider-backed list's, call the provider
        // through its entry: the entry stays while any of them is left.
        if (qel_netinfra_is_init() || e->bindings.load(std::memory_order_acquire) != 0 ||
            e->lists.load(std::memory_order_acquire) != 0)
            return kBusy;
        // The pointer is taken out of the slot before the entry is freed, so lookups that start
        // later find the slot empty. Clearing copy then makes the slot available to the next
        // registration.
        slot.entry.store(nullptr, std::memory_order_release);
        slot.rlist_registered.store(false, std::memory_order_relaxed);
        qel_named_free(slot.copy);
        slot.copy = nullptr;
        free_entry(e);
        g_count.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    return kNoEnt;
}

QEL_API uint32_t qel_rtg_shim_registration_rlist_init(qel_rtg_shim_registration_rlist *reg) {
    if (reg == nullptr) return kInvalid;
    *reg = qel_rtg_shim_registration_rlist{};
    reg->magic = QEL_INIT_MAGIC;
    return 0;
}

QEL_API uint32_t qel_rtg_shim_register_rlist(uint32_t shim_id, const qel_rtg_shim_registration_rlist *reg) {
    if (reg == nullptr) return kInvalid;
    if (reg->magic != QEL_INIT_MAGIC) return kMarker;
    const auto &u = reg->upd_rlist;
    const auto &g = reg->getter_rlist;
    // The two groups differ: the update group has twelve handlers including the push and append
    // calls, the getter group nine including get_last_route. A handler added to either struct must
    // be listed here too, or a partial group would go unnoticed.
    const auto upd = as_slots(u.create, u.reset, u.del, u.get_num_routes, u.push_back_route, u.push_back_nh,
                              u.append_route, u.append_nh, u.get_first_route, u.get_next_route, u.get_first_nh,
                              u.get_next_nh);
    const auto get = as_slots(g.create, g.reset, g.del, g.get_num_routes, g.get_first_route, g.get_next_route,
                              g.get_last_route, g.get_first_nh, g.get_next_nh);
    // A wholly empty group is accepted, which lets a provider offer just one of the two kinds of
    // list. This is settled before the mutex is taken, as it depends on the caller's struct alone.
    if (group_state(upd.s) < 0 || group_state(get.s) < 0) return kInvalid;

    auto mu = fs_mutex();
    std::lock_guard lock(mu);
    for (Slot &slot : g_slots) {
        if (slot.copy == nullptr || slot.copy->shim_id != shim_id) continue;
        // The tables are written once per registration. Readers use them without a lock as soon as
        // the flag is set, so rewriting them afterwards would race with those readers.
        if (slot.rlist_registered.load(std::memory_order_relaxed)) return kExists;
        qel_rtg_shim_entry *e = slot.entry.load(std::memory_order_relaxed);
        // Handlers that a group does not have are set to null explicitly, here get_last_route and
        // in the getter table the push and append calls. Both tables must be complete before the
        // flag is stored below.
        e->rlist_ops[QEL_RTG_RLIST_USAGE_UPDATE] = qel_rtg_shim_rlist_ops{
            .create = u.create,
            .del = u.del,
            .reset = u.reset,
            .get_num_routes = u.get_num_routes,
            .push_back_route = u.push_back_route,
            .push_back_nh = u.push_back_nh,
            .append_route = u.append_route,
            .append_nh = u.append_nh,
            .get_first_route = u.get_first_route,
            .get_next_route = u.get_next_route,
            .get_last_route = nullptr,
            .get_first_nh = u.get_first_nh,
            .get_next_nh = u.get_next_nh,
        };
        e->rlist_ops[QEL_RTG_RLIST_USAGE_GETTER] = qel_rtg_shim_rlist_ops{
            .create = g.create,
            .del = g.del,
            .reset = g.reset,
            .get_num_routes = g.get_num_routes,
            .push_back_route = nullptr,
            .push_back_nh = nullptr,
            .append_route = nullptr,
            .append_nh = nullptr,
            .get_first_route = g.get_first_route,
            .get_next_route = g.get_next_route,
            .get_last_route = g.get_last_route,
            .get_first_nh = g.get_first_nh,
            .get_next_nh = g.get_next_nh,
        };
        // Lists made from now on read the tables once they see the flag.
        slot.rlist_registered.store(true, std::memory_order_release);
        return 0;
    }
    return kNoEnt;
}

QEL_API uint32_t qel_rtg_get_num_reg_shims(void) { return g_count.load(std::memory_order_acquire); }

QEL_API uint32_t qel_rtg_shim_init(void) {
    for (size_t i = 0; i < QEL_RTG_MAX_SHIMS; ++i) {
        qel_rtg_shim_entry *e = entry_at(i);
        if (e == nullptr || e->init == nullptr) continue;
        // The dispatch manager is filled in first, so that the provider finds it in the info that
        // its init receives.
        e->info->qdm = qel_async_impl_get_qdm();
        const uint32_t rc = trace_handler_end(*e, 0, "init", e->init(e->info));
        if (rc == 0) continue;
        QEL_ERROR_RECORD("ERROR: %s: Failed to init shim %d, '%s'", "RTERROR378", int(e->shim_id),
                         cerr_strerror(rc));
        // Undoes the earlier slots only. If slot 2 fails, the providers in slots 0 and 1 get their
        // fini, but the failing one does not. An earlier provider that has a fini and no init is
        // called as well.
        for (size_t j = 0; j < i; ++j)
            if (const qel_rtg_shim_entry *before = entry_at(j)) call_fini(*before);
        return rc;
    }
    return 0;
}

// Goes through the slots in the same ascending order as the init, and calls each registered
// provider that has a fini, whether or not it had an init.
QEL_API void qel_rtg_shim_fini(void) {
    for (size_t i = 0; i < QEL_RTG_MAX_SHIMS; ++i)
        if (const qel_rtg_shim_entry *e = entry_at(i)) call_fini(*e);
}

}  // extern "C"
