// Singly linked intrusive FIFO over the caller's records. The first field of
// every record is its link; a NULL link marks both "last on a queue" and "on
// no queue", so the tail has to be told apart by identity.
#include <qel/qel_queue.h>

#include <cstdint>

namespace {

qel_queue_elem *as_elem(void *p) { return static_cast<qel_queue_elem *>(p); }

// A view over a caller's header; holds no state of its own.
class Queue {
public:
    explicit Queue(qel_queue &q) : q_(q) {}

    // An element of this queue either links onward or is its tail, so this
    // catches every member in constant time. A record whose link is NULL and
    // that is not our tail is on no queue, or is the tail of another queue,
    // which only the caller can know.
    bool holds_in_constant_time(qel_queue_elem *e) const {
        return e->next != nullptr || e == q_.tail;
    }

    void push_back(qel_queue_elem *e) {
        if (q_.tail != nullptr)
            as_elem(q_.tail)->next = e;
        else
            q_.head = e;
        q_.tail = e;
        ++q_.count;
    }

    void push_front(qel_queue_elem *e) {
        e->next = as_elem(q_.head);
        if (q_.head == nullptr) q_.tail = e;
        q_.head = e;
        ++q_.count;
    }

    void insert_after(qel_queue_elem *e, qel_queue_elem *after) {
        e->next = after->next;
        after->next = e;
        if (e->next == nullptr) q_.tail = e;
        ++q_.count;
    }

    qel_queue_elem *pop_front() {
        auto *e = as_elem(q_.head);
        q_.head = e->next;
        if (q_.head == nullptr) q_.tail = nullptr;
        e->next = nullptr;
        --q_.count;
        return e;
    }

    // Unlinks e given the element before it (NULL: e is the head).
    void unlink(qel_queue_elem *e, qel_queue_elem *prev) {
        if (prev == nullptr) {
            q_.head = e->next;
        } else {
            prev->next = e->next;
        }
        if (e == q_.tail) q_.tail = prev;
        e->next = nullptr;
        --q_.count;
    }

    // Walks from the head; returns whether e was found and, through prev,
    // the element before it (NULL for the head).
    bool find(const qel_queue_elem *e, qel_queue_elem *&prev) const {
        prev = nullptr;
        for (auto *cur = as_elem(q_.head); cur != nullptr; prev = cur, cur = cur->next)
            if (cur == e) return true;
        return false;
    }

    void replace(qel_queue_elem *old_e, qel_queue_elem *new_e, qel_queue_elem *prev) {
        if (prev == nullptr)
            q_.head = new_e;
        else
            prev->next = new_e;
        new_e->next = old_e->next;
        old_e->next = nullptr;
        if (old_e == q_.tail) q_.tail = new_e;
    }

    bool empty() const { return q_.count == 0; }
    bool is_head(const void *e) const { return e == q_.head; }

private:
    qel_queue &q_;
};

}  // namespace

