// The configuration operations: global status, signature profile,
// defaults, the call-home service's hooks and environment variables, each
// keeping the registrations of all installed signatures in step.
#include <string.h>
#include <strings.h>

#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/db_view.h"
#include "ds/engine.h"
#include "ds/lock.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/nvconfig.h"
#include "ds/mgr/register_all.h"
#include "ds/model/config.h"
#include "ds/model/validate.h"
#include "ds/result.h"
#include "ds/vars/var_ops.h"
#include "ds/vars/vars.h"

namespace wob::ds {
namespace {

// Compares with the profile in use now, ignoring case; a null profile is no match.
bool is_ds_profile(const struct ch_profile_ *profile) {
    return profile != nullptr && strcasecmp(profile->name, call_home_ds_profile_get()) == 0;
}

// Registrations follow a setting that turns signatures on or off: all
// registered when it is on, the feature ready and they are not yet; all
// unregistered when it is off and they are. The register-all's result.
uint32_t follow(bool on) {
    // Both branches test the current state, so repeating a setting does nothing. With on true but
    // the feature not ready, nothing is registered and the result is still kOk, so the caller
    // keeps its new setting.
    if (on && call_home_is_ds_feature_ready() && !all_registered()) return all_ds_register();
    if (!on && all_registered()) unregister_all_step();
    return kOk;
}

// A profile that does not exist counts as disabled.
bool profile_enabled(const char *name) {
    const ch_profile *p = ch_get_profile(name);
    return p != nullptr && p->enabled == 1;
}

}  // namespace
}  // namespace wob::ds

using namespace wob::ds;

