// Event delivery: the shims' reports, the fan-out of an event to every
// registration that wants it and whose filter lets it through, and the call
// of the application's callback in the shape of its id, on the reporting
// thread or as a job on the application's dispatch manager.
//
// A report's argument is checked against its id's shape before anything
// reads it: a callback never reads past what the shim reported.
#include <qel/qel_if.h>

#include <cstdlib>
#include <cstring>

#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// How a callback id's argument is read.
enum class Shape { kU32, kPtr, kBd, kU8, kNone, kU64 };

Shape shape_of(uint32_t id) noexcept {
    if (id == QEL_IF_EVENT_MAC_ADDR || id == QEL_IF_EVENT_ENCAP_DOT1Q || id == QEL_IF_EVENT_VRF) return Shape::kPtr;
    if (id == QEL_IF_EVENT_BD) return Shape::kBd;
    if (id == 16) return Shape::kU8;
    if (id >= 23 && id <= 32) return Shape::kNone;
    if (id >= 38) return Shape::kU64;
    return Shape::kU32;
}

// The bytes a callback of id reads from its argument.
uint64_t arg_size(uint32_t id) noexcept {
    switch (shape_of(id)) {
    case Shape::kU32: return 4;
    case Shape::kPtr: return id == QEL_IF_EVENT_MAC_ADDR ? 6 : id == QEL_IF_EVENT_ENCAP_DOT1Q ? 12 : sizeof(qel_if_vrf);
    case Shape::kBd: return sizeof(qel_if_bd);
    case Shape::kU8: return 1;
    case Shape::kNone: return 0;
    case Shape::kU64: return 8;
    }
    return 0;
}

