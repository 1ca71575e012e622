// Event registrations: an application's callback vector and filter under a
// registration handle, handed to the shims concerned as compact per-shim
// records, and taken back when the registration ends.
//
// A registration is set up (its handle taken, the shims called) before it
// counts as live; only its own setup ends it until then. Once live, the one
// withdrawal that wins the id manager's race (a deregistration, the end of
// the application, a shim's end report) takes it back from the shims.
#include <qel/qel_if.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

void free_record(qel_if_shim_event_reg *rec) noexcept {
    if (rec == nullptr) return;
    delete[] rec->ids;
    delete rec;
}

struct RecordFree {
    void operator()(qel_if_shim_event_reg *rec) const noexcept { free_record(rec); }
};
using Record = std::unique_ptr<qel_if_shim_event_reg, RecordFree>;

// The per-shim record of reg for shim index: its two flags, the further ids
// wanted, and the registrations in use now.
Record build_record(const qel_if_event_reg &reg, uint32_t reg_handle, uint32_t index, cerrno &rc) noexcept {
    Record rec(new (std::nothrow) qel_if_shim_event_reg{});
    if (rec == nullptr) {
        shim_alloc_record("IFERROR270", index);
        rc = QEL_IF_ERR_NO_MEMORY;
        return nullptr;
    }
    const qel_if_event_fn *cbs = reg.vector.callbacks;
    rec->reg_handle = reg_handle;
    rec->creation = cbs[QEL_IF_EVENT_CREATED] != nullptr ? 1 : 0;
    rec->deletion = cbs[QEL_IF_EVENT_DELETED] != nullptr ? 1 : 0;
    rec->filter = reg.filter;
    rec->client_ctx = reg.client_ctx;
    uint32_t n = 0;
    for (uint32_t id = 2; id < QEL_IF_EVENT_IDS; ++id) n += cbs[id] != nullptr ? 1 : 0;
    if (n != 0) {
        auto *ids = new (std::nothrow) uint32_t[n];
        if (ids == nullptr) {
            shim_alloc_record("IFERROR271", index);
            rc = QEL_IF_ERR_NO_MEMORY;
            return nullptr;
        }
        uint32_t k = 0;
        for (uint32_t id = 2; id < QEL_IF_EVENT_IDS; ++id)
            if (cbs[id] != nullptr) ids[k++] = id;
        rec->ids = ids;
        rec->num_ids = n;
    }
    rc = qel_idm_get_count(pool_of(reg_pool()), &rec->regs_in_use);
    if (rc != 0) {
        shim_rc_record("IFERROR298", index, rc);
        return nullptr;
    }
    return rec;
}

// Hands reg to the shim of binding b: 0 or the failure (recorded under
// build_code or call_code), the record kept only on success.
cerrno hand_to(qel_if_event_reg &reg, uint32_t reg_handle, const qel_if_shim_binding &b,
               const char *build_code, const char *call_code) noexcept {
    const uint32_t index = b.shim_index;
    cerrno rc = 0;
    Record rec = build_record(reg, reg_handle, index, rc);
    if (rec == nullptr) {
        shim_rc_record(build_code, index, rc);
        return rc;
    }
    reg.per_shim[index] = rec.get();
    rc = b.ops.register_events(b.info, rec.get());
    if (rc != 0) {
        shim_rc_record(call_code, index, rc);
        reg.per_shim[index] = nullptr;
        return rc;
    }
    rec.release();  // the registration's until its withdrawal
    return 0;
}

qel_if_event_filter default_filter() noexcept {
    qel_if_event_filter f;
    qel_if_event_filter_init(&f);
    return f;
}

// The end of a registration that never became live: its setup withdraws it
// (the owner's reference); its working reference goes with its guard.
void withdraw_setup(uint32_t reg_handle) noexcept {
    const cerrno rc = qel_idm_release_and_withdraw_id(pool_of(reg_pool()), reg_handle);
    if (rc != 0) rc_record("IFERROR146", rc);
}

// What a registration's setup builds, until the pool takes it over.
struct NewRegDelete {
    void operator()(qel_if_event_reg *reg) const noexcept {
        delete reg->filter;
        delete reg;
    }
};
using NewReg = std::unique_ptr<qel_if_event_reg, NewRegDelete>;

}  // namespace

cerrno withdraw_registration(app_ctx *app, qel_if_event_reg *reg, uint32_t reg_handle, const char *withdraw_code,
                             const char *takeback_code, bool *lost, cerrno *takeback) noexcept {
    *lost = false;
    if (takeback != nullptr) *takeback = 0;
    const cerrno rc = qel_idm_release_and_withdraw_id(pool_of(reg_pool()), reg_handle);
    if (rc == QEL_IF_ERR_WITHDRAWN) {
        *lost = true;
        return 0;
    }
    if (rc != 0) {
        rc_record(withdraw_code, rc);
        return rc;
    }
    const cerrno trc = qel_if_shim_deregister_callbacks(app, reg);
    if (trc != 0 && takeback_code != nullptr) rc_record(takeback_code, trc);
    if (takeback != nullptr) *takeback = trc;
    return 0;
}

