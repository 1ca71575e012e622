/*
 * Appends text to a growing heap block that the caller holds as a text pointer beside a
 * ch_output_buffer. The functions keep capacity minus free equal to the characters written, and
 * cursor on the terminator that the next append overwrites. Free still counts the terminator's
 * byte, so it stays at 1 or more. An append that lacks room reallocates the block, which may move
 * it, so both text and cursor are rewritten and older pointers into it are dead.
 */
#include <wob/ch_output_buffer.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Grows the block by `by` bytes, keeping the cursor's offset: false (block
// untouched) when realloc fails.
bool grow(char **text, ch_output_buffer *ob, uint32_t by) {
    // Worked out before the fields change: the block may move, and this offset is what puts the
    // cursor back.
    const uint32_t used = ob->capacity - ob->free;
    auto *block = static_cast<char *>(std::realloc(*text, size_t{ob->capacity} + by));
    if (block == nullptr) return false;
    *text = block;
    ob->capacity += by;
    ob->free += by;
    ob->cursor = block + used;
    return true;
}

// Room for n more characters: grows by n + 1024 unless free is larger than n.
bool make_room(char **text, ch_output_buffer *ob, uint32_t n) {
    return ob->free > n || grow(text, ob, n + 1024);
}

void advance(ch_output_buffer *ob, uint32_t n) {
    ob->cursor += n;
    ob->free -= n;
}

bool is_break_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

WOB_API int ch_alloc_output_buffer(char **text, ch_output_buffer *ob) {
    *text = static_cast<char *>(std::calloc(1025, 1));
    if (*text == nullptr) return 2;
    ob->capacity = 1025;
    ob->free = 1025;
    ob->cursor = *text;
    return 0;
}

WOB_API void ch_free_output_buffer(char **text) {
    if (*text == nullptr) return;
    std::free(*text);
    *text = nullptr;
}

WOB_API int ch_add_printf_to_buffer(char **text, ch_output_buffer *ob, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = 0;
    for (;;) {
        va_list again;
        va_copy(again, ap);
        const int n = std::vsnprintf(ob->cursor, ob->free, fmt, again);
        va_end(again);
        if (n < 0) {
            *ob->cursor = '\0';
            rc = 1;
            break;
        }
        const auto len = static_cast<uint32_t>(n);
        if (len < ob->free - 1) {
            advance(ob, len);
            break;
        }
        // Here len + 128 is above free, so make_room has to grow and the retry gets a larger
        // block. With 1025 free and 1024 characters to print, it adds 1152 + 1024 bytes.
        if (!make_room(text, ob, len + 128)) {
            *ob->cursor = '\0';
            rc = 2;
            break;
        }
    }
    va_end(ap);
    return rc;
}

WOB_API int ch_concat_string_to_buffer(char **text, ch_output_buffer *ob, const char *s) {
    if (s == nullptr || *s == '\0') return 0;
    const auto len = static_cast<uint32_t>(std::strlen(s));
    if (!make_room(text, ob, len)) return 2;
    // The extra byte is the terminator; make_room left free above len, so it fits.
    std::memcpy(ob->cursor, s, size_t{len} + 1);
    advance(ob, len);
    return 0;
}

WOB_API int ch_print_long_buffer(char **text, ch_output_buffer *ob, const char *s) {
    if (s == nullptr || *s == '\0') return 0;
    const auto n = static_cast<uint32_t>(std::strlen(s));
    if (ob->free <= n && !grow(text, ob, n)) return 2;
    char *p = ob->cursor;
    std::memcpy(p, s, size_t{n} + 1);
    advance(ob, n);
    // The remembered blank survives newlines, so a break may land on an
    // earlier line's blank; without one the 80th character is replaced.
    uint32_t column = 0, blank = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] == '\n') {
            column = 0;
            continue;
        }
        if (is_break_blank(p[i])) blank = i;
        // With the last blank at index 70 and no newline, the 80th character is index 79 and p[70]
        // becomes the newline. Text is replaced, not inserted, so the length stays n.
        if (++column < 80) continue;
        column = 0;
        if (blank < i) {
            p[blank] = '\n';
            blank = n;
        } else {
            p[i] = '\n';
        }
    }
    return 0;
}
