// Blocking forms of the policy queries for clients that do not drive the
// asynchronous requests: each starts its query with a request without
// completion callback, waits for the answer on this thread and fetches it.
// Nothing is kept between calls.
#include <qel/qel_async.h>
#include <qel/qel_plc.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_plc_stat.h>

#include "plc_internal.h"

namespace qel::plc {
namespace {

// Waits for the started operation and fetches its answer; the failing
// step's record names its code.
template <class Answer>
cerrno wait_and_fetch(const qel_async_handle &h, Answer **out,
                      cerrno (*fetch)(const qel_async_handle *, Answer **), const char *wait_code,
                      const char *wait_text, const char *fetch_code, const char *fetch_text) noexcept {
    // A failed wait returns before the fetch and leaves *out as the caller had it.
    if (const cerrno rc = qel_async_wait(&h); rc != 0) {
        QEL_ERROR_RECORD(wait_text, wait_code, cerr_strerror(rc));
        return rc;
    }
    // The answer goes to a local first, so the caller's pointer changes only after a successful
    // fetch.
    Answer *answer = nullptr;
    if (const cerrno rc = fetch(&h, &answer); rc != 0) {
        QEL_ERROR_RECORD(fetch_text, fetch_code, cerr_strerror(rc));
        return rc;
    }
    *out = answer;
    return 0;
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// Turns the identity into a filter, starts the handle query with it and blocks until the answer is
// there. On success the caller owns the result and gives it back with
// qel_plc_pmap_free_get_handles_result, as qel_plc_delete_pmap does.
QEL_API cerrno qel_plc_find_pmap_app_handles(const uint32_t *client_handle, const qel_plc_app_identity *identity,
                                             qel_plc_handles_result **result) {
    if (client_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL Client handle", "PLERROR2000");
        return kInvalid;
    }
    if (result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL result pointer", "PLERROR2001");
        return kInvalid;
    }
    // Unlike the two checks above, this one leaves no error record, so a caller sees just the
    // code.
    if (identity == nullptr) return kInvalid;
    qel_async_req req;
    if (const cerrno rc = qel_async_req_init(&req); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Error in init async request: %s", "PLERROR2002", cerr_strerror(rc));
        return rc;
    }
    qel_plc_pmap_filter *filter = nullptr;
    if (const cerrno rc = qel_plc_pmap_create_filter(&filter); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create filter: %s", "PLERROR2003", cerr_strerror(rc));
        return rc;
    }
    filter->client_type = identity->client_type;
    // A selector of 0 means that the identity names none; the filter then keeps what its creation
    // put there.
    if (identity->selector != 0) filter->selector = identity->selector;
    qel_async_handle h{};
    // The outcome is kept rather than tested at once, so that the filter is freed on both the
    // failing and the successful path.
    const cerrno started = qel_plc_pmap_get_handles_async(*client_handle, filter, &req, &h);
    // A failure here is logged but does not change the outcome, since the query may already be
    // running and its answer must still be collected.
    if (const cerrno rc = qel_plc_pmap_free_filter(&filter); rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to free filter: %s", "PLERROR2004", cerr_strerror(rc));
    if (started != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to call get handles sync: %s", "PLERROR2005", cerr_strerror(started));
        return started;
    }
    // The handle h lives in this stack frame, which is why the wait has to finish before the
    // function returns.
    return wait_and_fetch(h, result, qel_plc_pmap_get_handles_result, "PLERROR2006",
                          "ERROR: %s: Failed to async wait: %s", "PLERROR2007",
                          "ERROR: %s: Failed to call get handles result: %s");
}

// Looks up the handles that match the identity, puts them on one delete list and sends that list
// as a single operation, then waits for it. Nothing is returned, so failures show up just in the
// error records.
QEL_API void qel_plc_delete_pmap(const uint32_t *client_handle, const qel_plc_app_identity *identity) {
    if (client_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL Client handle", "PLERROR2008");
        return;
    }
    qel_plc_handles_result *found = nullptr;
    // The lookup also refuses a null identity, so none is checked here; it has logged its other
    // failures itself.
    if (qel_plc_find_pmap_app_handles(client_handle, identity, &found) != 0) return;
    // An empty answer is still an allocated result and has to be freed before leaving.
    if (found->count == 0 || found->handles == nullptr) {
        qel_plc_pmap_free_get_handles_result(found);
        return;
    }
    qel_plc_olist_attr attr;
    qel_plc_olist *list = nullptr;
    if (const cerrno rc = qel_plc_olist_attr_init(&attr); rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to init olist attr: %s", "PLERROR2009", cerr_strerror(rc));
    if (const cerrno rc = qel_plc_create_pmap_olist(&attr, &list); rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to create pmap olist pmap: %s", "PLERROR2010", cerr_strerror(rc));
    for (uint64_t i = 0; i < found->count; ++i) {
        qel_plc_op_pmap *op = nullptr;
        // A handle that cannot be added is logged and passed over, so the remaining ones still
        // reach the list. The op output is not used afterwards.
        if (const cerrno rc = qel_plc_olist_delete_pmap(list, found->handles[i], &op); rc != 0)
            QEL_ERROR_RECORD("ERROR: %s: Failed to add to delete list pmap handle 0x%lx: %s", "PLERROR2011",
                             static_cast<unsigned long>(found->handles[i]), cerr_strerror(rc));
    }
    qel_async_req req;
    if (const cerrno rc = qel_async_req_init(&req); rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to init async req: %s", "PLERROR2012", cerr_strerror(rc));
    qel_async_handle h{};
    const cerrno sent = qel_plc_olist_pmap_set_async(*client_handle, list, &req, &h);
    // The wait and the fetch make sense only for an operation that was started; the clean-up below
    // runs in either case.
    if (sent != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to set async: %s", "PLERROR2013", cerr_strerror(sent));
    } else {
        if (const cerrno rc = qel_async_wait(&h); rc != 0)
            QEL_ERROR_RECORD("ERROR: %s: Failed to async wait: %s", "PLERROR2014", cerr_strerror(rc));
        qel_plc_olist_result result{};
        if (const cerrno rc = qel_plc_olist_pmap_get_result(&h, &result); rc != 0)
            QEL_ERROR_RECORD("ERROR: %s: Failed to get async result: %s", "PLERROR2015", cerr_strerror(rc));
    }
    // Deleted after the wait, so the list outlives the operation that was started from it.
    if (const cerrno rc = qel_plc_delete_pmap_olist(&list); rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to delete olist: %s", "PLERROR2016", cerr_strerror(rc));
    // Freed after the loop, which reads the handles straight out of this result.
    if (const cerrno rc = qel_plc_pmap_free_get_handles_result(found); rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to free handles result: %s", "PLERROR2017", cerr_strerror(rc));
}

// Fetches one pmap by its handle. class_handle is optional: null asks without a class restriction,
// while the other three pointers are required.
QEL_API cerrno qel_plc_find_pmap_content_by_handle(const uint32_t *client_handle, const uint64_t *pmap_handle,
                                                   const uint64_t *class_handle, uint32_t option,
                                                   qel_plc_pmap_by_handle_result **result) {
    // Picks the code of the first missing argument. The test order must match the one that picks
    // the text below, or code and text would disagree: with both pmap_handle and result null, both
    // choose the pmap handle, PLERROR2019.
    const char *missing = client_handle == nullptr ? "PLERROR2018"
                          : pmap_handle == nullptr ? "PLERROR2019"
                          : result == nullptr      ? "PLERROR2020"
                                                   : nullptr;
    if (missing != nullptr) {
        QEL_ERROR_RECORD(client_handle == nullptr ? "ERROR: %s: NULL arg client handle"
                         : pmap_handle == nullptr ? "ERROR: %s: NULL arg pmap handle"
                                                  : "ERROR: %s: NULL arg in result",
                         missing);
        return kInvalid;
    }
    qel_async_req req;
    if (const cerrno rc = qel_async_req_init(&req); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to init async request: %s", "PLERROR2021", cerr_strerror(rc));
        return rc;
    }
    qel_plc_pmap_input input;
    if (const cerrno rc = qel_plc_pmap_input_init(&input); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to init pmap input: %s", "PLERROR2022", cerr_strerror(rc));
        return rc;
    }
    input.pmap_handle = *pmap_handle;
    // The caller's single value serves as an array of one, so no copy is made. It must stay valid
    // until the call ends, and the cast is needed because the input's field is not const.
    if (class_handle != nullptr) {
        input.class_count = 1;
        input.class_handles = const_cast<uint64_t *>(class_handle);
    }
    qel_async_handle h{};
    // An early return needs no clean-up here, as the request, input and handle are all locals.
    if (const cerrno rc = qel_plc_pmap_get_by_handle_async(*client_handle, &input, option, &req, &h); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get by handle async: %s", "PLERROR2023", cerr_strerror(rc));
        return rc;
    }
    return wait_and_fetch(h, result, qel_plc_pmap_get_by_handle_result, "PLERROR2024",
                          "ERROR: %s: Failed to async wait: %s", "PLERROR2025",
                          "ERROR: %s: Failed to get pmap by handle: %s");
}

// Counterpart of the pmap lookup for cmaps, without the class restriction; a null handle is
// refused before anything is started.
QEL_API cerrno qel_plc_find_cmap_content_by_handle(const uint32_t *client_handle, const uint64_t *cmap_handle,
                                                   uint32_t option, qel_plc_cmap_by_handle_result **result) {
    // The first missing argument wins, in the same order as the text chosen below: with
    // cmap_handle and result both null, the record carries PLERROR2027 and the cmap text.
    const char *missing = client_handle == nullptr ? "PLERROR2026"
                          : cmap_handle == nullptr ? "PLERROR2027"
                          : result == nullptr      ? "PLERROR2028"
                                                   : nullptr;
    if (missing != nullptr) {
        QEL_ERROR_RECORD(client_handle == nullptr ? "ERROR: %s: NULL arg client handle"
                         : cmap_handle == nullptr ? "ERROR: %s: NULL arg cmap handle"
                                                  : "ERROR: %s: NULL arg result",
                         missing);
        return kInvalid;
    }
    qel_async_req req;
    if (const cerrno rc = qel_async_req_init(&req); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to init async request: %s", "PLERROR2029", cerr_strerror(rc));
        return rc;
    }
    qel_plc_cmap_input input;
    if (const cerrno rc = qel_plc_cmap_input_init(&input); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to init cmap input: %s", "PLERROR2030", cerr_strerror(rc));
        return rc;
    }
    // The query takes a list of handles; this passes the caller's one value as a list of length 1,
    // without copying it.
    input.count = 1;
    input.handles = const_cast<uint64_t *>(cmap_handle);
    qel_async_handle h{};
    if (const cerrno rc = qel_plc_cmap_get_by_handle_async(*client_handle, &input, option, &req, &h); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get cmap by handle async: %s", "PLERROR2031", cerr_strerror(rc));
        return rc;
    }
    // Blocks until the answer arrives, so the input's pointer to the caller's handle is not needed
    // beyond this call.
    return wait_and_fetch(h, result, qel_plc_cmap_get_by_handle_result, "PLERROR2032",
                          "ERROR: %s: Failed to async wait: %s", "PLERROR2033",
                          "ERROR: %s: Failed to get cmap by handle result: %s");
}

}  // extern "C"
