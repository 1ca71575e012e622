// Policy client bindings: the client types, the bind call and its checks,
// the bindings in the pool "PLC client bindings", the bind's result, the
// bind state, unbinding and a binding's end.
//
// The duplicate type/ID check and the taking of the client handle run
// under one bind mutex, so two binds of one pair cannot both pass it.
#include <qel/qel_mem.h>
#include <qel/qel_netinfra.h>

#include <cstring>
#include <mutex>

#include "plc_internal.h"

namespace qel::plc {
namespace {

// Indexed directly by client type, so the order is fixed: type 0 gives "NONE" and type 6 gives
// "FIREWALL".
constexpr const char *kTypeNames[] = {
    "NONE", "TEST",        "RSVP", "DARVE", "YOB",  "NAT",  "FIREWALL", "IPS",   "GEX",   "BOLN", "HAV",
    "IPMCAST", "TRAFFIC_DYN", "MUFT", "ZUT", "ANCP", "KRO", "LUPO",     "RIW",   "PLONK", "CLI",
};
// A type added to the range without its name here stops the build, instead of letting the name
// lookup read past the table.
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == QEL_PLC_CLIENT_TYPE_MAX + 1);

std::mutex g_bind_mu;

qel_idm_pool_handle client_pool() noexcept { return pool_of(pools().client); }

// The magic is tested before the type, as its absence means the struct did not go through
// qel_plc_bind_attr_init. A failure leaves two records, the exact cause and then the general one.
cerrno check_attr(const qel_plc_bind_attr &attr) noexcept {
    cerrno rc = 0;
    if (attr.magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in bind attributes", "PLERROR027");
        rc = kBadMagic;
    } else if (attr.type > QEL_PLC_CLIENT_TYPE_MAX) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid client type %d", "PLERROR028", int(attr.type));
        rc = kInvalid;
    }
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: the plc_validate_bind_attr() failed[%s]", "PLERROR012", cerr_strerror(rc));
    return rc;
}

// The watch is optional in a bind, but one that is given must have a callback: later code takes a
// null watch.callback to mean that the binding has no watch.
cerrno check_watch(const qel_plc_bind_status_watch &watch) noexcept {
    cerrno rc = 0;
    if (watch.magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in bind watch", "PLERROR033");
        rc = kBadMagic;
    } else if (watch.callback == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL bind watch callback", "PLERROR034");
        rc = kInvalid;
    }
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: the plc_validate_bind_watch() failed[%s]", "PLERROR013", cerr_strerror(rc));
    return rc;
}

// True when a live binding has the pair.
bool pair_taken(const qel_plc_client_ids &ids) noexcept {
    const qel_idm_pool_handle pool = client_pool();
    bool taken = false;
    qel_idm_id id = 0;
    // The walk starts from ID 0, and each hit overwrites id, so the next lookup goes on from
    // there. Each hit comes back retained and owes a release.
    while (auto *b = static_cast<qel_plc_client_bind *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        taken = qel_plc_compare_client_ids(&b->ids, &ids);
        // The comparison comes before the release because the reference is what keeps b alive.
        // Releasing ahead of the break means that a match gives its reference back too.
        qel_idm_release_id(pool, id);
        if (taken) break;
    }
    return taken;
}

// Frees the records still attached. Those that qel_plc_shim_unbind freed are null by now, so what
// is left belongs to a bind that failed or ended without telling the shims.
void free_binding(qel_plc_client_bind *b) noexcept {
    for (qel_plc_shim_bind_ctx *&rec : b->binds) {
        qel_named_free(rec);
        rec = nullptr;
    }
    std::memset(b, 0, sizeof *b);
    qel_named_free(b);
}

