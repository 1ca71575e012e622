// Reading policy maps back: the iterator over the policy-map key table,
// served by the library on the caller's thread, paged as the class-map one;
// the get-handles filter.
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>

#include <algorithm>
#include <utility>

#include "plc_internal.h"
#include "plc_itr.h"

namespace qel::plc {
namespace {

// Lists policy maps page by page and makes the filters for them. A start call yields an iterator;
// each get-next opens an operation, allocates a page and passes both to the shared fill_page with
// the pmap pool. The client then takes the page through the operation's handle, frees it, and ends
// the iterator when done. Pages come zeroed from zalloc, so free_page can release one at whatever
// stage its building stopped.
void *zalloc(size_t size) noexcept { return qel_named_calloc(1, size, QEL_MEM_PLC); }

// Each class list owns a handles array, which has to go before the class_lists array that points
// at it. class_list_count bounds that loop, so it must not exceed the entries allocated; in a page
// whose building failed it is still 0.
void free_page(qel_plc_pmap_itr_result *page) noexcept {
    if (page == nullptr) return;
    if (page->class_lists != nullptr)
        for (uint64_t i = 0; i < page->class_list_count; ++i) qel_named_free(page->class_lists[i].handles);
    qel_named_free(page->class_lists);
    qel_named_free(page->handles);
    qel_named_free(page);
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_pmap_itr_start(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter,
                                      qel_plc_itr **out) {
    // The codes are matched to ItrStartCodes by position, so their order matters.
    return start_itr(client_handle, page_size, filter, out, {"PLERROR058", "PLERROR248", "PLERROR270", "PLERROR247"});
}

QEL_API cerrno qel_plc_shim_pmap_itr_get_next(qel_plc_client_bind *bind, qel_plc_itr *itr, const qel_async_req *req,
                                              qel_async_handle *handle) {
    if (bind == nullptr || itr == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    // The operation is opened before the page exists, so the failure path further down has to
    // discard ctx as well.
    if (const cerrno rc = create_op(bind, QEL_PLC_OPCODE_PMAP_ITR, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: async impl context creation failed[%s]", "PLERROR336", cerr_strerror(rc));
        return rc;
    }
    // A page size of 0 counts as 1, so the arrays hold at least one entry and the walk can move on
    // by a key; 50 stays 50.
    const uint64_t room = std::max<uint64_t>(itr->page_size, 1);
    auto *page = static_cast<qel_plc_pmap_itr_result *>(zalloc(sizeof(qel_plc_pmap_itr_result)));
    // The first allocation to fail ends the chain and picks the code to log; arrays not reached
    // stay null in the page.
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
        // The page has not been handed to the operation yet, so the two are released separately.
        free_page(page);
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    return fill_page<qel_plc_pmap_itr_result, free_page>(ctx, bind, itr, room, pool_of(pools().pmap), QEL_PLC_OPCODE_PMAP_ITR, page);
}

QEL_API cerrno qel_plc_pmap_itr_get_next_async(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle) {
    return itr_get_next_call(itr, req, handle,
                             {"PLERROR063", "PLERROR036", "PLERROR245", "PLERROR091",
                              "ERROR: %s: Failed function qel_plc_shim_pmap_itr_get_next %s"},
                             qel_plc_shim_pmap_itr_get_next);
}

QEL_API cerrno qel_plc_shim_pmap_init_itr_result(void) { return QEL_NO_HANDLER; }

QEL_API cerrno qel_plc_shim_pmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_pmap_itr_result *page) {
    return provide_page<qel_plc_pmap_itr_result, free_page>(ctx, QEL_PLC_OPCODE_PMAP_ITR, page);
}

QEL_API cerrno qel_plc_pmap_get_itr_result(const qel_async_handle *handle, qel_plc_pmap_itr_result **page) {
    return take_page(handle, page, QEL_PLC_OPCODE_PMAP_ITR, "PLERROR266", "PLERROR080");
}

QEL_API cerrno qel_plc_pmap_free_itr_result(qel_plc_pmap_itr_result *page) {
    return free_page_call<qel_plc_pmap_itr_result, free_page>(page, "PLERROR273");
}

QEL_API cerrno qel_plc_pmap_itr_end(qel_plc_itr **itr) { return end_itr(itr, "PLERROR065"); }

QEL_API cerrno qel_plc_pmap_create_filter(qel_plc_pmap_filter **filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR274");
        return kInvalid;
    }
    auto *f = static_cast<qel_plc_pmap_filter *>(zalloc(sizeof(qel_plc_pmap_filter)));
    // Without a target holder the filter is of no use: f is given back and the caller's pointer
    // stays as it was.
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
    // The caller's pointer is cleared first, so a second call through the same variable finds null
    // and returns 0. The holder goes before f, which has the only pointer to it here.
    if (qel_plc_pmap_filter *f = std::exchange(*filter, nullptr)) {
        qel_plc_delete_target_holder(f->targets);
        qel_named_free(f);
    }
    return 0;
}

}  // extern "C"