void withdraw_registrations(app_ctx *app, uint32_t app_handle) noexcept {
    const qel_idm_pool_handle pool = pool_of(reg_pool());
    uint32_t id = 0;
    while (auto *reg = static_cast<qel_if_event_reg *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        bool lost = false;
        if (reg->app_handle == app_handle && reg->live.load())
            withdraw_registration(app, reg, id, QEL_IF_QUOTED("IFERROR52"), QEL_IF_QUOTED("IFERROR53"), &lost,
                                  nullptr);
        if (!lost) qel_idm_release_id(pool, id);
    }
}

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API void qel_if_event_filter_init(qel_if_event_filter *filter) {
    if (filter == nullptr) return;
    *filter = qel_if_event_filter{};
    filter->type = 1;
    filter->encap = 1;
    filter->if_handle = QEL_IF_HANDLE_ANY;
}

QEL_API qel_if_event_fn qel_if_event_get_callback(const qel_if_event_callback_vector *vector, uint32_t id) {
    if (id >= QEL_IF_EVENT_IDS) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid event callback_id: %d", "IFERROR165", int(id));
        return nullptr;
    }
    return vector != nullptr ? vector->callbacks[id] : nullptr;
}

QEL_API bool qel_if_shim_event_has_cb(const qel_if_shim_event_reg *reg, uint32_t id) {
    if (reg == nullptr) return false;
    if (id == QEL_IF_EVENT_CREATED) return reg->creation != 0;
    if (id == QEL_IF_EVENT_DELETED) return reg->deletion != 0;
    for (uint32_t i = 0; i < reg->num_ids && reg->ids != nullptr; ++i)
        if (reg->ids[i] == id) return true;
    return false;
}

QEL_API cerrno qel_if_shim_register_callbacks(app_ctx *app, qel_if_event_reg *reg) {
    if (app == nullptr || reg == nullptr) return QEL_IF_ERR_INVALID;
    const uint32_t reg_handle = reg->handle.load(std::memory_order_relaxed);
    const uint64_t ifh = reg->filter != nullptr ? reg->filter->if_handle : QEL_IF_HANDLE_ANY;
    if (ifh != QEL_IF_HANDLE_ANY) {
        const uint32_t index = QEL_IF_SHIM_OF(ifh);
        if (!shim_present(index)) {
            shim_rc_record("IFERROR291", index, QEL_IF_ERR_NOT_FOUND);
            return QEL_IF_ERR_NOT_FOUND;
        }
        const qel_if_shim_binding *b = binding_of(app, index);
        if (b == nullptr) {
            shim_rc_record("IFERROR308", index, QEL_IF_ERR_INVALID);
            return QEL_IF_ERR_INVALID;
        }
        return hand_to(*reg, reg_handle, *b, "IFERROR292", "IFERROR293");
    }
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) {
        const qel_if_shim_binding *b = binding_of(app, i);
        if (b == nullptr || !shim_present(i)) continue;
        if (const cerrno rc = hand_to(*reg, reg_handle, *b, "IFERROR294", "IFERROR295"); rc != 0) {
            qel_if_shim_deregister_callbacks(app, reg);
            return rc;
        }
    }
    return 0;
}

QEL_API cerrno qel_if_shim_deregister_callbacks(app_ctx *app, qel_if_event_reg *reg) {
    if (app == nullptr || reg == nullptr) return QEL_IF_ERR_INVALID;
    cerrno first = 0;
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) {
        qel_if_shim_event_reg *rec = reg->per_shim[i];
        if (rec == nullptr) continue;
        // The binding that registered it calls the shim back.
        if (const qel_if_shim_binding *b = binding_of(app, i)) {
            const cerrno rc = b->ops.deregister_events(b->info, rec);
            if (first == 0) first = rc;
        }
        reg->per_shim[i] = nullptr;
        free_record(rec);
    }
    return first;
}

