// Routing client binding: the bind and its result, lookups of bindings,
// and how a binding follows its provider's bind-status reports.
//
// The duplicate check runs under the bind mutex against admitted bindings
// only (those that passed it), so of concurrent binds with the same
// attributes exactly one is admitted. The bindings it looks at are
// released after the mutex: a last reference runs the provider's unbind.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>
#include <qel/qel_string.h>

#include <cstring>
#include <mutex>
#include <new>

#include "pthread_lock.h"
#include "result_fetch.h"
#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Tags are kept as their first 127 characters and compared as kept.
constexpr size_t kTagKept = QEL_RTG_TAG_MAX - 1;

// Taken in admit alone. It guards the scan for duplicates together with the admitted flag that
// follows from it; the handle pool is used elsewhere without it.
pthread_mutex_t g_bind_mutex = PTHREAD_MUTEX_INITIALIZER;

// Handed to PthreadMutexRef in admit, which reports lock and unlock failures here. The pthread
// calls return their error rather than set errno, so rc itself goes to strerror.
void bind_mutex_failed(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: Failed to lock mutex, errno %d %s", "RTERROR003", rc, strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: Failed to unlock mutex, errno %d %s", "RTERROR004", rc, strerror(rc));
}

// Two absent tags count as the same, but an absent tag and an empty one differ, since a null on
// one side is compared by pointer only.
bool same_tag(const char *a, const char *b) noexcept {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strncmp(a, b, kTagKept) == 0;
}

// Just these six fields make a binding's identity. Binds that differ only in value1, value2,
// hold_time, qdm or the watch are still duplicates, so a field added to the attributes takes part
// only if it is added here.
bool duplicates(const qel_rtg_bind_ctx &a, const qel_rtg_bind_ctx &b) noexcept {
    return same_tag(a.tag, b.tag) && a.afi == b.afi && a.scheme == b.scheme && a.safi == b.safi &&
           a.protocol == b.protocol && a.options == b.options;
}

// Checks the attributes in the order of the bind's refusals.
uint32_t check_attr(const qel_rtg_bind_attr &attr, const qel_rtg_bind_status_watch *watch) noexcept {
    // Tested ahead of the general AFI check so that a known but unsupported family answers
    // kNotSupported, while an unknown number answers kInvalid. The unicast SAFI below is split the
    // same way.
    if (attr.afi == QEL_RTG_AFI_MAC) {
        QEL_ERROR_RECORD("ERROR: %s: MAC AFI not supported", "RTERROR034");
        return kNotSupported;
    }
    if (attr.afi != QEL_RTG_AFI_IPV4 && attr.afi != QEL_RTG_AFI_IPV6) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid AFI 0x%x", "RTERROR035", attr.afi);
        return kInvalid;
    }
    if (attr.scheme == QEL_RTG_SCHEME_UNICAST) {
        if (attr.safi == QEL_RTG_SAFI_MULTICAST) {
            QEL_ERROR_RECORD("ERROR: %s: MCAST SAFI not supported", "RTERROR036");
            return kNotSupported;
        }
        if (attr.safi != QEL_RTG_SAFI_UNICAST) {
            QEL_ERROR_RECORD("ERROR: %s: Invalid SAFI 0x%x", "RTERROR037", attr.safi);
            return kInvalid;
        }
    } else if (attr.scheme == QEL_RTG_SCHEME_MULTICAST) {
        // The multicast scheme carries no SAFI, so the field must still hold the value
        // qel_rtg_bind_attr_init gave it.
        if (attr.safi != QEL_RTG_UNSET) {
            QEL_ERROR_RECORD("ERROR: %s: No valid SAFI for Mcast Scheme: 0x%x", "RTERROR038", attr.safi);
            return kNotSupported;
        }
    } else {
        QEL_ERROR_RECORD("ERROR: %s: Invalid SCHEME 0x%x", "RTERROR039", attr.scheme);
        return kInvalid;
    }
    // With 127 characters kept, QEL_RTG_TAG_MAX is 128. A tag of 128 characters passes and is cut
    // to 127, while one of 129 is refused. The bound of 129 also stops the scan early on an
    // endless string.
    if (attr.tag != nullptr && strnlen(attr.tag, QEL_RTG_TAG_MAX + 1) > QEL_RTG_TAG_MAX) return kInvalid;
    if (watch != nullptr) {
        // The magic comes before the callback, because the other fields of a watch that was not
        // initialised mean nothing.
        if (watch->magic != QEL_INIT_MAGIC) {
            QEL_ERROR_RECORD("ERROR: %s: Invalid magic in bind watch", "RTERROR040");
            return kMarker;
        }
        if (watch->callback == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: NULL bind watch callback", "RTERROR041");
            return kInvalid;
        }
    }
    return 0;
}

