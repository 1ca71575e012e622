// Global settings: reads 1001-1014, changes 1201-1214, resets 1401-1415.
#include <wob/ch_em.h>
#include <wob/ch_lib.h>
#include <wob/ch_trace.h>

#include "common/url.h"
#include "db/mgr/mgr.h"
#include "handler.h"
#include "request.h"

using namespace wob::ipc;

namespace {

// Widths of the text settings, without their NUL.
constexpr size_t kProxyWidth = 64;
// Also the width of the e-mail settings and the site id, whose callers need 201 bytes with the
// NUL.
constexpr size_t kAddrWidth = 200;
// A caller's phone number buffer needs 18 bytes.
constexpr size_t kPhoneWidth = 17;
constexpr size_t kIdWidth = 64;

// The operation's return value is the answer itself and not a result code, so the reply's result
// is fixed at 0.
ch_ipc_data_pak *get_service_status(const ch_ipc_obj *) {
    return Reply(0).integer(ch_mgr_get_service_status()).pak();
}

ch_ipc_data_pak *get_http_proxy(const ch_ipc_obj *) {
    char addr[kProxyWidth + 1] = {};
    uint16_t port = 0;
    // Both locals start at zero, so anything the operation leaves unwritten is reported as an
    // empty address or port 0.
    ch_mgr_get_http_proxy(addr, &port);
    return Reply(0).text(addr).integer(port).pak();
}

// Makes one handler for each text setting. Op receives no buffer size, so Width must fit what it
// writes: at most Width + 1 bytes. The last byte is then set to NUL, because the reply measures
// the text with strlen.
template <auto Op, size_t Width>
ch_ipc_data_pak *get_text(const ch_ipc_obj *) {
    char out[Width + 1] = {};
    Op(out);
    out[Width] = '\0';
    return Reply(0).text(out).pak();
}

// For operations that return the value itself. In op_void the return value is the result code, so
// using the wrong template would report a setting as an error or an error as a setting.
template <auto Op>
ch_ipc_data_pak *get_number(const ch_ipc_obj *) {
    return Reply(0).integer(Op()).pak();
}

// The record is cursor and result in one: the operation rewrites the local copy, which goes back
// whole as blob 0 along with the operation's result.
ch_ipc_data_pak *get_mail_server(const ch_ipc_obj *r) {
    ch_mail_server entry;
    if (!record_arg(r, entry)) return reply(kInvalidParam);
    const int rc = ch_mgr_get_mail_server(&entry);
    return Reply(rc).blob(&entry, sizeof entry).pak();
}

// The client sends a full int32_t, but only its low byte decides: 1 and -1 turn the service on, 0
// and 256 turn it off.
ch_ipc_data_pak *set_service_status(const ch_ipc_obj *r) {
    return reply(ch_mgr_set_service_status(flag_arg(r)));
}

// The port is cut to 16 bits before the operation sees it, so 65616 arrives as 80.
ch_ipc_data_pak *set_http_proxy(const ch_ipc_obj *r) {
    return reply(ch_mgr_set_http_proxy(text_arg(r), static_cast<uint16_t>(int_arg(r))));
}

// For example, -1 becomes 4294967295 here.
ch_ipc_data_pak *set_rate_limit(const ch_ipc_obj *r) {
    // The low 32 bits, as the client's signed limit: a negative limit stays
    // outside the range.
    return reply(ch_mgr_set_rate_limit(static_cast<uint32_t>(int_arg(r))));
}

ch_ipc_data_pak *set_mail_server(const ch_ipc_obj *r) {
    ch_mail_server entry;
    if (!record_arg(r, entry)) return reply(kInvalidParam);
    // The flag is reduced to exactly 1 or 0, so the operation never sees the client's raw integer.
    return reply(ch_mgr_set_mail_server(&entry, flag_arg(r) ? 1 : 0));
}

// The operation receives just the low 16 bits of the level: 65537 arrives as 1.
ch_ipc_data_pak *set_data_privacy_level(const ch_ipc_obj *r) {
    return reply(ch_mgr_set_data_privacy_level(static_cast<uint16_t>(int_arg(r))));
}

ch_ipc_data_pak *set_event_throttle_status(const ch_ipc_obj *r) {
    return reply(ch_em_mgr_set_event_throttle_status(flag_arg(r)));
}

// A setting's change code is its read code plus 200, but its reset code is the read code plus 401,
// because 1401 resets the whole configuration and moves the others up by one. The rate limit, for
// instance, has 1011, 1211 and 1412. A code needs a row here as well as a client function below;
// without the row the lookup gives no reply and the client returns 1.
const ch_ipc_cli_handler_row kRows[] = {
    {1001, get_service_status},
    {1002, get_http_proxy},
    {1003, get_text<ch_mgr_get_contact_email, kAddrWidth>},
    {1004, get_text<ch_mgr_get_from_addr, kAddrWidth>},
    {1005, get_text<ch_mgr_get_reply_to_addr, kAddrWidth>},
    {1006, get_text<ch_mgr_get_phone_number, kPhoneWidth>},
    {1007, get_text<ch_mgr_get_street_addr, kAddrWidth>},
    {1008, get_text<ch_mgr_get_customer_id, kIdWidth>},
    {1009, get_text<ch_mgr_get_contract_id, kIdWidth>},
    {1010, get_text<ch_mgr_get_site_id, kAddrWidth>},
    {1011, get_number<ch_mgr_get_rate_limit>},
    {1012, get_mail_server},
    {1013, get_number<ch_mgr_get_data_privacy_level>},
    {1014, get_number<ch_em_mgr_get_event_throttle_status>},
    {1201, set_service_status},
    {1202, set_http_proxy},
    {1203, op_text<ch_mgr_set_contact_email>},
    {1204, op_text<ch_mgr_set_from_addr>},
    {1205, op_text<ch_mgr_set_reply_to_addr>},
    {1206, op_text<ch_mgr_set_phone_number>},
    {1207, op_text<ch_mgr_set_street_addr>},
    {1208, op_text<ch_mgr_set_customer_id>},
    {1209, op_text<ch_mgr_set_contract_id>},
    {1210, op_text<ch_mgr_set_site_id>},
    {1211, set_rate_limit},
    {1212, set_mail_server},
    {1213, set_data_privacy_level},
    {1214, set_event_throttle_status},
    {1401, op_void<ch_mgr_set_default_all_config>},
    {1402, op_void<ch_mgr_set_default_service_status>},
    {1403, op_void<ch_mgr_set_default_http_proxy>},
    {1404, op_void<ch_mgr_set_default_contact_email>},
    {1405, op_void<ch_mgr_set_default_from_addr>},
    {1406, op_void<ch_mgr_set_default_reply_to_addr>},
    {1407, op_void<ch_mgr_set_default_phone_number>},
    {1408, op_void<ch_mgr_set_default_street_addr>},
    {1409, op_void<ch_mgr_set_default_customer_id>},
    {1410, op_void<ch_mgr_set_default_contract_id>},
    {1411, op_void<ch_mgr_set_default_site_id>},
    {1412, op_void<ch_mgr_set_default_rate_limit>},
    {1413, op_void<ch_mgr_set_default_mail_servers>},
    {1414, op_void<ch_mgr_set_default_data_privacy_level>},
    {1415, op_void<ch_em_mgr_set_default_event_throttle_status>},
};

// The same rule as flag_arg, applied to a reply: 257 is true and 256 is false.
bool low_byte(int64_t v) { return (v & 0xff) != 0; }

}  // namespace

