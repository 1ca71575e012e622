// Ring mutexes and the repair that runs when a holder died: positions and
// counters are recounted from the index and the slot headers, and the dead
// step is finished (a message it had made visible) or undone.
#include <unistd.h>

#include <vector>

#include "error_record.h"
#include "ring_internal.h"

namespace qel::ipc {
namespace {

using std::memory_order_relaxed;

void record_repair(const qel_ring *r, const char *what) {
    QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), what,
                     "ring repaired after its holder died", int(ring_num(r)));
}

void freeze_broken(qel_ring *r, const char *why) {
    ctrl(r)->frozen = 1;
    QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), "ring repair", why,
                     int(ring_num(r)));
}

bool positions_ok(const qel_ring *r) {
    const RingCtrl *c = ctrl(r);
    return c->P < r->size && c->C < r->size && c->R < r->size && c->F < r->size;
}

// The message that the index entry at p names, when that message says it
// stands there in state.
qel_ring_msg *standing(const qel_ring *r, uint32_t p, uint32_t state) {
    const uint32_t s = r->index[p];
    if (!slot_ok(r, s)) return nullptr;
    qel_ring_msg *m = slot_msg(r, s);
    if (atom(m->state).load(std::memory_order_acquire) != state || m->ring != ring_num(r) ||
        m->pos != p)
        return nullptr;
    return m;
}

// A Free message that still stands in the consumed part: a release that its
// dead owner left half done, which only the owner's successor finishes.
bool stands_consumed(const qel_ring *r, const qel_ring_msg *m, uint32_t s) {
    const RingCtrl *c = ctrl(r);
    return m->ring == ring_num(r) && m->pos < r->size && r->index[m->pos] == s &&
           span(r, c->R, m->pos) < span(r, c->R, c->C);
}

// Messages standing Produced from C to P beyond the produced count, read
// while no consume took a count or moved C. REQUIRES: production mutex, so
// that only a consume changes either meanwhile; each retry is one of its
// steps, and there are at most two for each message.
uint32_t uncounted(qel_ring *r) {
    RingCtrl *c = ctrl(r);
    auto cpos = atom(c->C);
    auto produced = atom(c->produced);
    for (uint32_t attempt = 0; attempt <= 2u * r->size; ++attempt) {
        const uint32_t from = cpos.load(std::memory_order_acquire);
        const uint32_t n = produced.load(std::memory_order_acquire);
        if (from >= r->size || c->P >= r->size) return 0;
        uint32_t visible = 0;
        for (uint32_t p = from; p != c->P; p = next_pos(r, p))
            if (standing(r, p, QEL_RING_MSG_PRODUCED) != nullptr) ++visible;
        if (cpos.load(std::memory_order_acquire) == from &&
            produced.load(std::memory_order_acquire) == n)
            return visible > n ? visible - n : 0;
    }
    return 0;
}

// Ring 0: every Free slot goes into the free part, which ends at R.
void rebuild_free_part(qel_ring *r) {
    RingCtrl *c = ctrl(r);
    std::vector<uint16_t> free_slots;
    for (uint32_t s = 0; s < r->size; ++s) {
        const qel_ring_msg *m = slot_msg(r, s);
        if (atom(m->state).load(std::memory_order_acquire) == QEL_RING_MSG_FREE && !stands_consumed(r, m, s))
            free_slots.push_back(uint16_t(s));
    }
    const uint32_t in_ring = span(r, c->R, c->P) +
                             (c->P == c->R && (c->produced || c->consumed) ? r->size : 0);
    if (in_ring + free_slots.size() > r->size) {
        freeze_broken(r, "free slots overlap the ring");
        return;
    }
    uint32_t f = (c->R + r->size - uint32_t(free_slots.size())) % r->size;
    c->F = f;
    for (uint16_t s : free_slots) {
        r->index[f] = s;
        qel_ring_msg *m = slot_msg(r, s);
        m->ring = 0;
        m->pos = uint16_t(f);
        f = next_pos(r, f);
    }
    atom(c->free).store(uint32_t(free_slots.size()), memory_order_relaxed);
}

// Finishes a release or re-allocation that the dead owner left between its
// steps: an entry of the consumed part whose message is no longer consumed
// there is moved to R and retired. REQUIRES: no live consumer.
void finish_dead_release(qel_ring *r, uint32_t len) {
    RingCtrl *c = ctrl(r);
    for (uint32_t i = 0, p = c->R; i < len; ++i, p = next_pos(r, p)) {
        if (standing(r, p, QEL_RING_MSG_CONSUMED) != nullptr) continue;
        const uint32_t rp = c->R;
        const uint32_t at_r = r->index[rp];
        const uint32_t s = r->index[p];
        r->index[rp] = uint16_t(s);
        r->index[p] = uint16_t(at_r);
        if (slot_ok(r, at_r)) slot_msg(r, at_r)->pos = uint16_t(p);
        if (ring_num(r) == 0 && slot_ok(r, s) &&
            atom(slot_msg(r, s)->state).load(memory_order_relaxed) == QEL_RING_MSG_FREE) {
            c->R = next_pos(r, rp);  // a freed slot simply joins the free part
            atom(c->consumed).fetch_sub(1, memory_order_relaxed);
        } else {
            retire_at_R(r);
        }
    }
}

}  // namespace

