// The on-demand profile test and the send check.
#include <wob/ch_error.h>
#include <wob/ch_trace.h>

#include "db/profile/address.h"
#include "db/config_record.h"
#include "db/event_group.h"
#include "db/mgr/mgr.h"
#include "db/mgr/mgr_locked.h"
#include "db/profile/subscription.h"

using namespace wob::db;

// Every condition is tested instead of stopping at the first, so one call reports all reasons
// together: a disabled service and a missing address set two bits and give kProfileTestAborted. On
// success flags receives 0, but for an unknown name with_profile returns before this lambda runs
// and flags stays untouched.
int ch_mgr_ondemand_test_profile(const char *name, uint16_t *flags) {
    return with_profile(name, [&](ch_profile *p) {
        uint16_t reasons = 0;
        if (ch_get_service_status() != 1) reasons |= CH_PROFILE_TEST_SERVICE_DISABLED;
        // An anonymous profile passes without a contact e-mail, the same exception that
        // ch_ondemand_send_event_msg_check makes.
        if (ch_get_profile_anonymous(p) == 0 && !ch_is_contact_email_set())
            reasons |= CH_PROFILE_TEST_NO_CONTACT_EMAIL;
        if (ch_get_profile_status(p) == 0) reasons |= CH_PROFILE_TEST_PROFILE_DISABLED;
        if (ch_profile_has_active_test_event(p) == 0) reasons |= CH_PROFILE_TEST_NO_TEST_EVENT;
        if (ch_profile_has_work_addr(p) == 0) reasons |= CH_PROFILE_TEST_NO_WORK_ADDR;
        if (flags != nullptr) *flags = reasons;
        return int(reasons != 0 ? kProfileTestAborted : kOk);
    });
}

// Takes no lock itself, so the caller must hold it, as the manager wrapper below does. The first
// failed condition decides the code: a disabled profile that also lacks an address gives
// kProfileDisabled, so reordering the tests changes what callers see.
int ch_ondemand_send_event_msg_check(const char *type, const char *subtype,
                                     const char *profile_name) {
    if (ch_get_service_status() != 1) return kServiceDisabled;
    if (!ch_is_event_group_supported(type, subtype)) return kGroupNotFound;
    // Without a name one qualifying profile is enough, and the tests of a single profile below are
    // not reached.
    if (profile_name == nullptr || profile_name[0] == '\0')
        return ch_get_profile_cnt_for_ondemand_event_msg(type, subtype) > 0 ? kOk
                                                                            : kNoQualifiedProfile;
    ch_profile *p = ch_get_profile(profile_name);
    if (p == nullptr) return kProfileNotFound;
    if (ch_get_profile_status(p) == 0) return kProfileDisabled;
    const bool anonymous = ch_get_profile_anonymous(p) != 0;
    if (!anonymous && !ch_is_contact_email_set()) return kNoContactEmail;
    if (ch_profile_has_work_addr(p) == 0) return kNoWorkAddr;
    if (anonymous && !ch_is_event_allow_anonymous(type, subtype)) return kAnonymousNotAllowed;
    return kOk;
}

int ch_mgr_ondemand_send_event_msg_check(const char *type, const char *subtype,
                                         const char *profile_name) {
    CH_TRACE(MGR, TRACE, "Check condition for sending event msg.");
    // Only the check runs under the lock; rc is a local copy, so both trace lines can stay outside
    // it.
    const int rc = locked([&] { return ch_ondemand_send_event_msg_check(type, subtype, profile_name); });
    CH_TRACE(MGR, TRACE, "Check condition done, rc %d, reason: %s.", rc, ch_get_error_string(rc));
    return rc;
}
