// VRF binding, the operating-system backend: binds and unbinds without
// work, and resolves no VRF (QEL_NO_HANDLER for every lookup).
#include <qel/qel_async.h>
#include <qel/qel_vrf.h>

extern "C" {

QEL_API uint32_t qel_vrf_od_bind(qel_vrf_app *, const char *, const qel_vrf_attr *) { return 0; }

QEL_API uint32_t qel_vrf_od_unbind(qel_vrf_app *) { return 0; }

QEL_API uint32_t qel_vrf_od_bulk_get_vrf_from_id(qel_vrf_app *, const uint32_t *, qel_vrf_info *, uint32_t *codes,
                                                 uint32_t count) {
    for (uint32_t i = 0; codes != nullptr && i < count; ++i) codes[i] = QEL_NO_HANDLER;
    return QEL_NO_HANDLER;
}

QEL_API uint32_t qel_vrf_od_bulk_get_vrf_from_name(qel_vrf_app *, const char *const *, qel_vrf_info *,
                                                   uint32_t *codes, uint32_t count) {
    for (uint32_t i = 0; codes != nullptr && i < count; ++i) codes[i] = QEL_NO_HANDLER;
    return QEL_NO_HANDLER;
}

// One entry of the bulk call: its code, else the entry's.
QEL_API uint32_t qel_vrf_od_get_vrf_from_id(qel_vrf_app *app, uint32_t vrf_id, qel_vrf_info *result) {
    uint32_t code = 0;
    const uint32_t rc = qel_vrf_od_bulk_get_vrf_from_id(app, &vrf_id, result, &code, 1);
    return rc != 0 ? rc : code;
}

QEL_API uint32_t qel_vrf_od_get_vrf_from_name(qel_vrf_app *app, const char *vrf_name, qel_vrf_info *result) {
    uint32_t code = 0;
    const uint32_t rc = qel_vrf_od_bulk_get_vrf_from_name(app, &vrf_name, result, &code, 1);
    return rc != 0 ? rc : code;
}

}  // extern "C"
