// Route-table binding: table ids and attributes from the provider, binding
// and unbinding a table, and the lookups every route-table operation
// brackets its work with.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <cstdlib>
#include <new>

#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// The client of a call with a reference, up: 0 and out holding it, or its
// code (out empty).
uint32_t hold_up_client(uint32_t handle, HeldClient &out, const char *code) noexcept {
    HeldClient b = hold_client(handle);
    if (!b) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle", code);
        return kInvalid;
    }
    const uint32_t rc = qel_rtg_is_client_bind_up(b.get());
    if (rc != 0) return rc;
    // Moved only after the up check, so on failure the reference stays with the local holder and
    // the caller has nothing to give back.
    out = std::move(b);
    return 0;
}

uint32_t rtable_up(const qel_rtg_rtable_ctx &rt) noexcept {
    // The acquire pairs with the release store of kUp in qel_rtg_bind_rtable_get_result. A client
    // therefore fetches the bind result before it makes calls that check the table here.
    const uint32_t state = rt.state.load(std::memory_order_acquire);
    if (state == kUp) return 0;
    QEL_ERROR_RECORD("ERROR: %s: Rtable bind not up, handle 0x%x current state %d", "RTERROR019", rt.handle,
                     int(state));
    return kNotUp;
}

}  // namespace

// A non-null result carries a reference that the caller must give back with release_rtable, using
// the same handle.
qel_rtg_rtable_ctx *retain_rtable(uint32_t handle) noexcept {
    return static_cast<qel_rtg_rtable_ctx *>(qel_idm_lookup_and_retain_id(rtable_pool(), handle));
}

// Takes the handle, not the record. This may drop the last reference, so the record must not be
// used afterwards. A failure is only recorded, since callers have no way to act on it.
void release_rtable(uint32_t handle) noexcept {
    const uint32_t rc = qel_idm_release_id(rtable_pool(), handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to release rtable handle 0x%x, '%s'", "RTERROR016", handle,
                         cerr_strerror(rc));
}

bool rtable_withdrawn(uint32_t handle) noexcept {
    uint8_t withdrawn = 0;
    const uint32_t rc = qel_idm_is_id_withdrawn(rtable_pool(), handle, &withdrawn);
    if (rc == 0) return withdrawn != 0;
    QEL_ERROR_RECORD("ERROR: %s: Failed to check rtable handle 0x%x. '%s'", "RTERROR015", handle, cerr_strerror(rc));
    // A handle that cannot be checked counts as withdrawn, so callers stop using it instead of
    // going on with an unknown table.
    return true;
}

qel_rtg_rtable_ctx *retain_client_table(uint32_t client, uint32_t table_id, uint32_t *handle) noexcept {
    const qel_idm_pool_handle pool = rtable_pool();
    qel_idm_id id = 0;
    // id is both the place to continue from and the handle just found, so the walk needs no other
    // cursor. Each record comes back with a reference.
    while (auto *rt = static_cast<qel_rtg_rtable_ctx *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        // Both parts must match, because different clients can bind the same table id. The match
        // is returned still retained, for the caller to release.
        if (rt->client_handle == client && rt->table_id == table_id) {
            *handle = id;
            return rt;
        }
        // A table that does not match gives its reference back before the next step; without this
        // the walk would keep every table it passed alive.
        release_rtable(id);
    }
    return nullptr;
}

