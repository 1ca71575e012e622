/*
 * Lets tests steer and observe what the manager asks of the rest of the engine. Registration calls
 * pass through linker wraps to the real functions, while the reparse, the environment variables
 * and the prompt sync are replaced by small in-memory versions. All of them work on the single
 * record behind ops_double(): a test names there what must fail, and reads back the registered
 * ids, the variables and the prompt syncs.
 */
#include "engine_ops_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "ds/event/register.h"
#include "ds/mgr/engine_ops.h"

namespace wob::ds::test {

// One object for the whole process, so its state carries over between cases until a test resets
// it.
EngineOpsDouble &ops_double() {
    static EngineOpsDouble d;
    return d;
}

}  // namespace wob::ds::test

using wob::ds::test::ops_double;

namespace {

// One variable record per name, kept for the process, so a lookup hands
// out a stable pointer.
ds_var_t *var_record(const std::string &name) {
    static std::vector<std::unique_ptr<ds_var_t>> records;
    for (auto &r : records)
        if (strcasecmp(r->name, name.c_str()) == 0) return r.get();
    // Each record is allocated on its own, so its address does not move when the vector grows.
    records.push_back(std::make_unique<ds_var_t>());
    std::strncpy(records.back()->name, name.c_str(), DS_VAR_NAME_MAX);
    return records.back().get();
}

// Gives end() for an unknown name. The lookup tests for that; update and delete use the result
// directly, so their variable must still be set.
auto env_find(const char *name) {
    auto &env = ops_double().env;
    return std::find_if(env.begin(), env.end(),
                        [&](const auto &kv) { return strcasecmp(kv.first.c_str(), name) == 0; });
}

}  // namespace

extern "C" {

// The manager's calls of the real registration pass through these
// (--wrap), which fail on request and keep the list of registered ids.
int __real_call_home_ds_event_register(ds_info_t *info);
void __real_call_home_ds_event_unregister(ds_info_t *info);

int __wrap_call_home_ds_event_register(ds_info_t *info) {
    // Compares id and version joined, such as "42:2.0", and fails before the real call, so nothing
    // is left to undo.
    if (std::string(info->id) + ":" + info->version == ops_double().fail_register) return 1;
    const int rc = __real_call_home_ds_event_register(info);
    auto &r = ops_double().registered;
    // An id enters the list once, even if it is registered again, and not at all when the real
    // call fails.
    if (rc == 0 && std::find(r.begin(), r.end(), info->id) == r.end()) r.push_back(info->id);
    return rc;
}

void __wrap_call_home_ds_event_unregister(ds_info_t *info) {
    __real_call_home_ds_event_unregister(info);
    auto &r = ops_double().registered;
    // Does nothing if the id is not in the list, so unregistering twice is harmless to it.
    r.erase(std::remove(r.begin(), r.end(), std::string(info->id)), r.end());
}

// As the real one leaves a signature without prompts or variables: ready to register.
uint32_t call_home_ds_content_reparse(ds_info_t *info) {
    if (info->id == ops_double().fail_reparse_id) return 1014;
    info->content->flags |= DS_FLAG_PROMPTS_SET | DS_FLAG_EVENT_TAGS_BOUND;
    return 0;
}

ds_var_t *call_home_ds_env_var_add(const char *name, const char *value) {
    ops_double().env.emplace_back(name, value);
    return var_record(name);
}

uint32_t call_home_ds_env_var_update(ds_var_t *var, const char *value) {
    auto it = env_find(var->name);
    if (it->second == value) return 4;
    it->second = value;
    return 0;
}

// Removes the entry but not the record from var_record, so a pointer handed out earlier stays
// valid.
void call_home_ds_env_var_del(ds_var_t *var) { ops_double().env.erase(env_find(var->name)); }

ds_var_t *call_home_ds_env_var_lkup(const char *name) {
    return env_find(name) == ops_double().env.end() ? nullptr : var_record(name);
}

uint32_t call_home_ds_env_var_cnt_get(void) { return static_cast<uint32_t>(ops_double().env.size()); }

int call_home_ds_env_all_get(char **names, char **values, uint32_t *count) {
    // The blocks get one slot more than there are variables, so an empty environment still yields
    // memory the caller can free.
    const auto &env = ops_double().env;
    *count = static_cast<uint32_t>(env.size());
    *names = static_cast<char *>(std::calloc(env.size() + 1, DS_VAR_NAME_MAX + 1));
    *values = static_cast<char *>(std::calloc(env.size() + 1, DS_VAR_VALUE_MAX + 1));
    // Slots are zeroed and one byte longer than the copy limit, so a cut string still ends in a
    // NUL.
    for (std::size_t i = 0; i < env.size(); ++i) {
        std::strncpy(*names + i * (DS_VAR_NAME_MAX + 1), env[i].first.c_str(), DS_VAR_NAME_MAX);
        std::strncpy(*values + i * (DS_VAR_VALUE_MAX + 1), env[i].second.c_str(), DS_VAR_VALUE_MAX);
    }
    return 0;
}

uint32_t call_home_ds_env_all_unset(void) {
    if (ops_double().env.empty()) return 4;
    ops_double().env.clear();
    return 0;
}

void call_home_ds_prompt_var_queue_ha_sync(const ds_info_t *info, bool) {
    ops_double().prompt_syncs.push_back(info->id);
}

}  // extern "C"
