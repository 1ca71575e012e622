// Reading policy maps back: the iterator over the policy-map key table,
// served by the library on the caller's thread, paged as the class-map one;
// the get-handles filter.
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>

#include <algorithm>
#include <utility>

#include "plc_internal.h"

namespace qel::plc {
namespace {

// Zeroed memory matters here: the failure paths call free_page on half-built pages, and it tells
// what was allocated by testing members for null and reading class_list_count as 0.
void *zalloc(size_t size) noexcept { return qel_named_calloc(1, size, QEL_MEM_PLC); }

// Accepts null and pages whose allocation stopped halfway. The inner handle arrays go first
// because the loop still reads class_lists, and the page goes last because it holds the other
// pointers.
void free_page(qel_plc_pmap_itr_result *page) noexcept {
    if (page == nullptr) return;
    if (page->class_lists != nullptr)
        for (uint64_t i = 0; i < page->class_list_count; ++i) qel_named_free(page->class_lists[i].handles);
    qel_named_free(page->class_lists);
    qel_named_free(page->handles);
    qel_named_free(page);
}

// Runs as the operation's on_free. Taking the page out with an exchange leaves null behind, so a
// page already fetched by the client, or already freed, is not freed again here.
void free_carried_page(qel_async_ctx *ctx) {
    free_page(static_cast<qel_plc_pmap_itr_result *>(std::exchange(area(ctx).request, nullptr)));
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_pmap_itr_start(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter,
                                      qel_plc_itr **out) {
    return start_itr(client_handle, page_size, filter, out, {"PLERROR058", "PLERROR248", "PLERROR270", "PLERROR247"});
}

// Builds one page on the caller's thread and provides it before returning, so no shim handler is
// called. The sequence is: create the operation, allocate the page, attach it to the operation,
// walk the keys, provide. The iterator's position advances as a side effect, so two calls must not
// share an iterator at the same time.
QEL_API cerrno qel_plc_shim_pmap_itr_get_next(qel_plc_client_bind *bind, qel_plc_itr *itr, const qel_async_req *req,
                                              qel_async_handle *handle) {
    if (bind == nullptr || itr == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, QEL_PLC_OPCODE_PMAP_ITR, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: async impl context creation failed[%s]", "PLERROR336", cerr_strerror(rc));
        return rc;
    }
    // A page_size of 0 becomes 1. With a room of 0 the walk would visit nothing and visited < room
    // could not hold, so the end of the table would never be noticed.
    const uint64_t room = std::max<uint64_t>(itr->page_size, 1);
    auto *page = static_cast<qel_plc_pmap_itr_result *>(zalloc(sizeof(qel_plc_pmap_itr_result)));
    const char *failed = nullptr;
    if (page == nullptr)
        failed = "PLERROR349";
    else if ((page->handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * room))) == nullptr)
        failed = "PLERROR339";
    else if ((page->class_lists = static_cast<qel_plc_class_list *>(zalloc(sizeof(qel_plc_class_list) * room))) ==
             nullptr)
        failed = "PLERROR342";
    if (failed != nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", failed);
        QEL_ERROR_RECORD("ERROR: %s: pmap iterator result creation failed[%s]", "PLERROR351",
                         cerr_strerror(kNoMemory));
        // The page is not yet attached to the operation, so discarding the context would not reach
        // it and it has to be freed by hand.
        free_page(page);
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    // From here the operation owns the page: later exits just discard the context and leave the
    // freeing to on_free.
    qel_async_impl_lock_op(ctx);
    area(ctx).request = page;
    area(ctx).on_free = free_carried_page;
    qel_async_impl_unlock_op(ctx);

    // The count of visited keys, not of listed ones, tells whether the table has run out. With
    // room 4 and four keys of other clients, visited is 4 and count is 0, and an empty page is
    // still delivered because more keys may follow. With two such keys left, visited is 2 and the
    // walk ends with kNotFound.
    const uint64_t visited = walk_own_keys(pool_of(pools().pmap), bind, itr, room, page->handles, &page->count);
    // A short last page is delivered; an empty one ends the walk.
    if (visited < room && page->count == 0) {
        qel_async_impl_discard_ctx(ctx);
        return kNotFound;
    }
    page->status = 0;
    // This is the page already attached above, so the provide call finds nothing to replace.
    return qel_plc_shim_pmap_provide_itr_result(ctx, page);
}

QEL_API cerrno qel_plc_pmap_itr_get_next_async(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle) {
    if (itr == nullptr || req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR063");
        return kInvalid;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "PLERROR036");
        return kBadMagic;
    }
    // The iterator stores a client handle rather than a binding, so the binding is looked up and
    // retained for the length of this call. A client that has gone since the start is noticed
    // here.
    qel_plc_client_bind *bind = retain_binding(itr->client_handle);
    if (bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, '%s'", "PLERROR245", itr->client_handle,
                         cerr_strerror(kNotFound));
        return kInvalid;
    }
    const cerrno rc = qel_plc_shim_pmap_itr_get_next(bind, itr, req, handle);
    release_binding(itr->client_handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed function qel_plc_shim_pmap_itr_get_next %s", "PLERROR091",
                         cerr_strerror(rc));
    return rc;
}