// Makes the binding and its client handle (check 7 of the bind).
cerrno make_binding(const qel_plc_bind_attr &attr, const qel_plc_bind_status_watch *watch,
                    qel_plc_client_bind **out) noexcept {
    std::lock_guard lock(g_bind_mu);
    const qel_plc_client_ids ids{attr.type, attr.id};
    if (pair_taken(ids)) {
        QEL_ERROR_RECORD("ERROR: %s: Client type %d ID %d binding with duplicate type/ID", "PLERROR130",
                         int(attr.type), int(attr.id));
        return kDuplicate;
    }
    // The zeroed memory is a valid starting state: bind_state 0 is not bound, latest_bind and the
    // shim slots are null, and qdm 0 means no client queue.
    auto *b = static_cast<qel_plc_client_bind *>(qel_named_calloc(1, sizeof(qel_plc_client_bind), QEL_MEM_PLC));
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate client bind context,size %zd", "PLERROR023",
                         sizeof(qel_plc_client_bind));
        return kNoMemory;
    }
    b->magic = QEL_PLC_CLIENT_BIND_MAGIC;
    b->ids = ids;
    b->user_data = attr.user_data;
    if (watch != nullptr) b->watch = *watch;
    // b->qdm is set only once the queue is up, so a nonzero value also tells the later clean-up
    // that there is a queue to finish. When the init fails, the binding is freed without touching
    // the queue.
    if (attr.qdm != 0) {
        if (const cerrno rc = qel_client_queue_init(&b->plc_client_event, attr.qdm); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: %s", "PLERROR024", strerror(int(rc & 0xffff)));
            free_binding(b);
            return rc;
        }
        b->qdm = attr.qdm;
    }
    qel_idm_id handle = 0;
    // The pool has not taken the binding when this fails, so it is undone by hand, queue first.
    // After success the pool holds it, and it ends through a withdraw and the release of the last
    // reference, not through free_binding directly.
    if (const cerrno rc = qel_plc_get_id(client_pool(), b, &handle); rc != 0) {
        if (b->qdm != 0) qel_client_queue_fini(&kService, &b->plc_client_event);
        free_binding(b);
        return rc;
    }
    b->client_handle = handle;
    *out = b;
    return 0;
}

// State 1 is bound and 0 is not. The release store pairs with the acquire load in
// qel_plc_get_bind_status.
void set_state(qel_plc_client_bind *b, uint32_t state) noexcept {
    std::atomic_ref<uint32_t>(b->bind_state).store(state, std::memory_order_release);
}

// Withdraws a binding whose reference the caller holds; that reference goes
// with it. False when another caller withdrew it first.
bool withdraw(uint32_t client_handle) noexcept {
    const cerrno rc = qel_idm_release_and_withdraw_id(client_pool(), client_handle);
    if (rc == 0) return true;
    QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw client handle 0x%x, '%s'", "PLERROR011", client_handle,
                     cerr_strerror(rc));
    return false;
}

}  // namespace

// Gives null when the pool does not find the handle. A non-null result holds a reference that the
// caller must give back with release_binding on the same handle.
qel_plc_client_bind *retain_binding(uint32_t client_handle) noexcept {
    auto *b = static_cast<qel_plc_client_bind *>(qel_idm_lookup_and_retain_id(client_pool(), client_handle));
    if (b != nullptr) PLC_CHECK_BIND(b);
    return b;
}

// Once the handle is withdrawn, the last release ends the binding, so the caller must not use its
// pointer after this call.
void release_binding(uint32_t client_handle) noexcept {
    const cerrno rc = qel_idm_release_id(client_pool(), client_handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to release client handle 0x%x, '%s'", "PLERROR010", client_handle,
                         cerr_strerror(rc));
}

