// Reading class maps back: the iterator over the class-map key table,
// served by the library on the caller's thread; the iterators' shared start
// and key walk.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "plc_internal.h"
#include "plc_itr.h"

namespace qel::plc {
namespace {

// Lists class maps page by page and holds what both map iterators share. start_itr checks the
// client and makes an iterator that remembers the client handle, the filter, the page size and a
// position in the key table. walk_own_keys moves that position forward and collects the handles of
// keys the client owns. The class-map calls around them bind these shared steps to the cmap pool,
// opcode and page type; a page belongs to the client once taken and is given back through the free
// call.
void *zalloc(size_t size) noexcept { return qel_named_calloc(1, size, QEL_MEM_PLC); }

// Also takes a page whose handles array was never allocated, as happens when the second allocation
// of get-next fails.
void free_page(qel_plc_cmap_itr_result *page) noexcept {
    if (page == nullptr) return;
    qel_named_free(page->handles);
    qel_named_free(page);
}

}  // namespace

// Clears *out before the other checks, so after a failure the caller holds null and not a stale
// iterator. A null filter is accepted and replaced by the defaults; a given one must carry the
// init magic.
cerrno start_itr(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter, qel_plc_itr **out,
                 const ItrStartCodes &codes) noexcept {
    if (out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", codes.no_out);
        return kInvalid;
    }
    *out = nullptr;
    if (filter != nullptr && filter->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in iterator filter", codes.bad_filter);
        return kBadMagic;
    }
    qel_plc_client_bind *bind = retain_binding(client_handle);
    if (bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, '%s'", codes.no_client, client_handle,
                         cerr_strerror(kNotFound));
        return kInvalid;
    }
    // The binding was retained just to prove that the handle names a client. The iterator keeps
    // the handle, not the pointer, so it holds no reference on the binding between calls.
    release_binding(client_handle);
    auto *itr = static_cast<qel_plc_itr *>(zalloc(sizeof(qel_plc_itr)));
    if (itr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate iterator of size %zd", codes.no_memory, sizeof(qel_plc_itr));
        return kNoMemory;
    }
    itr->client_handle = client_handle;
    if (filter != nullptr)
        itr->filter = *filter;
    else
        qel_plc_itr_filter_init(&itr->filter);
    // The position is not set here: zeroed memory makes the first walk begin at 0.
    itr->page_size = page_size;
    *out = itr;
    return 0;
}

// Visits at most room keys from the iterator's position and writes the owned ones to out, which
// needs room entries when *count starts at 0. With room 2 and keys 1, 2 and 3, of which 2 is
// another client's, the first call visits 1 and 2, lists one handle and returns 2; the next call
// visits 3 and returns 1.
uint64_t walk_own_keys(qel_idm_pool_handle pool, const qel_plc_client_bind *bind, qel_plc_itr *itr, uint64_t room,
                       uint64_t *out, uint64_t *count) noexcept {
    // Keys of other clients count towards the page but are not listed.
    qel_idm_id pos = itr->position;
    uint64_t visited = 0;
    qel_idm_id id = 0;
    while (visited < room) {
        const auto *rec = static_cast<const KeyRecord *>(qel_idm_lookup_next_and_retain(pool, pos, &id));
        // Running out of keys is the one early way out, so a return value below room means the
        // table's end was reached.
        if (rec == nullptr) break;
        // The owner and the handle are read while the key is still retained; after the release
        // below rec must not be touched.
        if (rec->has_owner && qel_plc_compare_client_ids(&rec->owner, &bind->ids)) out[(*count)++] = handle_of(*rec, id);
        qel_idm_release_id(pool, id);
        pos = id;
        ++visited;
    }
    // Saved even when nothing was listed, so that a page full of other clients' keys still brings
    // the iterator forward.
    itr->position = pos;
    return visited;
}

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
    return start_itr(client_handle, page_size, filter, out, {"PLERROR250", "PLERROR060", "PLERROR061", "PLERROR062"});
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
    // A page size of 0 would let the walk visit nothing and never advance, so it counts as 1.
    const uint64_t room = std::max<uint64_t>(itr->page_size, 1);
    auto *page = static_cast<qel_plc_cmap_itr_result *>(zalloc(sizeof(qel_plc_cmap_itr_result)));
    // The page is tested first, as the second half writes into it; the branch below tells by page
    // which of the two allocations failed.
    if (page == nullptr || (page->handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * room))) == nullptr) {
        if (page == nullptr)
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR320");
        else
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR322");
        QEL_ERROR_RECORD("ERROR: %s: cmap iterator result creation failed[%s]", "PLERROR334",
                         cerr_strerror(kNoMemory));
        free_page(page);
        // The operation was opened above and nobody will complete it now, so it is discarded along
        // with the page.
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    return fill_page<qel_plc_cmap_itr_result, free_page>(ctx, bind, itr, room, pool_of(pools().cmap), QEL_PLC_OPCODE_CMAP_ITR, page);
}

QEL_API cerrno qel_plc_cmap_itr_get_next_async(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle) {
    return itr_get_next_call(itr, req, handle,
                             {"PLERROR246", "PLERROR251", "PLERROR064", "PLERROR090",
                              "ERROR: %s: Failed function qel_plc_shim_cmap_itr_get_next %s"},
                             qel_plc_shim_cmap_itr_get_next);
}

QEL_API cerrno qel_plc_shim_cmap_init_itr_result(void) { return QEL_NO_HANDLER; }

QEL_API cerrno qel_plc_shim_cmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_cmap_itr_result *page) {
    return provide_page<qel_plc_cmap_itr_result, free_page>(ctx, QEL_PLC_OPCODE_CMAP_ITR, page);
}

QEL_API cerrno qel_plc_cmap_get_itr_result(const qel_async_handle *handle, qel_plc_cmap_itr_result **page) {
    return take_page(handle, page, QEL_PLC_OPCODE_CMAP_ITR, "PLERROR267", "PLERROR078");
}

QEL_API cerrno qel_plc_cmap_free_itr_result(qel_plc_cmap_itr_result *page) {
    return free_page_call<qel_plc_cmap_itr_result, free_page>(page, "PLERROR069");
}

QEL_API cerrno qel_plc_cmap_itr_end(qel_plc_itr **itr) { return end_itr(itr, "PLERROR244"); }

}  // extern "C"
