// Circular doubly linked intrusive queue. The head is an element like any
// other, so every operation is a constant-time relinking of neighbours and
// an element on no queue simply points to itself.
#include <qel/qel_queue.h>

namespace {

void self_link(qel_dqueue &e) {
    e.next = &e;
    e.prev = &e;
}

}  // namespace

extern "C" {

QEL_API void qel_dqueue_init(qel_dqueue *elem, void *parent) {
    if (elem == nullptr) return;
    self_link(*elem);
    elem->parent = parent;
}

QEL_API void qel_dqueue_insert(qel_dqueue *elem, qel_dqueue *after) {
    if (elem == nullptr || after == nullptr) return;
    qel_dqueue *next = after->next;
    next->prev = elem;
    elem->next = next;
    elem->prev = after;
    after->next = elem;
}

QEL_API void qel_dqueue_remove(qel_dqueue *elem) {
    if (elem == nullptr) return;
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
    self_link(*elem);
}

QEL_API qel_dqueue *qel_dqueue_get_next(qel_dqueue *elem) {
    return elem == nullptr ? nullptr : elem->next;
}

QEL_API qel_dqueue *qel_dqueue_get_prev(qel_dqueue *elem) {
    return elem == nullptr ? nullptr : elem->prev;
}

QEL_API void *qel_dqueue_get_parent(qel_dqueue *elem) {
    return elem == nullptr ? nullptr : elem->parent;
}

QEL_API void qel_dqueue_set_parent(qel_dqueue *elem, void *parent) {
    if (elem == nullptr || parent == nullptr) return;
    elem->parent = parent;
}

QEL_API bool qel_dqueue_initial_element(qel_dqueue *elem) {
    return elem != nullptr && elem->next == elem && elem->prev == elem;
}

}  // extern "C"
