// Profiles: reads 2001-2010, changes 2201-2212, resets 2401-2409.
#include <wob/ch_lib.h>
#include <wob/ch_stats.h>
#include <wob/ch_trace.h>

#include <type_traits>

#include "common/url.h"
#include "db/mgr/mgr.h"
#include "handler.h"
#include "request.h"

using namespace wob::ipc;

namespace {

// Handlers and client functions share these widths, which leave out the NUL: a caller's cursor
// needs 32 bytes for a name and 201 for an address.
constexpr size_t kNameWidth = 31;
constexpr size_t kAddrWidth = 200;

// For trace lines, where a null must not reach %s. The request itself still carries the null, as
// an absent slot.
const char *shown(const char *s) { return s != nullptr ? s : ""; }

// The cursor is input and output at once: the caller's text is copied into a local buffer, the
// operation rewrites that buffer, and the reply carries it as text 0. A null input starts as an
// empty string and a longer one is cut to 31 characters.
ch_ipc_data_pak *get_profile_name(const ch_ipc_obj *r) {
    char cursor[kNameWidth + 1] = {};
    copy_text(cursor, text_arg(r), kNameWidth);
    const int rc = ch_mgr_get_profile_name(cursor);
    // The reply measures its text with strlen, so the buffer must end here whatever the operation
    // wrote into its last byte.
    cursor[kNameWidth] = '\0';
    return Reply(rc).text(cursor).pak();
}

// A read of one value of the named profile into integer 0.
template <class T, int (*Op)(const char *, T *)>
ch_ipc_data_pak *get_value(const ch_ipc_obj *r) {
    // Starts at zero, so an operation that fails without writing sends 0 and not stack contents.
    T out{};
    const int rc = Op(text_arg(r), &out);
    return Reply(rc).integer(static_cast<int64_t>(out)).pak();  // the client cuts it to its width
}

// In the request, text 0 is the profile name, text 1 the cursor and integer 0 the transport
// method. The reply has the new cursor in text 0, so the cursor changes slot between the two
// directions.
ch_ipc_data_pak *get_profile_addr(const ch_ipc_obj *r) {
    char cursor[kAddrWidth + 1] = {};
    copy_text(cursor, text_arg(r, 1), kAddrWidth);
    const int rc =
        ch_mgr_get_profile_addr(text_arg(r), static_cast<uint16_t>(int_arg(r)), cursor);
    cursor[kAddrWidth] = '\0';
    return Reply(rc).text(cursor).pak();
}

ch_ipc_data_pak *get_profile_subscribe_event(const ch_ipc_obj *r) {
    ch_event_spec cursor;
    // The operation works on this local record, which serves as cursor and result; the caller's
    // record changes only when the client function copies the reply back.
    if (!record_arg(r, cursor)) return reply(kInvalidParam);
    const int rc = ch_mgr_get_profile_subscribe_event(text_arg(r), &cursor);
    return Reply(rc).blob(&cursor, sizeof cursor).pak();
}

ch_ipc_data_pak *rename_profile(const ch_ipc_obj *r) {
    return reply(ch_mgr_rename_profile(text_arg(r), text_arg(r, 1)));
}

ch_ipc_data_pak *copy_profile(const ch_ipc_obj *r) {
    return reply(ch_mgr_copy_profile(text_arg(r), text_arg(r, 1)));
}

// A change of one value of the named profile from integer 0 (flags by
// their low byte, the rest by a cut to the operation's width).
template <class T, int (*Op)(const char *, T)>
ch_ipc_data_pak *set_value(const ch_ipc_obj *r) {
    // The client widens its value to 64 bits with its sign, so a limit of -1 arrives as -1 and the
    // cut to uint32_t gives 4294967295.
    const int64_t v = int_arg(r);
    // Here uint8_t means a flag and not a small number: 2 becomes 1 and 256 becomes 0. An
    // operation that takes a true 8-bit quantity would lose its value in this branch.
    if constexpr (std::is_same_v<T, uint8_t>)
        return reply(Op(text_arg(r), static_cast<uint8_t>((v & 0xff) != 0)));
    else
        return reply(Op(text_arg(r), static_cast<T>(v)));
}

// The flag takes integer 0 and pushes the transport method to integer 1, unlike the address read
// and the address reset, which have the method in integer 0. ch_lib_set_profile_addr must fill the
// slots in this layout.
ch_ipc_data_pak *set_profile_addr(const ch_ipc_obj *r) {
    return reply(ch_mgr_set_profile_addr(text_arg(r), flag_arg(r),
                                         static_cast<uint16_t>(int_arg(r, 1)), text_arg(r, 1)));
}

// Uses all three kinds of slot at index 0: the name as text, the flag as integer and the record as
// blob. The record is checked first, so a missing or short blob changes nothing.
ch_ipc_data_pak *set_profile_subscribe_event(const ch_ipc_obj *r) {
    ch_event_spec spec;
    if (!record_arg(r, spec)) return reply(kInvalidParam);
    return reply(ch_mgr_set_profile_subscribe_event(text_arg(r), flag_arg(r), &spec));
}

ch_ipc_data_pak *set_default_profile_addr(const ch_ipc_obj *r) {
    return reply(
        ch_mgr_set_default_profile_addr(text_arg(r), static_cast<uint16_t>(int_arg(r))));
}

// The order of rows is free, since the command table is sorted when it is built, but a code must
// not appear twice in any family: the lookup would reach just one of the rows. The type given to
// get_value or set_value must match the operation's parameter, and its width should match the type
// that the client function for the same code uses further down.
const ch_ipc_cli_handler_row kRows[] = {
    {2001, get_profile_name},
    {2002, get_value<uint8_t, ch_mgr_get_profile_status>},
    {2003, get_value<uint8_t, ch_mgr_is_profile_duv>},
    {2004, get_value<uint8_t, ch_mgr_get_profile_anonymous>},
    {2005, get_value<uint16_t, ch_mgr_get_profile_report_data>},
    {2006, get_value<uint32_t, ch_mgr_get_profile_msg_format>},
    {2007, get_value<uint32_t, ch_mgr_get_profile_msg_size_limit>},
    {2008, get_value<uint16_t, ch_mgr_get_profile_transport_method>},
    {2009, get_profile_addr},
    {2010, get_profile_subscribe_event},
    {2201, op_text<ch_mgr_add_profile>},
    {2202, op_text<ch_mgr_rm_profile>},
    {2203, rename_profile},
    {2204, copy_profile},
    {2205, set_value<uint8_t, ch_mgr_set_profile_status>},
    {2206, set_value<uint8_t, ch_mgr_set_profile_anonymous>},
    {2207, set_value<uint16_t, ch_mgr_set_profile_report_data>},
    {2208, set_value<uint32_t, ch_mgr_set_profile_msg_format>},
    {2209, set_value<uint32_t, ch_mgr_set_profile_msg_size_limit>},
    {2210, set_value<uint16_t, ch_mgr_set_profile_transport_method>},
    {2211, set_profile_addr},
    {2212, set_profile_subscribe_event},
    {2401, op_text<ch_mgr_set_default_profile>},
    {2402, op_text<ch_mgr_set_default_profile_status>},
    {2403, op_text<ch_mgr_set_default_profile_anonymous>},
    {2404, op_text<ch_mgr_set_default_profile_report_data>},
    {2405, op_text<ch_mgr_set_default_profile_msg_format>},
    {2406, op_text<ch_mgr_set_default_profile_msg_size_limit>},
    {2407, op_text<ch_mgr_set_default_profile_transport_method>},
    {2408, set_default_profile_addr},
    {2409, op_text<ch_mgr_set_default_profile_subscribe_event>},
};

// A read that copies integer 0 out on success.
template <class T>
uint32_t read_value(int32_t code, const char *name, T *out) {
    // On failure *out keeps the caller's old value, and the return code is the sole sign of it.
    Sent r(Request(code).text(name));
    if (r.ok()) {
        // Flags follow the low-byte rule of set_value. Other values are cut to the caller's type:
        // a stored uint32_t of 4294967295 travels as that positive number and becomes -1 in an
        // int32_t.
        if constexpr (std::is_same_v<T, bool>)
            *out = (r.integer() & 0xff) != 0;
        else
            *out = static_cast<T>(r.integer());
    }
    return r.rc();
}

// The int64_t parameter takes bool, uint16_t and int32_t without loss, so one function serves the
// whole WOB_CHANGE list; the cut to the operation's width happens in set_value.
uint32_t change_value(int32_t code, const char *name, int64_t value) {
    return Sent(Request(code).integer(value).text(name)).rc();
}

}  // namespace

