// Debug switch and log of the module. A flag turns on when its function finds
// it may write the switch path, and stays on for the life of the process.
#pragma once

#include <atomic>

namespace kyo {

inline constexpr const char *kDebugSwitchPath = "/tmp/kyo_pam_debug_on";
inline constexpr const char *kLogPath = "/var/log/kyopam.log";

class DebugFlag {
public:
    // Turns the flag on when the process may write the switch path.
    void test_switch();
    bool on() const { return on_.load(std::memory_order_relaxed); }
    // Writes one line to the log (opened at the first line) while on.
    void log(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
    std::atomic<bool> on_{false};
};

// One for pam_sm_authenticate (read by the other entry points too), one for
// kyo_authentication.
extern DebugFlag auth_debug;
extern DebugFlag exchange_debug;

// The text of an error number (thread-safe).
struct ErrorText {
    explicit ErrorText(int err);
    const char *text;
    char buf[128];
};

}  // namespace kyo
