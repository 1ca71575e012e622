// The scalar settings of a profile: each setter compares first and answers 4
// for the stored value; a reset computes the default and calls the setter.
#include <wob/ch_trace.h>

#include "ds_calls.h"
#include "profile.h"
#include "result.h"
#include "subscription.h"

using namespace wob::core;

namespace {

// Shared by all profiles and read when a limit is reset; changing it does not alter limits that
// profiles already hold.
uint32_t g_default_msg_size_limit = CH_DEFAULT_MSG_SIZE_LIMIT;

// A flag above 1 would count as off here yet be saved as on.
bool valid_flag(uint8_t v) { return v <= 1; }

}  // namespace

void set_default_msg_size_limit(uint32_t limit) { g_default_msg_size_limit = limit; }

uint32_t ch_get_default_msg_size_limit(void) { return g_default_msg_size_limit; }

bool ch_is_profile_duv(const ch_profile *profile) { return profile->builtin != 0; }

uint8_t ch_get_profile_status(const ch_profile *profile) { return profile->enabled; }

// Stores the status before the two calls that follow, because they receive only the profile and
// must find the new value in it. An invalid or unchanged status returns earlier, so neither call
// runs for it.
int ch_set_profile_status(ch_profile *profile, uint8_t enabled) {
    CH_TRACE(DB, TRACE, "Set profile \"%s\" status as %d", profile->name, enabled);
    if (!valid_flag(enabled)) {
        CH_TRACE(DB, ERROR, "Input profile status invalid.");
        return kInvalidParam;
    }
    if (enabled == profile->enabled) {
        CH_TRACE(DB, TRACE, "Set profile status, config no change");
        return kNoChange;
    }
    profile->enabled = enabled;
    update_event_for_one_profile(profile);
    ch_ds_on_profile_status_change(profile);
    return kOk;
}

int ch_set_default_profile_status(ch_profile *profile) {
    CH_TRACE(DB, TRACE, "Set profile \"%s\" status to default", profile->name);
    const ch_duv_profile_param *param = ch_get_duv_profile_param();
    // Without parameters the default is 0 for both kinds of profile. With them, a built-in profile
    // takes the status they carry and any other profile gets 1.
    uint8_t status = 0;
    if (param != nullptr) status = profile->builtin ? param->status : 1;
    return ch_set_profile_status(profile, status);
}

uint8_t ch_get_profile_anonymous(const ch_profile *profile) { return profile->anonymous; }

// A change updates the profile's events, as a status change does, but does not call the ch_ds
// hook.
int ch_set_profile_anonymous(ch_profile *profile, uint8_t anonymous) {
    CH_TRACE(DB, TRACE, "Set profile \"%s\" anonymous as %d", profile->name, anonymous);
    if (!valid_flag(anonymous)) {
        CH_TRACE(DB, ERROR, "Input profile anonymous invalid.");
        return kInvalidParam;
    }
    if (anonymous == profile->anonymous) {
        CH_TRACE(DB, TRACE, "Set profile anonymous, config no change");
        return kNoChange;
    }
    profile->anonymous = anonymous;
    update_event_for_one_profile(profile);
    return kOk;
}

// The reset is an ordinary set to 0, so a profile already at 0 answers kNoChange.
int ch_set_default_profile_anonymous(ch_profile *profile) {
    return ch_set_profile_anonymous(profile, 0);
}

uint16_t ch_get_profile_report_data(const ch_profile *profile) { return profile->report_data; }

// Takes any 16-bit value without a range check, and a change does not touch the profile's events.
int ch_set_profile_report_data(ch_profile *profile, uint16_t report_data) {
    CH_TRACE(DB, TRACE, "Set profile \"%s\" report data as %d", profile->name, report_data);
    if (report_data == profile->report_data) {
        CH_TRACE(DB, TRACE, "Set profile report data, config no change");
        return kNoChange;
    }
    profile->report_data = report_data;
    return kOk;
}

int ch_set_default_profile_report_data(ch_profile *profile) {
    return ch_set_profile_report_data(profile, CH_REPORT_CALLHOME_DATA);
}

uint32_t ch_get_profile_msg_format(const ch_profile *profile) { return profile->msg_format; }

// The built-in test comes before the comparison, so such a profile answers kBuiltinUnchangeable
// even for the format it already holds.
int ch_set_profile_msg_format(ch_profile *profile, uint32_t format) {
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "Could not change DUV profile's msg format");
        return kBuiltinUnchangeable;
    }
    CH_TRACE(DB, TRACE, "Set profile \"%s\" msg format as %d", profile->name, format);
    if (format == profile->msg_format) {
        CH_TRACE(DB, TRACE, "Set profile msg format, config no change");
        return kNoChange;
    }
    profile->msg_format = format;
    return kOk;
}

// Built-in profiles are answered here with kOk and left as they are; passing them on to the setter
// would give kBuiltinUnchangeable instead.
int ch_set_default_profile_msg_format(ch_profile *profile) {
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "No need set DUV profile msg format to default");
        return kOk;
    }
    return ch_set_profile_msg_format(profile, 0);
}

uint32_t ch_get_profile_msg_size_limit(const ch_profile *profile) {
    return profile->msg_size_limit;
}

// Follows the same order as the message format: built-in profiles are refused first, then the
// value is compared. No bounds are applied to the limit.
int ch_set_profile_msg_size_limit(ch_profile *profile, uint32_t limit) {
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "Could not change DUV profile's msg size limit");
        return kBuiltinUnchangeable;
    }
    CH_TRACE(DB, TRACE, "Set profile \"%s\" msg size limit as %u", profile->name, limit);
    if (limit == profile->msg_size_limit) {
        CH_TRACE(DB, TRACE, "Set profile msg size limit, config no change");
        return kNoChange;
    }
    profile->msg_size_limit = limit;
    return kOk;
}

int ch_set_default_profile_msg_size_limit(ch_profile *profile) {
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "No need set DUV profile msg size limit to default");
        return kOk;
    }
    // Reads the shared default at the moment of the reset. After set_default_msg_size_limit(5000),
    // a profile holding 3000 gets 5000 and kOk, and a second reset answers kNoChange.
    return ch_set_profile_msg_size_limit(profile, g_default_msg_size_limit);
}

uint16_t ch_get_profile_transport_method(const ch_profile *profile) {
    return profile->transport_method;
}

// Unlike the message format and size limit, this can be changed on built-in profiles too. The new
// value replaces the stored one as a whole, so nothing of the earlier method is kept.
int ch_set_profile_transport_method(ch_profile *profile, uint16_t method) {
    CH_TRACE(DB, TRACE, "Set profile \"%s\" transport method as %d", profile->name, method);
    if (method == profile->transport_method) {
        CH_TRACE(DB, TRACE, "Set profile transport method, config no change");
        return kNoChange;
    }
    profile->transport_method = method;
    return kOk;
}

int ch_set_default_profile_transport_method(ch_profile *profile) {
    // Email applies to every profile that is not built in, and also to a built-in one when no
    // parameters are available.
    uint16_t method = CH_TRANSPORT_EMAIL;
    if (profile->builtin) {
        if (const ch_duv_profile_param *param = ch_get_duv_profile_param())
            method = param->transport_method;
    }
    return ch_set_profile_transport_method(profile, method);
}