// A new binding in state 0 with copies of the attributes; null with *rc set.
qel_rtg_bind_ctx *make_binding(const qel_rtg_bind_attr &attr, const qel_rtg_bind_status_watch *watch,
                               uint32_t *rc) noexcept {
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_bind_ctx), QEL_MEM_RTG);
    char *tag = nullptr;
    // The buffer has the full size whatever the tag's length, and is only tried once the context
    // exists. On failure there is therefore at most the context to give back, not a tag without
    // one.
    if (mem != nullptr && attr.tag != nullptr) tag = static_cast<char *>(qel_named_malloc(QEL_RTG_TAG_MAX, QEL_MEM_RTG));
    if (mem == nullptr || (attr.tag != nullptr && tag == nullptr)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate client bind context, size %d", "RTERROR024",
                         int(sizeof(qel_rtg_bind_ctx)));
        qel_named_free(mem);
        *rc = kNoMem;
        return nullptr;
    }
    // Starts the object's life in the raw memory, which its atomic members need before anything is
    // stored in them.
    auto *b = new (mem) qel_rtg_bind_ctx{};
    b->magic = kClientMagic;
    b->protocol = attr.protocol;
    // The tag is copied, so the caller's string may go once the bind call returns. user_data below
    // stays a plain pointer and has to outlive its use.
    if (tag != nullptr) b->tag = sstrncpy(tag, attr.tag, QEL_RTG_TAG_MAX);
    b->afi = attr.afi;
    b->scheme = attr.scheme;
    b->safi = attr.safi;
    b->value1 = attr.value1;
    b->value2 = attr.value2;
    b->hold_time = attr.hold_time;
    b->qdm = attr.qdm;
    b->repopulate = attr.repopulate;
    b->flow_control_lifted = attr.flow_control_lifted;
    b->options = attr.options;
    b->user_data = attr.user_data;
    if (watch != nullptr) b->watch = *watch;
    // A qdm of 0 means the client wants no event queue, and has_queue stays false.
    if (attr.qdm != 0) {
        const cerrno qrc = qel_client_queue_init(&b->rtg_client_event, attr.qdm);
        if (qrc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: %s", "RTERROR025", cerr_strerror(qrc));
            // From here the context owns its tag, so it goes through destroy_binding and not a
            // bare free. It has no handle yet, so no reference can be left on it.
            destroy_binding(b, nullptr);
            *rc = qrc;
            return nullptr;
        }
        b->has_queue = true;
    }
    return b;
}

// Covers exactly the combinations check_attr lets through: IPv4 or IPv6 with unicast scheme and
// unicast SAFI, or with multicast scheme and no SAFI. Keep the two in step, since a combination
// accepted only there is refused later in the bind with kInvalid.
bool route_type_of(const qel_rtg_bind_ctx &b, uint32_t *type) noexcept {
    if ((b.afi == QEL_RTG_AFI_IPV4 || b.afi == QEL_RTG_AFI_IPV6) && b.scheme == QEL_RTG_SCHEME_UNICAST &&
        b.safi == QEL_RTG_SAFI_UNICAST) {
        *type = QEL_RTG_ROUTE_TYPE_L3_UCAST;
        return true;
    }
    if ((b.afi == QEL_RTG_AFI_IPV4 || b.afi == QEL_RTG_AFI_IPV6) && b.scheme == QEL_RTG_SCHEME_MULTICAST &&
        b.safi == QEL_RTG_UNSET) {
        *type = QEL_RTG_ROUTE_TYPE_L3_MCAST;
        return true;
    }
    return false;
}

