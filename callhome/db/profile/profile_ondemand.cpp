// Which profiles an on-demand message of an event type goes to.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "db/profile/address.h"
#include "db/config_record.h"
#include "db/event_group.h"
#include "db/profile/profile.h"
#include "db/queue_walk.h"
#include "db/result.h"

using namespace wob::db;

namespace {

// The tests run in sequence and the first failure decides, so the trace line appears only for a
// profile that passed them all.
bool profile_qualified_for_ondemand_event_msg(ch_profile &p, const char *type,
                                              const char *subtype) {
    if (p.enabled != 1) return false;
    if (p.anonymous != 1 && !ch_is_contact_email_set()) return false;
    if (!ch_profile_has_work_addr(&p)) return false;
    // One subscription of the same type is enough; the comparison is exact, including case.
    const bool subscribed =
        queue_find<ch_profile_event>(p.events, [type](const ch_profile_event &e) {
            return std::strcmp(e.spec.event_type, type) == 0;
        }) != nullptr;
    if (!subscribed) return false;
    // The only test that uses the subtype, and it applies to anonymous profiles alone.
    if (p.anonymous == 1 && !ch_is_event_allow_anonymous(type, subtype)) return false;
    CH_TRACE(DB, TRACE, "Profile \"%s\" qualified for ondemand event <%s, %s>", p.name, type,
             subtype);
    return true;
}

}  // namespace

uint32_t ch_get_profile_cnt_for_ondemand_event_msg(const char *type, const char *subtype) {
    if (type == nullptr || subtype == nullptr) return 0;
    uint32_t n = 0;
    queue_for_each<ch_profile>(*ch_get_all_profiles_q(), [&](ch_profile &p) {
        if (profile_qualified_for_ondemand_event_msg(p, type, subtype)) ++n;
    });
    return n;
}

// Works in two passes, counting first and then filling an array of exactly that size. Both passes
// must run under the same hold of the lock to see the same profiles.
int ch_get_profile_for_ondemand_event_msg(const char *type, const char *subtype,
                                          char (**names)[32], uint32_t *count) {
    if (names == nullptr || count == nullptr) return kInvalidParam;
    *names = nullptr;
    *count = 0;
    const uint32_t n = ch_get_profile_cnt_for_ondemand_event_msg(type, subtype);
    // A null type or subtype counts as 0 and therefore also ends here with 19.
    if (n == 0) return kNoQualifiedProfile;
    // One 32-byte slot per name: with 3 qualified profiles, 96 zeroed bytes, released by the
    // caller with one free.
    auto *slots = static_cast<char(*)[32]>(std::calloc(n, 32));
    if (slots == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc failed for profile name buf.");
        return kNoMemory;
    }
    uint32_t i = 0;
    queue_for_each<ch_profile>(*ch_get_all_profiles_q(), [&](ch_profile &p) {
        // The test i < n keeps the writes inside the array whatever the second pass finds, and
        // *count reports the slots really filled.
        if (i < n && profile_qualified_for_ondemand_event_msg(p, type, subtype))
            safe_strncpy(slots[i++], p.name, CH_PROFILE_NAME_MAX);
    });
    *names = slots;
    *count = i;
    return kOk;
}
