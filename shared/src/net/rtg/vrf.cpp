// VRF binding, the front end: argument checks, the application handles of
// the pool "QEL VRF Application Handle Pool" (made by the first bind, gone
// with its last handle) and the records; the backend (vrf_od.cpp) answers.
#include <qel/qel_async.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_dm.h>
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_vrf.h>

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>

#include "error_record.h"
#include "handle_generations.h"

extern "C" {
QEL_API uint32_t app_vrf_id_pool = QEL_VRF_NO_POOL;
QEL_API qel_dt_buffer *qel_vrf_event_buffer = nullptr;
QEL_API uint32_t qel_vrf_event_flag = 1;
QEL_API qel_dt_buffer *qel_vrf_error_buffer = nullptr;
QEL_API uint32_t qel_vrf_error_flag = 0;
QEL_API uint32_t qel_vrf_trace_level = 0;
}

namespace qel::vrf {
namespace {

constexpr uint32_t kInvalid = 0xa0000016u;
constexpr uint32_t kNoMem = 0xa000000cu;
// The errno of a withdraw that found the handle withdrawn already.
constexpr uint32_t kBusyErrno = 16;

std::mutex g_pool_mu;     // creating and destroying the pool
std::mutex g_events_mu;   // making the event buffer

// The record the backend sees, and its holds: the handle's, dropped when the
// handle's last reference goes, and the bind's, dropped when the bind is
// done with it. Whichever goes last unbinds the backend and frees it, so a
// stale unbind that ends the handle mid-bind never frees it under the bind.
struct AppRecord {
    qel_vrf_app app;  // first: the id's context is the record
    std::atomic<int> holds{2};
};
static_assert(std::is_standard_layout_v<AppRecord>);

// Under g_pool_mu: records with a handle taken and not yet freed (the pool
// stays while one is left, so no handle value comes back before its
// generation is kept), and the generations kept for the next pool.
constinit uint32_t g_records = 0;
constinit qel::net::HandleGenerations g_generations;

std::atomic_ref<uint32_t> pool_word() noexcept { return std::atomic_ref<uint32_t>(app_vrf_id_pool); }
qel_idm_pool_handle pool() noexcept { return pool_word().load(std::memory_order_acquire); }

qel_dt_buffer *event_buffer() noexcept {
    return qel::trace::component_buffer(qel_vrf_event_buffer, g_events_mu, QEL_VRF_EVENT_BUFFER,
                                        QEL_VRF_EVENT_BUFFER_SIZE);
}

#define VRF_EVENT(...)                                                                     \
    do {                                                                                   \
        if (std::atomic_ref<uint32_t>(qel_vrf_event_flag).load(std::memory_order_relaxed)) { \
            qel_dt_buffer *vrf_buf_ = ::qel::vrf::event_buffer();                          \
            if (qel_dt_trace_enabled(vrf_buf_, QEL_DT_LEVEL_INFO))                         \
                QEL_DT_LOG(nullptr, vrf_buf_, QEL_DT_LEVEL_INFO, __VA_ARGS__);             \
        }                                                                                  \
    } while (0)

// The three record forms whose code stands in double quotes.
#define VRF_RC_ERROR(code, rc) \
    QEL_ERROR_RECORD("ERROR: %s: unexpected return code, rc=%d (%s)", "\"" code "\"", int(rc), cerr_strerror(rc))
#define VRF_HANDLE_ERROR(code, h) QEL_ERROR_RECORD("ERROR: %s: invalid app handle, apph=0x%x", "\"" code "\"", (h))
#define VRF_ARGS_ERROR(code) QEL_ERROR_RECORD("ERROR: %s: invalid arguments", code)

// Under g_pool_mu: the pool goes once it holds no handle.
void destroy_pool_if_empty() noexcept {
    qel_idm_pool_handle p = pool();
    if (p == QEL_VRF_NO_POOL || g_records != 0) return;
    uint32_t count = 0;
    if (qel_idm_get_count(p, &count) != 0 || count != 0) return;
    qel_idm_pool_destroy(&p);
    pool_word().store(QEL_VRF_NO_POOL, std::memory_order_release);
}

AppRecord *new_record(const qel_vrf_attr &attr) noexcept {
    void *mem = qel_named_calloc(1, sizeof(AppRecord), QEL_MEM_INTF);
    if (mem == nullptr) return nullptr;
    auto *rec = new (mem) AppRecord{};
    rec->app.attr = attr;
    return rec;
}

void free_record(AppRecord *rec) noexcept {
    rec->~AppRecord();
    qel_named_free(rec);
}

// The last hold went: the backend unbinds, the record is freed, and the
// pool goes with its last handle.
void finish(AppRecord *rec) noexcept {
    qel_vrf_app *app = &rec->app;
    const uint32_t h = app->handle;
    if (const uint32_t rc = qel_vrf_od_unbind(app); rc != 0)
        VRF_RC_ERROR("VRFERROR3", rc);
    else
        VRF_EVENT("%s: done, apph=0x%x", "VRFEVENT1", h);
    app->handle = 0;
    app->od_data = 0;
    free_record(rec);
    std::lock_guard lock(g_pool_mu);
    g_generations.ended(h);
    --g_records;
    destroy_pool_if_empty();
}

void drop_hold(AppRecord *rec) noexcept {
    if (rec->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(rec);
}

// The last reference to a handle went.
void app_dtor(void *ctx, void *) { drop_hold(static_cast<AppRecord *>(ctx)); }

// Under g_pool_mu: the pool, made when there is none.
uint32_t ensure_pool() noexcept {
    if (pool() != QEL_VRF_NO_POOL) return 0;
    qel_idm_pool_handle p = 0;
    uint32_t rc = qel_idm_pool_create(QEL_VRF_POOL_NAME, QEL_VRF_POOL_SIZE, 0, &p);
    if (rc == 0 && (rc = g_generations.carry_into(p)) != 0) qel_idm_pool_destroy(&p);
    if (rc != 0) {
        VRF_RC_ERROR("VRFERROR1", rc);
        return rc;
    }
    if ((rc = qel_idm_set_destructor(p, app_dtor, nullptr)) != 0) {
        VRF_RC_ERROR("VRFERROR2", rc);
        qel_idm_pool_destroy(&p);
        return rc;
    }
    pool_word().store(p, std::memory_order_release);
    return 0;
}

// A live dispatch manager, or none named.
bool qdm_ok(qel_dm_handle qdm) noexcept { return qdm == 0 || qel_dm_is_handle(qdm) != 0; }

// The application of a handle with a reference, or null.
qel_vrf_app *retain(uint32_t h) noexcept {
    const qel_idm_pool_handle p = pool();
    if (p == QEL_VRF_NO_POOL) return nullptr;
    return static_cast<qel_vrf_app *>(qel_idm_lookup_and_retain_id(p, h));
}
void release(uint32_t h) noexcept { qel_idm_release_id(pool(), h); }

// A lookup: the handle held while the backend answers.
// handle_code is the quoted code of the unknown-handle record.
template <class Call>
uint32_t lookup(uint32_t h, bool args_ok, const char *handle_code, const char *args_code, Call &&call) noexcept {
    qel_vrf_app *app = retain(h);
    if (app == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: invalid app handle, apph=0x%x", handle_code, h);
        return kInvalid;
    }
    uint32_t rc = kInvalid;
    if (!args_ok)
        QEL_ERROR_RECORD("ERROR: %s: invalid arguments", args_code);
    else
        rc = call(app);
    release(h);
    return rc;
}

}  // namespace
}  // namespace qel::vrf

using namespace qel::vrf;

extern "C" {

QEL_API uint32_t qel_vrf_attr_init(qel_vrf_attr *attr) {
    if (attr == nullptr) {
        VRF_ARGS_ERROR("VRFERROR13");
        return kInvalid;
    }
    // A fresh record's word is whatever was there: it is not a handle to
    // check.
    attr->magic = QEL_INIT_MAGIC;
    attr->qdm = 0;
    return 0;
}

QEL_API uint32_t qel_vrf_bind(uint32_t *app_handle, const char *name, const qel_vrf_attr *attr) {
    if (app_handle == nullptr || name == nullptr || attr == nullptr ||
        (attr->magic == QEL_INIT_MAGIC && !qdm_ok(attr->qdm))) {
        VRF_ARGS_ERROR("VRFERROR5");
        return kInvalid;
    }
    VRF_EVENT("%s: invoked, app_ptr=%p, name=%s, qdm=%p", "VRFEVENT1", static_cast<void *>(app_handle), name,
              reinterpret_cast<void *>(uintptr_t(attr->qdm)));
    AppRecord *rec = new_record(*attr);
    if (rec == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: memory allocation failure", "\"VRFERROR4\"");
        return kNoMem;
    }
    qel_vrf_app *app = &rec->app;
    uint32_t h = 0;
    {
        // The handle is taken under the mutex too, so the pool cannot go
        // between its creation and this bind's handle.
        std::lock_guard lock(g_pool_mu);
        uint32_t rc = ensure_pool();
        if (rc != 0) {
            free_record(rec);
            VRF_RC_ERROR("VRFERROR6", rc);
            return rc;
        }
        if ((rc = qel_idm_get_id(pool(), rec, &h)) != 0) {
            VRF_RC_ERROR("VRFERROR7", rc);
            free_record(rec);
            destroy_pool_if_empty();
            return rc;
        }
        ++g_records;
        app->handle = h;
    }
    // From here the handle is out: an unbind through a stale or guessed
    // copy may end it, and the bind's hold keeps the record meanwhile.
    const uint32_t rc = qel_vrf_od_bind(app, name, attr);
    if (rc != 0) {
        VRF_RC_ERROR("VRFERROR8", rc);
        // Withdrawn, the handle's hold goes with its last reference.
        // A stale unbind that withdrew it first ends it as well.
        if (const uint32_t wrc = qel_idm_release_and_withdraw_id(pool(), h); wrc != 0 && CERR_ERRNO(wrc) != kBusyErrno)
            VRF_RC_ERROR("VRFERROR9", wrc);
    } else {
        *app_handle = h;
        VRF_EVENT("%s: done, apph=0x%x, name=%s, qdm=%p", "VRFEVENT2", h, name,
                  reinterpret_cast<void *>(uintptr_t(attr->qdm)));
    }
    drop_hold(rec);
    return rc;
}

QEL_API uint32_t qel_vrf_unbind(uint32_t *app_handle) {
    if (app_handle == nullptr) {
        VRF_ARGS_ERROR("VRFERROR10");
        return kInvalid;
    }
    const uint32_t h = *app_handle;
    if (retain(h) == nullptr) {
        VRF_HANDLE_ERROR("VRFERROR11", h);
        return kInvalid;
    }
    VRF_EVENT("%s: invoked, apph=0x%x", "VRFEVENT3", h);
    const qel_idm_pool_handle p = pool();
    const uint32_t rc = qel_idm_release_and_withdraw_id(p, h);
    // Withdrawn by another unbind: this withdraw already dropped ours.
    if (rc != 0 && CERR_ERRNO(rc) == kBusyErrno) return 0;
    if (rc != 0) VRF_RC_ERROR("VRFERROR12", rc);
    // Withdrawn here, ours went with the withdraw and this is the bind's
    // reference; otherwise it is ours.
    release(h);
    if (rc == 0) *app_handle = 0;
    return rc;
}

QEL_API uint32_t qel_vrf_get_vrf_from_id(uint32_t app_handle, uint32_t vrf_id, qel_vrf_info *result) {
    return lookup(app_handle, result != nullptr, "\"VRFERROR15\"", "VRFERROR16",
                  [&](qel_vrf_app *app) { return qel_vrf_od_get_vrf_from_id(app, vrf_id, result); });
}

QEL_API uint32_t qel_vrf_get_vrf_from_name(uint32_t app_handle, const char *vrf_name, qel_vrf_info *result) {
    return lookup(app_handle, vrf_name != nullptr && result != nullptr, "\"VRFERROR17\"", "VRFERROR17",
                  [&](qel_vrf_app *app) { return qel_vrf_od_get_vrf_from_name(app, vrf_name, result); });
}

QEL_API uint32_t qel_vrf_bulk_get_vrf_from_id(uint32_t app_handle, const uint32_t *vrf_ids, qel_vrf_info *results,
                                              uint32_t *codes, uint32_t count) {
    return lookup(app_handle, vrf_ids != nullptr && results != nullptr && codes != nullptr && count != 0,
                  "\"VRFERROR18\"", "VRFERROR19", [&](qel_vrf_app *app) {
                      return qel_vrf_od_bulk_get_vrf_from_id(app, vrf_ids, results, codes, count);
                  });
}

QEL_API uint32_t qel_vrf_bulk_get_vrf_from_name(uint32_t app_handle, const char *const *vrf_names,
                                                qel_vrf_info *results, uint32_t *codes, uint32_t count) {
    return lookup(app_handle, vrf_names != nullptr && results != nullptr && codes != nullptr && count != 0,
                  "\"VRFERROR20\"", "VRFERROR21", [&](qel_vrf_app *app) {
                      return qel_vrf_od_bulk_get_vrf_from_name(app, vrf_names, results, codes, count);
                  });
}

}  // extern "C"
