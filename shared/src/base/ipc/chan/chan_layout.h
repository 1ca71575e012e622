// Internal: the control segment of a channel, as its processes share it.
// Every size and offset here is part of what peers rely on, so each is
// asserted.
#pragma once

#include <qel/qel_ipc.h>

#include <cstddef>
#include <cstdint>

#include "sep_layout.h"

namespace qel::ipc {

// Numeric order matters: qel_ipc_close treats every state from kEpActive to kEpReopened (1 to 3)
// as live. Free (0) and destroy-pending (0x8000) must stay outside that range, or a close would
// mark a slot that is not in use or is already going.
inline constexpr uint32_t kEpFree = 0;
inline constexpr uint32_t kEpActive = 1;
inline constexpr uint32_t kEpReopened = 3;
inline constexpr uint32_t kEpDestroyPending = 0x8000;

// Fields are ordered so that nothing needs hidden padding: 8 bytes of state and flags, 96 for sep,
// two 64-bit ids, six 32-bit words, then three 64-bit counters, 168 in all. A new field shifts
// everything after it for peers already attached.
struct EndpointRecord {
    uint32_t state;       // kEp*
    // Set under the channel lock together with the move to kEpDestroyPending; a closing client
    // clears it as the last step of its teardown.
    uint8_t closing;
    uint8_t flow_closed;
    uint8_t pad0[2];
    SepShared sep;
    uint64_t appid_ext;
    uint64_t appid;
    uint32_t pid;
    uint32_t generation;
    uint32_t used;        // slots in use ("ALLOC")
    uint32_t reserved;    // credits left ("RSRVD")
    uint32_t hw_events;
    uint32_t lw_events;
    uint64_t sent;
    uint64_t received;
    uint64_t msg_input;
};
// 168 is also the stride of the ep array and a multiple of 8, so the 64-bit fields stay aligned in
// each element.
static_assert(sizeof(EndpointRecord) == 168);
static_assert(offsetof(EndpointRecord, closing) == 4);
static_assert(offsetof(EndpointRecord, flow_closed) == 5);
static_assert(offsetof(EndpointRecord, sep) == 8);
static_assert(offsetof(EndpointRecord, appid_ext) == 104);
static_assert(offsetof(EndpointRecord, appid) == 112);
static_assert(offsetof(EndpointRecord, pid) == 120);
static_assert(offsetof(EndpointRecord, generation) == 124);
static_assert(offsetof(EndpointRecord, used) == 128);
static_assert(offsetof(EndpointRecord, reserved) == 132);
static_assert(offsetof(EndpointRecord, hw_events) == 136);
static_assert(offsetof(EndpointRecord, lw_events) == 140);
static_assert(offsetof(EndpointRecord, sent) == 144);
static_assert(offsetof(EndpointRecord, received) == 152);
static_assert(offsetof(EndpointRecord, msg_input) == 160);

inline constexpr uint32_t kCtlNew = 0;
inline constexpr uint32_t kCtlInitialising = 0xdecade00;
inline constexpr uint32_t kCtlReady = 0xdecade08;

// The server's close stores kChanDestroyPending under the channel lock, and only the call that
// makes this change goes on to remove the rings, the heap and the segment name.
inline constexpr uint32_t kChanNew = 0;
inline constexpr uint32_t kChanInitialised = 1;
inline constexpr uint32_t kChanServerReady = 2;
inline constexpr uint32_t kChanDestroyPending = 3;

}  // namespace qel::ipc