// Runs when the last reference is gone. The order matters: the shims are told while their records
// and entries still exist, then the entry counts drop, then the queue is drained and finished, and
// the memory goes last.
void destroy_binding(void *ctx, void *) noexcept {
    auto *b = static_cast<qel_plc_client_bind *>(ctx);
    PLC_CHECK_BIND(b);
    // latest_bind is set when bind records are made and cleared by qel_plc_shim_bind_fini, so a
    // bind that failed skips the shims' unbind.
    if (std::atomic_ref<qel_plc_shim_bind_ctx *>(b->latest_bind).load(std::memory_order_acquire) != nullptr) {
        qel_plc_shim_unbind(b);
        PLC_EVENT(kLifecycle, "%s: Unbound client, handle 0x%x'", "PLEVENT003", b->client_handle);
    }
    // Undoes the one entry_users(i, 1) that make_bind_records did for each shim. The shims array
    // stays filled after a failed bind, so the counts balance in that case as well.
    for (uint32_t i = 0; i < kMaxShims; ++i)
        if (b->shims[i] != nullptr) entry_users(i, -1);
    if (b->qdm != 0) {
        // What is still queued ends here as an unbind's drain would end it.
        qel_plc_shim_event_drain_q(b);
        qel_client_queue_fini(&kService, &b->plc_client_event);
    }
    free_binding(b);
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API const char *qel_plc_client_type_to_name(uint32_t type) {
    return type <= QEL_PLC_CLIENT_TYPE_MAX ? kTypeNames[type] : nullptr;
}

// A null on either side compares as different, even when both are null.
QEL_API bool qel_plc_compare_client_ids(const qel_plc_client_ids *a, const qel_plc_client_ids *b) {
    return a != nullptr && b != nullptr && a->type == b->type && a->id == b->id;
}

// Must come before the caller fills in type, id, user_data or qdm, because the whole struct is
// reset here.
QEL_API cerrno qel_plc_bind_attr_init(qel_plc_bind_attr *attr) {
    if (attr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL bind attribute", "PLERROR075");
        return kInvalid;
    }
    *attr = qel_plc_bind_attr{};
    attr->magic = QEL_INIT_MAGIC;
    return 0;
}

// Leaves the callback null, and check_watch refuses that, so the caller has to set one before
// binding.
QEL_API cerrno qel_plc_bind_status_watch_init(qel_plc_bind_status_watch *watch) {
    if (watch == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL bind watch", "PLERROR074");
        return kInvalid;
    }
    *watch = qel_plc_bind_status_watch{};
    watch->magic = QEL_INIT_MAGIC;
    return 0;
}

// Checks the arguments, makes the binding, then hands it to the shims. A return of 0 means the
// bind was started; its outcome is read with qel_plc_bind_get_result. *client_handle is written
// only on success.
QEL_API cerrno qel_plc_bind_async(const qel_plc_bind_attr *attr, const qel_plc_bind_status_watch *watch,
                                  const qel_async_req *req, uint32_t *client_handle, qel_async_handle *handle) {
    if (attr == nullptr || req == nullptr || client_handle == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null Argument", "PLERROR016");
        return kInvalid;
    }
    if (!qel_netinfra_is_init()) {
        QEL_ERROR_RECORD("ERROR: %s: Policy service was not initialized", "PLERROR025");
        return kNotFound;
    }
    // With no shim registered, nobody could report on the bind and so complete it.
    if (qel_plc_get_num_reg_shims() == 0) {
        QEL_ERROR_RECORD("ERROR: %s: No policy shim is registered", "PLERROR026");
        return kNotFound;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "PLERROR017");
        return kBadMagic;
    }
    if (const cerrno rc = check_attr(*attr); rc != 0) return rc;
    if (watch != nullptr) {
        if (const cerrno rc = check_watch(*watch); rc != 0) return rc;
    }
    qel_plc_client_bind *b = nullptr;
    if (const cerrno rc = make_binding(*attr, watch, &b); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: the plc_create_and_add_client_bind_ctx() failed[%s]", "PLERROR014",
                         cerr_strerror(rc));
        return rc;
    }
    // Copied out before the shims get the bind. From then on another thread may fetch a failed
    // result and drop the binding, so b is not read after the call.
    const uint32_t client = b->client_handle;
    if (const cerrno rc = qel_plc_shim_bind_async(b, req, handle); rc != 0) {
        // The pool's destructor frees the binding once nothing holds it.
        qel_idm_release_and_withdraw_id(client_pool(), client);
        QEL_ERROR_RECORD("ERROR: %s: the qel_plc_shim_bind_async() failed[%s]", "PLERROR089", cerr_strerror(rc));
        return rc;
    }
    *client_handle = client;
    return 0;
}

// Two statuses come back: the shims' combined answer in result->status, and the internal status as
// the return value. A return of 0 alone does not mean that the client is bound.
QEL_API cerrno qel_plc_bind_get_result(const qel_async_handle *handle, qel_plc_bind_result *result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR042");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, QEL_PLC_OPCODE_BIND, &ctx); rc != 0) return rc;
    const OpArea &a = area(ctx);
    // These are copied because the operation context is withdrawn before the function returns
    // internal.
    const uint32_t client = a.head.client_handle;
    const uint32_t op_status = a.head.op_status;
    const uint32_t internal = a.head.internal_status;
    qel_plc_client_bind *b = retain_binding(client);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, opcode %d, '%s'", "PLERROR043", client,
                         int(ctx->opcode), cerr_strerror(kNotFound));
        // The fetched context must be given back on this path too, as at the normal end.
        qel_async_impl_withdrawn_ctx(ctx);
        return kNotFound;
    }
    result->client_handle = client;
    result->status = op_status;
    bool held = true;
    // Both statuses 0 means bound. An op_status of pending with internal 0 or pending leaves the
    // state alone, to be settled by a later report. Anything else is a failure: op_status pending
    // with internal kNotFound fails, and so does op_status 0 with any nonzero internal.
    if (op_status == 0 && internal == 0) {
        set_state(b, 1);
    } else if (op_status != QEL_ASYNC_PENDING || (internal != 0 && internal != QEL_ASYNC_PENDING)) {
        // The bind failed: its handle goes, and the binding with its last
        // holder, without telling the shims.
        qel_plc_shim_bind_fini(b);
        held = false;
        // Two references end here, one with the withdraw and one with the release. If another
        // caller withdrew first, only this call's reference has gone and the other caller drops
        // the rest, so a release here would be one too many.
        if (withdraw(client)) release_binding(client);
    }
    if (held) release_binding(client);
    qel_async_impl_withdrawn_ctx(ctx);
    return internal;
}

