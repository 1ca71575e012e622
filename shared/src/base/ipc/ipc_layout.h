// Internal: the byte layouts that IPC processes share. Every size and offset
// here is part of what peers rely on, so each is asserted.
#pragma once

#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>
#include <qel/qel_mem_vchunk.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(pthread_mutex_t) == 40, "shared mutexes are 40 bytes");
static_assert(sizeof(pthread_cond_t) == 48, "shared condition variables are 48 bytes");

namespace qel::ipc {

// A process-shared condition that holds no record of its waiters: a waiter
// that dies leaves nothing behind that could block or swallow a signal.
// Waiters sleep on the futex word seq, which every signal bumps.
struct SharedCond {
    uint32_t seq;
    uint32_t reserved[11];
};
static_assert(sizeof(SharedCond) == sizeof(pthread_cond_t));

}  // namespace qel::ipc

// Signal end point, shared part.
struct qel_sep_shm_ {
    uint32_t state;  // QEL_SEP_STATE_*
    uint32_t flags;  // pending signal flags
    pthread_mutex_t mutex;
    qel::ipc::SharedCond cond;
};

namespace qel::ipc {

using SepShared = qel_sep_shm_;
static_assert(sizeof(SepShared) == 96);
static_assert(offsetof(SepShared, flags) == 4);
static_assert(offsetof(SepShared, mutex) == 8);
static_assert(offsetof(SepShared, cond) == 48);

inline constexpr uint32_t kEpFree = 0;
inline constexpr uint32_t kEpActive = 1;
inline constexpr uint32_t kEpReopened = 3;
inline constexpr uint32_t kEpDestroyPending = 0x8000;

struct EndpointRecord {
    uint32_t state;       // kEp*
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

inline constexpr uint32_t kChanNew = 0;
inline constexpr uint32_t kChanInitialised = 1;
inline constexpr uint32_t kChanServerReady = 2;
inline constexpr uint32_t kChanDestroyPending = 3;

}  // namespace qel::ipc

// The control segment of a channel.
struct qel_ipc_ctl_ {
    uint32_t init;            // qel::ipc::kCtl*
    uint32_t pad0;
    pthread_mutex_t chan_mutex;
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
    char name[33];
    uint32_t trace_id;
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
static_assert(offsetof(qel_ipc_ctl_, ep[1].sep) == 208 + 168);

namespace qel::ipc {

// The control block at the start of every ring segment.
struct RingCtrl {
    uint16_t frozen;
    uint16_t ring_num;
    uint16_t size;         // written last: 0 means a creator died before it finished
    uint16_t pad0;
    uint32_t P;            // next position to produce into
    uint32_t C;            // next position to consume from
    uint32_t R;            // next position to release
    uint32_t produced;
    pthread_mutex_t prod_mutex;
    uint32_t consumed;
    uint32_t F;            // ring 0: next free slot number's position
    uint32_t free;         // ring 0: free slots
    uint32_t pad1;
    pthread_mutex_t rel_mutex;
    uint32_t alloc_seq;    // ring 0
    uint16_t msg_size;
    uint16_t pad2;
};
static_assert(sizeof(RingCtrl) == QEL_RING_CTRL_SIZE);
static_assert(offsetof(RingCtrl, ring_num) == 2);
static_assert(offsetof(RingCtrl, size) == 4);
static_assert(offsetof(RingCtrl, P) == 8);
static_assert(offsetof(RingCtrl, C) == 12);
static_assert(offsetof(RingCtrl, R) == 16);
static_assert(offsetof(RingCtrl, produced) == 20);
static_assert(offsetof(RingCtrl, prod_mutex) == 24);
static_assert(offsetof(RingCtrl, consumed) == 64);
static_assert(offsetof(RingCtrl, F) == 68);
static_assert(offsetof(RingCtrl, free) == 72);
static_assert(offsetof(RingCtrl, rel_mutex) == 80);
static_assert(offsetof(RingCtrl, alloc_seq) == 120);
static_assert(offsetof(RingCtrl, msg_size) == 124);

static_assert(offsetof(qel_ring_msg, handle) == 4);
static_assert(offsetof(qel_ring_msg, ring) == 8);
static_assert(offsetof(qel_ring_msg, pos) == 10);
static_assert(offsetof(qel_ring_msg, owner) == 12);
static_assert(offsetof(qel_ring_msg, type) == 14);
static_assert(offsetof(qel_ring_msg, context) == 16);
static_assert(offsetof(qel_ring_msg, req_heap) == 24);
static_assert(offsetof(qel_ring_msg, req_len) == 28);
static_assert(offsetof(qel_ring_msg, reply_data) == 32);
static_assert(offsetof(qel_ring_msg, reply_len) == 40);
static_assert(offsetof(qel_ring_msg, reply_status) == 44);
static_assert(sizeof(qel_ring) == 64, "ring in-process context");

// Heap: one free-list record per order, a sentinel whose next and previous
// words sit where a chunk header keeps them.
struct VchunkFreeList {
    uint32_t magic;
    uint32_t next;   // offset; the record's own offset when empty
    uint32_t prev;   // offset of the tail
    uint32_t units;  // 2^order
    uint32_t zero[2];
    uint32_t free_chunks;
    uint32_t allocs;
    uint32_t frees;
    uint32_t first;  // first chunk in the list, 0 when empty
};
static_assert(sizeof(VchunkFreeList) == 40);
static_assert(offsetof(VchunkFreeList, next) == 4);
static_assert(offsetof(VchunkFreeList, prev) == 8);
static_assert(offsetof(VchunkFreeList, units) == 12);
static_assert(offsetof(VchunkFreeList, free_chunks) == 24);
static_assert(offsetof(VchunkFreeList, allocs) == 28);
static_assert(offsetof(VchunkFreeList, frees) == 32);
static_assert(offsetof(VchunkFreeList, first) == 36);

inline constexpr int kVchunkOrders = 32;

struct VchunkRegion {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;
    uint32_t pad0;
    pthread_mutex_t mutex;
    uint32_t min_chunk;
    uint32_t capacity;
    uint32_t flags;
    uint32_t used;
    uint32_t overhead;
    uint32_t highest_order;
    uint32_t pad1;
    VchunkFreeList lists[kVchunkOrders];
};
static_assert(sizeof(VchunkRegion) == QEL_MEM_VCHUNK_HEADER_SIZE);
static_assert(offsetof(VchunkRegion, kind) == 8);
static_assert(offsetof(VchunkRegion, mutex) == 16);
static_assert(offsetof(VchunkRegion, min_chunk) == 56);
static_assert(offsetof(VchunkRegion, capacity) == 60);
static_assert(offsetof(VchunkRegion, flags) == 64);
static_assert(offsetof(VchunkRegion, used) == 68);
static_assert(offsetof(VchunkRegion, overhead) == 72);
static_assert(offsetof(VchunkRegion, highest_order) == 76);
static_assert(offsetof(VchunkRegion, lists) == 84);

inline constexpr uint32_t kChunkAllocated = 1;
inline constexpr uint32_t kChunkTopLevel = 2;

struct VchunkHeader {
    uint32_t magic;  // 0 once merged into a buddy
    uint32_t next;
    uint32_t prev;
    uint32_t units;
    uint32_t word;   // position word
    uint32_t flags;  // kChunk*
};
static_assert(sizeof(VchunkHeader) == QEL_MEM_VCHUNK_CHUNK_HEADER);
static_assert(offsetof(VchunkHeader, units) == 12);
static_assert(offsetof(VchunkHeader, word) == 16);
static_assert(offsetof(VchunkHeader, flags) == 20);

// In a shared segment the region starts this far behind the safe-open
// header, so that its mutex and chunks are 8-aligned.
inline constexpr uint32_t kVchunkShmPad = 4;

}  // namespace qel::ipc
