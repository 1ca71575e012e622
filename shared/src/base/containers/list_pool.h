// Element pools of lists with pooled elements, private to libqel. Elements
// can change lists through move and merge, so an element's pool is found
// from the element itself, never from the list it happens to be on.
#pragma once

#include <qel/qel_list.h>

namespace qel::list {

// A new pool for one list, or null.
qel_mem_chunk *make_pool() noexcept;
// A zero-filled element of pool, or null when it is exhausted.
qel_list_elem *take_element(qel_mem_chunk *pool) noexcept;
// Returns elem to the pool it was taken from. own is the pool of the list
// that gives it back (null for none); the common case touches only that one.
void give_back(qel_mem_chunk *own, qel_list_elem *elem) noexcept;
// The owning list is going: the pool goes now, or, while some of its
// elements are still on other lists, when the last of them comes back.
void release_pool(qel_mem_chunk *pool) noexcept;

}  // namespace qel::list
