#include "engine_double.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <wob/ch_ds.h>
#include <wob/ch_pf_event.h>

namespace wob::test {
namespace {

// mu guards the two lists and the hook. cv is signalled when a delivery is added, not when a plain
// call is recorded.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<Delivery> deliveries;
    std::function<void(const Delivery &)> hook;
};

// The first caller creates the object, and C++ makes concurrent first callers wait for that one
// construction. It is never deleted, so no destructor runs at exit under a thread still using it.
State &state() {
    static State *s = new State;  // callback threads outlive main
    return *s;
}

void record(const char *name) {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.calls.emplace_back(name);
}

// The contexts are copied before the lock is taken, so the stored Delivery does not depend on info
// after the callback returns. A null info leaves kind and ctx at their defaults.
void deliver(const char *function, const ch_em_event_cb_info *info) {
    Delivery d;
    d.function = function;
    if (info != nullptr) {
        d.kind = info->subscriber_kind;
        d.ctx.assign(info->ctx, info->ctx + info->count);
    }
    // Zero-filled, so the recorded thread name is empty if the lookup fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    d.thread = name;
    State &s = state();
    std::function<void(const Delivery &)> hook;
    {
        std::lock_guard lock(s.mu);
        s.calls.emplace_back(function);
        s.deliveries.push_back(d);
        // The hook is copied under the lock and called after it is released. A hook may then
        // block, or call reset, set_hook or deliveries, without deadlocking on the non-recursive
        // mutex. Replacing the hook does not stop a copy already running.
        hook = s.hook;
    }
    s.cv.notify_all();
    if (hook) hook(d);
}

// Answers a list query with success and no elements; either output pointer may be null.
template <class T>
int empty_array(T **array, uint32_t *count) {
    if (array != nullptr) *array = nullptr;
    if (count != nullptr) *count = 0;
    return 0;
}

}  // namespace

// Does not wait for callbacks in progress: one that reaches the lock after this call is recorded
// in the cleared lists.
void EngineDouble::reset() {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.calls.clear();
    s.deliveries.clear();
    s.hook = nullptr;
}

std::vector<std::string> EngineDouble::calls() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.calls;
}

std::vector<Delivery> EngineDouble::deliveries() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.deliveries;
}

// Counts deliveries since the last reset, including those that came before the call, so it returns
// at once when n are already there. True means recorded, not finished: the hook of the n-th
// delivery may still be running.
bool EngineDouble::wait_deliveries(size_t n, std::chrono::milliseconds bound) {
    State &s = state();
    std::unique_lock lock(s.mu);
    return s.cv.wait_for(lock, bound, [&] { return s.deliveries.size() >= n; });
}

void EngineDouble::set_hook(std::function<void(const Delivery &)> hook) {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.hook = std::move(hook);
}

}  // namespace wob::test

using wob::test::deliver;
using wob::test::empty_array;
using wob::test::record;

