// Packet queues: qel_queue records linking packets through their first field.
#include "pak_internal.h"

using namespace qel::pak;

namespace {

bool linked(const qel_pak *p) noexcept { return p->on_queue != 0 || p->next != nullptr; }

// The mark a queued packet carries: the low 48 bits of its queue's address,
// the whole address on every x86-64 layout but five-level paging's upper
// half. A queue above that gets kFar, odd and so never a queue's address.
constexpr uint64_t kMarkBits = 48;
constexpr uint64_t kFar = 1;

uint64_t mark_of(const qel_pak_queue *q) noexcept {
    const auto addr = uint64_t(reinterpret_cast<uintptr_t>(q));
    return addr >> kMarkBits == 0 ? addr : kFar;
}

void set_mark(qel_pak *p, uint64_t mark) noexcept {
    static_assert(sizeof p->queue * 8 == kMarkBits);
    for (uint8_t &b : p->queue) {
        b = uint8_t(mark);
        mark >>= 8;
    }
}

uint64_t mark(const qel_pak *p) noexcept {
    uint64_t m = 0;
    for (size_t i = sizeof p->queue; i-- > 0;) m = m << 8 | p->queue[i];
    return m;
}

// Whether prev sits on q, from its mark. Only for a queue beyond the mark's
// reach is the answer found by following prev to its queue's tail (no two
// queues share a tail).
bool on_this_queue(const qel_pak_queue *q, const qel_pak *prev) noexcept {
    if (prev->on_queue == 0) return false;
    const uint64_t m = mark_of(q);
    if (mark(prev) != m) return false;
    if (m != kFar) return true;
    const qel_pak *last = prev;
    while (last->next != nullptr) last = last->next;
    return last == q->tail;
}

// A packet the queue operations just linked onto q.
void queued(qel_pak_queue *q, qel_pak *p) noexcept {
    p->on_queue = 1;
    set_mark(p, mark_of(q));
}

}  // namespace

extern "C" {

QEL_API uint32_t qel_pak_queue_enqueue(qel_pak_queue *q, qel_pak *pak) {
    if (q == nullptr || pak == nullptr) {
        PAK_INVALID("enqueue");
        return kInvalid;
    }
    if (linked(pak) || q->tail == pak || qel_queue_enqueue(q, pak) == nullptr) {
        PAK_INVALID("enqueue 2");
        return kInvalid;
    }
    queued(q, pak);
    PAK_EVENT(1, "QEL-PAK-EVENT: enqueue ok, q=%p, pak=%p", static_cast<void *>(q),
              static_cast<void *>(pak));
    return 0;
}

QEL_API uint32_t qel_pak_queue_enqueue_head(qel_pak_queue *q, qel_pak *pak) {
    if (q == nullptr || pak == nullptr) {
        PAK_INVALID("enqueue head");
        return kInvalid;
    }
    if (linked(pak) || q->tail == pak || qel_queue_requeue(q, pak) == nullptr) {
        PAK_INVALID("enqueue head 2");
        return kInvalid;
    }
    queued(q, pak);
    PAK_EVENT(1, "QEL-PAK-EVENT: enqueue head ok, q=%p, pak=%p", static_cast<void *>(q),
              static_cast<void *>(pak));
    return 0;
}

QEL_API uint32_t qel_pak_queue_insert(qel_pak_queue *q, qel_pak *pak, qel_pak *prev) {
    if (q == nullptr || pak == nullptr || prev == nullptr) {
        PAK_INVALID("queue insert");
        return kInvalid;
    }
    // A prev on another queue would move that queue's packets onto this one.
    if (linked(pak) || !on_this_queue(q, prev) || qel_queue_insert(q, pak, prev) == nullptr) {
        PAK_INVALID("queue insert 2");
        return kInvalid;
    }
    queued(q, pak);
    PAK_EVENT(1, "QEL-PAK-EVENT: queue insert ok, q=%p, pak=%p, prev=%p", static_cast<void *>(q),
              static_cast<void *>(pak), static_cast<void *>(prev));
    return 0;
}

QEL_API qel_pak *qel_pak_queue_dequeue(qel_pak_queue *q) {
    if (q == nullptr) {
        PAK_INVALID("dequeue");
        return nullptr;
    }
    auto *pak = static_cast<qel_pak *>(qel_queue_dequeue(q));
    if (pak != nullptr) {
        pak->on_queue = 0;
        set_mark(pak, 0);
    }
    PAK_EVENT(1, "QEL-PAK-EVENT: dequeue ok, q=%p, pak=%p", static_cast<void *>(q),
              static_cast<void *>(pak));
    return pak;
}

QEL_API qel_pak *qel_pak_queue_get_next(qel_pak *pak) {
    if (pak == nullptr) {
        PAK_INVALID("queue next");
        return nullptr;
    }
    PAK_EVENT(1, "QEL-PAK-EVENT: queue next ok, pak=%p", static_cast<void *>(pak));
    return pak->next;
}

}  // extern "C"
