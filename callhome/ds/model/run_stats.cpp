/*
 * Carries the run statistics of installed signatures outward: as an HA record for one signature,
 * as an array covering the whole list, and as the check that acts on an execution limit. The
 * statistics are only read here; counting the runs happens elsewhere. When a limit is reached, the
 * check sends a command with the id and leaves the record itself untouched.
 */
#include "ds/model/run_stats.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/alloc.h"
#include "ds/command_queue.h"
#include "ds/engine.h"
#include "ha/ha_sync.h"

void ds_run_stats_record_fill(const ds_info_t *info, ds_run_stats_record_t *record) {
    std::memset(record, 0, sizeof *record);
    safe_strncpy(record->id, info->id, sizeof record->id - 1);
    safe_strncpy(record->name, info->name, sizeof record->name - 1);
    // A record without content counts as not asking for deinstallation, the same reading as in the
    // limit check.
    record->deinstall =
        info->content != nullptr && (info->content->flags & DS_FLAG_DEINSTALL_AT_LIMIT) != 0;
    record->exec_limit = info->exec_limit;
    record->exec_count = info->run_stats.exec_count;
    record->avg_run_time = info->run_stats.avg_run_time;
    record->max_run_time = info->run_stats.max_run_time;
}

int call_home_ds_statistics_copy(ds_run_stats_t **array, uint32_t *count) {
    if (array == nullptr || count == nullptr) return 2;
    *array = nullptr;
    *count = 0;
    // The size and the walk below must see the same list, so the mutex has to be held throughout.
    const wob::ds::IdList &installed = wob::ds::engine().installed;
    const size_t n = installed.size();
    if (n == 0) {
        CH_TRACE(DS, TRACE, "NO ds in database");
        return 0;
    }
    auto *out = static_cast<ds_run_stats_t *>(wob::ds::alloc_zeroed(n * sizeof(ds_run_stats_t)));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error for statistics buf");
        return 2;
    }
    size_t i = 0;
    installed.each([&](void *r) {
        const auto *info = static_cast<const ds_info_t *>(r);
        ds_run_stats_t &s = out[i++];
        s.exec_count = info->run_stats.exec_count;
        s.avg_run_time = info->run_stats.avg_run_time;
        s.max_run_time = info->run_stats.max_run_time;
        safe_strncpy(s.id, info->id, sizeof s.id - 1);
        safe_strncpy(s.name, info->name, sizeof s.name - 1);
        // Only flags up to 0x80 fit: content flags 0x224 arrive as 0x24, which keeps
        // DS_FLAG_REGISTERED and DS_FLAG_DEINSTALL_AT_LIMIT and drops DS_FLAG_IMMEDIATE.
        s.flags = info->content != nullptr ? static_cast<uint8_t>(info->content->flags & 0xff) : 0;
        s.exec_limit = info->exec_limit;
    });
    *array = out;
    *count = static_cast<uint32_t>(n);
    return 0;
}

void call_home_ds_run_stats_ha_sync(const ds_info_t *info, bool bulk) {
    if (info == nullptr) return;
    ds_run_stats_record_t record;
    ds_run_stats_record_fill(info, &record);
    ch_ha_sync_run_stats(&record, bulk);
}

void call_home_ds_max_exec_limit_check(const ds_info_t *info) {
    if (info == nullptr) return;
    CH_TRACE(DS, TRACE, "execution limit %d, excuted %d times", static_cast<int>(info->exec_limit),
             static_cast<int>(info->run_stats.exec_count));
    // A limit of 0 means none. With a limit of 5, a count of 4 returns here, while 5 or more goes
    // on, so each further check past the limit sends the command again.
    if (info->exec_limit == 0 || info->run_stats.exec_count < info->exec_limit) return;
    const bool deinstall =
        info->content != nullptr && (info->content->flags & DS_FLAG_DEINSTALL_AT_LIMIT) != 0;
    char id[sizeof info->id] = {};
    safe_strncpy(id, info->id, sizeof id - 1);
    // The content flag chooses between removing the signature and only terminating it; without
    // content it is terminated.
    call_home_ds_main_cmd_send(deinstall ? DS_MAIN_CMD_DEINSTALL : DS_MAIN_CMD_TERMINATE, id);
}
