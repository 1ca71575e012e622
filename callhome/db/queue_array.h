// Copies of the records on a qel_queue, handed out as one array.
#pragma once

#include <qel/qel_queue.h>

#include <cstdint>
#include <cstdlib>

namespace wob::db {

// Sets *out and *count to a new array (the caller frees it) holding
// copy(element, slot) for every Elem on q in queue order; an empty queue
// gives null and 0. False, with null and 0, when there is no memory.
template <class T, class Elem, class Copy>
bool queue_to_array(qel_queue &q, T **out, uint32_t *count, Copy &&copy) {
    *out = nullptr;
    *count = 0;
    const auto n = static_cast<std::size_t>(qel_queue_size(&q));
    if (n == 0) return true;
    auto *array = static_cast<T *>(std::calloc(n, sizeof(T)));
    if (array == nullptr) return false;
    std::size_t i = 0;
    for (void *p = qel_queue_peek_head(&q); p != nullptr && i < n; p = qel_queue_get_next(p))
        copy(*static_cast<Elem *>(p), array[i++]);
    *out = array;
    *count = static_cast<uint32_t>(n);
    return true;
}

}  // namespace wob::db
