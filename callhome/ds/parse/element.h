// What every handler of the signature parse reads and finds: the element's
// text (not terminated: always with its length), numbers and keywords in
// it, and the current objects the elements before it created.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string_view>

#include <qel/qel_queue.h>
#include <wob/fh_xml.h>

#include "ds/model/info.h"

namespace wob::ds::parse {

inline ds_info_t *info_of(void *record) { return static_cast<ds_info_t *>(record); }

inline std::string_view text_of(const fh_element *e) { return {e->content, e->content_length}; }
// The text's length as traces print it.
inline int length_of(const fh_element *e) { return static_cast<int>(e->content_length); }

// At most N characters of a text, NUL-terminated, on the stack: for the C
// calls and the traces that need a terminated text.
template <size_t N>
class Cstr {
public:
    explicit Cstr(std::string_view s) {
        const size_t n = s.size() < N ? s.size() : N;
        std::memcpy(buf_, s.data(), n);
        buf_[n] = '\0';
    }
    const char *c_str() const { return buf_; }
    operator const char *() const { return buf_; }

private:
    char buf_[N + 1];
};

// Copies at most size - 1 characters of s into a char[size] field, with a
// NUL after them.
template <size_t Size>
void copy_field(char (&field)[Size], std::string_view s) {
    const size_t n = s.size() < Size - 1 ? s.size() : Size - 1;
    std::memcpy(field, s.data(), n);
    std::memset(field + n, 0, Size - n);
}

// Whether text is keyword or the beginning of it (so the empty text is
// every keyword's beginning).
bool prefix_of(std::string_view text, const char *keyword, bool ignore_case);
// The first of the keywords that text begins, -1 for none.
template <size_t N>
int keyword_index(std::string_view text, const char *const (&keywords)[N], bool ignore_case) {
    for (size_t i = 0; i < N; ++i)
        if (prefix_of(text, keywords[i], ignore_case)) return static_cast<int>(i);
    return -1;
}

// A number as the documents write it: leading blanks, an optional sign,
// digits up to the first other character; 0 without digits. Held to the
// 32-bit range. *rest (when given) is where the digits end.
int32_t decimal(std::string_view text, size_t *rest = nullptr);
inline int32_t decimal(const char *text) { return decimal(std::string_view(text)); }

// An attribute value equal to word without regard to case.
bool value_is(const char *value, const char *word);

template <typename T>
T *tail_of(qel_queue *q) {
    return static_cast<T *>(qel_queue_peek_tail(q));
}

// The event signature the last ds:EventSignature or ds:EventMultiSignature
// made, or null.
inline ds_event_sig_t *current_event_sig(ds_content_t *c) {
    return c->event_sig_cnt > 0 && c->event_sig_cnt <= DS_EVENT_SIG_MAX ? &c->event_sigs[c->event_sig_cnt - 1]
                                                                        : nullptr;
}
// Its newest event spec, or null.
inline ds_event_spec_t *current_event_spec(ds_event_sig_t *s) {
    return s->spec_cnt > 0 && s->spec_cnt <= DS_EVENT_SPEC_MAX ? &s->specs[s->spec_cnt - 1] : nullptr;
}
inline ds_action_t *current_action(ds_content_t *c) { return tail_of<ds_action_t>(&c->actions.queue); }

// The current event signature; null after the "empty queue" trace when the
// document has made none yet.
ds_event_sig_t *need_event_sig(ds_info_t *info);

// A new text in place of the one in *slot, which is withdrawn: its
// references leave the content's counters and text list, and it is freed.
void replace_text(ds_tag_var_t **slot, ds_tag_var_t *fresh);

}  // namespace wob::ds::parse
