// Statistics walks (1016, 2011), clearing them (4004) and the debug flag
// (1018, 1215).
#include <wob/ch_em.h>
#include <wob/ch_lib.h>
#include <wob/ch_trace.h>

#include "db/mgr/mgr.h"
#include "handler.h"
#include "request.h"

using namespace wob::ipc;

namespace {

// One step of a walk over the global table (1016) or a profile's (2011).
template <bool Global>
ch_ipc_data_pak *get_stats_entry(const ch_ipc_obj *r) {
    // The entry is both input and output: the client's entry says where the walk stands and the
    // engine call works on this copy. The global table is asked for with an empty name, a
    // profile's with the request's text.
    ch_stats_entry entry;
    if (!record_arg(r, entry)) return reply(kInvalidParam);
    const int rc = ch_mgr_get_stats_entry(Global ? "" : text_arg(r), &entry);
    return Reply(rc).blob(&entry, sizeof entry).pak();
}

ch_ipc_data_pak *clear_stats(const ch_ipc_obj *) {
    ch_mgr_clear_all_stats();
    return reply(0);
}

ch_ipc_data_pak *get_debug_flag(const ch_ipc_obj *) {
    // The flag travels as an unsigned 32-bit value and the client casts it back, so 4294967295
    // arrives as -1.
    return Reply(0).integer(static_cast<uint32_t>(ch_get_debug_flag())).pak();
}

ch_ipc_data_pak *set_debug_flag(const ch_ipc_obj *r) {
    ch_set_debug_flag(static_cast<uint32_t>(int_arg(r)));
    return reply(0);
}

const ch_ipc_cli_handler_row kRows[] = {
    {1016, get_stats_entry<true>}, {1018, get_debug_flag}, {1215, set_debug_flag},
    {2011, get_stats_entry<false>}, {4004, clear_stats},
};

// Sends the caller's entry and overwrites it with the one in the reply. On any failure the entry
// keeps its input. A good result without an entry gives kWalkLost, so the old entry is not
// mistaken for the next step.
uint32_t get_common_stats(int32_t code, const char *name, ch_stats_entry *entry) {
    Sent r(Request(code).text(name).blob(entry, sizeof *entry));
    if (!r.ok()) return r.rc();
    const void *p = r.blob(sizeof *entry);
    if (p == nullptr) {
        CH_TRACE(LIB, ERROR, "Reply stats entry is NULL");
        return kWalkLost;
    }
    std::memcpy(entry, p, sizeof *entry);
    return 0;
}

}  // namespace

std::span<const ch_ipc_cli_handler_row> wob::ipc::stats_rows() { return kRows; }

extern "C" {

uint32_t ch_lib_get_global_stats_entry(ch_stats_entry *entry) {
    // The key is read before sending, so the caller must fill it in first. The precision bounds
    // each field at 32 bytes.
    CH_TRACE(LIB, TRACE, "Get global stats entry, input <%.32s, %.32s>", entry->key.event_type,
             entry->key.event_subtype);
    return get_common_stats(1016, "", entry);
}

uint32_t ch_lib_get_profile_stats_entry(const char *name, ch_stats_entry *entry) {
    CH_TRACE(LIB, TRACE, "Get profile stats entry, input <%.32s, %.32s>, name %s",
             entry->key.event_type, entry->key.event_subtype, name ? name : "");
    // A null name is replaced only in the trace; the request gets the pointer as given.
    return get_common_stats(2011, name, entry);
}

uint32_t ch_lib_clear_wob_stats(void) {
    CH_TRACE(LIB, TRACE, "Clear WOB stats");
    return ch_lib_send_code(4004);
}

uint32_t ch_lib_get_debug_flag(int32_t *flag) {
    CH_TRACE(LIB, TRACE, "Get debug flag");
    Sent r(Request{1018});
    // Set only on success, so a failed call leaves the caller's flag alone.
    if (r.ok()) *flag = static_cast<int32_t>(r.integer());
    return r.rc();
}

uint32_t ch_lib_set_debug_flag(int32_t flag) {
    CH_TRACE(LIB, TRACE, "Set debug flag, %d", flag);
    return Sent(Request(1215).integer(flag)).rc();
}

}  // extern "C"
