// The fork hook of the timer scopes: a child has only the forking thread, so
// only its ticks and firings go on counting there.
#include "timer_scope.h"

#include <pthread.h>

namespace qel::timers {

constinit thread_local Scope *t_scope [[gnu::tls_model("initial-exec")]] = nullptr;
constinit std::atomic<uint32_t> g_generation{0};

namespace {

void renumber_after_fork() {
    const uint32_t gen = g_generation.load(std::memory_order_relaxed) + 1;
    g_generation.store(gen, std::memory_order_relaxed);
    for (Scope *s = t_scope; s != nullptr; s = s->up) s->gen = gen;
}

const bool g_fork_hook = [] {
    pthread_atfork(nullptr, nullptr, renumber_after_fork);
    return true;
}();

}  // namespace

}  // namespace qel::timers
