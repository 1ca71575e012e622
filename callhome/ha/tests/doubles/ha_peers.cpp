/*
 * Logs what the HA records hand to the statistics tables and the signature engine, and what the
 * senders pass to ch_shim_ha_sync, so a test can compare both. Calls and sent records collect in
 * separate lists, and one mutex guards them together with the state the bulk-sync doubles send. A
 * test calls reset() first, which installs the hook and the engine table, then set_state() if a
 * bulk sync should send entries, and reads copies afterwards.
 */
#include "ha_peers.h"

#include <cstring>
#include <mutex>

#include "common/shim_hook.h"
#include "db/mgr/mgr.h"
#include "ha/ha_engine.h"
#include "ha/ha_sync.h"

namespace wob::test {
namespace {

std::mutex g_mu;
std::vector<PeerCall> g_calls;
std::vector<SentRecord> g_sent;
std::vector<ch_stats_entry> g_global;
std::vector<ds_dnld_stats_record_t> g_dnld;

// Takes the whole object representation, embedded NULs and padding included, so T has to be
// trivially copyable.
template <typename T>
std::string bytes_of(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

void record(PeerCall call) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back(std::move(call));
}

// Copies the data during the call, because a sender's buffer may be freed or leave scope right
// after it. Null data leaves the string empty while type and size keep what was told.
void watch(const ch_ha_sync_record *r, uint8_t flag) {
    std::lock_guard<std::mutex> lock(g_mu);
    SentRecord s{r->type, r->size, {}, flag};
    if (r->data != nullptr && r->size > 0) s.data.assign(static_cast<const char *>(r->data), size_t(r->size));
    g_sent.push_back(std::move(s));
}

// The signature engine's side, handed to the HA records by reset().
void ds_apply_ds_file(const char *id, const char *text) { record({"ch_ds_apply_ds_file", id, text, ""}); }
// The id and name are read up to their NUL, which the apply handler has put within each field
// beforehand.
void ds_apply_run_stats(const ds_run_stats_record_t *r) {
    record({"ch_ds_apply_run_stats", r->id, r->name, bytes_of(*r)});
}
void ds_apply_dnld_stats(const ds_dnld_stats_record_t *r) {
    record({"ch_ds_apply_dnld_stats", r->kind_text, "", bytes_of(*r)});
}
void ds_apply_ds_failure(const ds_failure_record_t *r) {
    record({"ch_ds_apply_ds_failure", r->id, r->error, bytes_of(*r)});
}
void ds_apply_prompt_var(const char *id, const ds_prompt_value_t *r) {
    record({"ch_ds_apply_prompt_var", id, r->name, bytes_of(*r)});
}
void ds_gsync_all_ds_info(void) { record({"ch_ds_gsync_all_ds_info", "", "", ""}); }
void ds_gsync_dnld_stats(void) {
    record({"ch_ds_gsync_dnld_stats", "", "", ""});
    // Copied under the lock and sent after its release: each send comes back through watch, which
    // locks g_mu itself, and std::mutex is not recursive.
    std::vector<ds_dnld_stats_record_t> dnld;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        dnld = g_dnld;
    }
    for (const auto &d : dnld) ch_ha_sync_dnld_stats(&d, true);
}
void ds_gsync_ds_failure(void) { record({"ch_ds_gsync_ds_failure", "", "", ""}); }

// Filled by position, so the order must follow the fields of ch_ha_engine; the last three share
// one type, and a swap among them would still compile. Static storage keeps the table alive for
// the pointer the engine link holds.
constexpr ch_ha_engine kEngine{ds_apply_ds_file,    ds_apply_run_stats,      ds_apply_dnld_stats,
                               ds_apply_ds_failure, ds_apply_prompt_var,     ds_gsync_all_ds_info,
                               ds_gsync_dnld_stats, ds_gsync_ds_failure};

}  // namespace

void HaPeers::reset() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
    g_sent.clear();
    g_global.clear();
    g_dnld.clear();
    ch_shim_set_ha_sync_hook(watch);
    ch_ha_set_engine(&kEngine);
}

std::vector<PeerCall> HaPeers::calls() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_calls;
}

std::vector<SentRecord> HaPeers::sent() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_sent;
}

// Replaces both lists whole; reset() empties them, so call this after it.
void HaPeers::set_state(std::vector<ch_stats_entry> global, std::vector<ds_dnld_stats_record_t> dnld) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_global = std::move(global);
    g_dnld = std::move(dnld);
}

}  // namespace wob::test

using wob::test::bytes_of;
using wob::test::record;

// Defined outside the namespace, with the names the apply handlers and ch_ha_do_gsync call.
void ch_mgr_apply_global_stats_entry(const ch_stats_entry *e) {
    record({"ch_mgr_apply_global_stats_entry", "", "", bytes_of(*e)});
}
void ch_mgr_apply_profile_stats_entry(const char *profile, const ch_stats_entry *e) {
    record({"ch_mgr_apply_profile_stats_entry", profile, "", bytes_of(*e)});
}
void ch_mgr_gsync_global_stats(void) {
    record({"ch_mgr_gsync_global_stats", "", "", ""});
    // Same copy-then-send order as ds_gsync_dnld_stats, as watch needs the mutex during each send.
    std::vector<ch_stats_entry> global;
    {
        std::lock_guard<std::mutex> lock(wob::test::g_mu);
        global = wob::test::g_global;
    }
    for (const ch_stats_entry &e : global) ch_ha_sync_global_stats_entry(&e, true);
}
void ch_mgr_gsync_all_profile_stats(void) { record({"ch_mgr_gsync_all_profile_stats", "", "", ""}); }
