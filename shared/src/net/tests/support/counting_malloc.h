// Counting replacements of malloc, calloc and realloc for the programs
// that check a path allocates nothing. Include it in one source file of a
// program built without the sanitizers, which own these functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace qel::nettest {

// Allocations are counted while counting is set.
inline std::atomic<bool> g_counting{false};
inline std::atomic<uint64_t> g_allocations{0};

inline void count_allocation() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel::nettest

extern "C" {
void *malloc(size_t size) {
    qel::nettest::count_allocation();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    qel::nettest::count_allocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    qel::nettest::count_allocation();
    return __libc_realloc(p, size);
}
}
