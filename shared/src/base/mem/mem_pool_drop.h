// Dropping a pool together with the elements still in use, private to
// libqel: for an owner whose elements all go with it (a hash map's tuples),
// so that they need not be returned one by one first.
#pragma once

#include <qel/qel_mem.h>

namespace qel::mem {

// Frees the pool with every sub-chunk, whatever is still in use: nothing
// may touch its elements afterwards. A null pool is ignored.
void drop_pool(qel_mem_chunk *pool) noexcept;

}  // namespace qel::mem