template <class T>
T read_as(const void *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The callback id of an attribute's change, or QEL_IF_EVENT_IDS for none.
uint32_t attr_event(qel_if_attr attr) noexcept {
    switch (attr) {
    case QEL_IF_ATTR_MTU: return QEL_IF_EVENT_MTU;
    case QEL_IF_ATTR_TX_BANDWIDTH: return QEL_IF_EVENT_TX_BANDWIDTH;
    case QEL_IF_ATTR_RX_BANDWIDTH: return QEL_IF_EVENT_RX_BANDWIDTH;
    case QEL_IF_ATTR_OPER_STATE: return QEL_IF_EVENT_OPER_STATE;
    case QEL_IF_ATTR_ADMIN_STATE: return QEL_IF_EVENT_ADMIN_STATE;
    case QEL_IF_ATTR_MAC_ADDR: return QEL_IF_EVENT_MAC_ADDR;
    case QEL_IF_ATTR_ENCAP_DOT1Q: return QEL_IF_EVENT_ENCAP_DOT1Q;
    case QEL_IF_ATTR_VRF: return QEL_IF_EVENT_VRF;
    case QEL_IF_ATTR_BD: return QEL_IF_EVENT_BD;
    case QEL_IF_ATTR_SPEED: return QEL_IF_EVENT_SPEED;
    case QEL_IF_ATTR_DUPLEX_MODE: return QEL_IF_EVENT_DUPLEX_MODE;
    case QEL_IF_ATTR_INPUT_FLOW_CONTROL: return QEL_IF_EVENT_INPUT_FLOW_CONTROL;
    case QEL_IF_ATTR_OUTPUT_FLOW_CONTROL: return QEL_IF_EVENT_OUTPUT_FLOW_CONTROL;
    case QEL_IF_ATTR_AUTO_NEGOTIATION: return QEL_IF_EVENT_AUTO_NEGOTIATION;
    default: return QEL_IF_EVENT_IDS;
    }
}

// Whether a report must be refused: an id above 47, or an argument shorter
// than its id's shape (recorded).
// Calls cb in the shape of id. REQUIRES: arguments that passed refused().
void call_in_shape(qel_if_event_fn cb, const void *arg, uint64_t obj, uint32_t id, void *client_ctx) noexcept {
    switch (shape_of(id)) {
    case Shape::kU32: reinterpret_cast<qel_if_event_u32_cb>(cb)(obj, read_as<uint32_t>(arg), client_ctx); break;
    case Shape::kPtr: reinterpret_cast<qel_if_event_ptr_cb>(cb)(obj, arg, client_ctx); break;
    case Shape::kBd: reinterpret_cast<qel_if_event_bd_cb>(cb)(obj, client_ctx, read_as<qel_if_bd>(arg)); break;
    case Shape::kU8: reinterpret_cast<qel_if_event_u8_cb>(cb)(obj, read_as<uint8_t>(arg), client_ctx); break;
    case Shape::kNone: reinterpret_cast<qel_if_event_ctx_cb>(cb)(obj, client_ctx); break;
    case Shape::kU64: reinterpret_cast<qel_if_event_u64_cb>(cb)(obj, read_as<uint64_t>(arg), client_ctx); break;
    }
}

bool refused(uint32_t id, const void *arg, uint64_t arg_len) noexcept {
    if (id >= QEL_IF_EVENT_IDS) {
        QEL_ERROR_RECORD("ERROR: %s: invalid cbid, id=0x%x", "IFERROR152", id);
        return true;
    }
    if (arg_fits(id, arg, arg_len)) return false;
    QEL_ERROR_RECORD("ERROR: %s: null callback arg", "IFERROR151");
    return true;
}

// Delivers an interface event to one registration whose application the
// caller has retained; the application's reference is the caller's. For an
// application with a dispatch manager the event joins batch, which the
// caller flushes.
void notify_retained(app_ctx *app, uint32_t app_handle, uint32_t reg_handle, void *client_ctx, uint64_t obj,
                     uint32_t id, qel_if_event_fn cb, const void *arg, uint64_t arg_len, bool steps,
                     NotifyBatch &batch) noexcept {
    QEL_IF_EVENT_ON(steps, kStep, "%s: invoked, apph=0x%x, ifh=0x%x, cbid=0x%x, callback=%p, cbarg=%p", "IFEVENT18",
                 app_handle, uint32_t(obj), id, reinterpret_cast<void *>(cb), arg);
    if (app->has_queue)
        batch.add(reg_handle, obj, id, cb, arg, arg_len);
    else
        call_in_shape(cb, arg, obj, id, client_ctx);
    QEL_IF_EVENT_ON(steps, kStep, "%s: done, apph=0x%x, objp=0x%p, cbid=0x%x, cbarg=%p, cbargsz=%d", "IFEVENT21",
                 app_handle, reinterpret_cast<void *>(obj), id, arg, int(arg_len));
}

// Delivers a generic event to one registration; both references are the
// caller's.
cerrno report_retained(const qel_if_event_reg *reg, uint32_t reg_handle, app_ctx *app, uint32_t id,
                       qel_if_event_fn cb, const void *obj, uint64_t obj_len, const void *arg,
                       uint64_t arg_len, bool steps) noexcept {
    const uint32_t app_handle = reg->app_handle;
    QEL_IF_EVENT_ON(steps, kStep, "%s: invoked, apph=0x%x, objp=0x%p, cbid=0x%x, callback=%p, cbarg=%p", "IFEVENT68",
                 app_handle, obj, id, reinterpret_cast<void *>(cb), arg);
    if (!app->has_queue) {
        call_in_shape(cb, arg, read_as<uint64_t>(obj), id, reg->client_ctx);
        QEL_IF_EVENT_ON(steps, kStep, "%s: delivered, apph=0x%x, objp=0x%p, cbid=0x%x", "IFEVENT72", app_handle,
                        obj, id);
        return 0;
    }
    if (arg == nullptr) arg_len = 0;
    EventJobPtr job(static_cast<EventJob *>(std::calloc(1, sizeof(EventJob))));
    if (job != nullptr) job->obj = std::malloc(size_t(obj_len));
    if (job != nullptr && job->obj != nullptr && arg_len != 0) job->arg = std::malloc(size_t(arg_len));
    const char *failed = job == nullptr ? "IFERROR736" : job->obj == nullptr ? "IFERROR737"
                       : arg_len != 0 && job->arg == nullptr ? "IFERROR738" : nullptr;
    if (failed != nullptr) {
        alloc_record(failed);
        return QEL_IF_ERR_NO_MEMORY;
    }
    std::memcpy(job->obj, obj, size_t(obj_len));
    if (job->arg != nullptr) std::memcpy(job->arg, arg, size_t(arg_len));
    job->job = qel_client_job{nullptr, kEventJob, reinterpret_cast<void (*)(void)>(cb)};
    job->reg_handle = reg_handle;
    job->cb_id = id;
    job->obj_len = obj_len;
    job->arg_len = arg_len;
    const cerrno rc = queue_event(app, app_handle, job.get());
    if (rc != 0) {
        QEL_IF_EVENT_ON(steps, kStep, "%s: dropped event, apph=0x%x, objp=0x%p, cbid=0x%x", "IFEVENT71",
                        app_handle, obj, id);
        return rc;
    }
    job.release();  // the application's queue holds it now
    QEL_IF_EVENT_ON(steps, kStep, "%s: delivered, apph=0x%x, objp=0x%p, cbid=0x%x", "IFEVENT72", app_handle, obj,
                    id);
    return 0;
}

// Walks the registrations that want id and whose application is bound;
// deliver(reg, reg handle, app, callback) for each whose filter lets the
// event through, and leave(app, app handle) once the walk is done with an
// application. The last failure deliver returned, or 0. An application's
// registrations lie next to each other in the pool, mostly: its reference
// is kept while the walk stays with it.
template <class Deliver, class Leave>
cerrno fan_out(uint32_t id, uint64_t obj, const void *arg, uint64_t arg_len, Deliver &&deliver,
               Leave &&leave) noexcept {
    const qel_idm_pool_handle pool = pool_of(reg_pool());
    cerrno last = 0;
    uint32_t reg_handle = 0;
    AppRef app;
    uint32_t app_handle = 0;
    auto done_with_app = [&] {
        if (!app) return;
        leave(app.get(), app_handle);
        app.reset();
    };
    while (auto *reg = static_cast<qel_if_event_reg *>(qel_idm_lookup_next_and_retain(pool, reg_handle, &reg_handle))) {
        if (const qel_if_event_fn cb = reg->vector.callbacks[id]) {
            if (!app || reg->app_handle != app_handle) {
                done_with_app();
                app_handle = reg->app_handle;
                app = AppRef(app_handle);
            }
            if (app && match_filter(reg, app.get(), id, obj, arg, arg_len))
                if (const cerrno rc = deliver(reg, reg_handle, app.get(), cb); rc != 0) last = rc;
        }
        qel_idm_release_id(pool, reg_handle);
    }
    done_with_app();
    return last;
}

cerrno report_interface_event(uint64_t ifh, uint32_t id, const void *arg, uint64_t arg_len) noexcept {
    if (refused(id, arg, arg_len)) return QEL_IF_ERR_INVALID;
    qel_if_event_demux_and_notify(ifh, id, arg, arg_len);
    return 0;
}

}  // namespace

