// Ring segments: opening, closing, removal and the counters.
#include <qel/qel_ipc_ring.h>
#include <qel/qel_mem.h>

#include <unistd.h>

#include <cstring>

#include "error_record.h"
#include "ring_internal.h"

namespace qel::ipc {
namespace {

// Builds a process-local qel_ring over a shared segment that holds a control block, an index array
// and, for ring 0 only, the message slots. Other rings borrow slots and stride from that store
// ring, so it must be opened first and stay open while they are in use. map_segment settles which
// process creates the segment, and the size field in the control block tells later openers whether
// setup was completed. The remaining functions read counters, turn message handles into addresses,
// and close or remove segments.
constexpr int kOpenAttempts = 4;

uint32_t stride_of(uint32_t msg_size) {
    return uint32_t(qel_round64bit(size_t(msg_size) + QEL_RING_MSG_HDR_SIZE));
}

// Index entries are uint16_t, hence two bytes per slot: 100 slots need 200 bytes before rounding.
uint32_t index_bytes(uint32_t slots) { return uint32_t(qel_round64bit(2 * size_t(slots))); }

// Maps the segment, creating it exclusively when absent. 0 or errno.
int map_segment(const char *name, uint32_t length, qel_shm_segment &seg, bool &created) {
    int rc = ENOENT;
    // Opening and creating can race with other processes. ENOENT followed by EEXIST means someone
    // created the segment in between, so the open is tried again, up to four rounds; after that
    // EEXIST is returned.
    for (int i = 0; i < kOpenAttempts; ++i) {
        int existed = 0;
        rc = qel_shm_open(name, 0, &seg, &existed);
        // Also the success path: rc is 0 and created stays false.
        if (rc != ENOENT) return rc;
        rc = qel_shm_open_int(name, length, &seg, &existed, QEL_SHM_OPEN_EXCL);
        if (rc == 0) {
            created = true;
            return 0;
        }
        if (rc != EEXIST) return rc;
    }
    return rc;
}

// Also runs on a segment whose creator never finished, so it assumes nothing about the old
// contents. Clearing the control block keeps size at 0 until the end, and a failure on the way
// leaves the ring marked as unfinished.
uint32_t init_ring(qel_ring *r, uint16_t num, uint32_t slots, uint32_t msg_size) {
    RingCtrl *c = ctrl(r);
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    std::memset(r->index, 0, index_bytes(slots));
    c->ring_num = num;
    c->msg_size = uint16_t(msg_size);
    if (int rc = qel_init_shared_mutex(&c->rel_mutex)) return QEL_IPC_E(rc);
    if (int rc = qel_init_shared_mutex(&c->prod_mutex)) {
        pthread_mutex_destroy(&c->rel_mutex);
        return QEL_IPC_E(rc);
    }
    // Only the store ring starts with entries. Each slot is listed once and knows its own place:
    // index[3] is 3 and slot 3 has pos 3. Other rings start with a zeroed index and a free count
    // of 0.
    if (num == 0) {
        c->free = slots;
        std::memset(r->slots, 0, size_t(slots) * r->stride);
        for (uint32_t s = 0; s < slots; ++s) {
            r->index[s] = uint16_t(s);
            slot_msg(r, s)->pos = uint16_t(s);
        }
    }
    // Last: a size of 0 tells a later opener that the creator never finished.
    atom(c->size).store(uint16_t(slots), std::memory_order_release);
    return 0;
}

uint32_t open_ring(const char *name, uint16_t num, uint32_t slots, uint32_t msg_size,
                   qel_ring *store, qel_ring **out) {
    if (out == nullptr) return QEL_IPC_E(EINVAL);
    *out = nullptr;
    // A ring other than 0 needs a store that is its own store, which only ring 0 is.
    if (name == nullptr || slots < QEL_IPC_MSG_COUNT_MIN || slots > QEL_IPC_MSG_COUNT_MAX ||
        msg_size > QEL_IPC_MSG_SIZE_MAX ||
        (num != 0 && (store == nullptr || store->store != store)))
        return QEL_IPC_E(EINVAL);
    auto *r = static_cast<qel_ring *>(qel_named_calloc(1, sizeof(qel_ring), QEL_MEM_IPC));
    if (r == nullptr) return QEL_IPC_E(ENOMEM);
    const uint32_t stride = stride_of(msg_size);
    const uint64_t length = uint64_t(QEL_RING_CTRL_SIZE) + index_bytes(slots) +
                            (num == 0 ? uint64_t(slots) * stride : 0);
    bool created = false;
    if (int rc = map_segment(name, uint32_t(length), r->seg, created)) {
        QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), name, "ring open failed", rc);
        qel_named_free(r);
        return ipc_code(rc);
    }
    r->store = num == 0 ? r : store;
    r->ctrl = r->seg.addr;
    r->index = reinterpret_cast<uint16_t *>(static_cast<uint8_t *>(r->seg.addr) + QEL_RING_CTRL_SIZE);
    // Pointers into the store ring's mapping, not this segment; closing the store would leave them
    // dangling.
    r->slots = num == 0 ? reinterpret_cast<uint8_t *>(r->index) + index_bytes(slots) : store->slots;
    r->stride = num == 0 ? stride : store->stride;
    r->size = uint16_t(slots);
    RingCtrl *c = ctrl(r);
    uint32_t rc = 0;
    if (created) {
        rc = init_ring(r, num, slots, msg_size);
    } else if (r->seg.length != length) {
        rc = QEL_IPC_E(EEXIST);
    } else if (atom(c->size).load(std::memory_order_acquire) == 0) {
        // Rings open under the channel mutex, so a size of 0 is a creator that died.
        rc = init_ring(r, num, slots, msg_size);
    } else if (c->size != slots || c->msg_size != msg_size || c->ring_num != num) {
        rc = QEL_IPC_E(EEXIST);
    }
    if (rc != 0) {
        qel_shm_close(&r->seg);
        // Only a segment created by this call is unlinked; an existing one may be in use by other
        // processes.
        if (created) qel_shm_unlink(name);
        qel_named_free(r);
        return rc;
    }
    *out = r;
    return 0;
}

}  // namespace
}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ring_open(const char *name, uint16_t ring_num, uint32_t slots,
                               uint32_t msg_size, qel_ring *store, qel_ring **ring_out) {
    return open_ring(name, ring_num, slots, msg_size, store, ring_out);
}

