// MAC filters, port-channel and bridge-domain lookups, and the
// bridge-domain iterator: calls straight to one shim, or offered to the
// shims in index order until one owns the object.
#include <qel/qel_if.h>

#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// The codes of one MAC filter operation.
struct MacOp {
    const char *app_code;
    const char *if_code;
    // Null where the operation takes no argument; mac_public must then be called with needs_arg
    // false, so that it is never recorded.
    const char *arg_code;
    // For an owner with no operations to be had, or without this one.
    const char *unsupported_code;
    // For an owner that has the operation while the application has no usable binding with it.
    const char *no_binding_code;
};

#define Q QEL_IF_QUOTED
constexpr MacOp kAdd{Q("IFERROR107"), Q("IFERROR108"), "IFERROR109", Q("IFERROR208"), Q("IFERROR305")};
constexpr MacOp kRemove{Q("IFERROR110"), Q("IFERROR111"), "IFERROR112", Q("IFERROR209"), Q("IFERROR306")};
constexpr MacOp kRemoveAll{Q("IFERROR113"), Q("IFERROR114"), nullptr, Q("IFERROR210"), Q("IFERROR307")};
#undef Q

// The owning shim's operation (picked by pick from its operations) and the
// binding to call it with: 0, or the failure, recorded.
template <class Pick>
cerrno mac_target(app_ctx *app, uint64_t ifh, const MacOp &op, Pick pick, const qel_if_shim_binding *&b) noexcept {
    // The handle itself carries its shim's index, so no search is needed, unlike the lookups
    // further down that go through offer.
    const uint32_t owner = QEL_IF_SHIM_OF(ifh);
    if (!owner_registered(owner)) return QEL_IF_ERR_NOT_FOUND;
    // Keeps the registry's entry alive while ops points into it. It ends with this function, so
    // ops must not be handed out; callers take the operation from b->ops instead.
    ShimRef hold;
    const qel_if_shim_ops *ops = ops_for(app, owner, hold);
    // Tested before the binding, so a missing operation gives QEL_NO_HANDLER even when the
    // application is not bound to the owner either.
    if (ops == nullptr || pick(*ops) == nullptr) {
        unsupported_record(op.unsupported_code, owner, app->handle.load(std::memory_order_relaxed));
        return QEL_NO_HANDLER;
    }
    // ops may have come from the registry, which proves nothing about a binding. With the shim
    // registered but the application not bound to it, the operation is found above and the call
    // fails here with QEL_IF_ERR_INVALID.
    b = binding_of(app, owner);
    if (b == nullptr) {
        shim_rc_record(op.no_binding_code, owner, QEL_IF_ERR_INVALID);
        return QEL_IF_ERR_INVALID;
    }
    return 0;
}

// The caller holds a reference on app. A zero ifh or a null arg is not refused here; mac_public
// does that for the public calls.
cerrno mac_filter(app_ctx *app, uint64_t ifh, uint32_t value, void *arg, bool add) noexcept {
    const MacOp &op = add ? kAdd : kRemove;
    const qel_if_shim_binding *b = nullptr;
    const cerrno rc = mac_target(
        app, ifh, op, [add](const qel_if_shim_ops &o) { return add ? o.add_mac_filter : o.remove_mac_filter; }, b);
    if (rc != 0) return rc;
    // Must call the same member that the lambda above picked, as that is the one mac_target tested
    // for null. With a binding present, ops_for reads the binding's copy, so the test covers
    // b->ops.
    return (add ? b->ops.add_mac_filter : b->ops.remove_mac_filter)(b->info, ifh, value, arg);
}

// op must be one of the three constants itself, not a copy, because the operation is chosen by
// comparing addresses. A copy of kRemoveAll would fall through to mac_filter as a removal of one
// filter.
cerrno mac_public(const MacOp &op, uint32_t app_handle, uint64_t ifh, uint32_t value, void *arg,
                  bool needs_arg) noexcept {
    const AppRef app(app_handle);
    if (!app) {
        app_record(op.app_code, app_handle);
        return QEL_IF_ERR_INVALID;
    }
    // Preset to the refusal, so the first two branches need only record their reason.
    cerrno rc = QEL_IF_ERR_INVALID;
    if (ifh == 0)
        if_record(op.if_code, ifh);
    else if (needs_arg && arg == nullptr)
        args_record(op.arg_code);
    else if (&op == &kRemoveAll)
        rc = qel_if_shim_remove_all_mac_filters(app.get(), ifh);
    else
        rc = mac_filter(app.get(), ifh, value, arg, &op == &kAdd);
    return rc;
}

