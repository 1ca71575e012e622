// Test doubles of the operations the client API reaches in the areas below
// it: the database's locked operations (global settings over the real
// configuration record, profiles and statistics kept here), the service's
// start-up, stored document and registration-info exchange, on-demand
// messages and the signature engine. Every call is recorded by name with its
// arguments. Linked into tests only.
#pragma once

#include <wob/ch_ds.h>
#include <wob/ch_lib.h>
#include <wob/ch_stats.h>

#include <functional>
#include <string>
#include <vector>

namespace wob::doubles {

// Every recorded call, oldest first: "name(arg,arg)" with texts as given
// ("(null)" for a null pointer) and integers in decimal.
std::vector<std::string> service_calls();
std::string last_service_call();
void clear_service_calls();
// Off: nothing is recorded (for benchmarks).
void set_recording(bool on);

// ch_start: the result the next start gives (0 by default); it starts the
// real event manager on success.
void set_start_result(int rc);
int start_count();
// Runs inside ch_start, before it returns (e.g. to hold it on a latch).
void set_start_hook(std::function<void()> hook);

// Non-zero: the configuration document cannot be built (0 by default).
void set_save_result(int rc);
// ch_ondemand_test_profile's result and reasons.
void set_test_profile_result(int rc, uint16_t reasons);
// ch_request_backend_status: its result and the status it writes.
void set_backend_status(int rc, const ch_backend_status &status);

// Statistics: entries of the global table (kept sorted by key), or of a
// profile's table.
void add_stats_entry(const char *profile, const ch_stats_entry &entry);

// The signature engine's lists and answers.
struct DsState {
    std::vector<ds_base_info_t> base;
    std::vector<ds_failure_record_t> failures;
    std::vector<ds_run_stats_record_t> runs;
    std::vector<ds_dnld_stats_record_t> dnld;
    std::vector<ds_prompt_value_t> prompts;
    std::vector<ch_lib_ds_env_var> env;
    std::string content = "content";
    int install_rc = 0;
    int list_rc = 0;
    bool global_status = true;
    std::string profile = "ZarvoDUV-1";
};
DsState &ds_state();

// Back to a fresh service: settings, profiles (only the built-in one),
// statistics, answers and records.
void reset_service();

}  // namespace wob::doubles
