/*
 * Null-tolerant string and memory operations.
 *
 * The string comparisons return -2 when either argument is null (two nulls
 * differ), else what the C library returns. The memory operations return
 * libsafec's codes: 0 on success, 400 and up for a null pointer (400), n = 0
 * (401), a negative n (403, taken as a huge size) or overlapping copies (404).
 */
#ifndef WOB_CH_STRING_H
#define WOB_CH_STRING_H

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies at most len characters (NUL-padded like strncpy) and always writes
 * NUL at dst[len]: dst holds len + 1 bytes. Null src gives "". */
WOB_API void safe_strncpy(char *dst, const char *src, unsigned len);
WOB_API int safe_strcmp(const char *a, const char *b);
WOB_API int safe_strncmp(const char *a, const char *b, int n);
WOB_API int safe_strcasecmp(const char *a, const char *b);
WOB_API int safe_strncasecmp(const char *a, const char *b, int n);
/* memcpy_s(dst, n, src, n). */
WOB_API int safe_memcpy(void *dst, const void *src, int n);
/* -1, 0 or 1 as a sorts against b over n bytes, or an error code >= 400. */
WOB_API int safe_memcmp(const void *a, const void *b, int n);
/* Zeroes n bytes (not optimised away). */
WOB_API int safe_memzero(void *p, int n);
/* A new copy (free it) of s, cut to max characters unless max is 0; null
 * for a null s or without memory. */
WOB_API char *safe_clone(const char *s, int max);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_STRING_H */