// Drops only this process's mapping and object; the name stays until qel_ring_destroy. The
// caller's pointer is cleared, so a second close does nothing.
QEL_API void qel_ring_close(qel_ring **ring_ptr) {
    if (ring_ptr == nullptr || *ring_ptr == nullptr) return;
    qel_shm_close(&(*ring_ptr)->seg);
    qel_named_free(*ring_ptr);
    *ring_ptr = nullptr;
}

QEL_API uint32_t qel_ring_destroy(const char *name) {
    const int rc = qel_shm_unlink(name);
    return rc == 0 ? 0 : ipc_code(rc);
}

QEL_API uint32_t qel_ring_get_size(const qel_ring *ring) { return ring ? ring->size : 0; }
QEL_API uint32_t qel_ring_get_num(const qel_ring *ring) { return ring ? ring_num(ring) : 0; }
// The counters are relaxed loads: a snapshot that may already be out of date and gives no ordering
// for message contents.
QEL_API uint32_t qel_ring_get_free_count(const qel_ring *ring) {
    return ring ? atom(ctrl(ring)->free).load(std::memory_order_relaxed) : 0;
}
QEL_API uint32_t qel_ring_get_produced_count(const qel_ring *ring) {
    return ring ? atom(ctrl(ring)->produced).load(std::memory_order_relaxed) : 0;
}
QEL_API uint32_t qel_ring_get_consumed_count(const qel_ring *ring) {
    return ring ? atom(ctrl(ring)->consumed).load(std::memory_order_relaxed) : 0;
}

QEL_API uint32_t qel_ring_msg_handle_to_addr(qel_ring *ring, uint32_t handle,
                                             qel_ring_msg **msg_out) {
    if (ring == nullptr || msg_out == nullptr) return QEL_IPC_E(EINVAL);
    *msg_out = nullptr;
    // The low 16 bits select the slot, so 0x00050003 means slot 3. The range is checked before the
    // slot address is formed.
    const uint32_t s = handle & 0xffff;
    if (!slot_ok(ring, s)) return QEL_IPC_E(EINVAL);
    qel_ring_msg *m = slot_msg(ring, s);
    // The slot must still carry the full handle and not be free, so a handle left over from an
    // earlier use of the slot is refused.
    if (atom(m->handle).load(std::memory_order_acquire) != handle ||
        atom(m->state).load(std::memory_order_acquire) == QEL_RING_MSG_FREE)
        return QEL_IPC_E(EINVAL);
    *msg_out = m;
    return 0;
}

}  // extern "C"