extern "C" {

QEL_API void qel_queue_init(qel_queue *q, int maximum) {
    if (q == nullptr) return;
    q->head = nullptr;
    q->tail = nullptr;
    q->count = 0;
    // Sign-extended on purpose: -1 becomes all ones, a limit never reached.
    q->maximum = static_cast<uint64_t>(static_cast<int64_t>(maximum));
}

QEL_API void *qel_queue_enqueue(qel_queue *q, void *elem) {
    if (q == nullptr || elem == nullptr) return nullptr;
    Queue queue(*q);
    if (queue.holds_in_constant_time(as_elem(elem))) return nullptr;
    queue.push_back(as_elem(elem));
    return elem;
}

QEL_API void *qel_queue_requeue(qel_queue *q, void *elem) {
    if (q == nullptr || elem == nullptr) return nullptr;
    Queue queue(*q);
    if (queue.holds_in_constant_time(as_elem(elem))) return nullptr;
    queue.push_front(as_elem(elem));
    return elem;
}

QEL_API void *qel_queue_insert(qel_queue *q, void *elem, void *after) {
    if (after == nullptr) return qel_queue_requeue(q, elem);
    if (q == nullptr || elem == nullptr) return nullptr;
    Queue queue(*q);
    if (queue.holds_in_constant_time(as_elem(elem))) return nullptr;
    // An empty queue has no after, and one that links nowhere yet is not
    // our tail is not ours; linking behind either would leave our head or
    // tail pointing off the queue.
    if (queue.empty() || !queue.holds_in_constant_time(as_elem(after))) return nullptr;
    queue.insert_after(as_elem(elem), as_elem(after));
    return elem;
}

QEL_API void *qel_queue_dequeue(qel_queue *q) {
    if (q == nullptr || q->head == nullptr) return nullptr;
    return Queue(*q).pop_front();
}

QEL_API void *qel_queue_unqueue(qel_queue *q, void *elem) {
    if (q == nullptr || elem == nullptr) return nullptr;
    Queue queue(*q);
    qel_queue_elem *prev = nullptr;
    if (!queue.find(as_elem(elem), prev)) return nullptr;
    queue.unlink(as_elem(elem), prev);
    return elem;
}

QEL_API void *qel_queue_remove(qel_queue *q, void *elem, void *prev) {
    if (q == nullptr || elem == nullptr) return nullptr;
    Queue queue(*q);
    // The header stands before the head, as it does for a search.
    if (prev == q) prev = nullptr;
    if (prev == nullptr) {
        if (!queue.is_head(elem)) return nullptr;
        return queue.pop_front();
    }
    if (as_elem(prev)->next != elem) return nullptr;
    queue.unlink(as_elem(elem), as_elem(prev));
    return elem;
}

QEL_API void *qel_queue_swapqueue(qel_queue *q, void *new_elem, void *old_elem) {
    if (q == nullptr || new_elem == nullptr || old_elem == nullptr) return nullptr;
    Queue queue(*q);
    if (queue.empty() || queue.holds_in_constant_time(as_elem(new_elem))) return nullptr;
    qel_queue_elem *prev = nullptr;
    if (!queue.find(as_elem(old_elem), prev)) return nullptr;
    queue.replace(as_elem(old_elem), as_elem(new_elem), prev);
    return old_elem;
}

QEL_API int qel_queue_entry_exists(qel_queue *q, void *elem) {
    if (q == nullptr || elem == nullptr) return 0;
    qel_queue_elem *prev = nullptr;
    return Queue(*q).find(as_elem(elem), prev) ? 1 : 0;
}

QEL_API void *qel_queue_get_next(void *elem) {
    return elem == nullptr ? nullptr : as_elem(elem)->next;
}

QEL_API void *qel_queue_peek_head(qel_queue *q) { return q == nullptr ? nullptr : q->head; }

QEL_API void *qel_queue_peek_tail(qel_queue *q) { return q == nullptr ? nullptr : q->tail; }

QEL_API bool qel_queue_empty(qel_queue *q) { return q != nullptr && q->count == 0; }

QEL_API bool qel_queue_full(qel_queue *q) {
    if (q == nullptr || q->maximum == 0) return false;
    return q->count >= q->maximum;
}

QEL_API bool qel_queue_reserve_used(qel_queue *q, int n) {
    if (q == nullptr || q->maximum == 0) return false;
    // n is sign-extended and the sum taken unsigned, so a negative n wraps.
    return q->count + static_cast<uint64_t>(static_cast<int64_t>(n)) >= q->maximum;
}

QEL_API int qel_queue_size(qel_queue *q) {
    return q == nullptr ? 0 : static_cast<int>(static_cast<uint32_t>(q->count));
}

QEL_API int qel_queue_max_size(qel_queue *q) {
    return q == nullptr ? 0 : static_cast<int>(static_cast<uint32_t>(q->maximum));
}

}  // extern "C"
