// The exported copies of the engine's records for clients: base
// information, the failure history and both kinds of statistics, each
// converted from the manager's copy into the records of wob/ch_ds.h; and
// the clears and HA bulk syncs that go with them.
#include <wob/ch_ds.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ds/alloc.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/run.h"
#include "ds/result.h"
#include "ds/text_table.h"

namespace {

using namespace wob::ds;

// The failure stage as clients read it.
const char *stage_text(uint32_t stage) {
    // Indexed by stage number, so the order must follow the stage codes: stage 3 reads "Parse".
    // The last argument below is the text for a stage outside the table.
    static constexpr const char *kText[] = {"Unknown", "Download", "File Save", "Parse",
                                            "Sign Verify", "Register", "Action"};
    return table_text(kText, stage, "Unknown");
}

// One of three overloads from which copy_out picks by entry type. Each expects a zeroed record,
// since the text copies stop one byte short of the field.
void fill(const ds_failure_t &entry, ds_failure_record_t &record) {
    safe_strncpy(record.id, entry.id, sizeof record.id - 1);
    safe_strncpy(record.name, entry.name, sizeof record.name - 1);
    record.stage = entry.stage;
    safe_strncpy(record.stage_text, stage_text(entry.stage), sizeof record.stage_text - 1);
    safe_strncpy(record.error, entry.error, sizeof record.error - 1);
    record.time_sec = entry.time.tv_sec;
    record.time_nsec = entry.time.tv_nsec;
}

void fill(const ds_run_stats_t &entry, ds_run_stats_record_t &record) {
    safe_strncpy(record.id, entry.id, sizeof record.id - 1);
    safe_strncpy(record.name, entry.name, sizeof record.name - 1);
    // Reduces the flag bit to a plain 0 or 1 for clients.
    record.deinstall = (entry.flags & DS_FLAG_DEINSTALL_AT_LIMIT) != 0 ? 1 : 0;
    record.exec_limit = entry.exec_limit;
    record.exec_count = entry.exec_count;
    record.avg_run_time = entry.avg_run_time;
    record.max_run_time = entry.max_run_time;
}

void fill(const ds_dnld_stats_t &entry, ds_dnld_stats_record_t &record) {
    record.kind = entry.kind;
    safe_strncpy(record.kind_text, call_home_ds_dnld_stat_type2str(entry.kind), sizeof record.kind_text - 1);
    record.success = entry.success;
    record.in_queue = entry.in_queue;
    record.failed = entry.failed;
    record.last_sec = entry.last.tv_sec;
    record.last_nsec = entry.last.tv_nsec;
}

// Takes the manager's copy and converts it entry by entry into a new
// array of records: 0, the copy's code, or 2 (outputs empty).
template <class Entry, class Record>
int copy_out(int (*take)(Entry **, uint32_t *), Record **array, uint32_t *count) {
    if (array == nullptr || count == nullptr) return static_cast<int>(kNoMemory);
    *array = nullptr;
    *count = 0;
    Entry *raw = nullptr;
    uint32_t n = 0;
    // Nothing is freed on this path, so a take function that fails must leave no array behind.
    if (const int rc = take(&raw, &n); rc != 0) return rc;
    // From here the manager's array is freed on each return, including the one for a failed
    // allocation. It is taken over before the empty check so that an array with no entries is
    // released too.
    std::unique_ptr<Entry, decltype(&std::free)> entries(raw, &std::free);
    if (n == 0 || raw == nullptr) return 0;
    auto *out = static_cast<Record *>(alloc_zeroed(sizeof(Record) * n));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error");
        return static_cast<int>(kNoMemory);
    }
    // The outputs are set only after all entries are converted, so a caller that gets an error
    // sees null and zero, not a partly filled array.
    for (uint32_t i = 0; i < n; ++i) fill(raw[i], out[i]);
    *array = out;
    *count = n;
    return 0;
}

}  // namespace

extern "C" {

// The manager already delivers these in the client's record type, so they go straight through
// without copy_out.
WOB_API int ch_ds_get_all_base_info(ds_base_info_t **array, uint32_t *count) {
    return call_home_ds_mgr_all_base_info_get(array, count);
}

WOB_API int ch_ds_get_failure(ds_failure_record_t **array, uint32_t *count) {
    return copy_out(call_home_ds_mgr_failure_copy, array, count);
}

WOB_API void ch_ds_clear_failure(void) {
    CH_TRACE(DS, TRACE, "Clear DS failure.");
    call_home_ds_mgr_failure_clear();
}

WOB_API void ch_ds_gsync_ds_failure(void) { call_home_ds_mgr_failure_gsync(); }

// Clients get a snapshot in an array of their own, which they release with free; later runs or a
// clear do not change it. The same holds for the failure and download copies.
WOB_API int ch_ds_get_run_stats(ds_run_stats_record_t **array, uint32_t *count) {
    return copy_out(call_home_ds_mgr_statistics_copy, array, count);
}

WOB_API void ch_ds_clear_run_stats(void) {
    CH_TRACE(DS, TRACE, "Clear DS runtime statistics.");
    call_home_ds_mgr_statistics_clear();
}

WOB_API int ch_ds_get_dnld_stats(ds_dnld_stats_record_t **array, uint32_t *count) {
    return copy_out(call_home_ds_mgr_dnld_statistics_copy, array, count);
}

WOB_API void ch_ds_clear_dnld_stats(void) {
    CH_TRACE(DS, TRACE, "Clear DS download statistics.");
    call_home_ds_mgr_dnld_statistics_clear();
}

// The bulk sync for the download counters; the run statistics have no bulk sync entry of their own
// here.
WOB_API void ch_ds_gsync_dnld_stats(void) { call_home_ds_mgr_statistics_gsync(); }

WOB_API void ch_ds_gsync_all_ds_info(void) { call_home_ds_mgr_all_info_gsync(); }

}  // extern "C"
