// Allocation for the engine's records. Every record, text and array the
// engine hands on is made here and released with free, so the C callers and
// the engine agree on one allocator; the tests reach the failure paths
// through the hook below, which only their build of this object
// (wob_ds_test_hooks) holds.
#pragma once

#include <stddef.h>

#include <cstdlib>
#include <memory>

namespace wob::ds {

// A block of this allocator (or of malloc) owned until it is handed on.
struct FreeBlock {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeBlock>;
// A record owned until it is handed on, released by its own function.
template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T *p) const { Release(p); }
};
template <typename T, auto Release>
using OwnedBy = std::unique_ptr<T, ReleaseWith<Release>>;

// Zero-filled block of n bytes, or null.
void *alloc_zeroed(size_t n);
// realloc: null leaves p as it was.
void *realloc_block(void *p, size_t n);
// A NUL-terminated copy of at most max characters of text (the whole text
// when max is 0), or null for a null text or without memory.
char *copy_text(const char *text, size_t max = 0);

// Test hook: the allocation after the next `after` ones fails, and so does
// every one after it until the hook is cleared (after < 0).
void fail_allocations_after(int after);

}  // namespace wob::ds
