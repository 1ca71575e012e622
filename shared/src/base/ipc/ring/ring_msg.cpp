// The message path of a ring: allocation, production, lock-free consumption,
// release and the free pool, reply re-allocation, freezing and reclaiming.
#include <qel/qel_ipc_ring.h>

#include <unistd.h>

#include <algorithm>

#include "error_record.h"
#include "ipc_trace.h"
#include "ring_internal.h"

namespace qel::ipc {
namespace {

using std::memory_order_acquire;
using std::memory_order_acq_rel;
using std::memory_order_relaxed;
using std::memory_order_release;

void set_state(qel_ring_msg *m, uint32_t s) { atom(m->state).store(s, memory_order_release); }
uint32_t state_of(qel_ring_msg *m) { return atom(m->state).load(memory_order_acquire); }

// The message in slot s of the store after a check of s; null (recorded) when
// it is out of range.
qel_ring_msg *checked_slot(const qel_ring *r, uint32_t s) {
    if (slot_ok(r, s)) return slot_msg(r, s);
    record_bad_index(r, "slot", s);
    return nullptr;
}

bool pos_ok(const qel_ring *r, uint32_t p, const char *what) {
    if (p < r->size) return true;
    record_bad_index(r, what, p);
    return false;
}

// The message holds position p of ring r and the index agrees.
bool holds(const qel_ring *r, const qel_ring_msg *m, uint32_t slot) {
    return m->ring == ring_num(r) && m->pos < r->size && r->index[m->pos] == slot;
}

uint32_t alloc(qel_ring *ring, qel_ring_msg **out) {
    qel_ring *st = ring->store;
    RingCtrl *c = ctrl(st);
    RingGuard lock = release_guard(st);
    if (lock.rc()) return lock.rc();
    while (c->free != 0) {
        const uint32_t f = c->F;
        if (!pos_ok(st, f, "F")) return QEL_IPC_E(EINVAL);
        const uint32_t s = st->index[f];
        c->F = next_pos(st, f);
        atom(c->free).fetch_sub(1, memory_order_relaxed);
        qel_ring_msg *m = checked_slot(st, s);
        // An entry that is out of range or names a message in use is dropped
        // from the pool rather than handed out twice.
        if (m == nullptr || state_of(m) != QEL_RING_MSG_FREE) {
            if (m != nullptr) record_bad_index(st, "free entry", s);
            continue;
        }
        const uint32_t seq = ++c->alloc_seq;
        m->handle = (seq << 16) + s;
        m->ring = uint16_t(ring_num(ring));
        m->pos = kNoPos;  // stands in no index until produced
        m->owner = uint16_t(ring_num(ring));
        set_state(m, QEL_RING_MSG_ALLOCATED);
        *out = m;
        return 0;
    }
    return QEL_IPC_E(ENOSPC);
}

// Produces under the production mutex; at_head moves the entry to C.
uint32_t produce(qel_ring *ring, qel_ring_msg *msg, bool at_head) {
    const int64_t s = slot_of(ring, msg);
    if (s < 0 || state_of(msg) != QEL_RING_MSG_ALLOCATED) return QEL_IPC_E(EINVAL);
    RingCtrl *c = ctrl(ring);
    RingGuard lock = production_guard(ring);
    if (lock.rc()) return lock.rc();
    if (c->frozen) return QEL_IPC_E(EPIPE);
    const uint32_t p = c->P;
    if (!pos_ok(ring, p, "P")) return QEL_IPC_E(EINVAL);
    if (ring_num(ring) != 0 && p == atom(c->R).load(memory_order_relaxed) &&
        (atom(c->produced).load(memory_order_relaxed) != 0 ||
         atom(c->consumed).load(memory_order_relaxed) != 0))
        return QEL_IPC_E(ENOSPC);
    uint32_t at = p;
    if (at_head) {
        // Shift the produced entries up by one so the new one is next.
        const uint32_t cpos = atom(c->C).load(memory_order_relaxed);
        if (!pos_ok(ring, cpos, "C")) return QEL_IPC_E(EINVAL);
        for (uint32_t i = p; i != cpos; i = prev_pos(ring, i)) {
            const uint32_t below = ring->index[prev_pos(ring, i)];
            ring->index[i] = uint16_t(below);
            if (slot_ok(ring, below)) slot_msg(ring, below)->pos = uint16_t(i);
        }
        at = cpos;
    }
    // The position before the ring: a producer that dies between the two
    // leaves the message to its allocator's reclaim, and one that dies after
    // both to the production repair, which finishes it.
    ring->index[at] = uint16_t(s);
    msg->pos = uint16_t(at);
    atom(msg->ring).store(uint16_t(ring_num(ring)), memory_order_release);
    set_state(msg, QEL_RING_MSG_PRODUCED);
    atom(c->P).store(next_pos(ring, p), memory_order_relaxed);
    atom(c->produced).fetch_add(1, memory_order_release);
    return 0;
}

// Takes one message's count out of the produced part; false when none is left.
bool take_count(RingCtrl *c) {
    auto produced = atom(c->produced);
    uint32_t n = produced.load(memory_order_acquire);
    do {
        if (n == 0) return false;
    } while (!produced.compare_exchange_weak(n, n - 1, memory_order_acquire));
    return true;
}

// Whether a count is there to take after all: one that a producer that has
// moved P adds in a moment, or one that only the consumer adds, for entries
// between C and P that stay uncounted (their producer died between its two
// steps, or a repair left one).
bool count_arrives(qel_ring *ring) {
    RingCtrl *c = ctrl(ring);
    constexpr int kSpins = 128;
    for (int i = 0; i < kSpins; ++i) {
        if (atom(c->produced).load(memory_order_relaxed) != 0) return true;
        if (atom(c->C).load(memory_order_relaxed) == atom(c->P).load(memory_order_relaxed)) return false;
        __builtin_ia32_pause();
    }
    return count_left_behind(ring);
}

uint32_t consume(qel_ring *ring, qel_ring_msg **out) {
    RingCtrl *c = ctrl(ring);
    for (;;) {
        if (!take_count(c)) {
            if (!count_arrives(ring)) return QEL_IPC_AGAIN;
            continue;
        }
        auto cpos = atom(c->C);
        uint32_t old = cpos.load(memory_order_relaxed);
        while (!cpos.compare_exchange_weak(old, old < ring->size ? next_pos(ring, old) : 0,
                                           memory_order_acq_rel)) {
        }
        atom(c->consumed).fetch_add(1, memory_order_relaxed);
        if (pos_ok(ring, old, "C")) {
            const uint32_t s = ring->index[old];
            qel_ring_msg *m = checked_slot(ring, s);
            if (m != nullptr && state_of(m) == QEL_RING_MSG_PRODUCED) {
                set_state(m, QEL_RING_MSG_CONSUMED);
                *out = m;
                return 0;
            }
            if (m != nullptr) record_bad_index(ring, "produced entry", s);
        }
        // Skip the bad entry: out of the consumed part again, nothing freed.
        RingGuard lock = release_guard(ring);
        if (lock.rc()) return lock.rc();
        const uint32_t r = c->R;
        if (r < ring->size && old < ring->size && r != old) {
            const uint32_t at_r = ring->index[r];
            ring->index[r] = ring->index[old];
            ring->index[old] = uint16_t(at_r);
            if (slot_ok(ring, at_r)) slot_msg(ring, at_r)->pos = uint16_t(old);
        }
        retire_at_R(ring);
    }
}

uint32_t add_to_free_pool(qel_ring *ring, qel_ring_msg *msg) {
    qel_ring *st = ring->store;
    const int64_t s = slot_of(st, msg);
    if (s < 0) return QEL_IPC_E(EINVAL);
    RingCtrl *c = ctrl(st);
    RingGuard lock = release_guard(st);
    if (lock.rc()) return lock.rc();
    const uint32_t state = state_of(msg);
    // Already in the pool (a second free), or in use: nothing changes.
    if (state > QEL_RING_MSG_ALLOCATED || c->free >= st->size) return QEL_IPC_E(EINVAL);
    if (state == QEL_RING_MSG_FREE && msg->ring == 0 && msg->pos < st->size &&
        st->index[msg->pos] == s && span(st, c->F, msg->pos) < c->free)
        return QEL_IPC_E(EINVAL);
    if (!pos_ok(st, c->F, "F")) return QEL_IPC_E(EINVAL);
    const uint32_t f = prev_pos(st, c->F);
    st->index[f] = uint16_t(s);
    msg->ring = 0;
    msg->pos = uint16_t(f);
    set_state(msg, QEL_RING_MSG_FREE);
    c->F = f;
    atom(c->free).fetch_add(1, memory_order_relaxed);
    return 0;
}

// Takes a consumed message out of the consumed part of ring: released (Free,
// its slot number then stands at R, which moves on) or taken back for a
// reply (Allocated, out of the ring).
uint32_t leave_consumed(qel_ring *ring, qel_ring_msg *msg, bool release) {
    const int64_t s = slot_of(ring, msg);
    if (s < 0) return QEL_IPC_E(EINVAL);
    RingCtrl *c = ctrl(ring);
    RingGuard lock = release_guard(ring);
    if (lock.rc()) return lock.rc();
    if (state_of(msg) != QEL_RING_MSG_CONSUMED || !holds(ring, msg, uint32_t(s)))
        return QEL_IPC_E(EINVAL);
    const uint32_t r = c->R;
    if (!pos_ok(ring, r, "R")) return QEL_IPC_E(EINVAL);
    if (msg->pos != r) {  // the oldest consumed entry takes its place
        const uint32_t at_r = ring->index[r];
        ring->index[msg->pos] = uint16_t(at_r);
        if (slot_ok(ring, at_r)) slot_msg(ring, at_r)->pos = msg->pos;
        ring->index[r] = uint16_t(s);
        msg->pos = uint16_t(r);
    }
    if (!release) {
        msg->ring = uint16_t(ring_num(ring));
        set_state(msg, QEL_RING_MSG_ALLOCATED);
        retire_at_R(ring);
        msg->pos = kNoPos;  // its entry at the old R may stay behind
        return 0;
    }
    set_state(msg, QEL_RING_MSG_FREE);
    atom(c->consumed).fetch_sub(1, memory_order_relaxed);
    c->R = next_pos(ring, r);
    if (ring_num(ring) == 0) atom(c->free).fetch_add(1, memory_order_relaxed);
    return 0;
}

uint32_t release(qel_ring *ring, qel_ring_msg *msg) {
    if (slot_of(ring, msg) >= 0 && state_of(msg) == QEL_RING_MSG_ALLOCATED)
        return add_to_free_pool(ring, msg);  // never produced
    return leave_consumed(ring, msg, true);
}

uint32_t freeze(qel_ring *ring) {
    RingCtrl *c = ctrl(ring);
    RingGuard rel = release_guard(ring);
    if (rel.rc()) return rel.rc();
    RingGuard prod = production_guard(ring);
    if (prod.rc()) return prod.rc();
    c->frozen = 1;
    const uint32_t k = std::min<uint32_t>(atom(c->consumed).load(memory_order_relaxed), ring->size);
    uint32_t cpos = c->C;
    if (!pos_ok(ring, cpos, "C")) return QEL_IPC_E(EINVAL);
    for (uint32_t i = 0; i < k; ++i) {
        cpos = prev_pos(ring, cpos);
        const uint32_t s = ring->index[cpos];
        if (qel_ring_msg *m = checked_slot(ring, s)) set_state(m, QEL_RING_MSG_PRODUCED);
    }
    atom(c->C).store(cpos, memory_order_relaxed);
    atom(c->produced).fetch_add(k, memory_order_release);
    atom(c->consumed).store(0, memory_order_relaxed);
    return 0;
}

uint32_t reclaim_alloc(qel_ring *ring, qel_ring_msg **out) {
    qel_ring *st = ring->store;
    RingGuard lock = release_guard(st);
    if (lock.rc()) return lock.rc();
    for (uint32_t s = 0; s < st->size; ++s) {
        qel_ring_msg *m = slot_msg(st, s);
        // Allocated by this endpoint and still held by its ring: not a
        // request its replier took back, which the replier's ring holds.
        if (state_of(m) == QEL_RING_MSG_ALLOCATED && m->owner == ring_num(ring) &&
            m->ring == ring_num(ring)) {
            QEL_IPC_TRACE(1, "pid: %d open_reclaim: alloced ring=%d msgh=0x%x ring_index=%d alloc_ring=%d",
                             int(getpid()), int(ring_num(ring)), m->handle, int(m->pos),
                             int(m->owner));
            *out = m;
            return 0;
        }
    }
    return QEL_IPC_AGAIN;
}

uint32_t reclaim_consumed(qel_ring *ring, qel_ring_msg **out) {
    RingCtrl *c = ctrl(ring);
    RingGuard lock = release_guard(ring);
    if (lock.rc()) return lock.rc();
    if (atom(c->consumed).load(memory_order_relaxed) == 0) return QEL_IPC_AGAIN;
    if (!pos_ok(ring, c->R, "R")) return QEL_IPC_E(EINVAL);
    qel_ring_msg *m = checked_slot(ring, ring->index[c->R]);
    if (m == nullptr) return QEL_IPC_E(EINVAL);
    QEL_IPC_TRACE(1, "pid: %d open_reclaim: consumed ring=%d msgh=0x%x ring_index=%d alloc_ring=%d",
                     int(getpid()), int(ring_num(ring)), m->handle, int(m->pos), int(m->owner));
    *out = m;
    return 0;
}

}  // namespace
}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ring_msg_alloc(qel_ring *ring, qel_ring_msg **msg_out) {
    if (ring == nullptr || msg_out == nullptr) return QEL_IPC_E(EINVAL);
    *msg_out = nullptr;
    return alloc(ring, msg_out);
}

