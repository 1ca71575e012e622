// Control characters in command texts, which a document can only spell as
// character references ("&#13;", "&#x1b;"): translated when the element
// asks for it with ControlChars="true".
#include <wob/ch_trace.h>

#include "ds/parse/handlers.h"

namespace {

constexpr uint32_t kAsciiEnd = 128;

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ds_one_xml_ctrl_char_extract(const char *text, uint32_t *used, char *c) {
    if (text[0] != '&' || text[1] != '#') return false;
    const char *p = text + 2;
    uint32_t base = 10;
    if (*p == 'x') {
        base = 16;
        ++p;
    }
    // Digits of either base are 0-9 and a-f in any case, as the signers
    // write them.
    const char *const body = p;
    uint32_t value = 0;
    for (int d; (d = digit_value(*p)) >= 0; ++p)
        if (value < kAsciiEnd) value = value * base + static_cast<uint32_t>(d);
    if (*p != ';' || p == body) return false;
    if (value >= kAsciiEnd) {
        CH_TRACE(DS, TRACE, "DS only support standard ASCII control codes now");
        return false;
    }
    *used = static_cast<uint32_t>(p + 1 - text);
    *c = static_cast<char>(value);
    return true;
}

void ds_tag_ctrl_char_xlate(char *text, uint32_t *len) {
    const uint32_t n = *len;
    CH_TRACE(DS, TRACE, "original cmd \"%s\", cmd len %d, buf_len %d", text, static_cast<int>(n),
             static_cast<int>(n + 1));
    // The result is never longer than the text: written over it.
    uint32_t r = 0, w = 0;
    while (r < n) {
        uint32_t used = 0;
        char c = '\0';
        if (text[r] == '&' && ds_one_xml_ctrl_char_extract(text + r, &used, &c) && r + used <= n) {
            text[w++] = c;
            r += used;
        } else {
            text[w++] = text[r++];
        }
    }
    text[w] = '\0';
    *len = w;
    CH_TRACE(DS, TRACE, "translated cmd \"%s\", len %d", text, static_cast<int>(w));
}
