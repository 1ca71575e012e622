// What the class-map and policy-map iterators share but for their page
// record, opcode and error records.
#pragma once

#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>

#include <utility>

#include "plc_internal.h"

namespace qel::plc {

struct ItrCallCodes {
    const char *no_arg, *bad_req, *no_client, *failed;
    const char *failed_text;  // names the walk that failed
};

// The client's get-next: checks, then the walk under the binding.
template <class Walk>
cerrno itr_get_next_call(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle,
                         const ItrCallCodes &codes, Walk walk) {
    if (itr == nullptr || req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", codes.no_arg);
        return kInvalid;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", codes.bad_req);
        return kBadMagic;
    }
    qel_plc_client_bind *bind = retain_binding(itr->client_handle);
    if (bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, '%s'", codes.no_client, itr->client_handle,
                         cerr_strerror(kNotFound));
        return kInvalid;
    }
    const cerrno rc = walk(bind, itr, req, handle);
    release_binding(itr->client_handle);
    if (rc != 0) QEL_ERROR_RECORD(codes.failed_text, codes.failed, cerr_strerror(rc));
    return rc;
}

// Makes page the operation's answer (freeing one it replaces) and delivers.
template <class Page, void (*Free)(Page *)>
cerrno provide_page(qel_async_ctx *ctx, uint32_t opcode, Page *page) {
    if (ctx == nullptr || ctx->opcode != opcode || page == nullptr) return kInvalid;
    Page *replaced = nullptr;
    const cerrno rc = qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        a.head.op_status = page->status;
        if (a.request != page) replaced = static_cast<Page *>(std::exchange(a.request, page));
    });
    Free(replaced);
    return rc;
}

// Hands the record the operation carries (an iterator page, a get-handles
// answer) out to the client, with the operation's status.
template <class Page>
cerrno take_page(const qel_async_handle *handle, Page **page, uint32_t opcode, const char *no_arg,
                 const char *discarded) {
    if (handle == nullptr || page == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", no_arg);
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, opcode, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Operation discarded", discarded);
        return rc;
    }
    auto *p = static_cast<Page *>(std::exchange(area(ctx).request, nullptr));
    if (p != nullptr) p->status = area(ctx).head.op_status;
    *page = p;
    qel_async_impl_withdrawn_ctx(ctx);
    return 0;
}

template <class Page, void (*Free)(Page *)>
void free_carried_page(qel_async_ctx *ctx) {
    Free(static_cast<Page *>(std::exchange(area(ctx).request, nullptr)));
}

// Carries the page with the operation, fills it from the key table and
// provides it; a short last page is delivered, an empty one ends the walk.
template <class Page, void (*Free)(Page *)>
cerrno fill_page(qel_async_ctx *ctx, qel_plc_client_bind *bind, qel_plc_itr *itr, uint64_t room,
                 qel_idm_pool_handle pool, uint32_t opcode, Page *page) {
    qel_async_impl_lock_op(ctx);
    area(ctx).request = page;
    area(ctx).on_free = free_carried_page<Page, Free>;
    qel_async_impl_unlock_op(ctx);
    const uint64_t visited = walk_own_keys(pool, bind, itr, room, page->handles, &page->count);
    if (visited < room && page->count == 0) {
        qel_async_impl_discard_ctx(ctx);
        return kNotFound;
    }
    page->status = 0;
    return provide_page<Page, Free>(ctx, opcode, page);
}

template <class Page, void (*Free)(Page *)>
cerrno free_page_call(Page *page, const char *code) {
    if (page == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", code);
        return kInvalid;
    }
    Free(page);
    return 0;
}

inline cerrno end_itr(qel_plc_itr **itr, const char *code) noexcept {
    if (itr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    qel_named_free(std::exchange(*itr, nullptr));
    return 0;
}

}  // namespace qel::plc
