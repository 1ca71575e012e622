#include <wob/ch_util.h>

#include <cstdarg>
#include <cstdio>

WOB_API int zarvo_snprintf(char *buf, size_t size, const char *fmt, ...) {
    // Nothing fits in 0 bytes; -1 would move the caller's position back.
    if (size == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    return static_cast<size_t>(n) < size - 1 ? n : static_cast<int>(size - 1);
}
