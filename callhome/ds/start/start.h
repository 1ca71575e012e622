// The engine's start and its long-lived threads: the engine thread "Call
// Home DS" (engine commands and the update timer on "callhome DS QDM"), the
// file thread "Call Home DSfile" (file commands on "callhome DS File QDM")
// and the one-shot start-up load "Call Home DSFileUp". They run for the
// life of the process; there is no stop.
#pragma once

#include <stdint.h>

#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>

// The update timer the engine thread runs.
#include "ds/update/update_timer.h"

extern "C" {

// Hands the calls of the variables into the event registrations and of
// the registrations into the requisite queue over to them; any thread,
// again as often as wanted.
void call_home_ds_links_init(void);

// Brings the engine up on the caller's thread (the call-home main thread):
// the links, lock, lists, configuration, request id and directory before
// any thread starts, then the queues and both threads. Failures are logged
// only.
// REQUIRES: no call-home database lock; called once per process.
void call_home_ds_init(void);

// Thread bodies.
void *call_home_ds_process(void *arg);
void *call_home_ds_file_process(void *arg);

// Queue handlers, on their dispatch managers' threads.
void ds_watched_queue_handle(qel_dm_watched_queue queue, void *ctx);
void ds_file_queue_handle(qel_dm_watched_queue queue, void *ctx);
// Command 1002: at most five queued requisite runs, then 1002 again when
// more wait.
void ds_main_cmd_requisite_handle(void);

}  // extern "C"
