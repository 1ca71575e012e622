// Internal: the control block of a ring segment and the message header, as
// IPC processes share them. Every size and offset is asserted.
#pragma once

#include <qel/qel_ipc_ring.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace qel::ipc
