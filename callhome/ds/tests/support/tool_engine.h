// The engine as the fuzz targets and benchmarks run it, in one process with
// no threads of its own: links, lists, queues, the call-home database with its
// built-in profile, the engine's configuration. The feature stays off (no
// mandatory settings), so installs register nothing.
#pragma once

#include <cstdlib>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/event_group.h"
#include "db/profile/profile.h"
#include "ds/command_queue.h"
#include "ds/engine.h"
#include "ds/model/config.h"
#include "ds/start/start.h"

namespace wob::ds::test {

inline void open_tool_engine() {
    call_home_ds_links_init();
    call_home_ds_db_init();
    if (ds_watched_queue_init() != 0 || ds_file_watched_queue_init() != 0) std::abort();
    ch_database_lock();
    ch_init_database();
    ch_init_event();
    ch_init_profiles();
    call_home_ds_cfg_init();
    ch_database_unlock();
}

// Frees what the engine queued for its threads, as if they had run it.
inline void drain_tool_queues() {
    void *item = nullptr;
    while (qel_dm_watched_queue_dequeue(engine().file_queue, &item) == 0) {
        std::free(static_cast<ds_file_cmd_t *>(item)->content);
        std::free(item);
    }
    while (qel_dm_watched_queue_dequeue(engine().main_queue, &item) == 0) std::free(item);
}

}  // namespace wob::ds::test
