// The engine's configuration values, feature-ready test, start-up and
// base information.
#include "ds/model/config.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/db_view.h"
#include "ds/engine.h"
#include "ds/model/info.h"
#include "ds/model/installed.h"

namespace {

wob::ds::Engine &eng() { return wob::ds::engine(); }

constexpr uint8_t kEnabled = 1;

}  // namespace

uint8_t call_home_ds_global_status_get(void) { return eng().global_status; }

// The cast drops the higher bits before anything is compared, so 256 is stored as 0 and reads as
// disabled.
void call_home_ds_global_status_set(uint32_t value) { eng().global_status = static_cast<uint8_t>(value); }

uint8_t call_home_ds_status_dflt_get(void) { return kEnabled; }

void call_home_ds_url_set(const char *url) { safe_strncpy(eng().url, url, DS_URL_MAX); }

void call_home_ds_default_profile_name_get(char *out) {
    if (out != nullptr) ch_get_duv_profile_name(out);
}

void call_home_ds_profile_set(const char *name) { safe_strncpy(eng().profile, name, DS_PROFILE_NAME_MAX); }

// Reading can change the state: an empty name is replaced in the engine itself by the default one.
// Later calls, also those that read the field directly, then see the default name.
const char *call_home_ds_profile_get(void) {
    if (eng().profile[0] == '\0') call_home_ds_default_profile_name_get(eng().profile);
    // Ends the name at the last position whatever was written before, so the returned text is
    // bounded. The pointer is to the engine's own buffer, so a later change of the profile shows
    // through it.
    eng().profile[DS_PROFILE_NAME_MAX] = '\0';
    return eng().profile;
}

// Looks only at the stored name and does not fill in the default, unlike call_home_ds_profile_get.
// While the name is empty the answer is 0, and the feature-ready test fails with it.
uint8_t call_home_ds_profile_active_chk(void) {
    if (eng().profile[0] == '\0') return 0;
    const ch_profile *p = ch_get_profile(eng().profile);
    return p != nullptr ? ch_get_profile_status(p) : 0;
}

bool call_home_ds_profile_dflt_chk(void) {
    // Zeroed because the call may leave the buffer untouched when no default profile exists. The
    // comparison then runs against an empty text, which an empty stored name matches.
    char dflt[32] = {};
    call_home_ds_default_profile_name_get(dflt);
    return safe_strcasecmp(eng().profile, dflt) == 0;
}

void call_home_ds_periodic_update_flag_set(uint8_t flag) { eng().periodic_update = flag; }

uint8_t call_home_ds_periodic_update_has_started(void) { return eng().periodic_update; }

bool call_home_is_ds_feature_ready(void) {
    // All three conditions must hold, and the first that fails is the one traced, so the trace may
    // not show every reason.
    if (!ch_is_feature_ready()) {
        CH_TRACE(DS, TRACE, "call-home mandatory configuration missing");
        return false;
    }
    if (eng().global_status != kEnabled) {
        CH_TRACE(DS, TRACE, "DS globally disabled");
        return false;
    }
    if (call_home_ds_profile_active_chk() != 1) {
        CH_TRACE(DS, TRACE, "DS profile inactive");
        return false;
    }
    return true;
}

char *call_home_ds_dnld_url_get(void) {
    // Goes through the getter so that an empty name becomes the default before the profile is
    // looked up.
    ch_profile *p = ch_get_profile(call_home_ds_profile_get());
    if (p == nullptr) {
        // A missing profile does not end the search. It falls through to the configured URL, as
        // does a profile without an HTTP address list.
        CH_TRACE(DS, ERROR, "DS profile not found");
    } else if (char *list = ch_get_profile_addr_list(p, CH_TRANSPORT_HTTP); list != nullptr) {
        return list;
    }
    // The URL is copied so that the caller can free the result in either case without touching the
    // engine's buffer.
    return eng().url[0] != '\0' ? wob::ds::copy_text(eng().url) : nullptr;
}

bool call_home_ds_dflt_cfg_chk(void) {
    // An empty name counts as the default and is tested first, which spares the comparison. Any
    // stored environment variable makes the configuration differ from the default.
    return (eng().profile[0] == '\0' || call_home_ds_profile_dflt_chk()) &&
           eng().global_status == kEnabled && qel_queue_size(&eng().env_vars) == 0;
}

void call_home_ds_db_init(void) {
    wob::ds::Engine &e = eng();
    // A list that cannot be opened is traced and start-up goes on, so the remaining lists, counts
    // and statistics are still set up.
    if (!e.installed.open("callhome ds info list")) CH_TRACE(DS, ERROR, "fail to create ds info list");
    qel_queue_init(&e.requisites, 0);
    if (!e.active.open("callhome ds active list")) CH_TRACE(DS, ERROR, "fail to create ds active list");
    if (!e.failures.open("callhome ds failure list"))
        CH_TRACE(DS, ERROR, "fail to create ds failure list");
    std::memset(e.installed_count, 0, sizeof e.installed_count);
    // Each entry's kind equals its index. The statistics code picks entries by kind and sends the
    // stored kind on, so the two must agree from the start.
    for (uint32_t k = 0; k < 2; ++k) {
        e.dnld[k] = ds_dnld_stats_t{};
        e.dnld[k].kind = k;
    }
}

int call_home_ds_all_base_info_get(ds_base_info_t **array, uint32_t *count) {
    if (array == nullptr || count == nullptr) return 2;
    *array = nullptr;
    *count = 0;
    const size_t n = eng().installed.size();
    // With nothing installed this returns success before any allocation, so a null array together
    // with 0 is a valid answer and not an error.
    if (n == 0) return 0;
    // The zeroed memory also ends the texts: each copy below is limited to one byte less than its
    // field.
    auto *out = static_cast<ds_base_info_t *>(wob::ds::alloc_zeroed(n * sizeof(ds_base_info_t)));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "Malloc error for ds base info");
        return 2;
    }
    size_t i = 0;
    // The array has room for exactly the n entries counted above and i is not checked against it,
    // so the list must not change between the count and this walk. The signature mutex has to be
    // held across both.
    eng().installed.each([&](void *r) {
        const auto *info = static_cast<const ds_info_t *>(r);
        ds_base_info_t &b = out[i++];
        safe_strncpy(b.id, info->id, sizeof b.id - 1);
        safe_strncpy(b.name, info->name, sizeof b.name - 1);
        safe_strncpy(b.version, info->version, sizeof b.version - 1);
        safe_strncpy(b.status, call_home_ds_status2str(info->status), sizeof b.status - 1);
        b.last_update_sec = info->last_update.tv_sec;
        b.last_update_nsec = info->last_update.tv_nsec;
    });
    *array = out;
    *count = static_cast<uint32_t>(n);
    return 0;
}

void call_home_suppress_v1_db_clear(void) {}
void call_home_suppress_v1_db_show(void) {}
void suppress_v1_entry_free(void *) {}
void call_home_suppress_v1_entry_del(void *) {}
int suppress_v1_entry_add(void *) { return 0; }
int call_home_suppress_v1_entry_get(void *) { return 0; }
int call_home_suppress_v1_entry_lkup(const void *) { return 0; }
int call_home_ds_active_interest_check(const void *) { return 0; }