void destroy_rtable(void *p, void *) noexcept {
    auto *rt = static_cast<qel_rtg_rtable_ctx *>(p);
    // Freed before the record, which holds the only pointer used here to reach it.
    qel_named_free(rt->shim_rtable);
    free_record(rt);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

// Sets the marker that qel_rtg_l3_ucast_rtable_find_id insists on, so call it before filling in
// other names. The default names are string literals and must not be freed.
QEL_API uint32_t qel_rtg_l3_ucast_rtable_info_init(qel_rtg_l3_ucast_rtable_info *info) {
    if (info == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL route table info", "RTERROR057");
        return kInvalid;
    }
    *info = qel_rtg_l3_ucast_rtable_info{QEL_INIT_MAGIC, 0, "default", "default"};
    return 0;
}

QEL_API uint32_t qel_rtg_l3_ucast_rtable_find_id(uint32_t client_handle, const qel_rtg_l3_ucast_rtable_info *info,
                                                 uint32_t *table_id) {
    if (info == nullptr || table_id == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR085");
        return kInvalid;
    }
    // Catches a structure that did not go through qel_rtg_l3_ucast_rtable_info_init before its
    // name pointers are used.
    if (info->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in rtable info", "RTERROR086");
        return kMarker;
    }
    RTG_EVENT(kStep, "%s: Finding route table ID for vrf '%s' topo '%s' client handle 0x%x", "RTEVENT087",
              tag_text(info->vrf_name), tag_text(info->topo_name), client_handle);
    HeldClient b;
    uint32_t rc = hold_up_client(client_handle, b, "RTERROR088");
    if (rc != 0) return rc;
    rc = qel_rtg_shim_l3_ucast_rtable_find_id(b.get(), info, table_id);
    if (rc == 0)
        RTG_EVENT(kStep, "%s: Found route table ID 0x%x from afi 0x%x safi 0x%x vrf '%s' topo '%s'", "RTEVENT089",
                  *table_id, b->afi, b->safi, tag_text(info->vrf_name), tag_text(info->topo_name));
    return rc;
}

QEL_API uint32_t qel_rtg_l3_ucast_rtable_get_attr(uint32_t client_handle, uint32_t table_id,
                                                  qel_rtg_l3_ucast_rtable_attr *attr) {
    if (attr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR090");
        return kInvalid;
    }
    RTG_EVENT(kStep, "%s: Finding route table attrs from ID 0x%x, client handle 0x%x", "RTEVENT091", table_id,
              client_handle);
    HeldClient b;
    uint32_t rc = hold_up_client(client_handle, b, "RTERROR092");
    if (rc != 0) return rc;
    rc = qel_rtg_shim_l3_ucast_rtable_get_attr(b.get(), table_id, attr);
    // The client is let go before the event because the text needs only attr; find_id keeps its
    // client longer, since its event prints the client's afi and safi.
    b.reset();
    if (rc == 0)
        RTG_EVENT(kStep, "%s: Found route table attrs afi 0x%x safi 0x%x vrf '%s' topo '%s' from ID 0x%x",
                  "RTEVENT093", attr->afi, attr->safi, tag_text(attr->vrf_name), tag_text(attr->topo_name),
                  table_id);
    return rc;
}

// The names go back through qel_rtg_shim_free, not the library's own free. The structure is
// cleared afterwards so that no pointer to a freed name stays in it.
QEL_API void qel_rtg_l3_ucast_rtable_free_attr(qel_rtg_l3_ucast_rtable_attr *attr) {
    if (attr == nullptr) return;
    qel_rtg_shim_free(attr->vrf_name);
    qel_rtg_shim_free(attr->topo_name);
    *attr = qel_rtg_l3_ucast_rtable_attr{};
}

// Starts a bind and returns before the table can be used: 0 means the request was accepted, and
// the outcome comes from qel_rtg_bind_rtable_get_result. On failure the caller's rtable_handle is
// not written.
QEL_API uint32_t qel_rtg_bind_rtable_async(uint32_t client_handle, uint32_t table_id, const qel_async_req *req,
                                           uint32_t *rtable_handle, qel_async_handle *handle) {
    if (rtable_handle == nullptr || handle == nullptr || req == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR102");
        return kInvalid;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "RTERROR103");
        return kMarker;
    }
    HeldClient b;
    uint32_t rc = hold_up_client(client_handle, b, "RTERROR104");
    if (rc != 0) return rc;
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_rtable_ctx), QEL_MEM_RTG);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate rtable context, size %d", "RTERROR026",
                         int(sizeof(qel_rtg_rtable_ctx)));
        return kNoMem;
    }
    auto *rt = new (mem) qel_rtg_rtable_ctx{};
    rt->magic = kRtableMagic;
    // The table keeps the client's handle, not a pointer, so later calls retain the client again
    // and notice when it is gone.
    rt->client_handle = client_handle;
    rt->table_id = table_id;
    const qel_idm_pool_handle pool = rtable_pool();
    // The id is taken before the shim call, because the shim is given the record and the handle
    // has to be in it by then.
    rc = qel_idm_get_id(pool, rt, &rt->handle);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get ID from pool 0x%x, '%s'", "RTERROR010", pool, cerr_strerror(rc));
        // Without an id the pool does not know the record, so it is destroyed directly.
        destroy_rtable(rt, nullptr);
        return rc;
    }
    // Copied out so that the steps after the shim call do not have to read the record, which the
    // withdraw below may free.
    const uint32_t h = rt->handle;
    rc = qel_rtg_shim_bind_rtable_async(b.get(), rt, req, handle);
    if (rc != 0) {
        // The pool owns the record once it has an id, so it goes by withdrawing the id; calling
        // destroy_rtable here as well would free it twice.
        const uint32_t wrc = qel_idm_release_and_withdraw_id(pool, h);
        if (wrc != 0)
            QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw rtable handle 0x%x, '%s'", "RTERROR017", h,
                             cerr_strerror(wrc));
        return rc;
    }
    RTG_EVENT(kLifecycle, "%s: Bounding route table, handle 0x%x with table ID 0x%x", "RTEVENT105", h, table_id);
    *rtable_handle = h;
    return 0;
}

