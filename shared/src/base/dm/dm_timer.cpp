// QDM timers: one-shot timers in three places -- idle list, running heap and
// expired list -- and a table that turns references into timers. A reference
// carries the table slot and the slot's generation, so a reference to a
// deleted timer is refused rather than reaching the node's next user, and a
// timer deleted while its handler runs is freed when the handler returns.
#include <qel/qel_dm.h>
#include <cerrno>

#include "dm_internal.h"

namespace {

// Registration puts a node in the table and on the idle list; setting a delay moves it to the
// running heap. From there a wait reads the earliest timer with timer_first and either sleeps
// towards it or moves it to the expired list, and timer_dispatch returns it to idle and calls its
// handler. The exported functions work under the QDM's lock, and the helpers that take the QDM
// change its shared table, heap and lists without locking, apart from timer_dispatch, which locks
// for itself and lets go around the handler. Callers hold encoded references, not node addresses,
// so each call resolves its reference under the lock.
constexpr uint32_t kFirstCapacity = 16;

void list_init(qdm_timer_link *head) { head->next = head->prev = head; }

bool list_empty(const qdm_timer_link *head) { return head->next == head; }

void list_push_front(qdm_timer_link *head, qel_dm_timer_node *t) {
    t->link.next = head->next;
    t->link.prev = head;
    head->next->prev = &t->link;
    head->next = &t->link;
}

// Needs no list head, so it serves the idle and the expired list alike. The node ends up linked to
// itself, so unlinking it again touches no other node.
void list_unlink(qel_dm_timer_node *t) {
    t->link.prev->next = t->link.next;
    t->link.next->prev = t->link.prev;
    t->link.next = t->link.prev = &t->link;
}

// The cast requires link to sit at the very start of the node. On an empty list the result would
// be the head itself, so callers test list_empty first.
qel_dm_timer_node *list_front(const qdm_timer_link *head) {
    return reinterpret_cast<qel_dm_timer_node *>(head->next);
}

// ---- Running heap: a 4-ary min-heap on (expiry, start sequence) ----

constexpr uint32_t kArity = 4;

int64_t nanoseconds(const qel_ptimer &t) { return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Timers with equal expiry run in the order they were started. The signed difference keeps that
// order when the sequence wraps: 0xFFFFFFFF against 1 gives -2, so the older start still comes
// first. This holds for starts less than 2^31 apart.
bool earlier(const qdm_heap_entry &a, const qdm_heap_entry &b) {
    if (a.when != b.when) return a.when < b.when;
    return int32_t(a.seq - b.seq) < 0;
}

// Entries are placed through here so that the node's heap_pos follows each move; heap_remove finds
// its entry by that field.
void heap_set(qel_dm_object *qdm, uint32_t pos, const qdm_heap_entry &e) {
    qdm->heap[pos] = e;
    e.node->heap_pos = pos;
}

// Holds the entry aside and shifts later parents down into the gap, writing the entry once at the
// end.
void sift_up(qel_dm_object *qdm, uint32_t pos) {
    const qdm_heap_entry e = qdm->heap[pos];
    while (pos > 0) {
        const uint32_t parent = (pos - 1) / kArity;
        if (!earlier(e, qdm->heap[parent])) break;
        heap_set(qdm, pos, qdm->heap[parent]);
        pos = parent;
    }
    heap_set(qdm, pos, e);
}

void sift_down(qel_dm_object *qdm, uint32_t pos) {
    const qdm_heap_entry e = qdm->heap[pos];
    const uint32_t n = qdm->heap_count;
    for (;;) {
        const uint32_t first = pos * kArity + 1;
        if (first >= n) break;
        uint32_t best = first;
        // The last parent may have fewer than four children: with n = 7, position 1 has first = 5
        // and end = 7, so only 5 and 6 are compared.
        const uint32_t end = first + kArity < n ? first + kArity : n;
        for (uint32_t c = first + 1; c < end; ++c)
            if (earlier(qdm->heap[c], qdm->heap[best])) best = c;
        if (!earlier(qdm->heap[best], e)) break;
        heap_set(qdm, pos, qdm->heap[best]);
        pos = best;
    }
    heap_set(qdm, pos, e);
}

// The heap has room for every registered timer (grown at registration).
void heap_push(qel_dm_object *qdm, qel_dm_timer_node *t) {
    const uint32_t pos = qdm->heap_count++;
    heap_set(qdm, pos, qdm_heap_entry{nanoseconds(t->expiry), t->start_seq, 0, t});
    sift_up(qdm, pos);
}

// Fills the gap with the last entry and restores the order from there. t must be in the heap,
// since its heap_pos is trusted.
void heap_remove(qel_dm_object *qdm, qel_dm_timer_node *t) {
    const uint32_t pos = t->heap_pos;
    const qdm_heap_entry last = qdm->heap[--qdm->heap_count];
    if (last.node == t) return;
    heap_set(qdm, pos, last);
    // The last entry can come from another branch and be earlier than its new parent. With root
    // 10, position 1 at 50 and position 2 at 20, removing position 5 may bring in an entry of 30
    // from position 9; it has to rise above the 50.
    if (pos > 0 && earlier(last, qdm->heap[(pos - 1) / kArity]))
        sift_up(qdm, pos);
    else
        sift_down(qdm, pos);
}

// ---- Timer table ----

qel_dm_timer *as_reference(uint64_t ref) {
    return reinterpret_cast<qel_dm_timer *>(static_cast<uintptr_t>(ref));
}

// Grows the table and the heap together: false without memory (both keep
// their old size).
bool grow(qel_dm_object *qdm) {
    const uint32_t cap = qdm->timer_cap == 0 ? kFirstCapacity : qdm->timer_cap * 2;
    // Doubling 0x80000000 wraps to 0, which is refused here.
    if (cap <= qdm->timer_cap) return false;
    void *slots = qel_named_realloc(qdm->slots, size_t(cap) * sizeof(qdm_timer_slot));
    if (slots == nullptr) return false;
    // Stored at once because the realloc may have moved the block. If the heap then fails to grow,
    // timer_cap stays unchanged, so the larger table is simply not used yet.
    qdm->slots = static_cast<qdm_timer_slot *>(slots);
    void *heap = qel_named_realloc(qdm->heap, size_t(cap) * sizeof(qdm_heap_entry));
    if (heap == nullptr) return false;
    qdm->heap = static_cast<qdm_heap_entry *>(heap);
    qdm->timer_cap = cap;
    return true;
}

// A slot for t: true, or false without memory.
bool take_slot(qel_dm_object *qdm, qel_dm_timer_node *t) {
    uint32_t slot;
    if (qdm->free_slot != 0) {
        slot = qdm->free_slot - 1;
        qdm->free_slot = qdm->slots[slot].next_free;
    } else {
        if (qdm->slots_used == qdm->timer_cap && !grow(qdm)) return false;
        slot = qdm->slots_used++;
        qdm->slots[slot].generation = 1;
    }
    qdm->slots[slot].node = t;
    qdm->slots[slot].next_free = 0;
    t->slot = slot;
    return true;
}

// Raising the generation makes outstanding references to this slot stale; 0 is skipped on wrap.
// Freeing slot 3 with an empty chain sets next_free to 0 and free_slot to 4, and the next
// take_slot gets slot 3 back.
void give_slot(qel_dm_object *qdm, uint32_t slot) {
    qdm_timer_slot &s = qdm->slots[slot];
    s.node = nullptr;
    if (++s.generation == 0) s.generation = 1;
    s.next_free = qdm->free_slot;
    qdm->free_slot = slot + 1;
}

// Undoes timer_ref: 0x100000003 means slot 2, generation 1. Returns null for a low half of 0, a
// slot never used, a free slot or another generation. The QDM's lock must be held for as long as
// the node is used.
qel_dm_timer_node *resolve(const qel_dm_object *qdm, const qel_dm_timer *timer) {
    const uint64_t ref = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(timer));
    const uint32_t slot = uint32_t(ref) - 1;
    if (uint32_t(ref) == 0 || slot >= qdm->slots_used) return nullptr;
    const qdm_timer_slot &s = qdm->slots[slot];
    return s.node != nullptr && s.generation == uint32_t(ref >> 32) ? s.node : nullptr;
}

// Takes t out of whichever place holds it.
void take_out(qel_dm_object *qdm, qel_dm_timer_node *t) {
    if (t->state == QDM_TIMER_RUNNING)
        heap_remove(qdm, t);
    else
        list_unlink(t);
    // The node is now in no list, whatever the state says; the caller has to link it, push it or
    // give it up.
    t->state = QDM_TIMER_IDLE;
}

// A waiter that sees the first timer claimed sleeps without timeout, so a claim must not outlive a
// stopped or deleted timer.
void clear_claim(qel_dm_object *qdm, const qel_dm_timer_node *t) {
    if (qdm->claimed == qel::dm::timer_ref(qdm, t)) qdm->claimed = 0;
}

int register_timer(qel_dm_object *qdm, qel_dm_timer **timer, qel_dm_timer_handler handler,
                   void *ctx) {
    QDM_TRACE(7, "registering new timer, timer=%p", static_cast<void *>(timer));
    auto *t = static_cast<qel_dm_timer_node *>(qel_dm_chunk_malloc(qdm));
    // A chunk that gets no slot goes back, and *timer is written only on success.
    if (t == nullptr || !take_slot(qdm, t)) {
        if (t != nullptr) qel_dm_chunk_free(qdm, t);
        QDM_NO_MEMORY("");
        return ENOMEM;
    }
    t->handler = handler;
    t->ctx = ctx;
    t->state = QDM_TIMER_IDLE;
    list_push_front(&qdm->timers_idle, t);
    *timer = as_reference(qel::dm::timer_ref(qdm, t));
    return 0;
}

int delete_timer(qel_dm_object *qdm, qel_dm_timer **timer) {
    QDM_TRACE(7, "deregistering timer=%p", static_cast<void *>(*timer));
    qel_dm_timer_node *t = resolve(qdm, *timer);
    if (t == nullptr) {
        QDM_INVALID_ARG("QDM503", "timer");
        return EINVAL;
    }
    take_out(qdm, t);
    // Has to come before give_slot, which changes the generation that the claim is compared with.
    clear_claim(qdm, t);
    give_slot(qdm, t->slot);
    if (t->in_flight != 0)
        t->deleted = 1;  // its handler still runs; the last one frees it
    else
        qel_dm_chunk_free(qdm, t);
    *timer = nullptr;
    return 0;
}

}  // namespace

