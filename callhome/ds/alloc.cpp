/*
 * Wraps calloc and realloc so that a request for zero bytes still asks for one, which leaves a
 * null result to mean failure. Text copies are built on the zeroed allocation, and in the
 * test-hook build a shared countdown is consulted before each request reaches the C library.
 */
#include "ds/alloc.h"

#include <cstdlib>
#include <cstring>

#ifdef WOB_DS_TEST_HOOKS
#include <atomic>
#endif

namespace wob::ds {
namespace {

#ifdef WOB_DS_TEST_HOOKS
// Allocations left before the injected failures start; negative: none.
std::atomic<int> g_allowed{-1};

bool refused() {
    int left = g_allowed.load(std::memory_order_relaxed);
    while (left >= 0) {
        // The count stays at 0 once reached: after a hook value of 2, two requests take it to 1
        // and 0, and later ones are refused.
        if (left == 0) return true;
        // A failed exchange reloads left, so threads racing here each use up their own unit of the
        // allowance.
        if (g_allowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
    }
    return false;
}
#else
constexpr bool refused() { return false; }
#endif

}  // namespace

void *alloc_zeroed(size_t n) { return refused() ? nullptr : std::calloc(1, n == 0 ? 1 : n); }

void *realloc_block(void *p, size_t n) { return refused() ? nullptr : std::realloc(p, n == 0 ? 1 : n); }

char *copy_text(const char *text, size_t max) {
    if (text == nullptr) return nullptr;
    const size_t len = max == 0 ? std::strlen(text) : strnlen(text, max);
    // The extra byte stays zero from calloc and ends the copy.
    auto *out = static_cast<char *>(alloc_zeroed(len + 1));
    if (out != nullptr) std::memcpy(out, text, len);
    return out;
}

#ifdef WOB_DS_TEST_HOOKS
void fail_allocations_after(int after) { g_allowed.store(after < 0 ? -1 : after, std::memory_order_relaxed); }
#endif

}  // namespace wob::ds