QEL_API uint32_t qel_rtg_bind_rtable_get_result(const qel_async_handle *handle, qel_rtg_bind_rtable_result *result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR053");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    uint32_t rc = fetch_result(handle, QEL_RTG_OP_BIND_RTABLE, &ctx);
    if (rc != 0) return rc;
    // Copied before the context is withdrawn, because the rest of the call still needs the table
    // handle and both status codes.
    const OpArea a = area(ctx);
    qel_async_impl_withdrawn_ctx(ctx);

    HeldRtable rt = hold_rtable(a.rtable_handle);
    if (!rt) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get rtable bind handle 0x%x, opcode %d, '%s'", "RTERROR054",
                         a.rtable_handle, int(QEL_RTG_OP_BIND_RTABLE), cerr_strerror(kNoEnt));
        return kNoEnt;
    }
    rt->state.store(kUp, std::memory_order_release);
    *result = qel_rtg_bind_rtable_result{a.rtable_handle, a.head.op_status};
    // Either code being nonzero means the bind failed, so the id taken when it started is
    // withdrawn. The handle in the result is then of no use, while rt keeps the record valid until
    // this call ends.
    if (a.head.op_status != 0 || a.head.internal_status != 0)
        qel_idm_release_and_withdraw_id(rtable_pool(), a.rtable_handle);
    // Only internal_status is returned. A return of 0 with a nonzero op_status in the result is
    // still a failed bind, so the client must look at both.
    return a.head.internal_status;
}

QEL_API uint32_t qel_rtg_unbind_rtable(uint32_t *rtable_handle) {
    if (rtable_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR106");
        return kInvalid;
    }
    const uint32_t h = *rtable_handle;
    RTG_EVENT(kLifecycle, "%s: Unbinding route table, rtable handle 0x%x", "RTEVENT107", h);
    // This extra reference keeps the record usable after the withdraw below, for the shim's
    // unbind.
    HeldRtable rt = hold_rtable(h);
    if (!rt) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain rtable handle", "RTERROR108");
        return kInvalid;
    }
    const HeldClient b = hold_client(rt->client_handle);
    if (!b) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle - %s", "RTERROR109", __func__);
        return kInvalid;
    }
    // The withdraw comes before the provider is told, so a call that finds the id already
    // withdrawn returns without a second unbind at the provider.
    const uint32_t wrc = qel_idm_release_and_withdraw_id(rtable_pool(), h);
    if (wrc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw rtable handle 0x%x, %s", "RTERROR110", h, cerr_strerror(wrc));
        // Withdrawn by a concurrent unbind: this withdraw has dropped the
        // route-table reference.
        rt.release();
        return wrc == QEL_IDM_ERR_WITHDRAWN ? 0 : wrc;
    }
    // Set before the shim call, which is handed this record.
    rt->unbind_value = QEL_RTG_UNBIND_BY_TABLE;
    const uint32_t rc = qel_rtg_shim_unbind_rtable(b.get(), rt.get());
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Unbinbing rtable failed, handle 0x%x, %s", "RTERROR112", h, cerr_strerror(rc));
    else
        RTG_EVENT(kLifecycle, "%s: Unbound rtable, handle 0x%x", "RTEVENT111", h);
    // The table's last reference goes while its client is still held.
    rt.reset();
    *rtable_handle = 0;
    // A provider failure is reported but not undone: the id is already withdrawn and the caller's
    // handle cleared, so the unbind cannot be repeated with it.
    return rc;
}

QEL_API uint32_t qel_rtg_rtable_get_id(uint32_t rtable_handle, uint32_t *table_id) {
    if (table_id == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR113");
        return kInvalid;
    }
    const HeldRtable rt = hold_rtable(rtable_handle);
    if (!rt) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain rtable handle", "RTERROR114");
        return kInvalid;
    }
    // A table that is still binding answers kNotUp, and table_id is then not written.
    const uint32_t rc = rtable_up(*rt.get());
    if (rc == 0) *table_id = rt->table_id;
    return rc;
}