// There is nothing to prepare: qel_plc_shim_pmap_itr_get_next allocates the page itself.
QEL_API cerrno qel_plc_shim_pmap_init_itr_result(void) { return QEL_NO_HANDLER; }

// The opcode check comes before the request pointer is touched, because that pointer is cast to a
// policy-map page and other operations keep other types there.
QEL_API cerrno qel_plc_shim_pmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_pmap_itr_result *page) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_PMAP_ITR || page == nullptr) return kInvalid;
    qel_plc_pmap_itr_result *replaced = nullptr;
    const cerrno rc = qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        a.head.op_status = page->status;
        // A different page takes the place of the attached one. The old one is remembered and
        // freed after provide returns, outside the callback. When both are the same page, replaced
        // stays null and nothing is freed.
        if (a.request != page) replaced = static_cast<qel_plc_pmap_itr_result *>(std::exchange(a.request, page));
    });
    free_page(replaced);
    return rc;
}

QEL_API cerrno qel_plc_pmap_get_itr_result(const qel_async_handle *handle, qel_plc_pmap_itr_result **page) {
    if (handle == nullptr || page == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR266");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, QEL_PLC_OPCODE_PMAP_ITR, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Operation discarded", "PLERROR080");
        return rc;
    }
    // Ownership moves to the client: the emptied slot keeps on_free from releasing the page when
    // the operation ends. The client gives it back through qel_plc_pmap_free_itr_result.
    auto *p = static_cast<qel_plc_pmap_itr_result *>(std::exchange(area(ctx).request, nullptr));
    if (p != nullptr) p->status = area(ctx).head.op_status;
    *page = p;
    qel_async_impl_withdrawn_ctx(ctx);
    return 0;
}

QEL_API cerrno qel_plc_pmap_free_itr_result(qel_plc_pmap_itr_result *page) {
    if (page == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR273");
        return kInvalid;
    }
    free_page(page);
    return 0;
}

QEL_API cerrno qel_plc_pmap_itr_end(qel_plc_itr **itr) {
    if (itr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR065");
        return kInvalid;
    }
    // Clears the caller's pointer as well, so the ended iterator cannot be reached through it
    // again.
    qel_named_free(std::exchange(*itr, nullptr));
    return 0;
}

// The caller's pointer is written after both allocations have succeeded, so a failure leaves it
// unchanged. The result must go back through qel_plc_pmap_free_filter, which also deletes the
// target holder.
QEL_API cerrno qel_plc_pmap_create_filter(qel_plc_pmap_filter **filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR274");
        return kInvalid;
    }
    auto *f = static_cast<qel_plc_pmap_filter *>(zalloc(sizeof(qel_plc_pmap_filter)));
    if (f == nullptr || (f->targets = qel_plc_create_target_holder()) == nullptr) {
        qel_named_free(f);
        return kNoMemory;
    }
    f->magic = QEL_INIT_MAGIC;
    f->selector = 3;
    *filter = f;
    return 0;
}

QEL_API cerrno qel_plc_pmap_free_filter(qel_plc_pmap_filter **filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR274");
        return kInvalid;
    }
    // An already empty pointer is accepted and returns 0, so a repeated free through the same
    // variable does nothing.
    if (qel_plc_pmap_filter *f = std::exchange(*filter, nullptr)) {
        qel_plc_delete_target_holder(f->targets);
        qel_named_free(f);
    }
    return 0;
}

}  // extern "C"