namespace qel::dm {

// Does nothing on a second call; a null next pointer marks lists not yet set up.
void timers_init(qel_dm_object *qdm) noexcept {
    if (qdm->timers_idle.next != nullptr) return;
    list_init(&qdm->timers_idle);
    list_init(&qdm->timers_expired);
}

qel_dm_timer_node *timer_first(const qel_dm_object *qdm) noexcept {
    return qdm->heap_count != 0 ? qdm->heap[0].node : nullptr;
}

// The heap must not be empty. The node keeps its running state and joins no list, so placing it is
// up to the caller.
void timer_pop_first(qel_dm_object *qdm) noexcept { heap_remove(qdm, qdm->heap[0].node); }

void timer_expire(qel_dm_object *qdm, qel_dm_timer_node *t) noexcept {
    heap_remove(qdm, t);
    t->state = QDM_TIMER_EXPIRED;
    list_push_front(&qdm->timers_expired, t);
}

// Puts back the most recently expired timer, which need not be the one the calling thread found.
// Expiry and start sequence are untouched, so it regains its old rank in the heap.
void timer_unexpire(qel_dm_object *qdm) noexcept {
    if (list_empty(&qdm->timers_expired)) return;
    qel_dm_timer_node *t = list_front(&qdm->timers_expired);
    list_unlink(t);
    t->state = QDM_TIMER_RUNNING;
    heap_push(qdm, t);
}

// The slot is stored plus one, so a reference is never 0 and claimed can use 0 for none.
uint64_t timer_ref(const qel_dm_object *qdm, const qel_dm_timer_node *t) noexcept {
    return uint64_t(qdm->slots[t->slot].generation) << 32 | (t->slot + 1);
}

void timer_dispatch(qel_dm_object *qdm) noexcept {
    Lock lock(qdm);
    // The list can be empty here although a wait found a timer: it may have been deleted, stopped
    // or restarted in between.
    if (destroy_pending(qdm) || list_empty(&qdm->timers_expired)) return;
    qel_dm_timer_node *t = list_front(&qdm->timers_expired);
    list_unlink(t);
    t->state = QDM_TIMER_IDLE;
    // Made idle before the handler runs, so the handler can restart or delete its own timer.
    list_push_front(&qdm->timers_idle, t);
    const qel_dm_timer_handler handler = t->handler;
    void *ctx = t->ctx;
    // Handler, context and reference are taken under the lock, because once it is released the
    // timer may be deleted and its slot given to another.
    qel_dm_timer *ref = as_reference(timer_ref(qdm, t));
    // A count rather than a flag, since a restarted timer can expire again and run on a second
    // thread while the first handler is still busy.
    ++t->in_flight;
    lock.unlock();
    handler(qdm->handle, ref, ctx);
    lock.lock();
    if (--t->in_flight == 0 && t->deleted) qel_dm_chunk_free(qdm, t);
}

void timers_free(qel_dm_object *qdm) noexcept {
    // Registered nodes are all in the table, whichever list or heap holds them, so walking the
    // slots reaches each once.
    for (uint32_t i = 0; i < qdm->slots_used; ++i)
        if (qdm->slots[i].node != nullptr) qel_dm_chunk_free(qdm, qdm->slots[i].node);
    qel_named_free(qdm->slots);
    qel_named_free(qdm->heap);
    qdm->slots = nullptr;
    qdm->heap = nullptr;
    qdm->slots_used = qdm->timer_cap = qdm->heap_count = qdm->free_slot = 0;
    if (qdm->timers_idle.next != nullptr) {
        list_init(&qdm->timers_idle);
        list_init(&qdm->timers_expired);
    }
}

}  // namespace qel::dm