extern "C" {

// Sets the status first, brings the registrations in line, and puts the old status back if that
// fails. Values other than 1 count as off.
uint32_t call_home_ds_mgr_global_status_set(uint32_t enabled) {
    CH_TRACE(DS, TRACE, "status %d", static_cast<int>(enabled));
    AllLock lock;
    const uint8_t previous = call_home_ds_global_status_get();
    if (enabled == previous) {
        CH_TRACE(DS, TRACE, "ds status no change, do nothing.");
        return kNoChange;
    }
    // Stored before readiness is asked below, so that the answer can take the new status into
    // account.
    call_home_ds_global_status_set(enabled);
    uint32_t rc = kOk;
    if (enabled == 1 && call_home_is_ds_feature_ready()) {
        rc = all_ds_register();
    } else if (enabled != 1 && all_registered()) {
        unregister_all_step();
    }
    // all_ds_register takes back its own partial work on failure, so the status is all that is
    // left to restore.
    if (rc != kOk) call_home_ds_global_status_set(previous);
    CH_TRACE(DS, TRACE, "Set DS status to %d, rc %d", static_cast<int>(enabled), static_cast<int>(rc));
    return rc;
}

uint32_t call_home_ds_mgr_profile_set(const char *name) {
    AllLock lock;
    // A null name selects the default profile. A longer name is cut to DS_PROFILE_NAME_MAX
    // characters before it is compared or stored.
    char wanted[DS_PROFILE_NAME_MAX + 1] = "";
    if (name == nullptr)
        call_home_ds_default_profile_name_get(wanted);
    else
        snprintf(wanted, sizeof wanted, "%s", name);
    // Copied, since the getter hands back a pointer and the set below changes the name it stands
    // for; the rollback needs the old text.
    char previous[DS_PROFILE_NAME_MAX + 1];
    snprintf(previous, sizeof previous, "%s", call_home_ds_profile_get());
    // Case does not count: asking for "abc" while "ABC" is set returns kNoChange and leaves the
    // stored spelling.
    if (strcasecmp(wanted, previous) == 0) {
        CH_TRACE(DS, TRACE, "the new profile: %s is the same with current profile", wanted);
        return kNoChange;
    }
    call_home_ds_profile_set(wanted);
    // Only registering can fail here. Moving to a disabled or unknown profile unregisters the
    // signatures and succeeds.
    const uint32_t rc = follow(profile_enabled(wanted));
    if (rc != kOk) call_home_ds_profile_set(previous);
    CH_TRACE(DS, TRACE, "Set DS profile to %s, rc %d", wanted, static_cast<int>(rc));
    return rc;
}

// Resets status and profile together, then follows with the registrations once; on failure both
// settings return to their old values.
uint32_t call_home_ds_mgr_default_config_set(void) {
    AllLock lock;
    if (call_home_ds_dflt_cfg_chk()) {
        CH_TRACE(DS, TRACE, "all configuration already default");
        return kNoChange;
    }
    // Both old settings are saved before either is overwritten, for the rollback.
    const uint8_t status = call_home_ds_global_status_get();
    char profile[DS_PROFILE_NAME_MAX + 1];
    snprintf(profile, sizeof profile, "%s", call_home_ds_profile_get());
    call_home_ds_global_status_set(call_home_ds_status_dflt_get());
    char dflt[DS_PROFILE_NAME_MAX + 1] = "";
    call_home_ds_default_profile_name_get(dflt);
    call_home_ds_profile_set(dflt);
    // Readiness is asked after both defaults are in place, so it is judged on the new
    // configuration.
    const uint32_t rc = follow(call_home_is_ds_feature_ready());
    if (rc != kOk) {
        call_home_ds_global_status_set(status);
        call_home_ds_profile_set(profile);
    } else {
        // Left until registration has succeeded, because the variables are not saved here and
        // could not be restored by the rollback.
        call_home_ds_env_all_unset();
    }
    CH_TRACE(DS, TRACE, "Set DS config to default, rc %d", static_cast<int>(rc));
    return rc;
}

// Has no result to return, so a failed registration shows only in the trace and in all_registered
// staying unset.
void call_home_ds_mgr_mandatory_cfg_change(bool ok) {
    DsLock lock;
    follow(ok);
}

void call_home_ds_mgr_profile_create(const struct ch_profile_ *profile) {
    DsLock lock;
    if (!is_ds_profile(profile)) {
        CH_TRACE(DS, TRACE, "the created profile is not ds profile");
        return;
    }
    if (call_home_is_ds_feature_ready()) all_ds_register();
}

void call_home_ds_mgr_profile_remove(const struct ch_profile_ *profile) {
    DsLock lock;
    if (!is_ds_profile(profile)) {
        CH_TRACE(DS, TRACE, "the removed profile is not ds profile");
        return;
    }
    // Also clears the registered flag, which lets a later follow register the signatures again.
    if (all_registered()) unregister_all_step();
}

// Serves both directions: enabled equal to 1 registers, any other value unregisters.
void call_home_ds_mgr_profile_status_change(const struct ch_profile_ *profile) {
    DsLock lock;
    if (!is_ds_profile(profile)) {
        CH_TRACE(DS, TRACE, "the enabled profile is not ds profile");
        return;
    }
    follow(profile->enabled == 1);
}

uint32_t call_home_ds_mgr_env_var_cnt_get(void) {
    return locked<DsLock>([] { return call_home_ds_env_var_cnt_get(); });
}

// The lambda copies the pointers, not what they point to, so the caller's arrays and count are
// filled while the lock is held.
int call_home_ds_mgr_env_all_get(char **names, char **values, uint32_t *count) {
    return locked<DsLock>([=] { return call_home_ds_env_all_get(names, values, count); });
}

char *call_home_ds_mgr_nvconfig_get(void) {
    // The service's writer calls this holding the database lock.
    return locked<DsLock>([] { return call_home_ds_nvconfig_get(); });
}

int call_home_ds_mgr_nvconfig_parse(const char *text) { return call_home_ds_nvconfig_parse(text); }

// An empty value is refused rather than taken as an unset. Value and name are checked before any
// lock is taken.
uint32_t call_home_ds_mgr_env_set(const char *name, const char *value) {
    CH_TRACE(DS, TRACE, "set env var %s, value %s", name != nullptr ? name : "",
             value != nullptr ? value : "");
    if (value == nullptr || value[0] == '\0') return kFailed;
    if (const int rc = call_home_ds_var_name_validate(name); rc != 0) return static_cast<uint32_t>(rc);
    // Lookup and the add or update share one hold of the lock; otherwise two threads could both
    // miss the name and add it twice.
    AllLock lock;
    ds_var_t *var = call_home_ds_env_var_lkup(name);
    if (var != nullptr) return call_home_ds_env_var_update(var, value);
    if (call_home_ds_env_var_add(name, value) == nullptr) {
        CH_TRACE(DS, ERROR, "fail to add var %s", name);
        return kFailed;
    }
    return kOk;
}

uint32_t call_home_ds_mgr_env_unset(const char *name) {
    CH_TRACE(DS, TRACE, "unset env var %s", name != nullptr ? name : "");
    // Handled before the name check, so the word need not pass as a variable name; letter case is
    // ignored.
    if (name != nullptr && strncasecmp(name, "all", 3) == 0) {
        AllLock lock;
        return call_home_ds_env_all_unset();
    }
    if (const int rc = call_home_ds_var_name_validate(name); rc != 0) return static_cast<uint32_t>(rc);
    AllLock lock;
    ds_var_t *var = call_home_ds_env_var_lkup(name);
    if (var == nullptr) {
        CH_TRACE(DS, ERROR, "cannot find env var %s", name);
        return kEnvVarNotFound;
    }
    call_home_ds_env_var_del(var);
    return kOk;
}

// Takes no lock itself and overwrites the settings directly, so it must run before other threads
// use the engine.
void call_home_ds_cfg_init(void) {
    wob::ds::Engine &e = wob::ds::engine();
    e.global_status = call_home_ds_status_dflt_get();
    // The whole field is zeroed first, so nothing of an earlier, longer name remains behind the
    // default.
    std::memset(e.profile, 0, sizeof e.profile);
    call_home_ds_default_profile_name_get(e.profile);
    std::memset(e.url, 0, sizeof e.url);
    // Start-up: no signature is installed, so no text names these.
    while (void *v = qel_queue_dequeue(&e.env_vars)) std::free(v);
    // Must follow the draining loop: resetting a queue that still held entries would lose them.
    qel_queue_init(&e.env_vars, 0);
    call_home_ds_sys_var_templates_create();
}

}  // extern "C"