// Admits the new binding unless an admitted one has the same attributes.
bool admit(qel_rtg_bind_ctx *fresh) noexcept {
    uint32_t seen[128];
    size_t n = 0;
    bool duplicate = false;
    {
        PthreadMutexRef mu(&g_bind_mutex, bind_mutex_failed);
        // The scan and the setting of the flag share one hold of the lock. If two equal binds both
        // have handles, the first one in finds no admitted match and sets its flag; the second
        // then finds that flag and is refused.
        std::lock_guard lock(mu);
        qel_idm_id id = 0;
        while (auto *other = static_cast<qel_rtg_bind_ctx *>(qel_idm_lookup_next_and_retain(client_pool(), id, &id))) {
            if (n < std::size(seen))
                seen[n++] = id;
            else
                release_client(id);
            // Bindings not yet admitted are passed over. Otherwise two equal binds in progress
            // would each see the other and both be refused.
            if (other != fresh && other->admitted && duplicates(*other, *fresh)) duplicate = true;
        }
        if (!duplicate) fresh->admitted = true;
    }
    // The new binding is among these. It outlives the release because the reference it got with
    // its handle is still held.
    for (size_t i = 0; i < n; ++i) release_client(seen[i]);
    return !duplicate;
}

// Withdraws a new binding's handle: its last reference frees it.
void drop_new(uint32_t handle) noexcept { qel_idm_release_and_withdraw_id(client_pool(), handle); }

// Picks the operations that end_client_ops discards. The opcode is tested first because the area
// is read as routing's own only for a routing operation. Binds are left alone, so a bind in
// progress is not discarded with the client's other work.
bool pick_client_op(qel_async_ctx *ctx, void *arg) {
    const uint32_t client = *static_cast<const uint32_t *>(arg);
    if (!routing_opcode(ctx->opcode) || ctx->opcode == QEL_RTG_OP_BIND) return false;
    if (area(ctx).head.client_handle != client) return false;
    RTG_EVENT(kStep, "%s: OP ID 0x%x opcode %d discarded during cleanup of client handle 0x%x", "RTEVENT172",
              ctx->op_id, int(ctx->opcode), client);
    return true;
}

}  // namespace

// Returns null for a handle the pool does not give out. Each success must be paired with one
// release_client on the same handle.
qel_rtg_bind_ctx *retain_client(uint32_t handle) noexcept {
    return static_cast<qel_rtg_bind_ctx *>(qel_idm_lookup_and_retain_id(client_pool(), handle));
}

// May drop the last reference and so end the binding; don't touch the pointer afterwards. A
// failure is only recorded, as callers could do nothing about it.
void release_client(uint32_t handle) noexcept {
    const uint32_t rc = qel_idm_release_id(client_pool(), handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to release client handle 0x%x, '%s'", "RTERROR012", handle,
                         cerr_strerror(rc));
}

// Discards the client's outstanding operations other than its bind. It works from the handle alone
// and needs no reference to the binding.
void end_client_ops(uint32_t client_handle) noexcept {
    qel_async_impl_walk_and_cleanup(pick_client_op, &client_handle);
}