bool arg_fits(uint32_t id, const void *arg, uint64_t arg_len) noexcept {
    if (id >= QEL_IF_EVENT_IDS) return false;
    const uint64_t need = arg_size(id);
    return need == 0 || (arg != nullptr && arg_len >= need);
}

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API cerrno qel_if_nfy_dispatch(qel_if_event_fn cb, const void *arg, uint64_t arg_len, const uint64_t *obj,
                                   uint32_t id, void *client_ctx) {
    if (refused(id, arg, arg_len)) return QEL_IF_ERR_INVALID;
    if (obj == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: null callback arg", "IFERROR739");
        return QEL_IF_ERR_INVALID;
    }
    if (cb == nullptr) return QEL_IF_ERR_INVALID;
    call_in_shape(cb, arg, read_as<uint64_t>(obj), id, client_ctx);
    return 0;
}

QEL_API void qel_if_notify(qel_if_event_reg *reg, uint64_t obj, uint32_t id, qel_if_event_fn cb, const void *arg,
                           uint64_t arg_len) {
    if (reg == nullptr) {
        args_record("IFERROR154");
        return;
    }
    const uint32_t app_handle = reg->app_handle;
    const AppRef app(app_handle);
    if (!app) {
        app_record("IFERROR155", app_handle);
        return;
    }
    NotifyBatch batch;
    notify_retained(app.get(), app_handle, reg->handle.load(std::memory_order_relaxed), reg->client_ctx, obj, id,
                    cb, arg, arg_len, tracing(kStep), batch);
    batch.flush(app.get(), app_handle);
}

