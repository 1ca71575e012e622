// The two command queues: engine commands for the engine thread "Call
// Home DS" and file commands for the file thread "Call Home DSfile", so
// that deinstalls, terminations, requisite runs and disk work happen off
// the threads that hold the engine's locks. Queueing takes only the
// queue's own lock: any thread, any lock held.
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>

extern "C" {

#define DS_MAIN_CMD_DEINSTALL 1000
#define DS_MAIN_CMD_TERMINATE 1001
#define DS_MAIN_CMD_REQUISITE 1002

#define DS_FILE_CMD_WRITE 0
#define DS_FILE_CMD_REMOVE 1

typedef struct ds_main_cmd_t_ {
    qel_queue_elem link;
    int32_t opcode;
    char text[64]; // the signature id for 1000 and 1001
} ds_main_cmd_t;

typedef struct ds_file_cmd_t_ {
    qel_queue_elem link;
    int32_t opcode;
    char id[257];
    char *content;  // write: the file text, owned by the command
    int32_t length; // write: as the caller gave it
} ds_file_cmd_t;

// Create the engine queue and the file queue (unbounded, locked): 0, or
// the dispatch manager's code.
int ds_watched_queue_init(void);
int ds_file_watched_queue_init(void);
// Queues an engine command; a command that cannot be made or queued is
// dropped with a trace.
void call_home_ds_main_cmd_send(int32_t opcode, const char *text);
// Queues a file command, which takes content over; a command that cannot
// be made or queued frees it.
void call_home_ds_file_cmd_send(int32_t opcode, const char *id, char *content, int32_t length);

}  // extern "C"
