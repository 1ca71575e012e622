/*
 * Logs each hook call the database makes, in call order. ds_reset installs the hook table and
 * empties the log, so it must run before the calls under test. The log is shared between threads
 * and guarded by ds_mutex; ds_calls returns a copy.
 */
#include "ds_hooks.h"

#include "db/hooks.h"
#include "db/profile/profile.h"
#include "db_lock_probe.h"

namespace wob::doubles {
namespace {

std::vector<DsCall> &calls() {
    static std::vector<DsCall> c;
    return c;
}

void record(const char *hook, const ch_profile *p, int flag) {
    // Probed before ds_mutex is taken, so that the database mutex is not tried from inside the
    // engine's.
    const bool held = database_lock_held();
    std::lock_guard lock(ds_mutex());
    calls().push_back({hook, p == nullptr ? "" : std::string(p->name), flag, held});
}

void on_create(const ch_profile *p) { record("create", p, p->enabled); }
void on_remove(const ch_profile *p) { record("remove", p, p->enabled); }
void on_status(const ch_profile *p) { record("status", p, p->enabled); }
void on_mandatory(bool ready) { record("mandatory", nullptr, ready ? 1 : 0); }
int set_all_default() {
    record("set_all_default", nullptr, 0);
    return 0;
}

constexpr ch_db_engine_hooks kHooks{on_create, on_remove, on_status, on_mandatory, set_all_default};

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
    ch_db_set_engine_hooks(&kHooks);
    std::lock_guard lock(ds_mutex());
    calls().clear();
}

}  // namespace wob::doubles