// The span points at a static array, so it stays valid after the return. The array itself is local
// to this file, and settings has its own of the same name.
std::span<const ch_ipc_cli_handler_row> wob::ipc::profile_rows() { return kRows; }

extern "C" {

// The cursor is sent as it stands and overwritten only on result 0, so after a failure the caller
// still holds the last name. Its buffer must have room for 32 bytes, however short the name passed
// in.
uint32_t ch_lib_get_profile_name(char *cursor) {
    CH_TRACE(LIB, TRACE, "Get profile name, input %s", cursor);
    Sent r(Request(2001).text(cursor));
    if (r.ok()) copy_text(cursor, r.text(), kNameWidth);
    return r.rc();
}

// T becomes the type of out and so selects the conversion in read_value: the low-byte test for
// bool, a plain cut for the others.
#define WOB_READ(fn, code, T, trace)                     \
    uint32_t fn(const char *name, T *out) {              \
        CH_TRACE(LIB, TRACE, trace, shown(name));        \
        return read_value(code, name, out);              \
    }
// The types here are the public ones. The two 32-bit values are signed on this side and unsigned
// in kRows, which keeps their bits unchanged.
WOB_READ(ch_lib_get_profile_status, 2002, bool, "Get profile status, name %s")
WOB_READ(ch_lib_is_profile_duv, 2003, bool, "Check profile is duv, name %s")
WOB_READ(ch_lib_get_profile_anonymous, 2004, bool, "Get profile anonymous, name %s")
WOB_READ(ch_lib_get_profile_report_data, 2005, uint16_t, "Get profile report data, name %s")
WOB_READ(ch_lib_get_profile_msg_format, 2006, int32_t, "Get profile msg format, name %s")
WOB_READ(ch_lib_get_profile_msg_size_limit, 2007, int32_t, "Get profile msg size limit, name %s")
WOB_READ(ch_lib_get_profile_transport_method, 2008, uint16_t,
         "Get profile transport method, name %s")
#undef WOB_READ

uint32_t ch_lib_get_profile_addr(const char *name, uint16_t method, char *cursor) {
    CH_TRACE(LIB, TRACE, "Get profile addr, transport method %d, name %s", method, shown(name));
    // The slots must match what get_profile_addr reads: name in text 0, cursor in text 1, method
    // in integer 0. The handler copies the cursor before its operation runs, so the caller's
    // buffer stays untouched until the reply is copied out.
    Sent r(Request(2009).text(name).text(cursor, 1).integer(method));
    if (r.ok()) copy_text(cursor, r.text(), kAddrWidth);
    return r.rc();
}

uint32_t ch_lib_get_profile_subscribe_event(const char *name, ch_event_spec *spec) {
    // The record is read here before anything is sent, so spec must not be null. The precision in
    // %.32s limits the read when a field has no NUL.
    CH_TRACE(LIB, TRACE, "Get profile subscribe event, input event <%.32s, %.32s>, name %s",
             spec->event_type, spec->event_subtype, shown(name));
    Sent r(Request(2010).text(name).blob(spec, sizeof *spec));
    if (!r.ok()) return r.rc();
    // The blob must hold a full record before the copy below. Returning 0 without one would leave
    // the cursor where it was, and a caller that loops until a failure would ask for the same
    // event again.
    const void *p = r.blob(sizeof *spec);
    if (p == nullptr) {
        CH_TRACE(LIB, ERROR, "Reply subscribe event is NULL");
        return kWalkLost;
    }
    std::memcpy(spec, p, sizeof *spec);
    return 0;
}

// The name goes alone in text 0, which is the one slot op_text hands to the operation; the removal
// below works the same way.
uint32_t ch_lib_add_profile(const char *name) {
    CH_TRACE(LIB, TRACE, "Add profile %s", shown(name));
    return ch_lib_set_str_by_code(2201, name);
}
uint32_t ch_lib_rm_profile(const char *name) {
    CH_TRACE(LIB, TRACE, "Remove profile %s", shown(name));
    return ch_lib_set_str_by_code(2202, name);
}
uint32_t ch_lib_rename_profile(const char *name, const char *new_name) {
    CH_TRACE(LIB, TRACE, "Rename profile %s to %s", shown(name), shown(new_name));
    // The existing name is text 0 and the new one text 1. Swapping them would still be a
    // well-formed request, but with the two roles exchanged.
    return Sent(Request(2203).text(name).text(new_name, 1)).rc();
}
uint32_t ch_lib_copy_profile(const char *name, const char *copy_name) {
    CH_TRACE(LIB, TRACE, "Copy profile %s to %s", shown(name), shown(copy_name));
    return Sent(Request(2204).text(name).text(copy_name, 1)).rc();
}
// The trace takes the value as int because the types in this list, bool, uint16_t and int32_t, all
// fit %d.
#define WOB_CHANGE(fn, code, T, trace)                       \
    uint32_t fn(const char *name, T value) {                 \
        CH_TRACE(LIB, TRACE, trace, int(value), shown(name)); \
        return change_value(code, name, value);              \
    }
WOB_CHANGE(ch_lib_set_profile_status, 2205, bool, "Set profile status %d, name %s")
WOB_CHANGE(ch_lib_set_profile_anonymous, 2206, bool, "Set profile anonymous %d, name %s")
WOB_CHANGE(ch_lib_set_profile_report_data, 2207, uint16_t, "Set profile report data %d, name %s")
WOB_CHANGE(ch_lib_set_profile_msg_format, 2208, int32_t, "Set profile msg format %d, name %s")
WOB_CHANGE(ch_lib_set_profile_msg_size_limit, 2209, int32_t,
           "Set profile msg size limit %d, name %s")
WOB_CHANGE(ch_lib_set_profile_transport_method, 2210, uint16_t,
           "Set profile transport method %d, name %s")
#undef WOB_CHANGE

uint32_t ch_lib_set_profile_addr(const char *name, bool set, uint16_t method, const char *addr) {
    // An e-mail address is shown whole; any other may be a URL with user-info.
    CH_TRACE(LIB, TRACE, "Set profile addr, set %d, addr %s, transport method %d, name %s", set,
             method == CH_TRANSPORT_EMAIL ? shown(addr) : wob::common::url_for_trace(addr).c_str(), method,
             shown(name));
    // The call order in the chain does not matter, as each call names its slot; the indexes do,
    // and set_profile_addr reads the same ones.
    return Sent(Request(2211).integer(set).integer(method, 1).text(name).text(addr, 1)).rc();
}

uint32_t ch_lib_set_profile_subscribe_event(const char *name, bool set,
                                            const ch_event_spec *spec) {
    CH_TRACE(LIB, TRACE, "Set profile subscribe event, input event <%.32s, %.32s>, set %d, name %s",
             spec->event_type, spec->event_subtype, set, shown(name));
    // Only the pointer to the record is stored in the request. That is enough because the handler
    // runs and copies the record before this call returns.
    return Sent(Request(2212).text(name).integer(set).blob(spec, sizeof *spec)).rc();
}

#define WOB_RESET(fn, code, trace)                  \
    uint32_t fn(const char *name) {                 \
        CH_TRACE(LIB, TRACE, trace, shown(name));   \
        return ch_lib_set_str_by_code(code, name);  \
    }
// The address reset, 2408, is not in this list because it needs a transport method beside the
// name; it has its own function below.
WOB_RESET(ch_lib_set_default_profile, 2401, "Set default profile %s")
WOB_RESET(ch_lib_set_default_profile_status, 2402, "Set default profile status, name %s")
WOB_RESET(ch_lib_set_default_profile_anonymous, 2403, "Set profile anonymous default, name %s")
WOB_RESET(ch_lib_set_default_profile_report_data, 2404, "Set default profile report data, name %s")
WOB_RESET(ch_lib_set_default_profile_msg_format, 2405, "Set default profile msg format, name %s")
WOB_RESET(ch_lib_set_default_profile_msg_size_limit, 2406,
          "Set default profile msg size limit, name %s")
WOB_RESET(ch_lib_set_default_profile_transport_method, 2407,
          "Set default profile transport method, name %s")
WOB_RESET(ch_lib_set_default_profile_subscribe_event, 2409, "Set default profile event, name %s")
#undef WOB_RESET

uint32_t ch_lib_set_default_profile_addr(const char *name, uint16_t method) {
    CH_TRACE(LIB, TRACE, "Set default profile addr, transport method %d, name %s", method,
             shown(name));
    // The method goes in integer 0 here, as in the address read, while setting an address has it
    // in integer 1.
    return Sent(Request(2408).integer(method).text(name)).rc();
}

}  // extern "C"
