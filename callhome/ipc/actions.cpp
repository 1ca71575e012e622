// Actions: save the configuration (4001), test a profile (4002), an
// on-demand event message (4003), the registration information (4006) and
// the trust pool's private bundles (4013, 4014).
#include <wob/ch_backend.h>
#include <wob/ch_lib.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "handler.h"
#include "notify/ondemand.h"
#include "request.h"
#include "service/mgr.h"

using namespace wob::ipc;

namespace {

const char *shown(const char *s) { return s != nullptr ? s : ""; }

// The save, with its result: 2 when the document cannot be built, 1 when
// it could not be stored (the stored configuration stays whole either way).
ch_ipc_data_pak *save_nvconfig(const ch_ipc_obj *) { return reply(ch_save_nvconfig()); }

ch_ipc_data_pak *test_profile(const ch_ipc_obj *r) {
    uint16_t reasons = 0;
    const int rc = ch_ondemand_test_profile(text_arg(r), text_arg(r, 1), &reasons);
    return Reply(rc).integer(reasons).pak();
}

ch_ipc_data_pak *send_event_msg(const ch_ipc_obj *r) {
    return reply(
        ch_ondemand_send_event_msg(text_arg(r), text_arg(r, 1), text_arg(r, 2), text_arg(r, 3)));
}

ch_ipc_data_pak *request_backend_status(const ch_ipc_obj *r) {
    // The operation changes the caller's record in place, as the client
    // expects; a short record is refused before it is touched.
    auto *request = static_cast<ch_backend_request *>(
        const_cast<void *>(blob_arg(r, sizeof(ch_backend_request))));
    if (request == nullptr) return reply(kInvalidParam);
    end_texts(*request);
    auto *status = static_cast<ch_backend_status *>(std::calloc(1, sizeof(ch_backend_status)));
    if (status == nullptr) {
        CH_TRACE(API, ERROR, "Fail to calloc for backend status");
        return nullptr;
    }
    const int rc = static_cast<int>(ch_request_backend_status(request, status));
    ch_ipc_data_pak *pak = Reply(rc).blob(status, sizeof *status).pak();
    std::free(status);
    return pak;
}

const ch_ipc_cli_handler_row kRows[] = {
    {4001, save_nvconfig},
    {4002, test_profile},
    {4003, send_event_msg},
    {4006, request_backend_status},
    {4013, op_text<ch_pf_tp_import_private_bundle>},
    {4014, op_text<ch_pf_tp_remove_private_bundle>},
};

}  // namespace

std::span<const ch_ipc_cli_handler_row> wob::ipc::action_rows() { return kRows; }

extern "C" {

uint32_t ch_lib_save_nvconfig(void) {
    CH_TRACE(LIB, TRACE, "Save nvconfig");
    return ch_lib_send_code(4001);
}

uint32_t ch_lib_ondemand_test_profile(const char *message, const char *profile,
                                      uint16_t *reasons) {
    CH_TRACE(LIB, TRACE, "Ondemand test profile, test msg %s, profile name %s", shown(message),
             shown(profile));
    Sent r(Request(4002).text(message).text(profile, 1));
    // The reasons tell why a test did not run, so they go out on every reply.
    if (r.replied()) *reasons = static_cast<uint16_t>(r.integer());
    return r.rc();
}

uint32_t ch_lib_ondemand_send_event_msg(const char *type, const char *subtype,
                                        const char *location, const char *profile) {
    CH_TRACE(LIB, TRACE, "Send ondemand msg <%s,%s>, location %s, profile name %s", shown(type),
             shown(subtype), shown(location), shown(profile));
    return Sent(Request(4003).text(type).text(subtype, 1).text(location, 2).text(profile, 3)).rc();
}

uint32_t ch_lib_request_backend_status(ch_backend_request *request, ch_backend_status *status) {
    Sent r(Request(4006).blob(request, sizeof *request));
    if (r.ok()) {
        if (const void *p = r.blob(sizeof *status))
            std::memcpy(status, p, sizeof *status);
        else
            CH_TRACE(LIB, ERROR, "Reply backend status is NULL");
    }
    return r.rc();
}

uint32_t ch_lib_tp_import_private_bundle(const char *name) {
    CH_TRACE(LIB, TRACE, "Import private bundle %s", shown(name));
    return ch_lib_set_str_by_code(4013, name);
}

uint32_t ch_lib_tp_remove_private_bundle(const char *name) {
    CH_TRACE(LIB, TRACE, "Remove private bundle %s", shown(name));
    return ch_lib_set_str_by_code(4014, name);
}

}  // extern "C"
