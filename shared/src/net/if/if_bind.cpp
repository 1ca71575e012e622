// Application binding: an application's context and handle, its binding
// with every registered shim, and the shims' bind-status reports.
#include <qel/qel_if.h>
#include <qel/qel_if_lnx.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "client_queue.h"
#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// Frees a context that never got its handle.
void free_unbound(app_ctx *app) noexcept {
    // The queue's mutex exists only once has_queue is set, so finishing the queue without that
    // test would destroy a mutex that was never initialised.
    if (app->has_queue) qel_client_queue_fini(&client_service(), &app->if_client_event);
    delete app;
}

// A context for the application, its attributes and name copied.
app_ctx *new_context(const char *name, const qel_if_bind_attr &attr, cerrno &rc) noexcept {
    // On failure the result is null, rc holds the reason and nothing is left allocated; rc is not
    // written on success without a dispatch manager.
    auto *app = new (std::nothrow) app_ctx;
    if (app == nullptr) {
        alloc_record("IFERROR43");
        rc = QEL_IF_ERR_NO_MEMORY;
        return nullptr;
    }
    app->attr = attr;
    app->scope = *attr.scope;
    // The copied attributes still point at the caller's scope, which may be gone after the bind;
    // from here they point at the context's own copy.
    app->attr.scope = &app->scope;
    // At most one byte less than the buffer is copied, so a longer name is cut short.
    std::strncpy(app->name_copy, name, sizeof app->name_copy - 1);
    app->name = app->name_copy;
    // Without a dispatch manager there is no queue, and bind-status notifications cannot be
    // delivered to this application.
    if (attr.qdm != 0) {
        rc = qel_client_queue_init(&app->if_client_event, attr.qdm);
        if (rc != 0) {
            rc_record("IFERROR44", rc);
            // Deleted directly, not through the queue's clean-up, because the queue's
            // initialisation is what failed.
            delete app;
            return nullptr;
        }
        app->has_queue = true;
    }
    return app;
}

// Gives the context a handle, making the pool first when there is none;
// under the pools' mutex, so the pool cannot go in between.
cerrno take_handle(app_ctx *app, uint32_t &handle) noexcept {
    std::lock_guard lock(pools_mutex());
    cerrno rc = ensure_pool(app_pool(), max_bind());
    if (rc != 0) {
        rc_record("IFERROR500", rc);
        return rc;
    }
    rc = take_id(app_pool(), app, handle);
    if (rc != 0) {
        rc_record("IFERROR501", rc);
        return rc;
    }
    // Kept in the context too, since bind_one and qel_if_report_bind_status read the handle from
    // there.
    app->handle.store(handle, std::memory_order_relaxed);
    return 0;
}

// The binding of app with the shim of entry, in slot index.
cerrno bind_one(app_ctx *app, uint32_t index, const ShimEntry &entry) noexcept {
    // Owned here until the shim accepts, so each early return below frees it.
    std::unique_ptr<qel_if_shim_bind_info> info(new (std::nothrow) qel_if_shim_bind_info{});
    if (info == nullptr) {
        shim_alloc_record("IFERROR269", index);
        return QEL_IF_ERR_NO_MEMORY;
    }
    info->app_name = app->name;
    info->app_handle = app->handle.load(std::memory_order_relaxed);
    info->shim_index = index;
    // Points into the context, not at the caller's variable; qel_if_bind copies the context's
    // scope out once the shims are bound.
    info->scope = &app->scope;
    info->qdm = app->attr.qdm;
    info->status_cb = app->attr.status_cb != nullptr ? 1 : 0;
    cerrno rc = qel_idm_get_count(pool_of(app_pool()), &info->apps_bound);
    if (rc != 0) {
        shim_rc_record("IFERROR289", index, rc);
        return rc;
    }
    std::unique_ptr<qel_if_shim_binding> b(
        new (std::nothrow) qel_if_shim_binding{QEL_IF_SHIM_BINDING_MAGIC, index, entry.reg.ops, info.get()});
    if (b == nullptr) {
        shim_alloc_record("IFERROR400", index);
        return QEL_IF_ERR_NO_MEMORY;
    }
    // Published before the shim's bind runs, so that whatever the bind sets off already finds the
    // slot filled. The unique_ptr still owns the binding at this point.
    app->bindings[index].store(b.get(), std::memory_order_release);
    rc = b->ops.bind(info.get());
    // A pending bind counts as accepted: the binding stays in its slot and is unbound later like a
    // completed one.
    if (rc == 0 || rc == QEL_ASYNC_PENDING) {
        // The application's binding now; its unbind frees both.
        info.release();
        b.release();
        return rc;
    }
    // The shim refused: it gets no unbind.
    shim_rc_record("IFERROR290", index, rc);
    // Emptied before the binding is freed on return, so that qel_if_shim_destroy, which skips null
    // slots, passes over it.
    app->bindings[index].store(nullptr, std::memory_order_release);
    return rc;
}