// Offers a call to each bound shim with the operation, in index order:
// the first answer other than QEL_NO_HANDLER, else QEL_NO_HANDLER. The
// index that answered in *index.
template <class Pick, class Call>
cerrno offer(const app_ctx *app, Pick pick, Call call, uint32_t *index = nullptr) noexcept {
    // QEL_NO_HANDLER from a shim means the object is not its own and the search goes on; any other
    // answer, a failure included, ends it. With shims 0 and 2 bound, 0 declining and 2 returning
    // 0, the result is 0 and *index is 2.
    for (uint32_t i = 0; i < QEL_IF_MAX_SHIMS; ++i) {
        const qel_if_shim_binding *b = binding_of(app, i);
        if (b == nullptr) continue;
        const auto fn = pick(b->ops);
        if (fn == nullptr) continue;
        const cerrno rc = call(fn, b->info);
        if (rc == QEL_NO_HANDLER) continue;
        // Left untouched when nobody answers, so a caller that reads it presets it.
        if (index != nullptr) *index = i;
        return rc;
    }
    return QEL_NO_HANDLER;
}

// Both operations share one signature, so by_name only changes which one is picked. The shim
// receives v1 ahead of kind, and the other three values after it.
cerrno lookup(const app_ctx *app, bool by_name, uint32_t kind, uint64_t v1, uint64_t v2, uint64_t v3,
              uint64_t v4) noexcept {
    return offer(
        app, [by_name](const qel_if_shim_ops &o) { return by_name ? o.bd_from_name : o.lookup_by_id; },
        [&](qel_if_shim_lookup_fn fn, qel_if_shim_bind_info *nh) { return fn(nh, v1, kind, v2, v3, v4); });
}

enum class FourValue : uint8_t { PortChannelFromId, MemberCount, State, BdFromId, BdFromName };

cerrno four_value(app_ctx *app, FourValue what, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4) noexcept {
    switch (what) {
    case FourValue::PortChannelFromId: return lookup(app, false, QEL_IF_OBJ_PORT_CHANNEL, v1, v2, v3, v4);
    case FourValue::BdFromId: return lookup(app, false, QEL_IF_OBJ_BRIDGE_DOMAIN, v1, v2, v3, v4);
    case FourValue::BdFromName: return lookup(app, true, QEL_IF_OBJ_BRIDGE_DOMAIN, v1, v2, v3, v4);
    // MemberCount and State end here without asking a shim. Their public calls still check the
    // application and the values first, so a bad argument gives QEL_IF_ERR_INVALID, not
    // QEL_NO_HANDLER.
    default: return QEL_NO_HANDLER;
    }
}

