// Internal: what the interface service keeps behind its handles, and the
// routines its parts share (registry, pools, delivery, context databases).
#pragma once

#include <qel/qel_async.h>
#include <qel/qel_idm.h>
#include <qel/qel_if.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "handle_generations.h"
#include "if_trace.h"
#include "pthread_lock.h"
#include "retained.h"

// An application's binding with the service, one per application handle.
struct app_ctx_ {
    std::atomic<uint32_t> handle{0};  // written once the id is taken
    const char *name = nullptr;       // name_copy
    qel_if_bind_attr attr{};          // attr.scope points at scope
    qel_client_queue if_client_event{};  // with a dispatch manager only
    std::atomic<qel_if_shim_binding *> bindings[QEL_IF_MAX_SHIMS] = {};

    uint32_t scope = 0;
    bool has_queue = false;
    // Set once the handle is withdrawn for good: the drain job stops and
    // late registrations take themselves back.
    std::atomic<bool> unbinding{false};
    std::atomic<int> holds{2};  // see SetupHold
    char name_copy[QEL_IF_NAME_MAX] = {};
};

// An event registration, one per registration handle.
struct qel_if_event_reg_ {
    std::atomic<uint32_t> handle{0};  // written once the id is taken
    uint32_t app_handle = 0;
    qel_if_event_callback_vector vector{};
    qel_if_event_filter *filter = nullptr;
    bool any_filter = false;  // the filter lets everything through
    void *client_ctx = nullptr;
    // Per-shim records, written by whoever owns the registration's
    // hand-over to the shims (its setup, then its one withdrawal).
    qel_if_shim_event_reg *per_shim[QEL_IF_MAX_SHIMS] = {};
    // Set once its setup has handed it to the shims; until then no
    // withdrawal but its own takes it back.
    std::atomic<bool> live{false};
    std::atomic<int> holds{2};  // see SetupHold
};

