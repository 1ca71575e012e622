// Unique ids of a message and the clock they and its creation date read.
#include <qel/qel_time.h>
#include <wob/ch_trace.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "msg_hooks.h"

namespace {

// Null selects the system's realtime clock.
std::atomic<ch_msg_clock_fn> g_clock{nullptr};
std::atomic<uint32_t> g_id_counter{0};

}  // namespace

void ch_msg_set_clock(ch_msg_clock_fn fn) { g_clock.store(fn); }

void ch_msg_set_id_counter(uint32_t next) { g_id_counter.store(next); }

int ch_msg_now(struct timespec *t) {
    const ch_msg_clock_fn fn = g_clock.load(std::memory_order_relaxed);
    return fn != nullptr ? fn(t) : qel_time_get_timespec_realtime(t);
}

char *generate_xml_id(char letter, const char *serial) {
    struct timespec now{};
    if (ch_msg_now(&now) != 0) {
        CH_TRACE(MSG, ERROR, "Unable to get current time to form unique XML ID");
        return nullptr;
    }
    // Taken after the clock was read, so a failed read uses up no number. It keeps ids made in the
    // same second apart.
    const uint32_t n = g_id_counter.fetch_add(1, std::memory_order_relaxed);
    // 32 bits, so that %08X always gives eight digits.
    const auto seconds = static_cast<uint32_t>(now.tv_sec);
    char *id = nullptr;
    // Letter 'M', number 26, serial "ABC" and 255 seconds give "M1A:ABC:000000FF". The caller
    // frees it.
    if (asprintf(&id, "%c%X:%s:%08X", letter, n, serial, seconds) < 0) {
        CH_TRACE(MSG, ERROR, "Unable to allocate memory for unique XML ID");
        return nullptr;
    }
    return id;
}
