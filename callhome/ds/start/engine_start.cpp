// Engine start and the bodies of its threads.
#include <qel/qel_thread.h>
#include <wob/ch_shim.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <cstdlib>

#include "ds/command_queue.h"
#include "ds/engine.h"
#include "ds/mgr/file_install.h"
#include "ds/mgr/mgr.h"
#include "ds/model/config.h"
#include "ds/start/start.h"
#include "ds/store/file.h"
#include "ds/update/update.h"
#include "em/core.h"

namespace {

void free_main_cmd(void *item) { std::free(item); }

void free_file_cmd(void *item) {
    std::free(static_cast<ds_file_cmd_t *>(item)->content);
    std::free(item);
}

// A queue no thread will serve, and the commands in it.
void drop(qel_dm_watched_queue queue, void (*free_cmd)(void *)) {
    void *item = nullptr;
    while (qel_dm_watched_queue_dequeue(queue, &item) == 0) free_cmd(item);
    qel_dm_watched_queue_destroy(&queue);
}

// Senders read the handle on their own threads: cleared first, so that
// later commands are refused, then the queue goes.
void abandon(qel_dm_watched_queue *queue, void (*free_cmd)(void *)) {
    drop(__atomic_exchange_n(queue, 0, __ATOMIC_ACQ_REL), free_cmd);
}

// The queue registered on a new dispatch manager: 0, or the failing call's
// code (traced by the step's own text) with the dispatch manager destroyed
// and the queue, which no thread will serve, cleared and dropped.
template <class CreateFailed, class RegisterFailed>
int qdm_init(qel_dm_handle *qdm, qel_dm_watched_queue *queue, const char *name, qel_dm_wq_handler handler,
             void (*free_cmd)(void *), CreateFailed &&create_failed, RegisterFailed &&register_failed) {
    int rc = qel_dm_create(qdm, name, 0);
    if (rc != 0) {
        create_failed(rc);
    } else if ((rc = qel_dm_watched_queue_register(*qdm, *queue, handler, nullptr)) != 0) {
        register_failed(rc);
        qel_dm_destroy(qdm);
    }
    if (rc != 0) {
        *qdm = 0;
        abandon(queue, free_cmd);
    }
    return rc;
}

[[noreturn]] void serve(qel_dm_handle qdm) {
    for (;;) {
        if (qel_dm_wait(qdm) == 22) break;
        qel_dm_dispatch(qdm);
    }
    // Only a destroyed dispatch manager ends the loop, and nothing destroys
    // these.
    qel_thread_exit(nullptr);
}

// Not on the standby of a duplex pair: its signatures come from the active
// unit.
void ds_file_bringup_process_create() {
    if (ch_shim_is_rf_duplex() && !ch_shim_is_rf_active()) {
        CH_TRACE(DS, TRACE, "Skip DS file bringup on standby side.");
        return;
    }
    if (ch_create_thread(call_home_ds_file_bringup, nullptr, "Call Home DSFileUp") != 0)
        CH_TRACE(DS, ERROR, "Failed to create DS file bring up process");
}

}  // namespace

extern "C" {

void call_home_ds_init(void) {
    call_home_ds_links_init();
    call_home_ds_mutext_init();
    call_home_ds_db_init();
    // Before any thread: the service loads the saved settings right after
    // the event manager is up, and an install must find the directory.
    call_home_ds_mgr_cfg_init();
    call_home_ds_update_req_id_init();
    call_home_ds_file_path_init();
    ds_watched_queue_init();
    ds_file_watched_queue_init();
    if (ch_create_thread(call_home_ds_process, nullptr, "Call Home DS") != 0)
        CH_TRACE(DS, ERROR, "failed to create DS process");
    if (ch_create_thread(call_home_ds_file_process, nullptr, "Call Home DSfile") != 0)
        CH_TRACE(DS, ERROR, "failed to create file process");
}

void *call_home_ds_process(void *) {
    wob::ds::Engine &e = wob::ds::engine();
    qel_dm_handle qdm = 0;
    // Without its dispatch manager the thread could serve nothing.
    if (const int rc = qdm_init(&qdm, &e.main_queue, "callhome DS QDM", ds_watched_queue_handle, free_main_cmd,
                                [](int rc) { CH_TRACE(DS, ERROR, "failed to create dm for call home ds, ret %d", rc); },
                                [](int rc) { CH_TRACE(DS, ERROR, "failed to register watched queue for ds (%d)", rc); });
        rc != 0) {
        CH_TRACE(DS, ERROR, "ds process failed to init dm, rc %d", rc);
        qel_thread_exit(nullptr);
    }
    if (!wob::ds::ds_timer_init(qdm)) {
        // No thread serves the queue from here on.
        qel_dm_destroy(&qdm);
        abandon(&e.main_queue, free_main_cmd);
        qel_thread_exit(nullptr);
    }
    CH_TRACE(DS, TRACE, "Waiting for EM init done.");
    ch_em_wait_for_init_done();
    ds_file_bringup_process_create();
    call_home_ds_periodic_update_register();
    serve(qdm);
}

void *call_home_ds_file_process(void *) {
    qel_dm_handle qdm = 0;
    if (const int rc = qdm_init(&qdm, &wob::ds::engine().file_queue, "callhome DS File QDM",
                                ds_file_queue_handle, free_file_cmd,
                                [](int rc) { CH_TRACE(DS, ERROR, "fail to create dm for file process, ret %d", rc); },
                                [](int rc) { CH_TRACE(DS, ERROR, "fail to register in file process(%d)", rc); });
        rc != 0) {
        CH_TRACE(DS, ERROR, "fail to init call home file qdm, rc %d", rc);
        qel_thread_exit(nullptr);
    }
    serve(qdm);
}

}  // extern "C"
