// Typed walks over a qel_queue of records whose first field is the link.
#pragma once

#include <qel/qel_queue.h>

namespace wob::db {

template <class T>
T *queue_head(qel_queue &q) {
    return static_cast<T *>(qel_queue_peek_head(&q));
}

template <class T>
T *queue_next(T *elem) {
    return static_cast<T *>(qel_queue_get_next(elem));
}

// Calls fn(elem) for each element in order; the successor is read first, so
// fn may unlink and free the element it is given.
template <class T, class Fn>
void queue_for_each(qel_queue &q, Fn &&fn) {
    for (T *p = queue_head<T>(q); p != nullptr;) {
        T *next = queue_next(p);
        fn(*p);
        p = next;
    }
}

// The first element for which pred holds, or null.
template <class T, class Pred>
T *queue_find(qel_queue &q, Pred &&pred) {
    for (T *p = queue_head<T>(q); p != nullptr; p = queue_next(p))
        if (pred(*p)) return p;
    return nullptr;
}

// Where a new element goes in a queue ordered ascending by cmp (cmp(elem) < 0:
// the new one sorts before elem): *after is the last element that sorts
// lower (null: the head). True when an element compares equal (*after is
// then meaningless).
template <class T, class Cmp>
bool queue_ordered_slot(qel_queue &q, Cmp &&cmp, T **after) {
    *after = nullptr;
    for (T *p = queue_head<T>(q); p != nullptr; p = queue_next(p)) {
        const int c = cmp(*p);
        if (c == 0) return true;
        if (c < 0) break;
        *after = p;
    }
    return false;
}

}  // namespace wob::db
