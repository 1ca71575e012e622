// Reading class maps back: the iterator over the class-map key table,
// served by the library on the caller's thread. What an operation carries
// is freed by its end unless the client fetched it.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "plc_internal.h"

namespace qel::plc {
namespace {

void *zalloc(size_t size) noexcept { return qel_named_calloc(1, size, QEL_MEM_PLC); }

void free_page(qel_plc_cmap_itr_result *page) noexcept {
    if (page == nullptr) return;
    qel_named_free(page->handles);
    qel_named_free(page);
}

void free_carried_page(qel_async_ctx *ctx) {
    free_page(static_cast<qel_plc_cmap_itr_result *>(std::exchange(area(ctx).request, nullptr)));
}

bool bad_req(const qel_async_req *req, const char *code) noexcept {
    if (req->magic == QEL_INIT_MAGIC) return false;
    QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", code);
    return true;
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_itr_filter_init(qel_plc_itr_filter *filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR057");
        return kInvalid;
    }
    filter->magic = QEL_INIT_MAGIC;
    filter->selector = 3;
    return 0;
}

QEL_API cerrno qel_plc_cmap_itr_start(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter,
                                      qel_plc_itr **out) {
    if (out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR250");
        return kInvalid;
    }
    *out = nullptr;
    if (filter != nullptr && filter->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in iterator filter", "PLERROR060");
        return kBadMagic;
    }
    qel_plc_client_bind *bind = retain_binding(client_handle);
    if (bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, '%s'", "PLERROR061", client_handle,
                         cerr_strerror(kNotFound));
        return kInvalid;
    }
    release_binding(client_handle);
    auto *itr = static_cast<qel_plc_itr *>(zalloc(sizeof(qel_plc_itr)));
    if (itr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate iterator of size %zd", "PLERROR062", sizeof(qel_plc_itr));
        return kNoMemory;
    }
    itr->client_handle = client_handle;
    if (filter != nullptr)
        itr->filter = *filter;
    else
        qel_plc_itr_filter_init(&itr->filter);
    itr->page_size = page_size;
    *out = itr;
    return 0;
}

QEL_API cerrno qel_plc_shim_cmap_itr_get_next(qel_plc_client_bind *bind, qel_plc_itr *itr, const qel_async_req *req,
                                              qel_async_handle *handle) {
    if (bind == nullptr || itr == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, QEL_PLC_OPCODE_CMAP_ITR, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: async impl context creation failed[%s]", "PLERROR345", cerr_strerror(rc));
        return rc;
    }
    const uint64_t room = std::max<uint64_t>(itr->page_size, 1);
    auto *page = static_cast<qel_plc_cmap_itr_result *>(zalloc(sizeof(qel_plc_cmap_itr_result)));
    if (page == nullptr || (page->handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * room))) == nullptr) {
        if (page == nullptr)
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR320");
        else
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR322");
        QEL_ERROR_RECORD("ERROR: %s: cmap iterator result creation failed[%s]", "PLERROR334",
                         cerr_strerror(kNoMemory));
        free_page(page);
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    qel_async_impl_lock_op(ctx);
    area(ctx).request = page;
    area(ctx).on_free = free_carried_page;
    qel_async_impl_unlock_op(ctx);

    // Keys of other clients count towards the page but are not listed.
    const qel_idm_pool_handle pool = pool_of(pools().cmap);
    qel_idm_id pos = itr->position;
    uint64_t visited = 0;
    qel_idm_id id = 0;
    while (visited < room) {
        const auto *rec = static_cast<const KeyRecord *>(qel_idm_lookup_next_and_retain(pool, pos, &id));
        if (rec == nullptr) break;
        if (rec->has_owner && qel_plc_compare_client_ids(&rec->owner, &bind->ids))
            page->handles[page->count++] = handle_of(*rec, id);
        qel_idm_release_id(pool, id);
        pos = id;
        ++visited;
    }
    itr->position = pos;
    // A short last page is delivered; an empty one ends the walk.
    if (visited < room && page->count == 0) {
        qel_async_impl_discard_ctx(ctx);
        return kNotFound;
    }
    page->status = 0;
    return qel_plc_shim_cmap_provide_itr_result(ctx, page);
}

QEL_API cerrno qel_plc_cmap_itr_get_next_async(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle) {
    if (itr == nullptr || req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR246");
        return kInvalid;
    }
    if (bad_req(req, "PLERROR251")) return kBadMagic;
    qel_plc_client_bind *bind = retain_binding(itr->client_handle);
    if (bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, '%s'", "PLERROR064", itr->client_handle,
                         cerr_strerror(kNotFound));
        return kInvalid;
    }
    const cerrno rc = qel_plc_shim_cmap_itr_get_next(bind, itr, req, handle);
    release_binding(itr->client_handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed function qel_plc_shim_cmap_itr_get_next %s", "PLERROR090",
                         cerr_strerror(rc));
    return rc;
}

QEL_API cerrno qel_plc_shim_cmap_init_itr_result(void) { return QEL_NO_HANDLER; }

QEL_API cerrno qel_plc_shim_cmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_cmap_itr_result *page) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_CMAP_ITR || page == nullptr) return kInvalid;
    qel_plc_cmap_itr_result *replaced = nullptr;
    const cerrno rc = qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        a.head.op_status = page->status;
        if (a.request != page) replaced = static_cast<qel_plc_cmap_itr_result *>(std::exchange(a.request, page));
    });
    free_page(replaced);
    return rc;
}

QEL_API cerrno qel_plc_cmap_get_itr_result(const qel_async_handle *handle, qel_plc_cmap_itr_result **page) {
    if (handle == nullptr || page == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR267");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, QEL_PLC_OPCODE_CMAP_ITR, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Operation discarded", "PLERROR078");
        return rc;
    }
    auto *p = static_cast<qel_plc_cmap_itr_result *>(std::exchange(area(ctx).request, nullptr));
    if (p != nullptr) p->status = area(ctx).head.op_status;
    *page = p;
    qel_async_impl_withdrawn_ctx(ctx);
    return 0;
}

QEL_API cerrno qel_plc_cmap_free_itr_result(qel_plc_cmap_itr_result *page) {
    if (page == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR069");
        return kInvalid;
    }
    free_page(page);
    return 0;
}

QEL_API cerrno qel_plc_cmap_itr_end(qel_plc_itr **itr) {
    if (itr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR244");
        return kInvalid;
    }
    qel_named_free(std::exchange(*itr, nullptr));
    return 0;
}

}  // extern "C"
