// Interposes clock_gettime for the whole test program: while broken is set
// the real-time clock cannot be read (libqel binds to this definition).
#pragma once

#include <atomic>

namespace wob::test {

extern std::atomic<bool> g_clock_broken;

}  // namespace wob::test
