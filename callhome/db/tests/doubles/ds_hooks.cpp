#include "ds_hooks.h"

#include "db/ds_calls.h"
#include "db_lock_probe.h"

namespace wob::doubles {
namespace {

std::vector<DsCall> &calls() {
    static std::vector<DsCall> c;
    return c;
}

int record(const char *hook, const ch_profile *p, int flag) {
    const bool held = database_lock_held();
    std::lock_guard lock(ds_mutex());
    calls().push_back({hook, p == nullptr ? "" : std::string(p->name), flag, held});
    return 0;
}

}  // namespace

std::mutex &ds_mutex() {
    static std::mutex m;
    return m;
}

std::vector<DsCall> ds_calls() {
    std::lock_guard lock(ds_mutex());
    return calls();
}

void ds_reset() {
    std::lock_guard lock(ds_mutex());
    calls().clear();
}

}  // namespace wob::doubles

using wob::doubles::record;

int ch_ds_on_profile_create(ch_profile *profile) { return record("create", profile, profile->enabled); }
int ch_ds_on_profile_remove(ch_profile *profile) { return record("remove", profile, profile->enabled); }
int ch_ds_on_profile_status_change(ch_profile *profile) {
    return record("status", profile, profile->enabled);
}
int ch_ds_on_mandatory_cfg_change(uint8_t flag) { return record("mandatory", nullptr, flag); }