// The fetch shared by the bind and event results, with routing's own record codes. On success the
// context is still the caller's to withdraw, once it has copied what it needs.
uint32_t fetch_result(const qel_async_handle *handle, uint32_t opcode, qel_async_ctx **out) noexcept {
    static constexpr qel::net::FetchCodes kCodes{"RTERROR046", "RTERROR047", "RTERROR048", kWrongOpcode, false};
    return qel::net::fetch_result(handle, opcode, out, kCodes);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

// Makes a unicast request with its families unset. A unicast caller still has to set an IPv4 or
// IPv6 AFI and QEL_RTG_SAFI_UNICAST; a multicast caller changes the scheme and leaves the SAFI
// alone.
QEL_API uint32_t qel_rtg_bind_attr_init(qel_rtg_bind_attr *attr) {
    if (attr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL bind attribute", "RTERROR084");
        return kInvalid;
    }
    *attr = qel_rtg_bind_attr{};
    attr->magic = QEL_INIT_MAGIC;
    attr->afi = QEL_RTG_UNSET;
    attr->scheme = QEL_RTG_SCHEME_UNICAST;
    attr->safi = QEL_RTG_UNSET;
    attr->value1 = QEL_RTG_UNSET;
    attr->value2 = QEL_RTG_UNSET;
    return 0;
}

// The callback must still be filled in, since check_attr refuses a watch without one. A client
// that wants no watch passes null to the bind instead.
QEL_API uint32_t qel_rtg_bind_status_watch_init(qel_rtg_bind_status_watch *watch) {
    if (watch == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL bind watch", "RTERROR083");
        return kInvalid;
    }
    *watch = qel_rtg_bind_status_watch{};
    watch->magic = QEL_INIT_MAGIC;
    return 0;
}

// Builds the binding, gives it a handle, admits it and starts the provider's bind. A return of 0
// means only that the operation started: the binding counts as up once qel_rtg_bind_get_result has
// fetched a good status or the provider has reported one. *client_handle is written on success
// only.
QEL_API uint32_t qel_rtg_bind_async(const qel_rtg_bind_attr *attr, const qel_rtg_bind_status_watch *watch,
                                    const qel_async_req *req, uint32_t *client_handle, qel_async_handle *handle) {
    if (attr == nullptr || req == nullptr || client_handle == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR161");
        return kInvalid;
    }
    if (!qel_netinfra_is_init()) {
        QEL_ERROR_RECORD("ERROR: %s: Routing service was not initialized", "RTERROR162");
        return kNoEnt;
    }
    if (qel_rtg_get_num_reg_shims() == 0) {
        QEL_ERROR_RECORD("ERROR: %s: No routing shim is registered", "RTERROR163");
        return kNoEnt;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "RTERROR164");
        return kMarker;
    }
    if (attr->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in bind attributes", "RTERROR032");
        return kMarker;
    }
    uint32_t rc = check_attr(*attr, watch);
    if (rc != 0) return rc;

    qel_rtg_bind_ctx *b = make_binding(*attr, watch, &rc);
    if (b == nullptr) return rc;
    const qel_idm_pool_handle pool = client_pool();
    // The handle brings the binding's first reference. Up to here a failure destroys the context
    // directly; after this it must go through drop_new, so that the pool lets go of it.
    rc = qel_idm_get_id(pool, b, &b->handle);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get ID from pool 0x%x, '%s'", "RTERROR010", pool, cerr_strerror(rc));
        destroy_binding(b, nullptr);
        return rc;
    }
    const uint32_t h = b->handle;
    if (!route_type_of(*b, &b->route_type)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get route type from afi 0x%x and safi 0x%x", "RTERROR042", b->afi,
                         b->safi);
        drop_new(h);
        return kInvalid;
    }
    // Comes after the handle and the route type, because admit finds bindings through the pool and
    // an admitted one should be complete.
    if (!admit(b)) {
        // Recorded before drop_new, which may free the binding and its tag with it.
        QEL_ERROR_RECORD("ERROR: %s: Client '%s' binding with duplicate attributes", "RTERROR165", tag_text(b->tag));
        drop_new(h);
        return kExists;
    }
    RTG_EVENT(kLifecycle,
              "%s: Binding client, handle 0x%x tag '%s' protocol %d afi 0x%x scheme 0x%x safi 0x%x hold_time %d "
              "options 0x%x watch %d",
              "RTEVENT166", h, tag_text(b->tag), int(b->protocol), b->afi, b->scheme, b->safi, int(b->hold_time),
              b->options, watch != nullptr ? 1 : 0);
    rc = qel_rtg_shim_bind_async(b, req, handle);
    if (rc != 0) {
        // The binding was already admitted, but the provider did not take the operation, so its
        // handle is withdrawn and the caller gets the provider's error.
        drop_new(h);
        return rc;
    }
    *client_handle = h;
    return 0;
}