void record_bad_index(const qel_ring *r, const char *what, uint32_t value) {
    QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), "ring", what,
                     int(value & 0x1ff));
    (void)r;
}

void retire_at_R(qel_ring *r) {
    RingCtrl *c = ctrl(r);
    const uint32_t rp = c->R;
    if (rp >= r->size) return record_bad_index(r, "R", rp);
    if (ring_num(r) == 0 && c->F < r->size) {
        const uint32_t s = r->index[c->F];
        r->index[rp] = uint16_t(s);
        if (slot_ok(r, s)) slot_msg(r, s)->pos = uint16_t(rp);
        c->F = next_pos(r, c->F);
    }
    atom(c->consumed).fetch_sub(1, memory_order_relaxed);
    c->R = next_pos(r, rp);
}

void repair_production(qel_ring *r) {
    record_repair(r, "production");
    RingCtrl *c = ctrl(r);
    if (!positions_ok(r)) return freeze_broken(r, "positions out of range");
    // The dead producer had placed its message at P and named this ring in
    // it, but not made it visible: that step is finished.
    if (qel_ring_msg *m = standing(r, c->P, QEL_RING_MSG_ALLOCATED))
        atom(m->state).store(QEL_RING_MSG_PRODUCED, std::memory_order_release);
    // The dead producer made its message visible but did not advance P.
    if (standing(r, c->P, QEL_RING_MSG_PRODUCED) != nullptr)
        atom(c->P).store(next_pos(r, c->P), memory_order_relaxed);
    // Or it did not count it. A live owner may have taken a count and not
    // yet moved C, which looks the same as one message left uncounted: all
    // but one are counted here, the owner counts the last when it finds none.
    if (const uint32_t n = uncounted(r); n > 1)
        atom(c->produced).fetch_add(n - 1, std::memory_order_release);
}

bool count_left_behind(qel_ring *r) {
    RingGuard lock = production_guard(r);
    if (lock.rc()) return false;
    auto produced = atom(ctrl(r)->produced);
    if (const uint32_t n = uncounted(r)) produced.fetch_add(n, std::memory_order_release);
    return produced.load(memory_order_relaxed) != 0;
}

// Only the owner consumes and releases, so only the free part (ring 0's
// allocations and free pool, which any endpoint uses) is repaired here: the
// consumed part may be in the middle of a lock-free consume, and a release
// its dead owner left half done is finished by the owner's successor.
void repair_release(qel_ring *r) {
    record_repair(r, "release");
    if (!positions_ok(r)) return freeze_broken(r, "positions out of range");
    if (ring_num(r) == 0) rebuild_free_part(r);
}

// Consumption takes no lock: an owner killed in it may have counted the
// message out of the produced part without moving C, or moved C without
// counting it consumed or marking it Consumed. Its successor, the only
// consumer, recounts both parts from the positions, finishes a release the
// dead owner left half done, and what stands in the consumed part is
// Consumed, so the reclaim frees it.
uint32_t settle_dead_consumer(qel_ring *r) {
    RingGuard rel = release_guard(r);
    if (rel.rc()) return rel.rc();
    RingGuard prod = production_guard(r);
    if (prod.rc()) return prod.rc();
    RingCtrl *c = ctrl(r);
    if (!positions_ok(r)) {
        freeze_broken(r, "positions out of range");
        return QEL_IPC_E(EINVAL);
    }
    uint32_t len = span(r, c->R, c->C);
    if (len == 0 && atom(c->consumed).load(memory_order_relaxed) != 0) len = r->size;
    for (uint32_t i = 0, p = c->R; i < len; ++i, p = next_pos(r, p))
        if (qel_ring_msg *m = standing(r, p, QEL_RING_MSG_PRODUCED))
            atom(m->state).store(QEL_RING_MSG_CONSUMED, std::memory_order_release);
    atom(c->consumed).store(len, memory_order_relaxed);
    finish_dead_release(r, len);
    len = atom(c->consumed).load(memory_order_relaxed);
    if (ring_num(r) == 0) rebuild_free_part(r);
    if (len == r->size) return 0;
    auto produced = atom(c->produced);
    uint32_t n = produced.load(memory_order_relaxed);
    // C at P with messages produced: the rest of the ring is produced.
    const uint32_t room = c->C == c->P && n != 0 ? r->size - len : span(r, c->C, c->P);
    uint32_t visible = 0;
    for (uint32_t i = 0, p = c->C; i < room; ++i, p = next_pos(r, p))
        if (standing(r, p, QEL_RING_MSG_PRODUCED) != nullptr) ++visible;
    while (n < visible && !produced.compare_exchange_weak(n, visible, std::memory_order_release)) {
    }
    return 0;
}

}  // namespace qel::ipc
