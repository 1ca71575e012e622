// Allocations through operator new fail on the calling thread while
// t_fail_new is set. This replaces the program's global operator new and
// delete: include it in exactly one source file of a test program.
#pragma once

#include <cstdlib>
#include <new>

// The replacements pair malloc with free themselves, which the compiler
// cannot see through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

thread_local bool t_fail_new = false;

void *operator new(std::size_t n) {
    if (t_fail_new) throw std::bad_alloc();
    if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return t_fail_new ? nullptr : std::malloc(n == 0 ? 1 : n);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