QEL_API uint32_t qel_rtg_rtable_find_handle(uint32_t client_handle, uint32_t table_id, uint32_t *rtable_handle) {
    if (rtable_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR098");
        return kInvalid;
    }
    HeldClient b;
    const uint32_t rc = hold_up_client(client_handle, b, "RTERROR099");
    if (rc != 0) return rc;
    // The client was held only to check that it is up; the walk below compares handle numbers and
    // does not need its record.
    b.reset();
    uint32_t id = 0;
    // Finds a table whose bind has not completed too, since its state is not looked at. The
    // reference is dropped at once, so the handle returned does not keep the table bound.
    if (retain_client_table(client_handle, table_id, &id) != nullptr) {
        release_rtable(id);
        RTG_EVENT(kStep, "%s: Found route table handle 0x%x from table id 0x%x", "RTEVENT100", id, table_id);
        *rtable_handle = id;
        return 0;
    }
    RTG_EVENT(kStep, "%s: Could not find route table handle from table id 0x%x (was qel_rtg_bind_rtable_async called?)",
              "RTEVENT101", table_id);
    return kNoEnt;
}

// On success the caller owns a reference and gives it back with qel_rtg_release_rtable_ctx; on
// failure a non-null rtable is set to null.
QEL_API uint32_t qel_rtg_retain_rtable_ctx(uint32_t rtable_handle, qel_rtg_rtable_ctx **rtable) {
    if (rtable == nullptr) return kInvalid;
    *rtable = retain_rtable(rtable_handle);
    if (*rtable != nullptr) return 0;
    QEL_ERROR_RECORD("ERROR: %s: Failed to get rtable context from handle 0x%x", "RTERROR014", rtable_handle);
    return kInvalid;
}

QEL_API void qel_rtg_release_rtable_ctx(uint32_t rtable_handle) { release_rtable(rtable_handle); }

QEL_API uint32_t rtg_retain_and_check_bindings(uint32_t rtable_handle, qel_rtg_bind_ctx **binding,
                                               qel_rtg_rtable_ctx **rtable) {
    if (binding == nullptr || rtable == nullptr) return kInvalid;
    *binding = nullptr;
    qel_rtg_rtable_ctx *p = nullptr;
    uint32_t rc = qel_rtg_retain_rtable_ctx(rtable_handle, &p);
    if (rc != 0) return rc;
    // Takes over the reference just obtained, so the early returns below give it back. The
    // release() at the end hands it to the caller instead.
    HeldRtable rt(rtable_handle, p);
    *rtable = nullptr;
    if ((rc = rtable_up(*p)) != 0) return rc;
    // The client is found through the table, so the two belong together, as rtg_release_bindings
    // requires. The caller ends up with a reference to each.
    qel_rtg_bind_ctx *b = retain_client(p->client_handle);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle - %s", "RTERROR020", __func__);
        return kInvalid;
    }
    *binding = b;
    *rtable = rt.release();
    return 0;
}

QEL_API void rtg_release_bindings(qel_rtg_bind_ctx **binding, qel_rtg_rtable_ctx **rtable) {
    // Does nothing unless both are present, so a pair already released, which is nulled at the
    // end, can be passed again.
    if (binding == nullptr || rtable == nullptr || *binding == nullptr || *rtable == nullptr) return;
    qel_rtg_bind_ctx *b = *binding;
    qel_rtg_rtable_ctx *rt = *rtable;
    RTG_CHECK_MAGIC(b, kClientMagic, "CLIENT_BIND");
    RTG_CHECK_MAGIC(rt, kRtableMagic, "RTABLE_BIND");
    // Records that do not belong together cannot have come from one retain; releasing them would
    // drop references held by someone else, so the process ends instead.
    if (rt->client_handle != b->handle) {
        QEL_ERROR_RECORD("ERROR: %s: rtable handle 0x%x of client 0x%x held with client 0x%x at %s():%d",
                         "RTERROR000", rt->handle, rt->client_handle, b->handle, __func__, __LINE__);
        std::abort();
    }
    // The table goes first, while its client is still held, the same order as in
    // qel_rtg_unbind_rtable.
    release_rtable(rt->handle);
    release_client(b->handle);
    *binding = nullptr;
    *rtable = nullptr;
}

}  // extern "C"
