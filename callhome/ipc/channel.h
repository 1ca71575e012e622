// The request servers over libqel channels: a data pak travels as the
// payload of a synchronous message each way. The server checks every
// incoming pak before its handler sees it; a request it cannot take, or one
// its handler answers with null, gets an empty reply, which the sender
// reports as 1 like any missing reply.
#pragma once

#include <qel/qel_ipc.h>

#include <cstdint>

#include "handler.h"

namespace wob::ipc {

// Makes the process's request QDM and its threads, once: 0 or
// QEL_IPC_E(12).
uint32_t channel_init();

// The data pak in buf when it is whole: its data length matches len, every
// present string ends with a NUL inside its data area and every present blob
// lies inside it. Null otherwise; else a private copy, decomposed, which the
// caller frees with one free.
ch_ipc_data_pak *channel_take_pak(const void *buf, uint32_t len);

// Opens name as server on the process's request QDM, answering with
// handler: 0 or the channel's error code.
uint32_t channel_serve(qel_ipc_handle *out, const char *name, ch_ipc_server_handler handler);

// Opens name as client on the same QDM: 0 or the channel's error code.
uint32_t channel_connect(qel_ipc_handle *out, const char *name);

// Sends request over the channel and waits at most timeout_ms (0: without
// limit) for the reply: 0 with the decomposed reply, or 1 with *reply null
// when none came back (no server, a dead one, a time-out, an empty reply or
// a malformed one).
uint32_t channel_request(qel_ipc_handle channel, const ch_ipc_obj *request,
                         ch_ipc_data_pak **reply, uint32_t timeout_ms);

}  // namespace wob::ipc
