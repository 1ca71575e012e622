// Ownership of a block from qel_named_malloc/calloc until it is handed on.
#pragma once

#include <qel/qel_mem.h>

#include <memory>

namespace qel {

struct NamedFree {
    void operator()(void *p) const noexcept { qel_named_free(p); }
};

template <class T>
using NamedPtr = std::unique_ptr<T, NamedFree>;

}  // namespace qel