QEL_API uint32_t qel_ring_msg_produce(qel_ring *ring, qel_ring_msg *msg) {
    if (ring == nullptr || msg == nullptr) return QEL_IPC_E(EINVAL);
    return produce(ring, msg, false);
}

QEL_API uint32_t qel_ring_msg_produce_at_head(qel_ring *ring, qel_ring_msg *msg) {
    if (ring == nullptr || msg == nullptr) return QEL_IPC_E(EINVAL);
    // The shift moves entries that the owner consumes without a lock.
    if (!ring->own) return QEL_IPC_E(EPERM);
    return produce(ring, msg, true);
}

QEL_API uint32_t qel_ring_msg_consume(qel_ring *ring, qel_ring_msg **msg_out) {
    if (ring == nullptr || msg_out == nullptr) return QEL_IPC_E(EINVAL);
    *msg_out = nullptr;
    return consume(ring, msg_out);
}

QEL_API uint32_t qel_ring_msg_realloc(qel_ring *ring, qel_ring_msg *msg) {
    if (ring == nullptr || msg == nullptr) return QEL_IPC_E(EINVAL);
    return leave_consumed(ring, msg, false);
}

QEL_API uint32_t qel_ring_msg_free(qel_ring *ring, qel_ring_msg *msg) {
    if (ring == nullptr || msg == nullptr) return QEL_IPC_E(EINVAL);
    return release(ring, msg);
}

