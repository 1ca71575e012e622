// Internal: what the ring operations share. Sizes come from the process's
// ring record, which was checked at open; slot numbers and positions read
// from the segment are checked against them before use.
#pragma once

#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "ring_layout.h"
#include "robust_lock.h"

namespace qel::ipc {

using qel::shm::RobustGuard;

inline RingCtrl *ctrl(const qel_ring *r) { return static_cast<RingCtrl *>(r->ctrl); }
inline uint32_t ring_num(const qel_ring *r) { return ctrl(r)->ring_num; }

// The message in slot s of the store; the caller checked s.
inline qel_ring_msg *slot_msg(const qel_ring *r, uint32_t s) {
    return reinterpret_cast<qel_ring_msg *>(r->store->slots + uint64_t(s) * r->store->stride);
}
inline bool slot_ok(const qel_ring *r, uint32_t s) { return s < r->store->size; }

// The slot number of a message of the store, or -1 for an address that is not
// the start of one.
inline int64_t slot_of(const qel_ring *r, const qel_ring_msg *m) {
    const qel_ring *st = r->store;
    const auto *p = reinterpret_cast<const uint8_t *>(m);
    if (p < st->slots) return -1;
    const uint64_t d = uint64_t(p - st->slots);
    if (d % st->stride != 0 || d / st->stride >= st->size) return -1;
    return int64_t(d / st->stride);
}

// The position word of a message that stands in no index array.
inline constexpr uint16_t kNoPos = 0xffff;

inline uint32_t next_pos(const qel_ring *r, uint32_t p) { return p + 1 == r->size ? 0 : p + 1; }
inline uint32_t prev_pos(const qel_ring *r, uint32_t p) { return p == 0 ? r->size - 1u : p - 1; }
// Entries from a to b going forward.
inline uint32_t span(const qel_ring *r, uint32_t a, uint32_t b) { return (b + r->size - a) % r->size; }

template <class T>
std::atomic_ref<T> atom(T &v) {
    return std::atomic_ref<T>(v);
}

// E(n), or AGAIN for EAGAIN.
inline uint32_t ipc_code(int err) { return err == EAGAIN ? QEL_IPC_AGAIN : QEL_IPC_E(err); }

// Repairs, run with the mutex concerned held.
void repair_production(qel_ring *r);
void repair_release(qel_ring *r);
// After the owner of r died: finishes a lock-free consume it left half done.
uint32_t settle_dead_consumer(qel_ring *r);
// The consumer found nothing counted while C and P differ: counts what a
// dead producer made visible and never counted, which only the one consumer
// can tell from a count it is taking. Whether there is a count to take now.
bool count_left_behind(qel_ring *r);

// A ring mutex held for a scope, repaired first when its holder died; rc()
// is 0 or the IPC code of the failure.
class RingGuard : public RobustGuard {
public:
    template <class Repair>
    RingGuard(pthread_mutex_t *m, Repair &&repair) : RobustGuard(m, static_cast<Repair &&>(repair)) {}
    uint32_t rc() const { return ok() ? 0 : ipc_code(error()); }
};
inline RingGuard release_guard(qel_ring *r) {
    return RingGuard(&ctrl(r)->rel_mutex, [r] { repair_release(r); });
}
inline RingGuard production_guard(qel_ring *r) {
    return RingGuard(&ctrl(r)->prod_mutex, [r] { repair_production(r); });
}

// Records a slot number or position read from the ring that is out of range.
void record_bad_index(const qel_ring *r, const char *what, uint32_t value);

// Takes the entry at R out of a ring's consumed part without freeing its
// message (ring 0 shifts its free part up by one). REQUIRES: release mutex.
void retire_at_R(qel_ring *r);

}  // namespace qel::ipc
