/*
 * Counts signature downloads in two engine entries, one for each kind, and passes changes on to
 * the HA side. An update, a clear or a full resend turns an entry into a flat record and hands it
 * to the sync call. In the other direction, a received entry overwrites the local one and is not
 * sent again. The code relies on an entry's kind being equal to its index in the engine's array,
 * which start-up and clearing both establish.
 */
#include "ds/model/dnld_stats.h"

#include <qel/qel_time.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/alloc.h"
#include "ds/engine.h"
#include "ha/ha_sync.h"

namespace {

constexpr uint32_t kKinds = 2;

// The bulk flag separates a full resend from the sending of a single change.
void sync(const ds_dnld_stats_t &entry, bool bulk) {
    ds_dnld_stats_record_t record;
    ds_dnld_stats_record_fill(&entry, &record);
    ch_ha_sync_dnld_stats(&record, bulk);
}

}  // namespace

const char *call_home_ds_dnld_stat_type2str(uint32_t kind) {
    return kind == DS_DNLD_PERIODIC ? "Periodic" : kind == DS_DNLD_ONDEMAND ? "Ondemand" : "Unknown";
}

void ds_dnld_stats_record_fill(const ds_dnld_stats_t *entry, ds_dnld_stats_record_t *record) {
    // Clears the padding and the unused end of the kind text too, so the shortened copy below is
    // always terminated and no stray stack bytes go out with the record.
    std::memset(record, 0, sizeof *record);
    record->kind = entry->kind;
    safe_strncpy(record->kind_text, call_home_ds_dnld_stat_type2str(entry->kind),
                 sizeof record->kind_text - 1);
    record->success = entry->success;
    record->in_queue = entry->in_queue;
    record->failed = entry->failed;
    record->last_sec = entry->last.tv_sec;
    record->last_nsec = entry->last.tv_nsec;
}

void call_home_ds_dnld_statistics_update(uint32_t kind, uint32_t event) {
    // The kind is used as an array index below. The event has to be checked as well, because
    // whatever is neither a start nor a failure would be counted as a success.
    if (kind >= kKinds || event > DS_DNLD_SUCCEEDED) {
        CH_TRACE(DS, ERROR, "Invalid dnld type %d, event %d", static_cast<int>(kind), static_cast<int>(event));
        return;
    }
    ds_dnld_stats_t &e = wob::ds::engine().dnld[kind];
    if (event == DS_DNLD_STARTED) {
        ++e.in_queue;
    } else {
        // After two starts and one failure, in_queue is 1 and failed is 1. Both outcomes set the
        // finish time; a start leaves it alone.
        ++(event == DS_DNLD_FAILED ? e.failed : e.success);
        // A download that ends after the statistics were cleared finds none
        // in queue.
        if (e.in_queue > 0) --e.in_queue;
        qel_time_get_timespec_realtime(&e.last);
    }
    sync(e, false);
}

int call_home_ds_dnld_statistics_copy(ds_dnld_stats_t **array, uint32_t *count) {
    if (array == nullptr || count == nullptr) return 2;
    *array = nullptr;
    *count = 0;
    auto *out = static_cast<ds_dnld_stats_t *>(wob::ds::alloc_zeroed(sizeof(ds_dnld_stats_t) * kKinds));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error for dnld statistics buf");
        return 2;
    }
    // The caller gets a snapshot that later updates do not change.
    std::memcpy(out, wob::ds::engine().dnld, sizeof(ds_dnld_stats_t) * kKinds);
    *array = out;
    *count = kKinds;
    return 0;
}

void call_home_ds_dnld_stats_entry_apply(const ds_dnld_stats_t *entry) {
    if (entry == nullptr) return;
    if (entry->kind >= kKinds) {
        CH_TRACE(DS, ERROR, "Invalid dnld type %d", static_cast<int>(entry->kind));
        return;
    }
    // The whole entry is replaced, not added to, so applying the same one twice does no harm. The
    // kind that selects the slot is also the kind stored there.
    wob::ds::engine().dnld[entry->kind] = *entry;
}

void call_home_ds_dnld_statistics_clear(void) {
    for (uint32_t k = 0; k < kKinds; ++k) {
        ds_dnld_stats_t &e = wob::ds::engine().dnld[k];
        e = ds_dnld_stats_t{};
        // The reset sets the kind to 0, so it must be restored before the entry is sent. Otherwise
        // the on-demand entry would go out as a periodic one.
        e.kind = k;
        sync(e, false);
    }
}

void call_home_ds_dnld_statistics_gsync(void) {
    CH_TRACE(DS, TRACE, "Do gsync on DS download stats.");
    for (const ds_dnld_stats_t &e : wob::ds::engine().dnld) sync(e, true);
}
