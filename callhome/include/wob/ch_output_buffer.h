/*
 * Growable text buffer into which show operations write. The caller keeps the
 * text pointer and the record and passes both to every call. After every
 * call: cursor == text + (capacity - free), *cursor == NUL, free >= 1; on
 * failure the earlier text is intact.
 */
#ifndef WOB_CH_OUTPUT_BUFFER_H
#define WOB_CH_OUTPUT_BUFFER_H

#include <stdint.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ch_output_buffer_ {
    uint32_t capacity; /* bytes in the block */
    uint32_t free;     /* bytes from the cursor to the end, its NUL included */
    char *cursor;      /* the terminating NUL of the text so far */
} ch_output_buffer;

/* A zero-filled block of 1025 bytes: 0, or 2 (*text null). */
WOB_API int ch_alloc_output_buffer(char **text, ch_output_buffer *ob);
WOB_API void ch_free_output_buffer(char **text);
/* Appends formatted text, growing by length + 1152 when it does not fit:
 * 0, 1 when formatting fails, 2 when the block cannot grow. */
WOB_API int ch_add_printf_to_buffer(char **text, ch_output_buffer *ob, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Appends s (null or "" changes nothing), growing by strlen(s) + 1024 when
 * free is not larger: 0 or 2. */
WOB_API int ch_concat_string_to_buffer(char **text, ch_output_buffer *ob, const char *s);
/* Appends s wrapped to lines of 80 characters, breaking at the last blank
 * seen (possibly on an earlier line) or else hard: 0 or 2. */
WOB_API int ch_print_long_buffer(char **text, ch_output_buffer *ob, const char *s);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_OUTPUT_BUFFER_H */
