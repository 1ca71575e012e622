// Finding an element's pool from the element, private to libqel: for
// elements that move between owners (list elements change lists), so the
// pool is never taken from whoever holds the element now.
#pragma once

#include <qel/qel_mem.h>

namespace qel::mem {

// The pool that handed out elem, an element in use of a pool made with
// QEL_MEM_CHUNK_BACKPTR; null when its sub-chunk pointer is clear.
qel_mem_chunk *pool_of(const void *elem) noexcept;

}  // namespace qel::mem
