// Timespec arithmetic shared by the clock, conversion and passive-timer code.
// Every helper normalises its inputs first and returns a normalised value
// (0 <= tv_nsec < 1e9). Seconds wrap instead of overflowing, so that no input
// a caller can hand in is undefined behaviour.
#pragma once

#include <cstdint>
#include <ctime>

namespace qel::tsm {

inline constexpr int64_t kNsPerSec = 1'000'000'000;
inline constexpr int64_t kNsPerMs = 1'000'000;

inline int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline timespec make(int64_t sec, int64_t nsec) {
    timespec t{};
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

// Moves whole seconds out of the nanoseconds; the same result as stepping one
// second at a time, without a loop that a wild tv_nsec would make long.
inline timespec normalise(const timespec &t) {
    int64_t sec = wrap_add(t.tv_sec, t.tv_nsec / kNsPerSec);
    int64_t nsec = t.tv_nsec % kNsPerSec;
    if (nsec < 0) {
        nsec += kNsPerSec;
        sec = wrap_sub(sec, 1);
    }
    return make(sec, nsec);
}

inline timespec add(const timespec &a, const timespec &b) {
    const timespec na = normalise(a);
    const timespec nb = normalise(b);
    return normalise(make(wrap_add(na.tv_sec, nb.tv_sec), na.tv_nsec + nb.tv_nsec));
}

inline timespec sub(const timespec &a, const timespec &b) {
    const timespec na = normalise(a);
    const timespec nb = normalise(b);
    return normalise(make(wrap_sub(na.tv_sec, nb.tv_sec), na.tv_nsec - nb.tv_nsec));
}

// -1, 0 or 1 as a is earlier than, equal to or later than b.
inline int compare(const timespec &a, const timespec &b) {
    const timespec na = normalise(a);
    const timespec nb = normalise(b);
    if (na.tv_sec != nb.tv_sec) return na.tv_sec < nb.tv_sec ? -1 : 1;
    if (na.tv_nsec != nb.tv_nsec) return na.tv_nsec < nb.tv_nsec ? -1 : 1;
    return 0;
}

inline bool is_zero(const timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

inline bool is_negative(const timespec &t) { return normalise(t).tv_sec < 0; }

// A computed expiry of exactly 0/0 would read as a stopped timer.
inline timespec never_zero(const timespec &t) { return is_zero(t) ? make(0, 1) : t; }

}  // namespace qel::tsm
