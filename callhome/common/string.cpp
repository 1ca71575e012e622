/*
 * Null-tolerant string helpers, and memory helpers that leave their checks to the bounds-checking
 * library. The comparisons return -2 when either pointer is null, even if both are, so two nulls
 * do not compare equal.
 */
#include <safec/smemzero_s.h>
#include <safeclib/safe_mem_lib.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

WOB_API void safe_strncpy(char *dst, const char *src, unsigned len) {
    if (dst == nullptr) return;
    if (src == nullptr) {
        dst[0] = '\0';
        return;
    }
    std::strncpy(dst, src, len);
    // Writes at index len, so dst needs len + 1 bytes; strncpy adds no terminator when src has len
    // characters or more.
    dst[len] = '\0';
}

WOB_API int safe_strcmp(const char *a, const char *b) {
    return a == nullptr || b == nullptr ? -2 : std::strcmp(a, b);
}

WOB_API int safe_strncmp(const char *a, const char *b, int n) {
    return a == nullptr || b == nullptr ? -2 : std::strncmp(a, b, static_cast<size_t>(n));
}

WOB_API int safe_strcasecmp(const char *a, const char *b) {
    return a == nullptr || b == nullptr ? -2 : strcasecmp(a, b);
}

WOB_API int safe_strncasecmp(const char *a, const char *b, int n) {
    return a == nullptr || b == nullptr ? -2 : strncasecmp(a, b, static_cast<size_t>(n));
}

// A negative n becomes a size above RSIZE_MAX_MEM, which the library refuses.
WOB_API int safe_memcpy(void *dst, const void *src, int n) {
    const auto size = static_cast<rsize_t>(n);
    return memcpy_s(dst, size, src, size);
}

WOB_API int safe_memcmp(const void *a, const void *b, int n) {
    const auto size = static_cast<rsize_t>(n);
    int diff = 0;
    const errno_t rc = memcmp_s(a, size, b, size, &diff);
    // A library error is returned as it came; otherwise the result is cut to -1, 0 or 1.
    if (rc != 0) return rc;
    return (diff > 0) - (diff < 0);
}

WOB_API int safe_memzero(void *p, int n) { return smemzero_s(p, static_cast<rsize_t>(n)); }

WOB_API char *safe_clone(const char *s, int max) {
    if (s == nullptr) return nullptr;
    size_t len = std::strlen(s);
    // A max of 0 means no limit; with 4, "abcdef" is cloned as "abcd".
    if (max != 0 && static_cast<unsigned>(max) < len) len = static_cast<unsigned>(max);
    // Zeroed memory supplies the terminator. The caller owns the copy and releases it with free.
    auto *copy = static_cast<char *>(std::calloc(len + 1, 1));
    if (copy == nullptr) {
        CH_TRACE(API, ERROR, "Unable to create buffer of %d bytes", static_cast<int>(len + 1));
        return nullptr;
    }
    std::memcpy(copy, s, len);
    return copy;
}