QEL_API uint32_t qel_ring_msg_add_to_free_pool(qel_ring *ring, qel_ring_msg *msg) {
    if (ring == nullptr || msg == nullptr) return QEL_IPC_E(EINVAL);
    return add_to_free_pool(ring, msg);
}

QEL_API uint32_t qel_ring_freeze(qel_ring *ring) {
    if (ring == nullptr) return QEL_IPC_E(EINVAL);
    return freeze(ring);
}

QEL_API uint32_t qel_ring_msg_reclaim_alloc(qel_ring *ring, qel_ring_msg **msg_out) {
    if (ring == nullptr || msg_out == nullptr) return QEL_IPC_E(EINVAL);
    *msg_out = nullptr;
    return reclaim_alloc(ring, msg_out);
}

QEL_API uint32_t qel_ring_msg_reclaim_consumed(qel_ring *ring, qel_ring_msg **msg_out) {
    if (ring == nullptr || msg_out == nullptr) return QEL_IPC_E(EINVAL);
    *msg_out = nullptr;
    return reclaim_consumed(ring, msg_out);
}

QEL_API uint32_t qel_ring_settle_consumer(qel_ring *ring) {
    if (ring == nullptr) return QEL_IPC_E(EINVAL);
    return settle_dead_consumer(ring);
}

}  // extern "C"
