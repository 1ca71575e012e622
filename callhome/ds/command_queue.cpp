/*
 * Creates the two watched queues and turns requests into heap-allocated commands for the threads
 * that serve them. Each queue has to be created before anything is sent to it. Ownership of a
 * command moves to the receiving thread only when the enqueue succeeds; on failure it is freed
 * here, and the sender learns nothing beyond the trace.
 */
#include "ds/command_queue.h"

#include <qel/qel_dm.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "ds/alloc.h"
#include "ds/engine.h"

namespace {

int create(const char *name, qel_dm_watched_queue *out) {
    qel_dm_watched_queue_attr attr{};
    qel_dm_watched_queue_attr_init(&attr);
    attr.max_size = 0;
    attr.locked = 1;
    return qel_dm_watched_queue_create(name, 0, &attr, out);
}

// The engine thread clears a handle whose queue it could not serve while
// any thread may be sending.
qel_dm_watched_queue handle_of(qel_dm_watched_queue &q) { return __atomic_load_n(&q, __ATOMIC_ACQUIRE); }

}  // namespace

int ds_watched_queue_init(void) {
    const int rc = create("call home ds watch queue", &wob::ds::engine().main_queue);
    if (rc != 0) CH_TRACE(DS, ERROR, "Unable to create DS watched queue (%d)", rc);
    return rc;
}

int ds_file_watched_queue_init(void) {
    const int rc = create("call home ds file watch queue", &wob::ds::engine().file_queue);
    if (rc != 0) CH_TRACE(DS, ERROR, "failed to create DS file watched queue (%d)", rc);
    return rc;
}

void call_home_ds_main_cmd_send(int32_t opcode, const char *text) {
    auto *cmd = static_cast<ds_main_cmd_t *>(wob::ds::alloc_zeroed(sizeof(ds_main_cmd_t)));
    if (cmd == nullptr) {
        CH_TRACE(DS, ERROR, "allocate memory error for ds main cmd");
        return;
    }
    CH_TRACE(DS, TRACE, "opcode %d, %s", opcode, text != nullptr ? text : "");
    cmd->opcode = opcode;
    // At most 63 characters are kept, and a null text leaves the field an empty string from the
    // zeroed block.
    if (text != nullptr) safe_strncpy(cmd->text, text, sizeof cmd->text - 1);
    if (qel_dm_watched_queue_enqueue(handle_of(wob::ds::engine().main_queue), cmd) != 0) {
        CH_TRACE(DS, ERROR, "process ds enqueue error");
        std::free(cmd);
    }
}

void call_home_ds_file_cmd_send(int32_t opcode, const char *id, char *content, int32_t length) {
    // Taken over before anything can fail, so content is freed even when the command itself cannot
    // be allocated.
    wob::ds::Owned<char> text(content);
    wob::ds::Owned<ds_file_cmd_t> cmd(static_cast<ds_file_cmd_t *>(wob::ds::alloc_zeroed(sizeof(ds_file_cmd_t))));
    if (cmd == nullptr) {
        CH_TRACE(DS, ERROR, "allocate memory error for ds file cmd");
        return;
    }
    CH_TRACE(DS, TRACE, "opcode %d, file %s, len %d", opcode, id != nullptr ? id : "", length);
    cmd->opcode = opcode;
    safe_strncpy(cmd->id, id, sizeof cmd->id - 1);
    // Only lends the pointer for now: text still owns the content until the enqueue has succeeded.
    cmd->content = text.get();
    cmd->length = length;
    if (qel_dm_watched_queue_enqueue(handle_of(wob::ds::engine().file_queue), cmd.get()) != 0) {
        CH_TRACE(DS, ERROR, "process ds file enqueue error");
        return;
    }
    // The file thread frees both.
    text.release();
    // The file thread may already have handled and freed the command by now; release gives up the
    // pointer without touching the memory.
    cmd.release();
}
