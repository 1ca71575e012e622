/*
 * Owns the one kept copy of the built-in profile's parameters, a fixed part with its subscription
 * records directly behind it in a single allocation. Storing replaces the copy and takes over the
 * caller's block; the readers hand out the copy itself or compare names against it. Until a block
 * has been stored, they answer null or false, or leave the output untouched.
 */
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "db/profile/profile.h"
#include "db/result.h"

using namespace wob::db;

namespace {

// Fixed part followed by spec_count subscriptions; lives for the process.
ch_duv_profile_param *g_param = nullptr;

const ch_event_spec *specs_of(const ch_duv_profile_param *p) {
    return reinterpret_cast<const ch_event_spec *>(p + 1);
}

void trace_param(const ch_duv_profile_param &p) {
    CH_TRACE(DB, TRACE, "Debug show DUV profile's PD paramter.");
    CH_TRACE(DB, TRACE,
             "Status %d, name \"%.31s\", msg format %d, transport method %d, event count %d",
             p.status, p.name, p.message_format, p.transport_method, p.spec_count);
    const ch_event_spec *specs = specs_of(&p);
    for (uint32_t i = 0; i < p.spec_count; ++i)
        CH_TRACE(DB, TRACE,
                 "#%d event <%.31s, %.31s>, type %d, severity %d, param \"%.127s\", "
                 "expand part \"%.255s\"",
                 i, specs[i].event_type, specs[i].event_subtype, specs[i].event_subscribed_type,
                 specs[i].event_severity, specs[i].event_param, specs[i].event_expand_part);
}

}  // namespace

// The old copy is freed first, so pointers from ch_get_duv_profile_param are invalid after any
// call, and a failed allocation leaves no parameters at all.
int keep_duv_profile_param(void *block) {
    std::free(g_param);
    g_param = nullptr;
    if (block == nullptr) return kOk;
    const auto *given = static_cast<const ch_duv_profile_param *>(block);
    // The block must really hold spec_count records: with a count of 2, the fixed part plus two
    // records are read from it.
    const std::size_t size = sizeof(ch_duv_profile_param) + given->spec_count * sizeof(ch_event_spec);
    auto *copy = static_cast<ch_duv_profile_param *>(std::calloc(1, size));
    if (copy != nullptr) std::memcpy(copy, block, size);
    std::free(block);  // taken over, copied or not
    if (copy == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error on DUV pd param creation.");
        return kNoMemory;
    }
    // The texts are read as strings from here on.
    copy->name[CH_PROFILE_NAME_MAX] = '\0';
    copy->default_email[sizeof copy->default_email - 1] = '\0';
    copy->default_http[sizeof copy->default_http - 1] = '\0';
    g_param = copy;
    trace_param(*g_param);
    return kOk;
}

// Logs an error on each call without parameters, including calls made through the two name
// functions below.
const ch_duv_profile_param *ch_get_duv_profile_param(void) {
    if (g_param == nullptr) CH_TRACE(DB, ERROR, "DUV profile param not initialized.");
    return g_param;
}

void ch_get_duv_profile_name(char *out) {
    const ch_duv_profile_param *p = ch_get_duv_profile_param();
    if (p == nullptr || out == nullptr) return;
    safe_strncpy(out, p->name, CH_PROFILE_NAME_MAX);
}

// Compares with case, unlike ch_get_profile: a name differing only in case finds the profile there
// but is not the built-in name here.
bool ch_is_profile_name_duv(const char *name) {
    const ch_duv_profile_param *p = ch_get_duv_profile_param();
    return p != nullptr && name != nullptr && std::strcmp(p->name, name) == 0;
}
