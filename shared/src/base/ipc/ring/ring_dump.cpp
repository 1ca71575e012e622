// The dump of a ring: its positions and the messages between them.
#include <qel/qel_ipc_ring.h>

#include <cstdio>

#include "ring_internal.h"

namespace qel::ipc {
namespace {

// Prints a ring's positions, counters and messages to standard output. The entry point takes the
// release mutex, then the production mutex, prints the control block values and walks the index
// from R to P; at higher levels the store ring's free part, F to R, follows. The walk checks
// positions and slot numbers before using them and stops at one out of range, while an unknown
// state or type is reported and the walk goes on.
const char *state_name(uint32_t s) {
    static const char *const kNames[] = {"Free", "Allocated", "Produced", "Consumed"};
    return s < 4 ? kNames[s] : "???";
}

const char *type_name(uint32_t t) {
    switch (t) {
    case QEL_RING_MSG_ASYNC_REQ: return "AsyncReq";
    case QEL_RING_MSG_SYNC_REQ: return "SyncReq";
    case QEL_RING_MSG_REPLY: return "Reply";
    case QEL_RING_MSG_SYNC_REPLY: return "Sync Reply";
    default: return "???";
    }
}

// Prints positions from..to (exclusive); false when it had to stop.
bool dump_range(const qel_ring *r, uint32_t from, uint32_t to, int level,
                qel_ring_payload_fn payload, void *ctx, bool with_payload) {
    if (from >= r->size) {
        std::printf("*** invalid from index=%d ring_size=%d\n", int(from), int(r->size));
        return false;
    }
    // The loop ends only when p equals to, and p wraps below size, so an end position out of range
    // would never be reached.
    if (to >= r->size) {
        std::printf("*** invalid to index=%d ring_size=%d\n", int(to), int(r->size));
        return false;
    }
    for (uint32_t p = from; p != to; p = next_pos(r, p)) {
        const uint32_t s = r->index[p];
        if (!slot_ok(r, s)) {
            std::printf("*** invalid from index=%d ring_size=%d\n", int(s), int(r->store->size));
            return false;
        }
        const qel_ring_msg *m = slot_msg(r, s);
        std::printf("%03d: owner=%d, H=%x S=%s T=%s L=%d ", int(p), int(m->owner), m->handle,
                    state_name(m->state), type_name(m->type), int(m->req_len));
        if (m->state > QEL_RING_MSG_CONSUMED) std::printf("*** invalid state=%d\n", int(m->state));
        if (m->type > QEL_RING_MSG_REPLY && m->type != QEL_RING_MSG_SYNC_REPLY)
            std::printf("*** invalid type=%d\n", int(m->type));
        if (with_payload && level >= 2) {
            // Stopping here also skips the free part, since the caller goes on only after true.
            if (payload == nullptr) {
                std::printf("*** invalid ptr for calculating buffer address\n");
                return false;
            }
            uint32_t len = 0;
            const auto *bytes = static_cast<const uint8_t *>(payload(ctx, m, &len));
            // At most 16 bytes are shown, and none when the callback returns null.
            for (uint32_t i = 0; bytes != nullptr && i < len && i < 16; ++i)
                std::printf("%02x", bytes[i]);
        }
        std::printf("\n");
    }
    return true;
}

}  // namespace
}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" QEL_API void qel_ring_dump(qel_ring *ring, int level, qel_ring_payload_fn payload,
                                      void *ctx) {
    if (ring == nullptr) return;
    const bool store = ring->store == ring;
    if (store) {
        std::printf("     ring in-process context size=%d\n", int(sizeof(qel_ring)));
        std::printf("     ring shm context size=%d\n", int(QEL_RING_CTRL_SIZE));
        std::printf("     ring msg shm control block size=%d\n", int(QEL_RING_MSG_HDR_SIZE));
    }
    // Same lock order as freeze and settle_dead_consumer, so they cannot deadlock with this.
    // Taking a guard repairs the ring first if the mutex's holder died, so a dump can change it.
    RingGuard rel = release_guard(ring);
    if (rel.rc() != 0) return;
    RingGuard prod = production_guard(ring);
    if (prod.rc() == 0) {
        const RingCtrl *c = ctrl(ring);
        std::printf("     F=%d (%d), P=%d (%d), C=%d (%d), R=%d\n", int(c->F), int(c->free),
                    int(c->P), int(c->produced), int(c->C), int(c->consumed), int(c->R));
        std::printf("---- CONSUMED and PRODUCED messages (oldest to newest)\n");
        // C is no boundary here: a lock-free consume may move it during the walk.
        if (dump_range(ring, c->R, c->P, level, payload, ctx, true) && level > 2 && store) {
            std::printf("---- FREE messages (oldest to newest)\n");
            // With 8 positions, F=6 and R=1, this prints 6, 7 and 0.
            dump_range(ring, c->F, c->R, level, payload, ctx, false);
        }
    }
}