extern "C" {

void ch_handle_event(ch_em_event_cb_info *info) { deliver("ch_handle_event", info); }
void ch_ds_handle_event(ch_em_event_cb_info *info) { deliver("ch_ds_handle_event", info); }
// This callback has no record to copy, hence the null.
void ch_ds_start_periodic_update(void) { deliver("ch_ds_start_periodic_update", nullptr); }

// The database's copy of the platform's event groups, without actions.
int ch_mgr_get_all_event_groups(ch_event_group **array, uint32_t *count) {
    // The platform hands over one heap block, which is released here on each path once it has been
    // received.
    void *table = nullptr;
    int n = 0;
    ch_pf_get_supported_event_groups(&table, &n);
    *array = nullptr;
    *count = 0;
    // Both outputs are already cleared, so a caller that gets 2 sees a null array and a count of
    // 0.
    if (table == nullptr) return 2;
    // Room for at least one group is requested, because calloc of zero elements may return null
    // and an empty table would then look like a failed allocation.
    auto *out = static_cast<ch_event_group *>(std::calloc(size_t(n > 0 ? n : 1), sizeof(ch_event_group)));
    if (out == nullptr) {
        std::free(table);
        return 2;
    }
    // Each group is followed by its actions.
    const auto *p = static_cast<const unsigned char *>(table);
    for (int i = 0; i < n; ++i) {
        // The groups sit at varying offsets in a byte block, so each is copied out with memcpy
        // rather than read through a cast pointer that might be misaligned.
        std::memcpy(&out[i], p, sizeof(ch_event_group));
        // The step depends on the group just copied: one with 3 actions moves p by one group and
        // three actions, one with none by the group alone.
        p += sizeof(ch_event_group) + out[i].action_count * sizeof(ch_event_action);
    }
    std::free(table);
    *array = out;
    *count = uint32_t(n);
    return 0;
}

void ch_ds_init(void) { record("ch_ds_init"); }
bool ch_ds_is_default_config(void) { record("ch_ds_is_default_config"); return true; }
int ch_ds_set_all_default(void) { record("ch_ds_set_all_default"); return 0; }
uint32_t ch_ds_get_env_var_cnt(void) { record("ch_ds_get_env_var_cnt"); return 0; }
int ch_ds_get_all_env_var(char **names, char **values, uint32_t *count) {
    record("ch_ds_get_all_env_var");
    // empty_array clears a single array, so the second one is cleared here.
    if (values != nullptr) *values = nullptr;
    return empty_array(names, count);
}
int ch_ds_set_env_var(bool, const char *, const char *) { record("ch_ds_set_env_var"); return 0; }
int ch_ds_set_default_env_var(const char *) { record("ch_ds_set_default_env_var"); return 0; }
void ch_ds_get_profile(char *out) {
    record("ch_ds_get_profile");
    // Writes just the terminator, so the caller's buffer needs room for one character.
    if (out != nullptr) out[0] = '\0';
}
int ch_ds_set_profile(const char *) { record("ch_ds_set_profile"); return 0; }
int ch_ds_set_default_profile(void) { record("ch_ds_set_default_profile"); return 0; }
// Fixed answer: it stays true even after ch_ds_set_global_status(false), which is recorded but not
// remembered.
bool ch_ds_get_global_status(void) { record("ch_ds_get_global_status"); return true; }
int ch_ds_set_global_status(bool) { record("ch_ds_set_global_status"); return 0; }
int ch_ds_set_default_global_status(void) { record("ch_ds_set_default_global_status"); return 0; }
void ch_ds_on_mandatory_cfg_change(bool) { record("ch_ds_on_mandatory_cfg_change"); }
void ch_ds_on_profile_create(const struct ch_profile_ *) { record("ch_ds_on_profile_create"); }
void ch_ds_on_profile_remove(const struct ch_profile_ *) { record("ch_ds_on_profile_remove"); }
void ch_ds_on_profile_status_change(const struct ch_profile_ *) {
    record("ch_ds_on_profile_status_change");
}
void ch_ds_apply_ds_file(const char *, const char *) { record("ch_ds_apply_ds_file"); }
void ch_ds_apply_run_stats(const ds_run_stats_record_t *) { record("ch_ds_apply_run_stats"); }
void ch_ds_apply_dnld_stats(const ds_dnld_stats_record_t *) { record("ch_ds_apply_dnld_stats"); }
void ch_ds_apply_ds_failure(const ds_failure_record_t *) { record("ch_ds_apply_ds_failure"); }
void ch_ds_apply_prompt_var(const char *, const ds_prompt_value_t *) {
    record("ch_ds_apply_prompt_var");
}
char *ch_ds_get_nvconfig(void) { record("ch_ds_get_nvconfig"); return nullptr; }
void ch_ds_parse_nvconfig(const char *) { record("ch_ds_parse_nvconfig"); }
int ch_ds_load_file(const char *) { record("ch_ds_load_file"); return 0; }
int ch_ds_get_all_base_info(ds_base_info_t **array, uint32_t *count) {
    record("ch_ds_get_all_base_info");
    return empty_array(array, count);
}
int ch_ds_deinstall(const char *) { record("ch_ds_deinstall"); return 0; }
int ch_ds_download(const char *) { record("ch_ds_download"); return 0; }
int ch_ds_get_all_prompt_var(const char *, ds_prompt_value_t **array, uint32_t *count) {
    record("ch_ds_get_all_prompt_var");
    return empty_array(array, count);
}
int ch_ds_set_prompt_var(const char *, const ds_prompt_value_t *, int32_t) {
    record("ch_ds_set_prompt_var");
    return 0;
}
// Accepts any value and leaves the caller's struct untouched.
int ch_ds_verify_prompt_var(const char *, ds_prompt_value_t *) {
    record("ch_ds_verify_prompt_var");
    return 0;
}
int ch_ds_install_immediate(const char *) { record("ch_ds_install_immediate"); return 0; }
int ch_ds_get_failure(ds_failure_record_t **array, uint32_t *count) {
    record("ch_ds_get_failure");
    return empty_array(array, count);
}
void ch_ds_clear_failure(void) { record("ch_ds_clear_failure"); }
void ch_ds_gsync_ds_failure(void) { record("ch_ds_gsync_ds_failure"); }
int ch_ds_get_run_stats(ds_run_stats_record_t **array, uint32_t *count) {
    record("ch_ds_get_run_stats");
    return empty_array(array, count);
}
void ch_ds_clear_run_stats(void) { record("ch_ds_clear_run_stats"); }
int ch_ds_get_dnld_stats(ds_dnld_stats_record_t **array, uint32_t *count) {
    record("ch_ds_get_dnld_stats");
    return empty_array(array, count);
}
void ch_ds_clear_dnld_stats(void) { record("ch_ds_clear_dnld_stats"); }
void ch_ds_gsync_dnld_stats(void) { record("ch_ds_gsync_dnld_stats"); }
void ch_ds_gsync_all_ds_info(void) { record("ch_ds_gsync_all_ds_info"); }
void ch_ds_show_failure(char **out) { record("ch_ds_show_failure"); if (out) *out = nullptr; }
void ch_ds_show_global(char **out) { record("ch_ds_show_global"); if (out) *out = nullptr; }
void ch_ds_show_statistics(char **out) {
    record("ch_ds_show_statistics");
    if (out) *out = nullptr;
}
void ch_ds_show_dnld_stats(char **out) {
    record("ch_ds_show_dnld_stats");
    if (out) *out = nullptr;
}
// Returns 1 and no text, unlike the engine's other int functions here, which return 0.
int ch_ds_show_content(char **out, const char *, int) {
    record("ch_ds_show_content");
    if (out) *out = nullptr;
    return 1;
}

}  // extern "C"