cerrno four_value_public(FourValue what, const char *arg_code, uint32_t app_handle, uint64_t v1, uint64_t v2,
                         uint64_t v3, uint64_t v4) noexcept {
    // The null code is fine only with ClientCtxSilent; ClientCtx and Lookup would both pass it on
    // to a record.
    const AppRef app = retained_app(Retain::ClientCtxSilent, nullptr, app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    // Zero is refused in any of the four values, but only on this path: the calls taking an
    // app_ctx go straight to four_value.
    if (v1 == 0 || v2 == 0 || v3 == 0 || v4 == 0) {
        args_record(arg_code);
        return QEL_IF_ERR_INVALID;
    }
    return four_value(app.get(), what, v1, v2, v3, v4);
}

// The iterator's shim binding with the operation picked, or null.
template <class Pick>
const qel_if_shim_binding *iterator_shim(const app_ctx *app, const qel_if_bd_iterator *it, Pick pick) noexcept {
    // The binding is looked up anew on each call instead of being kept in the iterator, so one
    // that has gone yields null, as does an index out of range.
    const qel_if_shim_binding *b = binding_of(app, it->shim_index);
    return b != nullptr && pick(b->ops) != nullptr ? b : nullptr;
}

cerrno bd_start(app_ctx *app, qel_if_bd_iteration_filter *filter, qel_if_bd_iterator **iterator) noexcept {
    if (filter == nullptr || iterator == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: invalid filter or iterator", "IFERROR801");
        return QEL_IF_ERR_INVALID;
    }
    // The filter must have been through qel_if_bd_iteration_filter_init, which writes this marker;
    // a merely zeroed one is not enough.
    if (filter->magic != QEL_INIT_MAGIC) return QEL_IF_ERR_INVALID;
    uint32_t index = QEL_IF_BD_NO_SHIM;
    // The shim that accepts the call supplies the iterator here, so the caller's pointer stays
    // unchanged if the start fails.
    void *made = nullptr;
    const cerrno rc = offer(
        app, [](const qel_if_shim_ops &o) { return o.bd_iter_start; },
        [&](qel_if_shim_bd_iter_start_fn fn, qel_if_shim_bind_info *nh) {
            return fn(nh, QEL_IF_OBJ_BRIDGE_DOMAIN, filter, &made);
        },
        &index);
    if (rc != 0) return rc;
    *iterator = static_cast<qel_if_bd_iterator *>(made);
    // Ties the iterator to the shim that made it, since the later calls go to that shim alone and
    // are not offered around. A shim may also answer 0 without an iterator; the caller then gets
    // null.
    if (made != nullptr) (*iterator)->shim_index = index;
    return 0;
}

cerrno bd_next(app_ctx *app, qel_if_bd_iterator *it, uint64_t *bd_id) noexcept {
    const uint32_t app_handle = app->handle.load(std::memory_order_relaxed);
    // Only shim_index is filled in on this side, so the shim's start has to set app_handle, or
    // each later step is refused here.
    if (it == nullptr || bd_id == nullptr || it->app_handle != app_handle) {
        QEL_ERROR_RECORD("ERROR: %s: invalid iterator or bd_id", "IFERROR803");
        return QEL_IF_ERR_INVALID;
    }
    // An iterator tied to no shim is answered like an object nobody owns, without a record.
    // Testing it first keeps it apart from a lost binding, which is recorded as invalid below.
    if (it->shim_index == QEL_IF_BD_NO_SHIM) return QEL_NO_HANDLER;
    const qel_if_shim_binding *b = iterator_shim(app, it, [](const qel_if_shim_ops &o) { return o.bd_iter_next; });
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: invalid iterator or bd_id", "IFERROR803");
        return QEL_IF_ERR_INVALID;
    }
    return b->ops.bd_iter_next(b->info, QEL_IF_OBJ_BRIDGE_DOMAIN, it, bd_id);
}

// Nothing is freed on this side; the iterator's end is left to the shim that made it. After a
// refusal here the shim has not been called and the iterator is as it was.
cerrno bd_end(app_ctx *app, qel_if_bd_iterator *it) noexcept {
    const uint32_t app_handle = app->handle.load(std::memory_order_relaxed);
    if (it == nullptr || it->app_handle != app_handle) {
        QEL_ERROR_RECORD("ERROR: %s: invalid iterator or app_handle", "IFERROR805");
        return QEL_IF_ERR_INVALID;
    }
    if (it->shim_index == QEL_IF_BD_NO_SHIM) return QEL_NO_HANDLER;
    const qel_if_shim_binding *b = iterator_shim(app, it, [](const qel_if_shim_ops &o) { return o.bd_iter_end; });
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: invalid iterator or app_handle", "IFERROR805");
        return QEL_IF_ERR_INVALID;
    }
    return b->ops.bd_iter_end(b->info, QEL_IF_OBJ_BRIDGE_DOMAIN, it);
}

// Runs fn with the application retained by an id lookup (not found: the
// application record with code).
template <class Fn>
cerrno with_app(uint32_t app_handle, const char *code, Fn fn) noexcept {
    // Lives until fn has returned, so the application cannot be freed while a shim call made by fn
    // is running.
    const AppRef app(app_handle);
    if (!app) {
        app_record(code, app_handle);
        return QEL_IF_ERR_INVALID;
    }
    return fn(app.get());
}

}  // namespace
}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