QEL_API cerrno qel_if_register_callbacks(uint32_t app_handle, const qel_if_event_callback_vector *vector,
                                         const qel_if_event_filter *filter, void *client_ctx,
                                         uint32_t *reg_handle) {
    QEL_IF_EVENT(kLifecycle, "%s: invoked, apph=0x%x, vector=%p, event_filter=%p, client_ctx=%p, reg_ptr=%p",
                 "IFEVENT14", app_handle, static_cast<const void *>(vector), static_cast<const void *>(filter),
                 client_ctx, static_cast<void *>(reg_handle));
    if (vector == nullptr || reg_handle == nullptr || (filter != nullptr && filter->if_handle == 0)) {
        args_record("IFERROR141");
        return QEL_IF_ERR_INVALID;
    }
    const AppRef app(app_handle);
    if (!app) {
        app_record("IFERROR142", app_handle);
        return QEL_IF_ERR_INVALID;
    }
    NewReg reg(new (std::nothrow) qel_if_event_reg);
    if (reg == nullptr) {
        alloc_record("IFERROR139");
        return QEL_IF_ERR_NO_MEMORY;
    }
    reg->filter = new (std::nothrow) qel_if_event_filter(filter != nullptr ? *filter : default_filter());
    if (reg->filter == nullptr) {
        alloc_record("IFERROR140");
        return QEL_IF_ERR_NO_MEMORY;
    }
    const qel_if_event_filter &f = *reg->filter;
    reg->any_filter = f.type == 1 && f.encap == 1 && f.if_handle == QEL_IF_HANDLE_ANY && f.flags == 0 &&
                      f.vrf == 0 && f.bd == 0 && f.object_id == 0;
    reg->app_handle = app_handle;
    reg->vector = *vector;
    reg->client_ctx = client_ctx;

    uint32_t id = 0;
    cerrno rc = 0;
    {
        std::lock_guard lock(pools_mutex());
        rc = ensure_pool(reg_pool(), uint32_t(std::min<uint64_t>(16ull * max_bind(), UINT32_MAX)));
        if (rc != 0) {
            rc_record("IFERROR143", rc);
        } else if ((rc = take_id(reg_pool(), reg.get(), id)) != 0) {
            rc_record("IFERROR144", rc);
        }
    }
    if (rc != 0) return rc;
    // The pool's destructor frees it from here on, with its last reference;
    // the hold keeps it for this call whatever becomes of the handle.
    qel_if_event_reg *const r = reg.release();
    const SetupHold hold(reg_pool(), r);
    r->handle.store(id, std::memory_order_relaxed);
    // The setup's working reference keeps its handle whatever withdrawal
    // comes once it is live. A stray release of a copy may have ended the
    // handle already: then no shim gets it.
    RegRef setup = RegRef::adopt(
        id, static_cast<qel_if_event_reg *>(qel_idm_lookup_and_retain_any_id(pool_of(reg_pool()), id)));
    if (!setup) {
        rc_record("IFERROR144", QEL_IF_ERR_INVALID);
        return QEL_IF_ERR_INVALID;
    }

    rc = qel_if_shim_register_callbacks(app.get(), r);
    if (rc != 0) {
        rc_record("IFERROR145", rc);
        withdraw_setup(id);
        return rc;
    }
    r->live.store(true);
    // The application's end may have walked past this registration before
    // it was live: then it is this call's to take back.
    if (app->unbinding.load()) {
        bool lost = false;
        withdraw_registration(app.get(), r, id, "IFERROR146", nullptr, &lost, nullptr);
        if (lost) setup.release();  // the withdrawal dropped it
        app_record("IFERROR142", app_handle);
        return QEL_IF_ERR_INVALID;
    }
    *reg_handle = id;
    QEL_IF_EVENT(kLifecycle, "%s: done, apph=0x%x, regh=0x%x", "IFEVENT15", app_handle, id);
    return 0;
}

QEL_API cerrno qel_if_deregister_callbacks(uint32_t app_handle, uint32_t *reg_handle) {
    const AppRef app(app_handle);
    if (!app) {
        app_record("IFERROR147", app_handle);
        return QEL_IF_ERR_INVALID;
    }
    if (reg_handle == nullptr) {
        args_record("IFERROR148");
        return QEL_IF_ERR_INVALID;
    }
    const uint32_t id = *reg_handle;
    QEL_IF_EVENT(kLifecycle, "%s: invoked, apph=0x%x, reg=0x%x", "IFEVENT16", app_handle, id);
    RegRef reg(id);
    // Another application's registration is not this one's to end.
    if (!reg || reg->app_handle != app_handle || !reg->live.load()) {
        QEL_ERROR_RECORD("ERROR: %s: invalid reg handle, regh=0x%x", "IFERROR149", id);
        return QEL_IF_ERR_INVALID;
    }
    bool lost = false;
    cerrno takeback = 0;
    const cerrno rc = withdraw_registration(app.get(), reg.get(), id, "IFERROR150", nullptr, &lost, &takeback);
    if (lost) reg.release();  // the withdrawal dropped it
    if (rc == 0) {
        *reg_handle = 0;
        QEL_IF_EVENT(kLifecycle, "%s: done, apph=0x%x, reg=0x%x", "IFEVENT17", app_handle, id);
    }
    return rc != 0 ? rc : takeback;
}

}  // extern "C"
