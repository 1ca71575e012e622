// The event filter test: whether an event passes a registration's filter.
// Interface events (ids 0-22) are tested against the interface's
// attributes and properties, read through the application's binding with
// the interface's shim; the other ids against their object.
#include <qel/qel_if.h>

#include <cstring>

#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

bool is_vrf_event(uint32_t id) noexcept { return id == 23 || id == 24 || id == 33 || id == 38 || id == 39; }
bool is_bd_event(uint32_t id) noexcept { return id == 25 || id == 26 || id == 34 || id == 40 || id == 41; }
bool is_object_event(uint32_t id) noexcept { return id == 29 || id == 30 || id == 36; }
bool is_arg_object_event(uint32_t id) noexcept { return id == 44 || id == 45; }

// Reads one attribute of ifh through the binding: 0 or the failure.
cerrno read_attr(const qel_if_shim_binding *b, uint64_t ifh, qel_if_attr attr, void *out, uint64_t len) noexcept {
    if (b == nullptr) return QEL_IF_ERR_INVALID;
    qel_if_attr_value value{len, out};
    return b->ops.get_attr(b->info, ifh, attr, &value);
}

// Whether ifh is known to have the property; an unanswered test says no.
bool has_property(const qel_if_shim_binding *b, uint64_t ifh, qel_if_property prop) noexcept {
    if (b == nullptr || b->ops.has_property == nullptr) return false;
    uint8_t answer = 0;
    return b->ops.has_property(b->info, ifh, prop, &answer) == 0 && answer != 0;
}

// A 32-bit attribute that must equal want (a failed read does not match).
bool attr_equals(const qel_if_shim_binding *b, uint32_t index, uint64_t ifh, qel_if_attr attr,
                 uint32_t want) noexcept {
    uint32_t value = 0;
    const cerrno rc = read_attr(b, ifh, attr, &value, sizeof value);
    if (rc != 0) shim_rc_record("IFERROR297", index, rc);
    return rc == 0 && value == want;
}

// The leading id of a VRF or bridge-domain record equals want, or the
// record cannot be read.
template <class Record>
bool record_id_allows(const qel_if_shim_binding *b, uint64_t ifh, qel_if_attr attr, uint64_t want) noexcept {
    Record r{};
    return read_attr(b, ifh, attr, &r, sizeof r) != 0 || r.id == want;
}

bool match_interface(const qel_if_event_filter &f, const app_ctx *app, uint64_t ifh) noexcept {
    const uint32_t index = QEL_IF_SHIM_OF(ifh);
    if (ifh != 0) {
        if (!shim_present(index)) {
            shim_rc_record("IFERROR296", index, QEL_IF_ERR_NOT_FOUND);
            return false;
        }
        if ((shim_flags(index) & QEL_IF_SHIM_FLAG_UNFILTERED) != 0) return true;
    }
    const qel_if_shim_binding *b = binding_of(app, index);
    if (f.type != 1 && !attr_equals(b, index, ifh, QEL_IF_ATTR_IF_TYPE, f.type)) return false;
    if (f.encap != 1 && !attr_equals(b, index, ifh, QEL_IF_ATTR_IF_ENCAP, f.encap)) return false;
    if (f.if_handle != QEL_IF_HANDLE_ANY && ifh != f.if_handle) {
        if (f.exact == 1) return false;
        uint64_t base = 0;
        const cerrno rc = read_attr(b, ifh, QEL_IF_ATTR_BASE_IF, &base, sizeof base);
        if (rc != 0) shim_rc_record("IFERROR297", index, rc);
        if (rc != 0 || base != f.if_handle) return false;
    }
    if ((f.flags & QEL_IF_FILTER_DROP_DELETED) != 0 && has_property(b, ifh, QEL_IF_PROP_DELETED)) return false;
    if ((f.flags & QEL_IF_FILTER_DROP_HIDDEN) != 0 && has_property(b, ifh, QEL_IF_PROP_HIDDEN)) return false;
    if (f.bd != 0 && !record_id_allows<qel_if_bd>(b, ifh, QEL_IF_ATTR_BD, f.bd)) return false;
    if (f.vrf != 0 && !record_id_allows<qel_if_vrf>(b, ifh, QEL_IF_ATTR_VRF, f.vrf)) return false;
    return f.object_id == 0;
}

}  // namespace

bool match_filter(const qel_if_event_reg *reg, const app_ctx *app, uint32_t id, uint64_t obj, const void *arg,
                  uint64_t arg_len) noexcept {
    if (id >= QEL_IF_EVENT_IDS) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid event callback_id: %d", "IFERROR743", int(id));
        return false;
    }
    if (reg->filter == nullptr) return true;
    const qel_if_event_filter &f = *reg->filter;
    if (id <= 22) {
        // Nothing to read: only the interface's shim must be there.
        if (reg->any_filter && (obj == 0 || shim_present(QEL_IF_SHIM_OF(obj)))) return true;
        return match_interface(f, app, obj);
    }
    if (reg->any_filter) return true;
    if (is_vrf_event(id)) return f.vrf == 0 || obj == f.vrf;
    if (is_bd_event(id)) return f.bd == 0 || obj == f.bd;
    if (is_object_event(id)) return f.object_id == 0 || obj == f.object_id;
    if (is_arg_object_event(id)) {
        if (f.object_id == 0) return true;
        uint64_t value = 0;
        if (arg == nullptr || arg_len < sizeof value) return false;
        std::memcpy(&value, arg, sizeof value);
        return value == f.object_id;
    }
    return f.object_id == 0;
}

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API bool qel_if_shim_match_event_filter(qel_if_event_reg *reg, uint32_t id, const uint64_t *object,
                                            const void *arg, uint64_t arg_len) {
    if (reg == nullptr || object == nullptr) return false;
    if (id >= QEL_IF_EVENT_IDS) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid event callback_id: %d", "IFERROR743", int(id));
        return false;
    }
    const AppRef app(reg->app_handle);
    if (!app) return false;
    uint64_t obj = 0;
    std::memcpy(&obj, object, sizeof obj);
    return match_filter(reg, app.get(), id, obj, arg, arg_len);
}

}  // extern "C"
