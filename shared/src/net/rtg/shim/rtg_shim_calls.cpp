// The provider calls that answer at once, on the caller's thread: unbinds,
// table ids and attributes, event callbacks and an event's destructor;
// the provider's memory for the client; and the provider's own walks and
// holds of bindings outside any operation.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg_shim.h>

#include "rtg_internal.h"
#include "rtg_trace.h"

using namespace qel::rtg;

extern "C" {

// Passes calls to a provider's handlers through call_handler, with the entry's info and the
// provider's own record from the binding. RTG_ENTRY_OF checks the binding first, and a handler the
// provider left null gives QEL_NO_HANDLER, except that deregistering then still frees its record.
// The provider's records hang off the bindings as shim_bind, shim_reg and shim_rtable; a null
// shim_bind or shim_rtable means there is nothing to unbind. In the other direction, a provider
// turns a handle into its record with a get_and_guard call, which holds a reference until the
// matching yield.
QEL_API uint32_t qel_rtg_shim_unbind(qel_rtg_bind_ctx *binding) {
    if (binding == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    if (binding->shim_bind == nullptr) return 0;
    const uint32_t rc = call_handler(e, 0, "unbind", binding->handle,
                                     [&] { return e.unbind(e.info, binding->shim_bind); });
    qel_rtg_shim_bind_fini(binding);
    return rc;
}

// Frees the provider's record and clears the pointer, so a second unbind finds null and returns 0
// without calling the provider again. The unbind handler must have run by then, as it is given
// this record.
QEL_API void qel_rtg_shim_bind_fini(qel_rtg_bind_ctx *binding) {
    if (binding == nullptr) return;
    RTG_CHECK_MAGIC(binding, kClientMagic, "CLIENT_BIND");
    qel_named_free(binding->shim_bind);
    binding->shim_bind = nullptr;
}

QEL_API uint32_t qel_rtg_shim_unbind_rtable(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable) {
    if (binding == nullptr || rtable == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    RTG_CHECK_MAGIC(rtable, kRtableMagic, "RTABLE_BIND");
    qel_rtg_shim_rtable_ctx *shim = rtable->shim_rtable;
    if (shim == nullptr) return 0;
    // Copied into the provider's record before the call, since the handler receives only that
    // record and reads the reason for the unbind from there.
    shim->unbind_value = rtable->unbind_value;
    // The record stays until the binding's last reference: operations that
    // hold the binding still read it.
    return call_handler(e, 0, "unbind_rtable", binding->handle,
                        [&] { return e.unbind_rtable(e.info, binding->shim_bind, shim); });
}

QEL_API uint32_t qel_rtg_shim_l3_ucast_rtable_find_id(qel_rtg_bind_ctx *binding,
                                                      const qel_rtg_l3_ucast_rtable_info *info, uint32_t *table_id) {
    if (binding == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    if (e.rtable_find_id == nullptr) return QEL_NO_HANDLER;
    return call_handler(e, 0, "l3_ucast.rtable_find_id", binding->handle,
                        [&] { return e.rtable_find_id(e.info, binding->shim_bind, info, table_id); });
}

QEL_API uint32_t qel_rtg_shim_l3_ucast_rtable_get_attr(qel_rtg_bind_ctx *binding, uint32_t table_id,
                                                       qel_rtg_l3_ucast_rtable_attr *attr) {
    if (binding == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    if (e.rtable_get_attr == nullptr) return QEL_NO_HANDLER;
    return call_handler(e, 0, "l3_ucast.rtable_get_attr", binding->handle,
                        [&] { return e.rtable_get_attr(e.info, binding->shim_bind, table_id, attr); });
}

QEL_API uint32_t qel_rtg_shim_register_callbacks(qel_rtg_bind_ctx *binding) {
    if (binding == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    if (e.register_callbacks == nullptr) return QEL_NO_HANDLER;
    // Made once and kept if the handler fails, so a later registration reuses the same record. It
    // carries the client handle, the only field set here; the rest stays zero from the calloc.
    if (binding->shim_reg == nullptr) {
        auto *reg = static_cast<qel_rtg_shim_reg_ctx *>(qel_named_calloc(1, sizeof(qel_rtg_shim_reg_ctx), QEL_MEM_RTG));
        if (reg == nullptr) return kNoMem;
        reg->client_handle = binding->handle;
        binding->shim_reg = reg;
    }
    return call_handler(e, 0, "register_callbacks", binding->handle,
                        [&] { return e.register_callbacks(e.info, binding->shim_bind, binding->shim_reg); });
}

QEL_API uint32_t qel_rtg_shim_deregister_callbacks(qel_rtg_bind_ctx *binding) {
    if (binding == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    uint32_t rc = 0;
    if (e.deregister_callbacks != nullptr)
        rc = call_handler(e, 0, "deregister_callbacks", binding->handle,
                          [&] { return e.deregister_callbacks(e.info, binding->shim_bind, binding->shim_reg); });
    // Freed whatever the handler returned, and only after it, because the handler is given the
    // record. Clearing the pointer lets a later registration make a new one.
    qel_named_free(binding->shim_reg);
    binding->shim_reg = nullptr;
    return rc;
}

// Hands the provider its own record of the event, event->rec, not the service's event. The
// registration record goes along as it stands and is null if callbacks were never registered or
// have been deregistered.
QEL_API uint32_t qel_rtg_shim_event_dtor(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx *event) {
    if (binding == nullptr || event == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    RTG_CHECK_MAGIC(event, kEventMagic, "EVENT");
    if (e.event_dtor == nullptr) return QEL_NO_HANDLER;
    return call_handler(e, 0, "event_dtor", binding->handle,
                        [&] { return e.event_dtor(e.info, binding->shim_bind, binding->shim_reg, event->rec); });
}

QEL_API void *qel_rtg_shim_malloc(size_t size) { return qel_named_malloc(size, QEL_MEM_RTG); }

QEL_API void qel_rtg_shim_free(void *p) {
    if (p != nullptr) qel_named_free(p);
}

// On success the client reference taken here stays held, which keeps the record in place until
// qel_rtg_shim_yield_bind_ctx is called with the same handle.
QEL_API uint32_t qel_rtg_shim_get_and_guard_bind_ctx(uint32_t client_handle, qel_rtg_shim_bind_ctx **bind) {
    if (bind == nullptr) return kInvalid;
    qel_rtg_bind_ctx *b = retain_client(client_handle);
    if (b == nullptr || b->shim_bind == nullptr) {
        // A binding without a provider record counts as not found, so the reference just taken is
        // dropped here; the caller must not yield after a failure.
        if (b != nullptr) release_client(client_handle);
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind context from handle 0x%x, '%s'", "RTERROR367",
                         client_handle, cerr_strerror(kNoEnt));
        *bind = nullptr;
        return kNoEnt;
    }
    *bind = b->shim_bind;
    return 0;
}

QEL_API void qel_rtg_shim_yield_bind_ctx(uint32_t client_handle) { release_client(client_handle); }

// The same contract for a table: success leaves a reference for qel_rtg_shim_yield_rtable_ctx to
// drop, failure leaves none and sets the output to null.
QEL_API uint32_t qel_rtg_shim_get_and_guard_rtable_ctx(uint32_t rtable_handle, qel_rtg_shim_rtable_ctx **rtable) {
    if (rtable == nullptr) return kInvalid;
    qel_rtg_rtable_ctx *rt = retain_rtable(rtable_handle);
    if (rt == nullptr || rt->shim_rtable == nullptr) {
        if (rt != nullptr) release_rtable(rtable_handle);
        QEL_ERROR_RECORD("ERROR: %s: Failed to get rtable bind context from handle 0x%x, '%s'", "RTERROR367",
                         rtable_handle, cerr_strerror(kNoEnt));
        *rtable = nullptr;
        return kNoEnt;
    }
    *rtable = rt->shim_rtable;
    return 0;
}

QEL_API void qel_rtg_shim_yield_rtable_ctx(uint32_t rtable_handle) { release_rtable(rtable_handle); }

// Visits the bindings of the one provider whose info pointer matches. The visitor returns 0 to
// stop the walk, which then returns kStopped; a walk that runs to the end returns 0. Null
// user_data is refused.
QEL_API uint32_t qel_rtg_shim_walk_bind_ctx(const qel_rtg_shim_info *info, qel_rtg_shim_bind_visitor visitor,
                                            void *user_data) {
    if (info == nullptr || visitor == nullptr || user_data == nullptr) return kInvalid;
    const qel_idm_pool_handle pool = client_pool();
    qel_idm_id id = 0;
    while (auto *b = static_cast<qel_rtg_bind_ctx *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        // The pool holds the clients of all providers, and a binding may have no provider record;
        // such bindings, and other providers' ones, count as 1 and the walk goes on.
        const bool mine = b->entry != nullptr && b->entry->info == info && b->shim_bind != nullptr;
        const uint32_t go_on = mine ? visitor(b->shim_bind, user_data) : 1;
        // Dropped before the stop test, so an early end leaks no reference. The visitor's pointer
        // is covered only during its call; to keep it longer it needs a hold of its own.
        release_client(id);
        if (go_on == 0) return kStopped;
    }
    return 0;
}

}  // extern "C"
