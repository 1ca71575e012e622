/*
 * Turns unterminated element text into keyword matches and numbers, and finds or swaps objects the
 * parse has already built. prefix_of and decimal keep no state and read no further into the text
 * than its length. A handler that needs the current event signature stops when need_event_sig
 * returns null.
 */
#include "ds/parse/element.h"
#include "ds/vars/vars.h"

#include <strings.h>
#include <wob/ch_trace.h>

#include <cstdint>

namespace wob::ds::parse {

bool prefix_of(std::string_view text, const char *keyword, bool ignore_case) {
    const size_t n = text.size();
    // A keyword shorter than the text cannot match, and memcmp would run past its end: "yess"
    // fails against "yes", while "ye" passes.
    if (strnlen(keyword, n + 1) < n) return false;
    return ignore_case ? strncasecmp(text.data(), keyword, n) == 0 : std::memcmp(text.data(), keyword, n) == 0;
}

int32_t decimal(std::string_view text, size_t *rest) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    // Once v exceeds the 32-bit range, further digits are consumed but not added, so v cannot
    // overflow: 99999999999 stops growing at 9999999999 and returns 2147483647.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (v <= INT32_MAX) v = v * 10 + (text[i] - '0');
    if (rest != nullptr) *rest = i;
    v = negative ? -v : v;
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

bool value_is(const char *value, const char *word) { return value != nullptr && strcasecmp(value, word) == 0; }

ds_event_sig_t *need_event_sig(ds_info_t *info) {
    ds_event_sig_t *s = current_event_sig(info->content);
    if (s == nullptr) CH_TRACE(DS, TRACE, "ds \"%s\" empty queue.", info->id);
    return s;
}

void replace_text(ds_tag_var_t **slot, ds_tag_var_t *fresh) {
    // The old text is freed first, so fresh must be a separate object, complete before the call.
    call_home_ds_tag_var_free(*slot);
    *slot = fresh;
}

}  // namespace wob::ds::parse
