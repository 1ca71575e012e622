// The scalar settings of a profile: each setter compares first and answers 4
// for the stored value; a reset computes the default and calls the setter.
#include <wob/ch_notify.h>
#include <wob/ch_trace.h>

#include "db/hooks.h"
#include "db/profile/profile.h"
#include "db/result.h"
#include "db/profile/subscription.h"

using namespace wob::db;

namespace {

// Reads and changes single fields of a ch_profile. Control passes through CH_PROFILE_STORE, which
// returns kNoChange out of the setter itself, so the lines after it run only when the field has
// really changed. The status and anonymous setters use this to refresh event registrations,
// because both fields are conditions for them. Resets hand on whatever the setter answers,
// kNoChange included. Message format and size limit are closed to a built-in profile.
uint32_t g_default_msg_size_limit = CH_DEFAULT_MSG_SIZE_LIMIT;

// A flag above 1 would count as off here yet be saved as on.
bool valid_flag(uint8_t v) { return v <= 1; }

}  // namespace

// Stores value in the profile's field, or returns 4 from the setter when it
// is stored already. A macro so that each trace line names its setter.
#define CH_PROFILE_STORE(profile, field, value, words)                                   \
    do {                                                                                 \
        CH_TRACE(DB, TRACE, "Set profile \"%s\" " words " as %u", (profile)->name,        \
                 static_cast<unsigned>(value));                                          \
        if ((value) == (profile)->field) {                                               \
            CH_TRACE(DB, TRACE, "Set profile " words ", config no change");              \
            return kNoChange;                                                            \
        }                                                                                \
        (profile)->field = (value);                                                      \
    } while (0)

// Affects later resets only: a profile that took the old default keeps its stored limit until
// ch_set_default_profile_msg_size_limit runs on it.
void set_default_msg_size_limit(uint32_t limit) { g_default_msg_size_limit = limit; }

uint32_t ch_get_default_msg_size_limit(void) { return g_default_msg_size_limit; }

bool ch_is_profile_duv(const ch_profile *profile) { return profile->builtin != 0; }

uint8_t ch_get_profile_status(const ch_profile *profile) { return profile->enabled; }

int ch_set_profile_status(ch_profile *profile, uint8_t enabled) {
    if (!valid_flag(enabled)) {
        CH_TRACE(DB, ERROR, "Input profile status invalid.");
        return kInvalidParam;
    }
    CH_PROFILE_STORE(profile, enabled, enabled, "status");
    // Needs the new status in the profile already, since the refresh reads profile->enabled for
    // each entry. The status hook comes after it and so runs with the registrations brought up to
    // date.
    update_event_for_one_profile(profile);
    engine_on_profile_status_change(profile);
    return kOk;
}

int ch_set_default_profile_status(ch_profile *profile) {
    CH_TRACE(DB, TRACE, "Set profile \"%s\" status to default", profile->name);
    const ch_duv_profile_param *param = ch_get_duv_profile_param();
    // Stays 0 for a user profile too when there are no built-in parameters. With them, a user
    // profile gets 1 and the built-in one param->status, which the setter still checks.
    uint8_t status = 0;
    if (param != nullptr) status = profile->builtin ? param->status : 1;
    return ch_set_profile_status(profile, status);
}

uint8_t ch_get_profile_anonymous(const ch_profile *profile) { return profile->anonymous; }

int ch_set_profile_anonymous(ch_profile *profile, uint8_t anonymous) {
    if (!valid_flag(anonymous)) {
        CH_TRACE(DB, ERROR, "Input profile anonymous invalid.");
        return kInvalidParam;
    }
    CH_PROFILE_STORE(profile, anonymous, anonymous, "anonymous");
    // Anonymous mode lifts the contact e-mail condition but brings in the group's permission, so
    // one change can register some entries and unregister others. With an e-mail set, going from 0
    // to 1 drops the entries whose group does not allow anonymous reporting.
    update_event_for_one_profile(profile);
    return kOk;
}

int ch_set_default_profile_anonymous(ch_profile *profile) {
    return ch_set_profile_anonymous(profile, 0);
}

uint16_t ch_get_profile_report_data(const ch_profile *profile) { return profile->report_data; }

int ch_set_profile_report_data(ch_profile *profile, uint16_t report_data) {
    // Takes the 16-bit value as given and leaves registrations alone, since report data is not one
    // of their conditions.
    CH_PROFILE_STORE(profile, report_data, report_data, "report data");
    return kOk;
}

int ch_set_default_profile_report_data(ch_profile *profile) {
    return ch_set_profile_report_data(profile, CH_REPORT_CALLHOME_DATA);
}

uint32_t ch_get_profile_msg_format(const ch_profile *profile) { return profile->msg_format; }

int ch_set_profile_msg_format(ch_profile *profile, uint32_t format) {
    // Tested before the comparison, so a built-in profile gets kBuiltinUnchangeable even for the
    // format it already has.
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "Could not change DUV profile's msg format");
        return kBuiltinUnchangeable;
    }
    CH_PROFILE_STORE(profile, msg_format, format, "msg format");
    return kOk;
}

int ch_set_default_profile_msg_format(ch_profile *profile) {
    // Answers kOk before the setter can refuse, so that resetting a built-in profile is not
    // reported as an error.
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "No need set DUV profile msg format to default");
        return kOk;
    }
    return ch_set_profile_msg_format(profile, CH_MSG_FORMAT_XML);
}

uint32_t ch_get_profile_msg_size_limit(const ch_profile *profile) {
    return profile->msg_size_limit;
}

int ch_set_profile_msg_size_limit(ch_profile *profile, uint32_t limit) {
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "Could not change DUV profile's msg size limit");
        return kBuiltinUnchangeable;
    }
    CH_PROFILE_STORE(profile, msg_size_limit, limit, "msg size limit");
    return kOk;
}

int ch_set_default_profile_msg_size_limit(ch_profile *profile) {
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "No need set DUV profile msg size limit to default");
        return kOk;
    }
    // The default is read at the time of the call, so the result follows the latest
    // set_default_msg_size_limit.
    return ch_set_profile_msg_size_limit(profile, g_default_msg_size_limit);
}

uint16_t ch_get_profile_transport_method(const ch_profile *profile) {
    return profile->transport_method;
}

int ch_set_profile_transport_method(ch_profile *profile, uint16_t method) {
    // Open to the built-in profile as well, which is what lets its reset store the method from the
    // parameters.
    CH_PROFILE_STORE(profile, transport_method, method, "transport method");
    return kOk;
}

int ch_set_default_profile_transport_method(ch_profile *profile) {
    // E-mail stands for a user profile, and for a built-in one when no parameters are available.
    uint16_t method = CH_TRANSPORT_EMAIL;
    if (profile->builtin) {
        if (const ch_duv_profile_param *param = ch_get_duv_profile_param())
            method = param->transport_method;
    }
    return ch_set_profile_transport_method(profile, method);
}