QEL_API void qel_if_event_demux_and_notify(uint64_t obj, uint32_t id, const void *arg, uint64_t arg_len) {
    if (refused(id, arg, arg_len)) return;
    const bool steps = tracing(kStep);
    NotifyBatch batch;
    fan_out(
        id, obj, arg, arg_len,
        [&](qel_if_event_reg *reg, uint32_t reg_handle, app_ctx *app, qel_if_event_fn cb) {
            notify_retained(app, reg->app_handle, reg_handle, reg->client_ctx, obj, id, cb, arg, arg_len, steps,
                            batch);
            return cerrno{0};
        },
        [&](app_ctx *app, uint32_t app_handle) { batch.flush(app, app_handle); });
}

QEL_API cerrno qel_if_shim_report_if_creation(uint64_t ifh, const qel_if_shim_event_arg *arg) {
    if (arg == nullptr) return report_interface_event(ifh, QEL_IF_EVENT_CREATED, nullptr, 0);
    return report_interface_event(ifh, QEL_IF_EVENT_CREATED, arg->arg, arg->arg_len);
}

QEL_API cerrno qel_if_shim_report_if_deletion(uint64_t ifh, const qel_if_shim_event_arg *arg) {
    const cerrno rc = arg != nullptr ? report_interface_event(ifh, QEL_IF_EVENT_DELETED, arg->arg, arg->arg_len)
                                     : report_interface_event(ifh, QEL_IF_EVENT_DELETED, nullptr, 0);
    // The interface is gone whether or not its event could be delivered.
    qel_if_ctx_remove_by_if_handle(ifh);
    return rc;
}

QEL_API cerrno qel_if_shim_report_attr_change(uint64_t ifh, const qel_if_shim_attr_change *change) {
    if (change == nullptr) return report_interface_event(ifh, QEL_IF_EVENT_MTU, nullptr, 0);
    const uint32_t id = attr_event(change->attr);
    if (id == QEL_IF_EVENT_IDS) {
        QEL_ERROR_RECORD("ERROR: %s: attr=0x%x '%s'", "IFERROR267", change->attr, attr_name(change->attr));
        return QEL_NO_HANDLER;
    }
    return report_interface_event(ifh, id, change->arg, change->arg_len);
}

QEL_API cerrno qel_if_shim_event_init(qel_if_shim_event *event) {
    if (event == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL if_shim_event attribute", "IFERROR732");
        return QEL_IF_ERR_INVALID;
    }
    init_marked(*event);
    return 0;
}

QEL_API cerrno qel_if_shim_report_event(const qel_if_shim_event *event) {
    if (event == nullptr || event->object == nullptr || event->object_len < sizeof(uint64_t) ||
        event->callback == nullptr) {
        args_record("IFERROR737");
        return QEL_IF_ERR_INVALID;
    }
    if (event->magic != QEL_INIT_MAGIC) return QEL_IF_ERR_NO_MARKER;
    if (refused(event->cb_id, event->arg, event->arg_len)) return QEL_IF_ERR_INVALID;
    const uint32_t reg_handle = event->reg_handle;
    const RegRef reg(reg_handle);
    if (!reg) {
        QEL_ERROR_RECORD("ERROR: %s: invalid reg handle, regh=0x%x", "IFERROR734", reg_handle);
        return QEL_IF_ERR_INVALID;
    }
    const uint32_t app_handle = reg->app_handle;
    const AppRef app(app_handle);
    if (!app) {
        app_record("IFERROR735", app_handle);
        return QEL_IF_ERR_INVALID;
    }
    return report_retained(reg.get(), reg_handle, app.get(), event->cb_id, event->callback, event->object,
                           event->object_len, event->arg, event->arg_len, tracing(kStep));
}

QEL_API cerrno qel_if_shim_demux_and_report_event(uint32_t id, const void *object, uint64_t object_len,
                                                  const void *arg, uint64_t arg_len) {
    if (object == nullptr || object_len < sizeof(uint64_t)) {
        args_record("IFERROR737");
        return QEL_IF_ERR_INVALID;
    }
    if (refused(id, arg, arg_len)) return QEL_IF_ERR_INVALID;
    const uint64_t obj = read_as<uint64_t>(object);
    const bool steps = tracing(kStep);
    return fan_out(
        id, obj, arg, arg_len,
        [&](qel_if_event_reg *reg, uint32_t reg_handle, app_ctx *app, qel_if_event_fn cb) {
            return report_retained(reg, reg_handle, app, id, cb, object, object_len, arg, arg_len, steps);
        },
        [](app_ctx *, uint32_t) {});
}

}  // extern "C"
