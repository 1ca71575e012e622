// The handlers of the engine's two command queues and the requisite batch.
// They run on the queues' threads with no engine lock held; each manager
// operation takes its own.
#include <qel/qel_thread.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "ds/command_queue.h"
#include "ds/mgr/mgr.h"
#include "ds/msg/action_do.h"
#include "ds/run/pause.h"
#include "ds/run/requisite.h"
#include "ds/start/start.h"
#include "ds/store/file.h"

namespace {

// Caps one batch so that a long requisite queue cannot hold the engine thread: at most five
// actions run per command, with a pause after each.
constexpr int kRequisiteRounds = 5;
constexpr int kRequisitePauseMs = 500;

// Takes every queued item, hands it to handle and frees it.
template <class Cmd, class Handle>
void drain(qel_dm_watched_queue queue, Handle &&handle) {
    // Runs until dequeue returns nonzero, so one wakeup may serve many commands. The item is freed
    // as soon as handle returns, so a handler must not keep a pointer into it.
    void *item = nullptr;
    while (qel_dm_watched_queue_dequeue(queue, &item) == 0) {
        auto *cmd = static_cast<Cmd *>(item);
        handle(*cmd);
        std::free(cmd);
        qel_thread_may_yield();
    }
}

}  // namespace

extern "C" {

void ds_watched_queue_handle(qel_dm_watched_queue queue, void *) {
    if (queue == 0) {
        CH_TRACE(DS, ERROR, "queue is NULL");
        return;
    }
    // Only the command block is freed, by drain; cmd.text gets no free of its own here, unlike the
    // content of a file command.
    drain<ds_main_cmd_t>(queue, [](ds_main_cmd_t &cmd) {
        CH_TRACE(DS, TRACE, "ds watched queue, opcode %d", cmd.opcode);
        switch (cmd.opcode) {
        case DS_MAIN_CMD_DEINSTALL:
            call_home_ds_mgr_deinstall(cmd.text);
            break;
        case DS_MAIN_CMD_TERMINATE:
            call_home_ds_mgr_ds_terminate(cmd.text);
            break;
        case DS_MAIN_CMD_REQUISITE:
            ds_main_cmd_requisite_handle();
            break;
        default:
            CH_TRACE(DS, ERROR, "Unknown opcode=%d", cmd.opcode);
            break;
        }
    });
}

void ds_file_queue_handle(qel_dm_watched_queue queue, void *) {
    if (queue == 0) {
        CH_TRACE(DS, ERROR, "queue is NULL");
        return;
    }
    drain<ds_file_cmd_t>(queue, [](ds_file_cmd_t &cmd) {
        CH_TRACE(DS, TRACE, "process ds watched queue, opcode %d", cmd.opcode);
        switch (cmd.opcode) {
        case DS_FILE_CMD_WRITE:
            // The result is dropped: whoever queued the write has long returned, so a disk failure
            // shows only in the trace.
            call_home_ds_disk_file_write(cmd.id, cmd.content, cmd.length);
            break;
        case DS_FILE_CMD_REMOVE:
            call_home_ds_disk_file_remove(cmd.id);
            break;
        default:
            CH_TRACE(DS, ERROR, "Unknown opcode=%d", cmd.opcode);
            break;
        }
        // The command owns its content buffer, so it is freed here for every opcode, before drain
        // frees the command. A remove carries null, which free accepts.
        std::free(cmd.content);
    });
}

// With seven entries queued, the first call runs five and sends the command again for the other
// two; the next call runs those, gets null in its third round and returns.
void ds_main_cmd_requisite_handle(void) {
    for (int round = 1; round <= kRequisiteRounds; ++round) {
        ds_requisite_t *req = call_home_ds_mgr_requisite_get();
        if (req == nullptr) return;
        CH_TRACE(DS, TRACE, "ds %s version %s %s-requisite, counter #%d", req->ds_id, req->version,
                 req->kind == DS_REQ_PRE ? "pre" : "post", round);
        // A failed action is only logged; its entry is freed like the others and the batch goes
        // on.
        if (const int rc = call_home_ds_requisite_do(req->action); rc != 0)
            CH_TRACE(DS, ERROR, "fail to do action, rc %d", rc);
        call_home_ds_requisite_entry_free(req);
        wob::common::pause(wob::ds::kPausePercent, kRequisitePauseMs);
    }
    // Other engine commands are served before the next batch.
    if (call_home_ds_mgr_req_queue_size_get() > 0) {
        CH_TRACE(DS, TRACE, "ds requisite queue is not empty yet");
        call_home_ds_main_cmd_send(DS_MAIN_CMD_REQUISITE, nullptr);
    }
}

}  // extern "C"