// The calls taking an app_ctx expect one that is already retained and not null; they use it
// without any lookup.
QEL_API cerrno qel_if_shim_add_mac_filter(app_ctx *app, uint64_t ifh, uint32_t value, void *arg) {
    return mac_filter(app, ifh, value, arg, true);
}
QEL_API cerrno qel_if_shim_remove_mac_filter(app_ctx *app, uint64_t ifh, uint32_t value, void *arg) {
    return mac_filter(app, ifh, value, arg, false);
}
// Goes to mac_target directly because the operation takes neither value nor arg, which mac_filter
// would pass. mac_public calls this function too, so both ways in share it.
QEL_API cerrno qel_if_shim_remove_all_mac_filters(app_ctx *app, uint64_t ifh) {
    const qel_if_shim_binding *b = nullptr;
    const cerrno rc =
        mac_target(app, ifh, kRemoveAll, [](const qel_if_shim_ops &o) { return o.remove_all_mac_filters; }, b);
    // b is set only when rc is 0, so rc has to be tested before b is used.
    return rc != 0 ? rc : b->ops.remove_all_mac_filters(b->info, ifh);
}
QEL_API cerrno qel_if_add_mac_filter(uint32_t app_handle, uint64_t ifh, uint32_t value, void *arg) {
    return mac_public(kAdd, app_handle, ifh, value, arg, true);
}
QEL_API cerrno qel_if_remove_mac_filter(uint32_t app_handle, uint64_t ifh, uint32_t value, void *arg) {
    return mac_public(kRemove, app_handle, ifh, value, arg, true);
}
QEL_API cerrno qel_if_remove_all_mac_filters(uint32_t app_handle, uint64_t ifh) {
    // The value and the null arg are placeholders; needs_arg false keeps the null from being
    // refused.
    return mac_public(kRemoveAll, app_handle, ifh, 0, nullptr, false);
}

// Defines two functions a line: for get_bd_from_id, qel_if_get_bd_from_id takes a handle and
// checks it and the values, while qel_if_shim_get_bd_from_id takes a retained application and
// checks neither.
#define QEL_IF_FOUR_VALUE(name, what, code)                                                                   \
    QEL_API cerrno qel_if_##name(uint32_t app_handle, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4) {   \
        return four_value_public(FourValue::what, code, app_handle, v1, v2, v3, v4);                          \
    }                                                                                                         \
    QEL_API cerrno qel_if_shim_##name(app_ctx *app, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4) {     \
        return four_value(app, FourValue::what, v1, v2, v3, v4);                                              \
    }

QEL_IF_FOUR_VALUE(get_port_channel_from_id, PortChannelFromId, "IFERROR753")
QEL_IF_FOUR_VALUE(get_port_channel_member_count, MemberCount, "IFERROR751")
QEL_IF_FOUR_VALUE(get_port_channel_state, State, "IFERROR752")
QEL_IF_FOUR_VALUE(get_bd_from_id, BdFromId, "IFERROR766")
QEL_IF_FOUR_VALUE(get_bd_from_name, BdFromName, "IFERROR767")

QEL_API void qel_if_bd_iteration_filter_init(qel_if_bd_iteration_filter *filter) {
    // Erases what the caller had set, so it must run before any field is filled in.
    if (filter != nullptr) init_marked(*filter);
}

QEL_API cerrno qel_if_shim_bd_iterator_start(app_ctx *app, qel_if_bd_iteration_filter *filter,
                                             qel_if_bd_iterator **iterator) {
    return bd_start(app, filter, iterator);
}
QEL_API cerrno qel_if_shim_bd_iterator_get_next(app_ctx *app, qel_if_bd_iterator *iterator, uint64_t *bd_id) {
    return bd_next(app, iterator, bd_id);
}
QEL_API cerrno qel_if_shim_bd_iterator_end(app_ctx *app, qel_if_bd_iterator *iterator) {
    return bd_end(app, iterator);
}

QEL_API cerrno qel_if_bd_iterator_start(uint32_t app_handle, qel_if_bd_iteration_filter *filter,
                                        qel_if_bd_iterator **iterator) {
    // Capturing by reference is sound because with_app runs the lambda before it returns.
    return with_app(app_handle, QEL_IF_QUOTED("IFERROR800"),
                    [&](app_ctx *app) { return bd_start(app, filter, iterator); });
}
QEL_API cerrno qel_if_bd_iterator_get_next(uint32_t app_handle, qel_if_bd_iterator *iterator, uint64_t *bd_id) {
    return with_app(app_handle, QEL_IF_QUOTED("IFERROR802"), [&](app_ctx *app) { return bd_next(app, iterator, bd_id); });
}
QEL_API cerrno qel_if_bd_iterator_end(uint32_t app_handle, qel_if_bd_iterator *iterator) {
    return with_app(app_handle, QEL_IF_QUOTED("IFERROR804"), [&](app_ctx *app) { return bd_end(app, iterator); });
}

}  // extern "C"