// Withdraws the handle, ends the client's operations, drains its queued events and drops the last
// reference this call holds. The shims hear of it from destroy_binding, which may run later on
// another thread if someone still holds the binding.
QEL_API cerrno qel_plc_unbind(uint32_t *client_handle) {
    if (client_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL client handle while unbinding", "PLERROR131");
        return kInvalid;
    }
    const uint32_t client = *client_handle;
    qel_plc_client_bind *b = nullptr;
    if (const cerrno rc = qel_plc_retain_client_ctx(client, &b); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle", "PLERROR132");
        return rc;
    }
    PLC_EVENT(kLifecycle, "%s: Unbinding client, handle 0x%x type %d ID %d", "PLEVENT005", client, int(b->ids.type),
              int(b->ids.id));
    // The drain job stops at its next job; the unbind takes the rest.
    std::atomic_ref<uint8_t>(b->unbinding).store(1, std::memory_order_release);
    const cerrno rc = qel_idm_release_and_withdraw_id(client_pool(), client);
    if (rc != 0) {
        // A concurrent unbind withdrew it first and does the rest; this
        // withdraw has dropped this call's reference.
        QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw client handle 0x%x, '%s", "PLERROR133", client,
                         cerr_strerror(rc));
        // Losing the race counts as success, but *client_handle keeps its value; the call that did
        // the withdraw zeroes its own.
        return rc == QEL_IDM_ERR_WITHDRAWN ? 0 : rc;
    }
    // Operations end before the drain, and the release comes after both, since the remaining
    // reference keeps b alive for the drain.
    end_client_ops(client);
    qel_plc_shim_event_drain_q(b);
    release_binding(client);
    *client_handle = 0;
    return 0;
}

// The value is the reverse of bind_state: *status is 0 when bound and 1 when not. On a failed
// lookup *status is left unwritten.
QEL_API cerrno qel_plc_get_bind_status(uint32_t client_handle, uint32_t *status) {
    if (status == nullptr) return kInvalid;
    qel_plc_client_bind *b = nullptr;
    if (const cerrno rc = qel_plc_retain_client_ctx(client_handle, &b); rc != 0) return rc;
    *status = std::atomic_ref<uint32_t>(b->bind_state).load(std::memory_order_acquire) == 1 ? 0 : 1;
    release_binding(client_handle);
    return 0;
}

// With a watch, status 0 marks the client bound, and any other value marks it unbound and ends its
// operations. Without one, only status 1 acts, ending the operations while bind_state stays as it
// was; there the bound state comes from fetching the bind result.
QEL_API void qel_plc_report_bind_status(qel_plc_client_bind *bind, uint32_t status) {
    if (bind == nullptr) return;
    PLC_CHECK_BIND(bind);
    if (bind->watch.callback != nullptr) {
        // Stored before the watch is told, so a callback that asks for the bind status sees the
        // new one.
        set_state(bind, status == 0 ? 1 : 0);
        if (status != 0) end_client_ops(bind->client_handle);
        tell_watch(bind, status);
    } else if (status == 1) {
        end_client_ops(bind->client_handle);
    }
}

// On success the caller owes a qel_plc_release_client_ctx for the handle. On an unknown handle
// *bind is set to null and the return is kInvalid.
QEL_API cerrno qel_plc_retain_client_ctx(uint32_t client_handle, qel_plc_client_bind **bind) {
    if (bind == nullptr) return kInvalid;
    *bind = retain_binding(client_handle);
    if (*bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client context from handle 0x%x", "PLERROR009", client_handle);
        return kInvalid;
    }
    return 0;
}

QEL_API void qel_plc_release_client_ctx(uint32_t client_handle) { release_binding(client_handle); }

}  // extern "C"
