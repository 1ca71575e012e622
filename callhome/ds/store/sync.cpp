/*
 * Sends every installed signature through the HA sync calls in two steps: ids, statistics and
 * prompt values are copied out of the installed list under the signature mutex, then each file is
 * read and sent together with those copies. The copies own their data, so a signature removed
 * between the two steps leaves no dangling pointer. A file that cannot be read is traced, and that
 * signature's statistics and prompt values are still sent.
 */
#include "ds/store/sync.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <wob/ch_trace.h>

#include "ds/lock.h"
#include "ds/model/action.h"
#include "ds/model/installed.h"
#include "ds/model/run_stats.h"
#include "ds/model/var.h"
#include "ds/store/file.h"
#include "ha/ha_sync.h"

namespace wob::ds {
namespace {

struct Snapshot {
    std::string id;
    ds_run_stats_record_t stats;
    std::vector<ds_prompt_value_t> prompts;
};

std::vector<Snapshot> take_snapshot() {
    std::vector<Snapshot> out;
    DsLock lock;
    for (qel_list_elem *e = qel_list_get_head(call_home_ds_list_get()); e != nullptr;
         e = ds_list_elem_next(e)) {
        const auto *info = static_cast<const ds_info_t *>(ds_list_elem_data(e));
        Snapshot &s = out.emplace_back();
        s.id = info->id;
        ds_run_stats_record_fill(info, &s.stats);
        // Without content there are no prompt values to copy, but the id and the statistics stay
        // in the snapshot.
        if (info->content == nullptr) continue;
        for (void *p = qel_queue_peek_head(&info->content->prompt_vars); p != nullptr;
             p = qel_queue_get_next(p)) {
            const auto *pv = static_cast<const ds_prompt_var_t *>(p);
            ds_prompt_value_t &r = s.prompts.emplace_back(ds_prompt_value_t{});
            snprintf(r.name, sizeof r.name, "%s", pv->var.name);
            snprintf(r.value, sizeof r.value, "%s", pv->var.value);
            snprintf(r.prompt, sizeof r.prompt, "%s", pv->prompt);
        }
    }
    return out;
}

}  // namespace

void ds_all_info_gsync() {
    CH_TRACE(DS, TRACE, "Do gsync on all ds info.");
    // Files are read after the mutex is released: no disk work under it.
    for (const Snapshot &s : take_snapshot()) {
        char path[DS_PATH_MAX + 1];
        call_home_ds_file_path_compose(path, s.id.c_str());
        // Frees each text at the end of its round, so only one file is held in memory.
        std::unique_ptr<char, decltype(&free)> text(call_home_ds_file_read(path), &free);
        if (text)
            ch_ha_sync_ds_file(s.id.c_str(), text.get(), true);
        else
            CH_TRACE(DS, ERROR, "Fail to read in ds file %s", path);
        ch_ha_sync_run_stats(&s.stats, true);
        for (const ds_prompt_value_t &r : s.prompts) ch_ha_sync_ds_prompt_var(s.id.c_str(), &r, true);
    }
}

}  // namespace wob::ds

extern "C" void call_home_ds_all_info_gsync(void) { wob::ds::ds_all_info_gsync(); }