// The control segment of a channel.
struct qel_ipc_ctl_ {
    uint32_t init;            // qel::ipc::kCtl*
    uint32_t pad0;
    // The offsets rely on a 40-byte pthread_mutex_t: 8 + 40 puts chan_state at 48, and 104 + 40
    // puts producers at 144. On a platform with another mutex size the assertions below stop the
    // build.
    pthread_mutex_t chan_mutex;
    // Written through std::atomic_ref by the closing server, so it must remain a naturally aligned
    // 32-bit word.
    uint32_t chan_state;      // qel::ipc::kChan*
    uint32_t not_cs;          // non-zero: a restarting server refuses the channel
    uint32_t server_started;
    uint32_t pad1;
    uint32_t msg_count;
    uint32_t pad2[3];
    uint32_t msg_size;
    uint32_t heap_size;       // configured + 2048, or 0
    uint8_t ext_cs;
    uint8_t pad3;
    uint16_t ep_count;
    uint16_t msg_count16;     // written by the creating server
    uint16_t overflow_count;
    uint16_t reserved_attr;
    uint8_t pad4;
    uint8_t high_pct;
    uint8_t low_pct;
    // Fills bytes 101 to 103 so that fc_mutex starts at 104, a multiple of 8.
    uint8_t pad5[3];
    pthread_mutex_t fc_mutex;
    uint16_t producers;
    uint16_t quota;
    uint16_t overflow_quota;
    uint16_t pad6;
    uint32_t overflow_used;
    uint16_t hw;
    uint16_t lw;
    uint8_t trace_level;
    uint8_t audit_level;
    uint8_t core_dump;
    // Its 33 bytes run from 163 to 195, which lets trace_id follow at 196 with no gap. Ring and
    // heap names are derived from it, and it is the name the control segment is unlinked by, so it
    // must stay intact until teardown has finished with it.
    char name[33];
    uint32_t trace_id;
    // Slot 0 belongs to the server: clients signal it when they leave, and the server's close
    // frees it. Record n starts at 200 + 168 * n, so record 2 is at 536.
    qel::ipc::EndpointRecord ep[QEL_IPC_MAX_ENDPOINTS];
};
static_assert(sizeof(qel_ipc_ctl_) == QEL_IPC_CTL_SIZE);
static_assert(offsetof(qel_ipc_ctl_, chan_mutex) == 8);
static_assert(offsetof(qel_ipc_ctl_, chan_state) == 48);
static_assert(offsetof(qel_ipc_ctl_, not_cs) == 52);
static_assert(offsetof(qel_ipc_ctl_, server_started) == 56);
static_assert(offsetof(qel_ipc_ctl_, msg_count) == 64);
static_assert(offsetof(qel_ipc_ctl_, msg_size) == 80);
static_assert(offsetof(qel_ipc_ctl_, heap_size) == 84);
static_assert(offsetof(qel_ipc_ctl_, ext_cs) == 88);
static_assert(offsetof(qel_ipc_ctl_, ep_count) == 90);
static_assert(offsetof(qel_ipc_ctl_, msg_count16) == 92);
static_assert(offsetof(qel_ipc_ctl_, overflow_count) == 94);
static_assert(offsetof(qel_ipc_ctl_, reserved_attr) == 96);
static_assert(offsetof(qel_ipc_ctl_, high_pct) == 99);
static_assert(offsetof(qel_ipc_ctl_, low_pct) == 100);
static_assert(offsetof(qel_ipc_ctl_, fc_mutex) == 104);
static_assert(offsetof(qel_ipc_ctl_, producers) == 144);
static_assert(offsetof(qel_ipc_ctl_, quota) == 146);
static_assert(offsetof(qel_ipc_ctl_, overflow_quota) == 148);
static_assert(offsetof(qel_ipc_ctl_, overflow_used) == 152);
static_assert(offsetof(qel_ipc_ctl_, hw) == 156);
static_assert(offsetof(qel_ipc_ctl_, lw) == 158);
static_assert(offsetof(qel_ipc_ctl_, trace_level) == 160);
static_assert(offsetof(qel_ipc_ctl_, audit_level) == 161);
static_assert(offsetof(qel_ipc_ctl_, core_dump) == 162);
static_assert(offsetof(qel_ipc_ctl_, name) == 163);
static_assert(offsetof(qel_ipc_ctl_, trace_id) == 196);
static_assert(offsetof(qel_ipc_ctl_, ep) == 200);
// Checks the array stride as well as the start: 200 for ep, 168 for one record and 8 for sep
// within it give 376.
static_assert(offsetof(qel_ipc_ctl_, ep[1].sep) == 208 + 168);
