// Waiting on a completion count, and rounds of operations kept at most a
// given number outstanding, for the benchmarks of asynchronous paths.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::bench {

inline void spin_until(const std::atomic<uint64_t> &v, uint64_t target) {
    while (v.load(std::memory_order_acquire) < target) __builtin_ia32_pause();
}

// Starts count operations, each once fewer than outstanding of those started
// are unfinished (done counts them), then waits for all. False when start()
// refused one.
template <class Start>
bool round(const std::atomic<uint64_t> &done, uint64_t &started, uint32_t count, uint32_t outstanding,
           Start &&start) {
    for (uint32_t i = 0; i < count; ++i) {
        if (started >= outstanding) spin_until(done, started - outstanding + 1);
        if (!start()) return false;
        ++started;
    }
    spin_until(done, started);
    return true;
}

}  // namespace qel::bench
