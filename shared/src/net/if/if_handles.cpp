// Application handles and the end of a binding: the two handle pools of the
// service (made on first need, released once empty), the helpers every call
// on a handle uses, qel_if_destroy, and the fetch of a configuration result.
#include <qel/qel_if.h>
#include <qel/qel_ppm.h>

#include <cstring>
#include <mutex>

#include "client_queue.h"
#include "if_internal.h"
#include "if_trace.h"
#include "result_fetch.h"

namespace qel::net::iface {
namespace {

// An operation of the configuration requests, whose client handle is arg's.
bool owned_op(qel_async_ctx *ctx, void *arg) noexcept {
    const uint32_t app_handle = *static_cast<const uint32_t *>(arg);
    return ctx->opcode >= 101 && ctx->opcode <= 103 && ctx->service.head.client_handle == app_handle;
}

// The same, traced as the end of the application's operations.
bool application_op(qel_async_ctx *ctx, void *arg) noexcept {
    if (!owned_op(ctx, arg)) return false;
    QEL_IF_EVENT(kLifecycle, "%s: OP ID 0x%x opcode %d discarded during cleanup of client handle 0x%x",
                 "IFEVENT59", ctx->op_id, int(ctx->opcode), *static_cast<const uint32_t *>(arg));
    return true;
}

// Runs when an application's last reference goes, on that thread, and when
// its bind lets it go: the last of the two ends it.
void app_destructor(void *ctx, void *) noexcept {
    auto *app = static_cast<app_ctx *>(ctx);
    if (!drop_hold(app->holds)) return;
    const uint32_t handle = app->handle.load(std::memory_order_relaxed);
    if (app->has_queue) {
        qel_if_shim_drain_event_q(app);
        qel_client_queue_fini(&client_service(), &app->if_client_event);
    }
    const cerrno rc = qel_if_shim_destroy(app);
    // The shims are unbound: nothing they were handed for the application's
    // operations is theirs any more.
    uint32_t departed = handle;
    qel_async_impl_release_departed(owned_op, &departed);
    if (rc != 0)
        rc_record(QEL_IF_QUOTED("IFERROR42"), rc);
    else
        QEL_IF_EVENT(kLifecycle, "%s: done, apph=0x%x", "IFEVENT10", handle);
    delete app;
    context_ended(app_pool(), handle);
}

// The same for a registration and its setup.
void reg_destructor(void *ctx, void *) noexcept {
    auto *reg = static_cast<qel_if_event_reg *>(ctx);
    if (!drop_hold(reg->holds)) return;
    const uint32_t handle = reg->handle.load(std::memory_order_relaxed);
    for (qel_if_shim_event_reg *&rec : reg->per_shim) {
        if (rec == nullptr) continue;
        delete[] rec->ids;
        delete rec;
    }
    delete reg->filter;
    delete reg;
    context_ended(reg_pool(), handle);
}

PoolCell g_app_pool{{kNoPool}, "QEL IF Application Handle Pool", app_destructor};
PoolCell g_reg_pool{{kNoPool}, "QEL IF Event Registration Handle Pool", reg_destructor};

// A reference on the context of handle in cell's pool (*out null when
// there is none, recorded under code).
template <class Context>
cerrno retain_recorded(PoolCell &cell, uint32_t handle, Context **out, const char *code) noexcept {
    if (out == nullptr) return QEL_IF_ERR_INVALID;
    *out = static_cast<Context *>(qel_idm_lookup_and_retain_id(pool_of(cell), handle));
    if (*out != nullptr) return 0;
    QEL_ERROR_RECORD("ERROR: %s: Failed to get client context from handle 0x%x", code, handle);
    return QEL_IF_ERR_INVALID;
}

void release_recorded(PoolCell &cell, uint32_t handle, const char *code) noexcept {
    const cerrno rc = qel_idm_release_id(pool_of(cell), handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to release client handle 0x%x, '%s'", code, handle, cerr_strerror(rc));
}

}  // namespace

PoolCell &app_pool() noexcept { return g_app_pool; }
PoolCell &reg_pool() noexcept { return g_reg_pool; }

std::mutex &pools_mutex() noexcept {
    static std::mutex mu;
    return mu;
}

uint32_t max_bind() noexcept {
    int32_t n = QEL_PPM_IF_MAX_BIND_DEFAULT;
    qel_ppm_get_integer(QEL_PPM_IF_MAX_BIND, QEL_PPM_IF_MAX_BIND_DEFAULT, &n);
    return n > 0 ? uint32_t(n) : 0;
}

cerrno ensure_pool(PoolCell &cell, uint32_t size) noexcept {
    if (pool_of(cell) != kNoPool) return 0;
    QEL_IF_EVENT(kLifecycle, "%s: Creating ID pool '%s' of size %d", "IFEVENT60", cell.name, int(size));
    qel_idm_pool_handle pool = 0;
    cerrno rc = qel_idm_pool_create(cell.name, size, 0, &pool);
    if (rc == 0 && (rc = cell.generations.carry_into(pool)) != 0) qel_idm_pool_destroy(&pool);
    if (rc != 0) {
        rc_record(QEL_IF_QUOTED("IFERROR40"), rc);
        return rc;
    }
    rc = qel_idm_set_destructor(pool, cell.destructor, nullptr);
    if (rc != 0) {
        rc_record(QEL_IF_QUOTED("IFERROR41"), rc);
        qel_idm_pool_destroy(&pool);
        return rc;
    }
    cell.pool.store(pool, std::memory_order_release);
    return 0;
}

cerrno take_id(PoolCell &cell, void *ctx, uint32_t &id) noexcept {
    const cerrno rc = qel_idm_get_id(pool_of(cell), ctx, &id);
    if (rc != 0) {
        release_pool_if_empty(cell);
        return rc;
    }
    ++cell.contexts;
    return 0;
}

cerrno release_pool_if_empty(PoolCell &cell) noexcept {
    qel_idm_pool_handle pool = pool_of(cell);
    uint32_t count = 0;
    const cerrno rc = qel_idm_get_count(pool, &count);
    if (rc == 0 && count == 0 && cell.contexts == 0) {
        cell.pool.store(kNoPool, std::memory_order_release);
        qel_idm_pool_destroy(&pool);
    }
    return rc;
}

void context_ended(PoolCell &cell, uint32_t handle) noexcept {
    std::lock_guard lock(pools_mutex());
    cell.generations.ended(handle);
    --cell.contexts;
    release_pool_if_empty(cell);
}

void end_operations(uint32_t app_handle) noexcept {
    qel_async_impl_walk_and_cleanup(application_op, &app_handle);
}

cerrno fetch_result(const qel_async_handle *handle, uint32_t expected, qel_async_ctx **ctx) noexcept {
    static constexpr FetchCodes kCodes{"IFERROR412", "IFERROR413", "IFERROR419", QEL_IF_ERR_WRONG_OPCODE, false};
    return qel::net::fetch_result(handle, expected, ctx, kCodes);
}

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API cerrno qel_if_retain_client_ctx(uint32_t app_handle, app_ctx **app) {
    return retain_recorded(app_pool(), app_handle, app, "IFERROR422");
}

QEL_API void qel_if_release_client_ctx(uint32_t app_handle) { release_recorded(app_pool(), app_handle, "IFERROR421"); }

QEL_API cerrno qel_if_withdraw_client_ctx(uint32_t app_handle) {
    const cerrno rc = qel_idm_release_and_withdraw_id(pool_of(app_pool()), app_handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw client handle 0x%x, '%s'", "IFERROR420", app_handle,
                         cerr_strerror(rc));
    return rc;
}

QEL_API bool qel_if_client_ctx_is_gone(uint32_t app_handle) {
    uint8_t withdrawn = 0;
    const cerrno rc = qel_idm_is_id_withdrawn(pool_of(app_pool()), app_handle, &withdrawn);
    if (rc == 0) return withdrawn != 0;
    QEL_ERROR_RECORD("ERROR: %s: Failed to check client handle 0x%x, '%s'", "IFERROR423", app_handle,
                     cerr_strerror(rc));
    return true;
}

QEL_API uint32_t qel_if_get_app_handle_refcount(uint32_t app_handle) {
    uint32_t count = 0;
    const cerrno rc = qel_idm_get_id_refcount(pool_of(app_pool()), app_handle, &count);
    if (rc == 0) return count;
    rc_record(QEL_IF_QUOTED("IFERROR51"), rc);
    return 0;
}

QEL_API cerrno qel_if_retain_reg_ctx(uint32_t reg_handle, qel_if_event_reg **reg) {
    return retain_recorded(reg_pool(), reg_handle, reg, "IFERROR733");
}

QEL_API void qel_if_release_reg_ctx(uint32_t reg_handle) { release_recorded(reg_pool(), reg_handle, "IFERROR733"); }

QEL_API bool qel_if_reg_ctx_is_gone(uint32_t app_handle) {
    const qel_idm_pool_handle pool = pool_of(reg_pool());
    uint32_t id = 0;
    while (auto *reg = static_cast<qel_if_event_reg *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        const bool owned = reg->app_handle == app_handle;
        qel_idm_release_id(pool, id);
        if (owned) return false;
    }
    return true;
}

QEL_API cerrno qel_if_destroy(uint32_t *app_handle) {
    if (app_handle == nullptr) {
        args_record("IFERROR49");
        return QEL_IF_ERR_INVALID;
    }
    const uint32_t handle = *app_handle;
    // The guard holds the last reference at the end: its release runs the
    // context's destructor.
    AppRef app = retained_app(Retain::Lookup, QEL_IF_QUOTED("IFERROR50"), handle);
    if (!app) return QEL_IF_ERR_INVALID;
    QEL_IF_EVENT(kLifecycle, "%s: invoked, apph=0x%x", "IFEVENT13", handle);
    const cerrno rc = qel_idm_release_and_withdraw_id(pool_of(app_pool()), handle);
    // Another destroy withdrew it first and ends the binding; this
    // withdrawal has dropped this call's reference.
    if ((rc & 0x1ffu) == 16) {
        app.release();
        return 0;
    }
    if (rc != 0) {
        rc_record(QEL_IF_QUOTED("IFERROR51"), rc);
        return rc;
    }
    app->unbinding.store(true);
    withdraw_registrations(app.get(), handle);
    end_operations(handle);
    qel_if_shim_drain_event_q(app.get());
    *app_handle = 0;
    return 0;
}

}  // extern "C"