// Withdraws the handle of a bind that failed. A destroy through a stale
// copy may have withdrawn it first: that one ends it then, and a withdrawal
// here would drop that destroy's reference under it.
void withdraw_failed(uint32_t handle) noexcept {
    AppRef app(handle);
    if (!app) return;
    const cerrno rc = qel_idm_release_and_withdraw_id(pool_of(app_pool()), handle);
    if (rc == QEL_IF_ERR_WITHDRAWN) {
        app.release();  // the withdrawal dropped this call's reference
        return;
    }
    if (rc != 0) rc_record("IFERROR503", rc);
}

}  // namespace
}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API cerrno qel_if_bind_attr_init(qel_if_bind_attr *attr) {
    if (attr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL bind attribute", "IFERROR425");
        return QEL_IF_ERR_INVALID;
    }
    // Sets the marker that qel_if_bind insists on, so this call has to come before the caller
    // fills in its own fields.
    init_marked(*attr);
    attr->options = QEL_IF_OPTION_ALLOW_DELETED;
    return 0;
}

QEL_API cerrno qel_if_bind(uint32_t *app_handle, const char *name, const qel_if_bind_attr *attr) {
    // The scope is required because it is both read and written back; a dispatch manager of 0 is
    // allowed and means none, while any other value must be a live handle.
    if (attr == nullptr || name == nullptr || app_handle == nullptr || attr->scope == nullptr ||
        (attr->qdm != 0 && qel_dm_is_handle(attr->qdm) == 0)) {
        args_record("IFERROR427");
        return QEL_IF_ERR_INVALID;
    }
    if (attr->magic != QEL_INIT_MAGIC) return QEL_IF_ERR_NO_MARKER;
    QEL_IF_EVENT(kLifecycle, "%s: invoked, app_ptr=%p, name=%s, scope=%d, qdm=%p, options=%#x, cb=%p, cookie=%p",
                 "IFEVENT56", static_cast<void *>(app_handle), name, int(*attr->scope),
                 reinterpret_cast<void *>(attr->qdm), attr->options, reinterpret_cast<void *>(attr->status_cb),
                 attr->cookie);
    cerrno rc = 0;
    app_ctx *app = new_context(name, *attr, rc);
    if (app == nullptr) return rc;
    uint32_t handle = 0;
    rc = take_handle(app, handle);
    if (rc != 0) {
        // The handle was never given out, so no reference to the context exists and it can be
        // freed outright.
        free_unbound(app);
        return rc;
    }
    // The handle is out: a destroy through a stale or guessed copy may end
    // it from here on, and this hold keeps the context for the bind.
    const SetupHold hold(app_pool(), app);
    rc = qel_if_shim_bind(app);
    // The caller's scope and handle are written only here, so a failed bind leaves both as they
    // were.
    if (rc == 0 || rc == QEL_ASYNC_PENDING) {
        *attr->scope = app->scope;
        *app_handle = handle;
        QEL_IF_EVENT(kLifecycle, "%s: done, apph=%#x, name=%s, scope=%d, qdm=%p, options=%#x, cb=%p cookie=%p",
                     "IFEVENT57", handle, app->name, int(app->scope), reinterpret_cast<void *>(attr->qdm),
                     attr->options, reinterpret_cast<void *>(attr->status_cb), attr->cookie);
        return rc;
    }
    rc_record("IFERROR502", rc);
    // The context ends with the handle's last reference and this hold.
    app->unbinding.store(true);
    withdraw_failed(handle);
    return rc;
}

// A bind with default attributes apart from scope and dispatch manager. The name and handle
// pointers are not checked here, since qel_if_bind refuses null ones.
QEL_API cerrno qel_if_init(uint32_t *app_handle, const char *name, const qel_if_init_params *params) {
    if (params == nullptr) {
        args_record("IFERROR429");
        return QEL_IF_ERR_INVALID;
    }
    qel_if_bind_attr attr;
    qel_if_bind_attr_init(&attr);
    attr.scope = params->scope;
    attr.qdm = params->qdm;
    return qel_if_bind(app_handle, name, &attr);
}

// Binds the application with each registered shim in slot order, all or nothing: the first refusal
// undoes the earlier bindings.
QEL_API cerrno qel_if_shim_bind(app_ctx *app) {
    if (app == nullptr) return QEL_IF_ERR_INVALID;
    if (const cerrno kept = shim_first_failure(); kept != 0) return kept;
    // Binding without a network-services start still gets the Linux shim.
    if (!shim_present(0)) qel_if_shim_register_shims();
    // Survives the loop only if every slot was empty, which is how the absence of shims is told
    // apart from a refusal.
    cerrno last = QEL_IF_ERR_NO_SHIM;
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) {
        const ShimRef entry = shim(i);
        if (entry == nullptr) continue;
        last = bind_one(app, i, *entry);
        if (last != 0 && last != QEL_ASYNC_PENDING) {
            // With shims in slots 0 and 2, a refusal by 2 unbinds only 0, because bind_one has
            // already emptied slot 2; the caller gets the code of slot 2.
            qel_if_shim_destroy(app);
            return last;
        }
    }
    if (last == QEL_IF_ERR_NO_SHIM) rc_record("IFERROR288", QEL_IF_ERR_NO_SHIM);
    return last;
}

