#include "kyo_debug.h"

#include "pam_kyo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "unique_fd.h"

// The stream the module writes. It is exported as `logf` through an alias:
// libm has a function of that name, and a host that loads libm would bind the
// module's own references to that function instead (the first line would
// then write through code). The module never refers to the exported name.
extern "C" {
__attribute__((visibility("hidden"))) FILE *kyo_log_stream = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
extern FILE *logf __attribute__((alias("kyo_log_stream"), visibility("default")));
#pragma GCC diagnostic pop
}

namespace kyo {

DebugFlag auth_debug;
DebugFlag exchange_debug;

namespace {

std::once_flag log_once;

// Not through a planted link, not readable by others, not inherited.
void open_log() {
    qel::UniqueFd fd(::open(kLogPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    FILE *f = ::fdopen(fd.get(), "a+");
    if (f == nullptr) return;
    fd.release();  // the stream's now
    kyo_log_stream = f;
}

}  // namespace

void DebugFlag::test_switch() {
    if (!on() && ::access(kDebugSwitchPath, W_OK) == 0) on_.store(true, std::memory_order_relaxed);
}

void DebugFlag::log(const char *fmt, ...) const {
    if (!on()) return;
    try {
        std::call_once(log_once, open_log);
    } catch (...) {
        return;
    }
    FILE *f = kyo_log_stream;
    if (f == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fflush(f);
}

ErrorText::ErrorText(int err) : text(strerror_r(err, buf, sizeof buf)) {}

}  // namespace kyo