// Gives the table build its way to the rows, which are local to this file; the array is static, so
// the span does not expire.
std::span<const ch_ipc_cli_handler_row> wob::ipc::settings_rows() { return kRows; }

extern "C" {

uint32_t ch_lib_get_service_status(bool *enabled) {
    CH_TRACE(LIB, TRACE, "Get call-home service status");
    Sent r(Request{1001});
    // Written on success alone. The functions below treat their outputs the same way, so a caller
    // must check the return code before using them.
    if (r.ok()) *enabled = low_byte(r.integer());
    return r.rc();
}

uint32_t ch_lib_get_http_proxy(char *addr, uint16_t *port) {
    CH_TRACE(LIB, TRACE, "Get http proxy");
    Sent r(Request{1002});
    if (r.ok()) {
        // The address buffer must hold 65 bytes. Address and port are written together or not at
        // all, so a caller never gets one without the other.
        copy_text(addr, r.text(), kProxyWidth);
        *port = static_cast<uint16_t>(r.integer());
    }
    return r.rc();
}

// The width given here must be the one in the handler's row. A smaller one would cut the text, and
// a larger one would allow a write past the size the caller was told to provide, which is the
// width plus one byte for the NUL.
#define WOB_GET_TEXT(fn, code, width, trace)             \
    uint32_t fn(char *out) {                             \
        CH_TRACE(LIB, TRACE, trace);                     \
        return ch_lib_get_str_by_code(code, out, width); \
    }
WOB_GET_TEXT(ch_lib_get_contact_email, 1003, kAddrWidth, "Get contact email")
WOB_GET_TEXT(ch_lib_get_from_addr, 1004, kAddrWidth, "Get from addr")
WOB_GET_TEXT(ch_lib_get_reply_to_addr, 1005, kAddrWidth, "Get reply to addr")
WOB_GET_TEXT(ch_lib_get_phone_number, 1006, kPhoneWidth, "Get phone number")
WOB_GET_TEXT(ch_lib_get_street_addr, 1007, kAddrWidth, "Get street addr")
WOB_GET_TEXT(ch_lib_get_customer_id, 1008, kIdWidth, "Get customer id")
WOB_GET_TEXT(ch_lib_get_contract_id, 1009, kIdWidth, "Get contract id")
WOB_GET_TEXT(ch_lib_get_site_id, 1010, kAddrWidth, "Get site id")
#undef WOB_GET_TEXT

uint32_t ch_lib_get_rate_limit(int32_t *limit) {
    CH_TRACE(LIB, TRACE, "Get rate limit");
    Sent r(Request{1011});
    // Undoes the widening on the way back: a limit sent as 4294967295 reads as -1.
    if (r.ok()) *limit = static_cast<int32_t>(r.integer());
    return r.rc();
}

uint32_t ch_lib_get_mail_server(ch_mail_server *entry) {
    CH_TRACE(LIB, TRACE, "Get mail server");
    // The caller's record goes out as the cursor, so it has to be initialised before the first
    // call. The handler works on a copy, and the record stays as it was if the request fails.
    Sent r(Request(1012).blob(entry, sizeof *entry));
    if (!r.ok()) return r.rc();
    // A reply can have result 0 and still lack a full record, so the size is checked before the
    // copy.
    const void *p = r.blob(sizeof *entry);
    if (p == nullptr) {
        // The cursor cannot move: ending the walk keeps the caller from
        // asking for the same entry for ever.
        CH_TRACE(LIB, ERROR, "Reply mail server is NULL");
        return kWalkLost;
    }
    // Replaces the whole record, which makes it the cursor for the next call.
    std::memcpy(entry, p, sizeof *entry);
    return 0;
}

uint32_t ch_lib_get_data_privacy_level(uint16_t *level) {
    CH_TRACE(LIB, TRACE, "Get data privacy level");
    Sent r(Request{1013});
    // The reply's integer has 64 bits and the level 16, hence the cut.
    if (r.ok()) *level = static_cast<uint16_t>(r.integer());
    return r.rc();
}

uint32_t ch_lib_get_event_throttle_status(bool *enabled) {
    CH_TRACE(LIB, TRACE, "Get event throttle status");
    Sent r(Request{1014});
    if (r.ok()) *enabled = low_byte(r.integer());
    return r.rc();
}

uint32_t ch_lib_set_service_status(int32_t status) {
    CH_TRACE(LIB, TRACE, "Set call-home service status, %d", status);
    // The status travels uncut and is judged by its low byte in set_service_status.
    return Sent(Request(1201).integer(status)).rc();
}

uint32_t ch_lib_set_http_proxy(const char *addr, int32_t port) {
    // The trace shows the port as the handler will cut it, while the request carries the full
    // integer. The address goes through url_for_trace because a proxy URL can contain user-info.
    CH_TRACE(LIB, TRACE, "Set http proxy, addr %s, port %d", wob::common::url_for_trace(addr).c_str(),
             static_cast<uint16_t>(port));
    return Sent(Request(1202).text(addr).integer(port)).rc();
}

// A null text is traced as an empty string but sent as null. The handler runs inside this call and
// reads the caller's own pointer, so text needs to stay valid only until the return.
#define WOB_SET_TEXT(fn, code, trace)                             \
    uint32_t fn(const char *text) {                               \
        CH_TRACE(LIB, TRACE, trace, text ? text : "");            \
        return ch_lib_set_str_by_code(code, text);                \
    }
// These codes go to op_text rows, which pass text 0 on at its full length; the widths at the top
// of the file limit the reads and not these changes.
WOB_SET_TEXT(ch_lib_set_contact_email, 1203, "Set contact email, %s")
WOB_SET_TEXT(ch_lib_set_from_addr, 1204, "Set from addr, %s")
WOB_SET_TEXT(ch_lib_set_reply_to_addr, 1205, "Set reply to addr, %s")
WOB_SET_TEXT(ch_lib_set_phone_number, 1206, "Set phone number, %s")
WOB_SET_TEXT(ch_lib_set_street_addr, 1207, "Set street addr, %s")
WOB_SET_TEXT(ch_lib_set_customer_id, 1208, "Set customer id, %s")
WOB_SET_TEXT(ch_lib_set_contract_id, 1209, "Set contract id %s")
WOB_SET_TEXT(ch_lib_set_site_id, 1210, "Set site id %s")
#undef WOB_SET_TEXT

uint32_t ch_lib_set_rate_limit(int32_t limit) {
    CH_TRACE(LIB, TRACE, "Set rate limit %d", limit);
    // A negative limit is widened with its sign; set_rate_limit keeps the low 32 bits.
    return Sent(Request(1211).integer(limit)).rc();
}

uint32_t ch_lib_set_mail_server(const ch_mail_server *entry, int32_t add) {
    CH_TRACE(LIB, TRACE, "Set mail server");
    // The length must be the full size of the record, since the handler answers a shorter blob
    // with 26. The add value shares index 0 with the blob without a clash, as integers and blobs
    // have separate slots.
    return Sent(Request(1212).blob(entry, sizeof *entry).integer(add)).rc();
}

uint32_t ch_lib_set_data_privacy_level(int32_t level) {
    CH_TRACE(LIB, TRACE, "Set data privacy level, %d", level);
    // Sent whole; the cut to 16 bits is made in the handler.
    return Sent(Request(1213).integer(level)).rc();
}

uint32_t ch_lib_set_event_throttle_status(int32_t status) {
    CH_TRACE(LIB, TRACE, "Set event throttle status, %d", status);
    // Judged by its low byte in the handler, like the service status.
    return Sent(Request(1214).integer(status)).rc();
}

// These requests carry a code and empty slots, which suits op_void, whose handlers ignore the
// request. The first one resets the whole configuration, the others one setting each.
WOB_LIB_SEND_CODE(ch_lib_set_default_all_config, 1401, "Set default all config")
WOB_LIB_SEND_CODE(ch_lib_set_default_service_status, 1402, "Set default call-home service status")
WOB_LIB_SEND_CODE(ch_lib_set_default_http_proxy, 1403, "Set default http proxy")
WOB_LIB_SEND_CODE(ch_lib_set_default_contact_email, 1404, "Set default contact email")
WOB_LIB_SEND_CODE(ch_lib_set_default_from_addr, 1405, "Set default from addr")
WOB_LIB_SEND_CODE(ch_lib_set_default_reply_to_addr, 1406, "Set default reply to addr")
WOB_LIB_SEND_CODE(ch_lib_set_default_phone_number, 1407, "Set default phone number")
WOB_LIB_SEND_CODE(ch_lib_set_default_street_addr, 1408, "Set default street addr")
WOB_LIB_SEND_CODE(ch_lib_set_default_customer_id, 1409, "Set default customer id")
WOB_LIB_SEND_CODE(ch_lib_set_default_contract_id, 1410, "Set default contract id")
WOB_LIB_SEND_CODE(ch_lib_set_default_site_id, 1411, "Set default site id")
WOB_LIB_SEND_CODE(ch_lib_set_default_rate_limit, 1412, "Set default rate limit")
WOB_LIB_SEND_CODE(ch_lib_set_default_all_mail_server, 1413, "Set default mail server")
WOB_LIB_SEND_CODE(ch_lib_set_default_data_privacy_level, 1414, "Set default data privacy level")
WOB_LIB_SEND_CODE(ch_lib_set_default_event_throttle_status, 1415, "Set default event throttle status")

}  // extern "C"