QEL_API cerrno qel_if_shim_destroy(app_ctx *app) {
    if (app == nullptr) return QEL_IF_ERR_INVALID;
    cerrno first = 0;
    for (auto &slot : app->bindings) {
        // The exchange hands each binding to one caller only, so a repeated or concurrent destroy
        // finds null and does not unbind or free it twice.
        qel_if_shim_binding *b = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (b == nullptr) continue;
        const cerrno rc = b->ops.unbind(b->info);
        // A failed unbind does not stop the loop: the remaining shims are still unbound, and the
        // first failure is the one returned.
        if (first == 0) first = rc;
        // Freed only after the unbind, which is given this record.
        delete b->info;
        delete b;
    }
    return first;
}

QEL_API cerrno qel_if_shim_bind_status_init(qel_if_shim_bind_status *status) {
    if (status == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL shim_bind_status attribute", "IFERROR528");
        return QEL_IF_ERR_INVALID;
    }
    init_marked(*status);
    return 0;
}

QEL_API cerrno qel_if_report_bind_status(app_ctx *app, uint32_t status) {
    if (app == nullptr) return QEL_IF_ERR_INVALID;
    // Only an ended binding needs clean-up; every other status is accepted and changes nothing
    // here.
    if (status != QEL_IF_BIND_STATUS_ENDED) return 0;
    const uint32_t handle = app->handle.load(std::memory_order_relaxed);
    withdraw_registrations(app, handle);
    qel_if_shim_drain_event_q(app);
    end_operations(handle);
    return 0;
}

// Does the clean-up for the status at once, then queues the application's callback as a job, so
// the callback does not run inside the shim's call.
QEL_API cerrno qel_if_shim_report_bind_status(const qel_if_shim_bind_status *status) {
    if (status == nullptr) return QEL_IF_ERR_INVALID;
    if (status->magic != QEL_INIT_MAGIC) return QEL_IF_ERR_NO_MARKER;
    const uint32_t handle = status->app_handle;
    AppRef held = retained_app(Retain::ClientCtxSilent, nullptr, handle);
    if (!held) {
        app_record("IFERROR50", handle);
        return QEL_IF_ERR_INVALID;
    }
    app_ctx *app = held.get();
    QEL_IF_EVENT(kLifecycle, "%s: Shim reports client bind status, handle 0x%x status %d", "IFEVENT58", handle,
                 int(status->status));
    // Comes before the notification is queued, so that the clean-up of an ended binding does not
    // take this report with it.
    qel_if_report_bind_status(app, status->status);
    // Having no callback is not an error: the clean-up above was all there was to do.
    if (app->attr.status_cb == nullptr) return 0;
    if (!app->has_queue) return QEL_IF_ERR_INVALID;
    auto *job = static_cast<BindStatusJob *>(std::malloc(sizeof(BindStatusJob)));
    if (job == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate job size %d", "IFERROR524", int(sizeof(BindStatusJob)));
        return QEL_IF_ERR_NO_MEMORY;
    }
    *job = BindStatusJob{{nullptr, kBindStatusJob, reinterpret_cast<void (*)(void)>(app->attr.status_cb)},
                         {handle, status->status, status->detail, status->flag, app->attr.cookie}};
    // On success the job belongs to the queue and must not be touched again; on failure it is
    // still owned here and freed below.
    const cerrno rc = qel::net::queue_retained(client_service(), handle, app->if_client_event, &job->job);
    // The last reference may go here, running the application's clean-up.
    held.reset();
    // Only rc and job are used from here on, since app may no longer exist.
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to submit bind status notification: %s", "IFERROR525",
                         cerr_strerror(rc));
        std::free(job);
    }
    return rc;
}

// Reports one status to every application that has a callback. A failure does not end the walk,
// and the last one is returned.
QEL_API cerrno qel_if_shim_demux_and_report_bind_status(uint32_t status, uint32_t detail, uint8_t flag) {
    const qel_idm_pool_handle pool = pool_of(app_pool());
    cerrno last = 0;
    uint32_t id = 0;
    // The id serves as both cursor and result: the walk starts from 0 and each lookup continues
    // after the application found before.
    while (auto *app = static_cast<app_ctx *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        if (app->attr.status_cb != nullptr) {
            qel_if_shim_bind_status report;
            qel_if_shim_bind_status_init(&report);
            report.app_handle = id;
            report.status = status;
            report.detail = detail;
            report.flag = flag;
            if (const cerrno rc = qel_if_shim_report_bind_status(&report); rc != 0) last = rc;
        }
        // Balances the reference taken by the lookup, for skipped applications too; the report
        // above takes and drops its own.
        qel_idm_release_id(pool, id);
    }
    return last;
}

}  // extern "C"
