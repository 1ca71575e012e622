/*
 * Bounded string copy that cuts long input and ends the result with a zero byte.
 */
#include <qel/qel_string.h>

#include <cstring>

extern "C" {

QEL_API char *sstrncpy(char *dst, const char *src, size_t size) {
    if (!dst || size == 0) return dst;
    size_t n = src ? strnlen(src, size - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
    return dst;
}

}  // extern "C"