namespace qel::net::iface {

// Clears a record that callers fill in and writes its marker.
template <class Record>
void init_marked(Record &r) noexcept {
    r = Record{};
    r.magic = QEL_INIT_MAGIC;
}

// ---- Registry ----

// One registry slot's private copy, shared by the calls that read through
// it and freed with the last of them.
struct ShimEntry {
    qel_if_shim_registration reg{};
    char name[QEL_IF_NAME_MAX] = {};
};
using ShimRef = std::shared_ptr<const ShimEntry>;

// The entry in slot index (index below 8), or null.
ShimRef shim(uint32_t index) noexcept;
// Whether slot index is occupied, and its registration flags (0 for an
// empty slot); both without taking a reference.
bool shim_present(uint32_t index) noexcept;
uint32_t shim_flags(uint32_t index) noexcept;
// The kept first registration failure, 0 when none.
cerrno shim_first_failure() noexcept;
// "fs.mutex", its failures recorded.
PthreadMutexRef registry_mutex() noexcept;

// ---- Handle pools ----

// A pool of the service, reached through its cell (kNoPool while absent).
inline constexpr qel_idm_pool_handle kNoPool = 0xffff;
struct PoolCell {
    std::atomic<qel_idm_pool_handle> pool{kNoPool};
    const char *name;
    qel_idm_destructor destructor;
    // Contexts given an id and not yet through their destructor; guarded
    // by pools_mutex(). The pool goes only once none is left, so no handle
    // value comes back while a context that had it is still ending.
    uint32_t contexts = 0;
    // Guarded by pools_mutex(): what each new pool carries on, so that a
    // handle of an earlier pool is refused in it.
    qel::net::HandleGenerations generations{};
};
PoolCell &app_pool() noexcept;
PoolCell &reg_pool() noexcept;
inline qel_idm_pool_handle pool_of(PoolCell &cell) noexcept { return cell.pool.load(std::memory_order_acquire); }

// The mutex under which the pools are created and released; binds and
// registrations take their ids under it, so a pool never goes between its
// creation and its first id.
std::mutex &pools_mutex() noexcept;
// REQUIRES: pools_mutex(). Creates the pool when absent (size ids): 0 or
// the failure (recorded).
cerrno ensure_pool(PoolCell &cell, uint32_t size) noexcept;
// REQUIRES: pools_mutex(). Registers ctx under a new id: 0 or the id
// manager's code (the pool is released again when it is left empty).
cerrno take_id(PoolCell &cell, void *ctx, uint32_t &id) noexcept;
// REQUIRES: pools_mutex(). Destroys the pool when no id is in use and no
// context is left: the count's result.
cerrno release_pool_if_empty(PoolCell &cell) noexcept;
// The end of a destructor: the context that had handle is gone, one fewer,
// and the pool released when it was the last (takes pools_mutex()).
void context_ended(PoolCell &cell, uint32_t handle) noexcept;
// "qel.if.max.bind".
uint32_t max_bind() noexcept;

// A context with a handle has two holds: its handle's, which the pool's
// destructor drops when the handle's last reference goes, and that of the
// call that took the handle (a bind or a registration), dropped when that
// call returns. The context ends with the last of them, so an end through a
// stale or guessed copy of the handle while the call still sets it up never
// frees it under the call, nor hands a shim a freed record.
inline bool drop_hold(std::atomic<int> &holds) noexcept {
    return holds.fetch_sub(1, std::memory_order_acq_rel) == 1;
}
// The calling setup's hold on ctx, a context of cell's pool with a handle.
class SetupHold {
public:
    SetupHold(PoolCell &cell, void *ctx) noexcept : cell_(cell), ctx_(ctx) {}
    ~SetupHold() { cell_.destructor(ctx_, nullptr); }
    SetupHold(const SetupHold &) = delete;
    SetupHold &operator=(const SetupHold &) = delete;

private:
    PoolCell &cell_;
    void *ctx_;
};

// Drops a reference on a handle of one of the service's pools.
template <PoolCell &(*Cell)() noexcept>
void release_in(uint32_t handle) noexcept {
    qel_idm_release_id(pool_of(Cell()), handle);
}

// A reference on the context of a handle of one of the service's pools:
// taken at construction (empty when the handle names none) or adopted from
// a retain made elsewhere, and dropped when the guard goes.
template <class Context, PoolCell &(*Cell)() noexcept>
class Retained : public qel::Retained<Context, release_in<Cell>> {
    using Base = qel::Retained<Context, release_in<Cell>>;

public:
    Retained() noexcept = default;
    explicit Retained(uint32_t handle) noexcept
        : Base(handle, static_cast<Context *>(qel_idm_lookup_and_retain_id(pool_of(Cell()), handle))) {}
    // Takes over the caller's reference on ctx, the context of handle.
    static Retained adopt(uint32_t handle, Context *ctx) noexcept { return Retained(Base(handle, ctx)); }

private:
    explicit Retained(Base &&held) noexcept : Base(std::move(held)) {}
};
using AppRef = Retained<app_ctx, app_pool>;
using RegRef = Retained<qel_if_event_reg, reg_pool>;

// How a public call takes its reference on the application: an id lookup,
// recorded with its application code; qel_if_retain_client_ctx followed by
// "Failed to retain app_ctx"; or qel_if_retain_client_ctx alone.
enum class Retain : uint8_t { Lookup, ClientCtx, ClientCtxSilent };

// The application of app_handle retained as how says: empty when there is
// none (recorded).
inline AppRef retained_app(Retain how, const char *app_code, uint32_t app_handle) noexcept {
    if (how == Retain::Lookup) {
        AppRef app(app_handle);
        if (!app) app_record(app_code, app_handle);
        return app;
    }
    app_ctx *app = nullptr;
    if (qel_if_retain_client_ctx(app_handle, &app) != 0 && how == Retain::ClientCtx)
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain app_ctx", app_code);
    return AppRef::adopt(app_handle, app);
}

// The application's binding with shim index, with its native handle, or
// null.
inline qel_if_shim_binding *binding_of(const app_ctx *app, uint32_t index) noexcept {
    if (index >= QEL_IF_MAX_SHIMS) return nullptr;
    qel_if_shim_binding *b = app->bindings[index].load(std::memory_order_acquire);
    return b != nullptr && b->info != nullptr ? b : nullptr;
}

// Withdraws every event registration of the application (their shims take
// them back). The caller holds a reference on app.
void withdraw_registrations(app_ctx *app, uint32_t app_handle) noexcept;
// Ends the application's pending interface operations (configuration
// requests, opcodes 101-103); each one is traced.
void end_operations(uint32_t app_handle) noexcept;

// Withdraws a live registration the caller holds a lookup reference on.
// 0 when it is withdrawn: by this call, which then takes it back from its
// shims (their first failure in *takeback when given, recorded under
// takeback_code when given), or by another that came first (*lost: that
// one owns the rest, and this call has dropped the caller's reference
// already, as the built id manager does). Else the withdrawal's failure,
// recorded under withdraw_code.
cerrno withdraw_registration(app_ctx *app, qel_if_event_reg *reg, uint32_t reg_handle,
                             const char *withdraw_code, const char *takeback_code, bool *lost,
                             cerrno *takeback) noexcept;

// ---- Configuration results (the configuration requests' fetch) ----

// Retains and locks the operation of handle when it is of opcode expected
// and provided: 0 with *ctx retained and locked; QEL_ASYNC_PENDING before
// the result; QEL_IF_ERR_WRONG_OPCODE; or the lookup's code.
cerrno fetch_result(const qel_async_handle *handle, uint32_t expected, qel_async_ctx **ctx) noexcept;

// ---- Job queue ----

// The service's hooks into the clients' job queues.
const qel_client_service &client_service() noexcept;
// Job kinds beside the completion (kind 0).
inline constexpr qel_client_job_kind kNotifyJob = 1;
inline constexpr qel_client_job_kind kBindStatusJob = 2;
inline constexpr qel_client_job_kind kEventJob = 3;

// Kind 2: a bind-status report on its way to the application's callback.
struct BindStatusJob {
    qel_client_job job;
    qel_if_bind_status_payload payload;
};
static_assert(sizeof(BindStatusJob) == 48, "a bind-status job is 48 bytes");

// Kind 3: a generic event with copies of its object and argument (each a
// malloc'd block of its own).
struct EventJob {
    qel_client_job job;
    uint32_t reg_handle;
    uint32_t cb_id;
    void *obj;
    uint64_t obj_len;
    void *arg;  // null when there is none
    uint64_t arg_len;
};

// Frees an event job and its copies.
inline void free_event_job(EventJob *job) noexcept {
    std::free(job->obj);
    std::free(job->arg);
    std::free(job);
}
struct EventJobFree {
    void operator()(EventJob *job) const noexcept { free_event_job(job); }
};
using EventJobPtr = std::unique_ptr<EventJob, EventJobFree>;

// Queues a generic event for the application, whose reference the caller
// holds; the job stays the caller's on failure.
cerrno queue_event(app_ctx *app, uint32_t app_handle, EventJob *job) noexcept;
// Kind 1: an interface event for one registration; the argument's copy
// follows the record.
struct NotifyJob {
    qel_client_job job;
    uint32_t reg_handle;
    uint32_t cb_id;
    uint64_t obj;
    uint64_t arg_len;
    const void *arg() const noexcept { return arg_len != 0 ? this + 1 : nullptr; }
};

// Interface events for one application, queued together: a fan-out queues
// an application's events once it leaves it, so that the application's
// drain job is posted once rather than raced for at each event.
class NotifyBatch {
public:
    NotifyBatch() noexcept { qel_queue_init(&jobs_, 0); }
    NotifyBatch(const NotifyBatch &) = delete;
    NotifyBatch &operator=(const NotifyBatch &) = delete;
    ~NotifyBatch();
    // Makes the event's job (out of memory: recorded and dropped).
    void add(uint32_t reg_handle, uint64_t obj, uint32_t id, qel_if_event_fn cb, const void *arg,
             uint64_t arg_len) noexcept;
    // Queues what was added, in order, for the application, whose reference
    // the caller holds; jobs that cannot be queued are dropped (traced).
    void flush(app_ctx *app, uint32_t app_handle) noexcept;

private:
    qel_queue jobs_;
};

// ---- Attribute reads ----

// The operations of shim index as the application sees them: its binding's
// copy when it has one, else the registry's (held in *hold); null for an
// empty slot without a binding.
const qel_if_shim_ops *ops_for(const app_ctx *app, uint32_t index, ShimRef &hold) noexcept;
// Whether a shim is registered at owner, an interface handle's index; when
// not, the failure is recorded.
bool owner_registered(uint32_t owner) noexcept;
// Whether the application refuses reads of deleted interfaces.
inline bool deleted_refused(const app_ctx *app) noexcept {
    return (app->attr.options & QEL_IF_OPTION_ALLOW_DELETED) == 0;
}
// The attribute redirect of owner (which must be registered) for ifh and
// attr: 0 with *serving the index that serves it (owner when there is no
// redirect), or the failure, recorded.
cerrno redirect(const app_ctx *app, uint32_t owner, uint64_t ifh, qel_if_attr attr, uint32_t &serving) noexcept;
// The Ethernet rule: type 4, and with up also not down.
cerrno ethernet_rule(app_ctx *app, uint64_t ifh, bool up) noexcept;
// kind (QEL_IF_ATTR_KIND_*) to its property: false for another kind.
bool kind_property(uint32_t kind, qel_if_property &prop) noexcept;

// ---- Events ----

// The attribute's name ("mtu" ...), "unknown" for another value.
const char *attr_name(qel_if_attr attr) noexcept;

// Whether arg (arg_len bytes) holds what callback id reads.
bool arg_fits(uint32_t id, const void *arg, uint64_t arg_len) noexcept;
// The filter test with the registration's application already retained.
bool match_filter(const qel_if_event_reg *reg, const app_ctx *app, uint32_t id, uint64_t obj,
                  const void *arg, uint64_t arg_len) noexcept;

// ---- Context databases ----

// Removes the handle's entry from db (under the databases' mutex unless
// locked says the caller holds it), calling the free handler: 0,
// QEL_IF_ERR_NOT_FOUND (recorded when record_miss), or the tree's failure.
cerrno remove_ctx(qel_if_ctx_db *db, uint64_t ifh, bool locked, bool record_miss) noexcept;
std::mutex &ctx_db_mutex() noexcept;
// The first handle in db after `after` (under the databases' mutex): false
// at the end.
bool ctx_db_next_after(qel_if_ctx_db *db, uint64_t after, uint64_t &next) noexcept;

}  // namespace qel::net::iface