// Finishes a bind: the provider's verdict goes into result, and the return value tells whether the
// operation itself worked. A caller must look at both, as a refused client can come with a return
// of 0.
QEL_API uint32_t qel_rtg_bind_get_result(const qel_async_handle *handle, qel_rtg_bind_result *result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR051");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    uint32_t rc = fetch_result(handle, QEL_RTG_OP_BIND, &ctx);
    if (rc != 0) return rc;
    // Copied before the withdraw below, after which the operation's context may be gone.
    const qel_async_svc_head head = area(ctx).head;
    qel_async_impl_withdrawn_ctx(ctx);

    // The client may have ended between the bind and this fetch. Then kNoEnt is returned and
    // result is left unwritten.
    qel_rtg_bind_ctx *b = retain_client(head.client_handle);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, opcode %d, '%s'", "RTERROR052",
                         head.client_handle, int(QEL_RTG_OP_BIND), cerr_strerror(kNoEnt));
        return kNoEnt;
    }
    *result = qel_rtg_bind_result{head.client_handle, head.op_status};
    // A status of 0 brings the binding up, a pending one leaves its state as it is, and any other
    // ends it.
    if (head.op_status == 0) {
        b->state.store(kUp, std::memory_order_release);
    } else if (head.op_status != QEL_ASYNC_PENDING) {
        // The provider refused the client: the handle goes without the
        // provider's unbind.
        qel_idm_release_and_withdraw_id(client_pool(), head.client_handle);
        // The binding is still valid here although its handle was just withdrawn, because the
        // reference from retain_client lasts until the release below.
        qel_rtg_shim_bind_fini(b);
    }
    release_client(head.client_handle);
    return head.internal_status;
}

// Answers 0 for up and 1 for any other state. A null status and an unknown handle share one record
// and both return kInvalid.
QEL_API uint32_t qel_rtg_get_bind_status(uint32_t client_handle, uint32_t *status) {
    qel_rtg_bind_ctx *b = status != nullptr ? retain_client(client_handle) : nullptr;
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle - %s", "RTERROR177", __func__);
        return kInvalid;
    }
    *status = b->state.load(std::memory_order_acquire) == kUp ? 0 : 1;
    release_client(client_handle);
    return 0;
}

// Looks a client up by protocol and tag, the tag compared as kept. kNoEnt means no match and
// kNotUp a match whose bind is not up; *client_handle is written only when 0 is returned.
QEL_API uint32_t qel_rtg_client_find_handle(uint32_t protocol, const char *tag, uint32_t *client_handle) {
    if (client_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR094");
        return kInvalid;
    }
    struct Search {
        uint32_t protocol;
        const char *tag;
        uint32_t handle = 0;
        bool up = false;
    } search{protocol, tag};
    // A null tag skips the walk and ends as not found, so clients bound without a tag can't be
    // found this way. The walk's own result is ignored, as a match ends it early with kStopped.
    if (tag != nullptr)
        qel_rtg_walk_bind_ctx(
            [](qel_rtg_bind_ctx *b, void *arg) {
                auto *s = static_cast<Search *>(arg);
                if (b->protocol != s->protocol || b->tag == nullptr || std::strncmp(b->tag, s->tag, kTagKept) != 0)
                    return true;
                // The handle and state are copied out here because the walk drops its reference as
                // soon as the visitor returns. The first match decides, whether up or not.
                s->handle = b->handle;
                s->up = b->state.load(std::memory_order_acquire) == kUp;
                return false;
            },
            &search);
    if (search.handle == 0) {
        RTG_EVENT(kStep, "%s: No client: protocol 0x%x tag: %s", "RTEVENT095", protocol, tag_text(tag));
        return kNoEnt;
    }
    if (!search.up) {
        RTG_EVENT(kStep, "%s: Found client handle 0x%x, but bind not up", "RTEVENT096", search.handle);
        return kNotUp;
    }
    RTG_EVENT(kStep, "%s: Found client handle 0x%x", "RTEVENT097", search.handle);
    *client_handle = search.handle;
    return 0;
}