extern "C" {

// A null handler asks for deletion: *timer is then read as the reference to delete and set to null
// on success. With a handler, *timer receives the new reference.
QEL_API int qel_dm_timer_register(qel_dm_handle handle, qel_dm_timer **timer,
                                  qel_dm_timer_handler handler, void *ctx) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM500", "qdm");
        return EINVAL;
    }
    if (timer == nullptr) {
        QDM_INVALID_ARG("QDM501", "timer");
        return EINVAL;
    }
    QDM_TRACE(7, "adding a timer qdm=%p, timer=%p, handler=%p, ctx=%p", static_cast<void *>(qdm.get()),
              static_cast<void *>(timer), reinterpret_cast<void *>(handler), ctx);
    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get())) {
        QDM_INVALID_ARG("QDM502", "qdm");
        return EINVAL;
    }
    return handler != nullptr ? register_timer(qdm.get(), timer, handler, ctx)
                              : delete_timer(qdm.get(), timer);
}

QEL_API int qel_dm_timer_settime(qel_dm_handle handle, qel_dm_timer *timer,
                                 const struct timespec *delay) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM504", "qdm");
        return EINVAL;
    }
    if (timer == nullptr) {
        QDM_INVALID_ARG("xxx", "timer");
        return EINVAL;
    }
    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get())) {
        QDM_INVALID_ARG("QDM505", "qdm");
        return EINVAL;
    }
    // Resolved only under the lock, as a registration may move the table and a deletion may free
    // the node.
    qel_dm_timer_node *t = resolve(qdm.get(), timer);
    if (t == nullptr) {
        QDM_INVALID_ARG("xxx", "timer");
        return EINVAL;
    }
    // The heap entry carries its own copy of the expiry, so a new delay takes effect only by
    // removing the timer and pushing it again. That also makes restarting a running or expired
    // timer valid.
    take_out(qdm.get(), t);
    if (delay == nullptr) {
        list_push_front(&qdm->timers_idle, t);
        clear_claim(qdm.get(), t);
        QDM_TRACE(6, "stopping QDM timer, qdm=%p, timer=%p", static_cast<void *>(qdm.get()),
                  static_cast<void *>(timer));
        t->expiry = qel_ptimer{0, 0};
        return 0;
    }
    QDM_TRACE(6, "starting new QDM timer time qdm=%p, timer=%p, delay=%p",
              static_cast<void *>(qdm.get()), static_cast<void *>(timer), static_cast<const void *>(delay));
    qel_ptimer_start(&t->expiry, delay);
    t->start_seq = ++qdm->timer_seq;
    t->state = QDM_TIMER_RUNNING;
    heap_push(qdm.get(), t);
    // Only a new earliest expiry can shorten a wait; a timer landing further back leaves the
    // waiting threads undisturbed.
    if (qel::dm::timer_first(qdm.get()) == t) {
        QDM_TRACE(7, "new first timer, qdm=%p, timer=%p", static_cast<void *>(qdm.get()),
                  static_cast<void *>(timer));
        // A thread timing out on a later expiry must recompute its wait.
        if (qdm->waiters > 0) (void)qel_dm_execute_internal(qdm.get(), nullptr, 0, 0);
    }
    return 0;
}

QEL_API int qel_dm_timer_gettime(qel_dm_handle handle, qel_dm_timer *timer, struct timespec *left) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM506", "qdm");
        return EINVAL;
    }
    if (timer == nullptr) {
        QDM_INVALID_ARG("QDM507", "timer");
        return EINVAL;
    }
    if (left == nullptr) {
        QDM_INVALID_ARG("QDM508", "left");
        return EINVAL;
    }
    QDM_TRACE(7, "retrieving remaining time on QDM timer qdm=%p, timer=%p, left=%p",
              static_cast<void *>(qdm.get()), static_cast<void *>(timer), static_cast<void *>(left));
    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get())) {
        QDM_INVALID_ARG("QDM509", "qdm");
        return EINVAL;
    }
    const qel_dm_timer_node *t = resolve(qdm.get(), timer);
    if (t == nullptr) {
        QDM_INVALID_ARG("QDM507", "timer");
        return EINVAL;
    }
    // Judged by the expiry, not by the timer's state. The result 1 leaves *left unwritten.
    if (!qel_ptimer_running_and_sleeping(&t->expiry)) return 1;
    qel_ptimer_left_sleeping(left, &t->expiry);
    return 0;
}

}  // extern "C"