// The visitor returns true to go on and false to stop, which gives kStopped. It runs without the
// bind mutex and may use the binding only during its call, unless it retains the handle itself. A
// null user_data is refused, so a visitor that needs none must still pass something.
QEL_API uint32_t qel_rtg_walk_bind_ctx(qel_rtg_bind_visitor visitor, void *user_data) {
    if (visitor == nullptr || user_data == nullptr) return kInvalid;
    const qel_idm_pool_handle pool = client_pool();
    qel_idm_id id = 0;
    // The last id is the position for the next lookup, so the walk goes on from it even after that
    // binding's reference is released.
    while (auto *b = static_cast<qel_rtg_bind_ctx *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        const bool go_on = visitor(b, user_data);
        release_client(id);
        if (!go_on) return kStopped;
    }
    return 0;
}

// On failure *binding is set to null, so the caller has no stale pointer. A success is paired with
// qel_rtg_release_client_ctx.
QEL_API uint32_t qel_rtg_retain_client_ctx(uint32_t client_handle, qel_rtg_bind_ctx **binding) {
    qel_rtg_bind_ctx *b = binding != nullptr ? retain_client(client_handle) : nullptr;
    if (binding != nullptr) *binding = b;
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client context from handle 0x%x", "RTERROR011", client_handle);
        return kInvalid;
    }
    return 0;
}

QEL_API void qel_rtg_release_client_ctx(uint32_t client_handle) { release_client(client_handle); }

// Takes no reference: the caller must hold one. The answer is a snapshot, as the provider may
// report the bind down right after it.
QEL_API uint32_t qel_rtg_is_client_bind_up(const qel_rtg_bind_ctx *binding) {
    if (binding == nullptr) return kInvalid;
    RTG_CHECK_MAGIC(binding, kClientMagic, "CLIENT_BIND");
    const uint32_t state = binding->state.load(std::memory_order_acquire);
    if (state == kUp) return 0;
    QEL_ERROR_RECORD("ERROR: %s: Client bind not up, handle 0x%x current state %d", "RTERROR018", binding->handle,
                     int(state));
    return kNotUp;
}

// How a provider reports the bind up (0) or down. With a watch the state follows the reports and a
// client can come up again; without one the state is left alone and only a status of 1 has an
// effect. The watch callback is not called here.
QEL_API uint32_t qel_rtg_report_bind_status(qel_rtg_bind_ctx *binding, uint32_t status) {
    if (binding == nullptr) return kInvalid;
    RTG_CHECK_MAGIC(binding, kClientMagic, "CLIENT_BIND");
    if (binding->watch.callback != nullptr) {
        if (status == 0) {
            binding->state.store(kUp, std::memory_order_release);
            return 0;
        }
        // The state goes first, so that calls which check for an up bind are refused before the
        // client's tables, events and operations are ended.
        binding->state.store(kBound, std::memory_order_release);
        end_client_tables_and_events(binding, QEL_RTG_UNBIND_BIND_DOWN);
        end_client_ops(binding->handle);
    } else if (status == 1) {
        // A client without a watch loses its outstanding operations, but its tables, events and
        // state stay.
        end_client_ops(binding->handle);
    }
    return 0;
}

}  // extern "C"
