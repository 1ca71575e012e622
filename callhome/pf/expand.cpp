/*
 * Translates event details to and from a short tagged text, and uses that text to match events
 * against subscriptions and to compare events for throttling. The compose functions write the tags
 * and the extract functions read them back, so the tag names on both sides must agree. Matching
 * and throttling parse the texts of both sides afresh on each call. No state is kept between
 * calls.
 */
#include <wob/ch_pf_event.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// strnlen stops at the array's end, so a field filled to its last byte without a terminator is
// still read within bounds.
template <std::size_t N>
std::string_view field(const char (&f)[N]) {
    return {f, strnlen(f, N)};
}

// The text between "<tag>" and "</tag>" (or after "<tag>" when the closing
// tag comes first), cut to the field; empty when either tag is missing or
// the text does not begin with '<'.
template <std::size_t N>
void read_tag(std::string_view text, std::string_view tag, char (&out)[N]) {
    // Cleared first, so a missing tag leaves an empty field and a cut value stays terminated.
    std::memset(out, 0, N);
    if (text.empty() || text.front() != '<') return;
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const auto o = text.find(open);
    const auto c = text.find(close);
    if (o == std::string_view::npos || c == std::string_view::npos) return;
    // For tag "seq" in "<cont>x</cont><seq>12</seq>", o is 14, start 19 and c 21, which yields
    // "12".
    const std::size_t start = o + open.size();
    const std::string_view value = c >= start ? text.substr(start, c - start) : text.substr(start);
    const std::size_t n = std::min(value.size(), N - 1);
    std::memcpy(out, value.data(), n);
}

void syslog_extract(std::string_view text, ch_pf_syslog_expand &f) {
    read_tag(text, "cont", f.cont);
    read_tag(text, "seq", f.seq);
    read_tag(text, "ts", f.ts);
    read_tag(text, "fac", f.fac);
    read_tag(text, "mne", f.mne);
}

// Gives 1 or 2, and 0 for a missing, malformed or out-of-range value alike: "2" gives 2, while
// "2x", "-1" and "3" give 0.
int inventory_extract(std::string_view text) {
    char value[33];
    read_tag(text, "oir_type", value);
    const std::string_view v = field(value);
    int oir = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), oir);
    // from_chars stops at the first character that is no digit, so the end check is what rejects
    // trailing text; an empty value already sets ec.
    if (ec != std::errc() || end != v.data() + v.size() || oir < 0 || oir > 2) return 0;
    return oir;
}

// A subscription value matches when it is empty (any) or equal.
template <std::size_t N>
bool matches(const char (&spec)[N], const char (&event)[N]) {
    // Only the subscription's side may be empty: a set value does not match an event that lacks
    // the field.
    return field(spec).empty() || field(spec) == field(event);
}

bool same_description(const ch_event &a, const ch_event &b) {
    return field(a.description) == field(b.description);
}

// Two messages with equal cont are the same even when seq or ts differ. If either event has no
// expand text, the descriptions decide.
bool syslog_throttle(const ch_event &a, const ch_event &b) {
    if (field(a.expand_part).empty() || field(b.expand_part).empty()) return same_description(a, b);
    ch_pf_syslog_expand fa, fb;
    syslog_extract(field(a.expand_part), fa);
    syslog_extract(field(b.expand_part), fb);
    return field(fa.cont) == field(fb.cont);
}

struct ThrottleComparator {
    std::string_view type;
    bool (*same)(const ch_event &, const ch_event &);
};

// Types not listed here fall back to same_description in ch_pf_do_event_throttle.
constexpr ThrottleComparator kThrottle[] = {
    {"inventory", same_description}, {"environment", same_description}, {"syslog", syslog_throttle},
    {"crash", same_description},     {"configuration", same_description},
};

}  // namespace

// out must hold 256 bytes, as all of them are cleared. The result is snprintf's, the length the
// whole text needs, so 256 or more means it was cut.
WOB_PF_API int ch_pf_syslog_compose_event_expand(char *out, const ch_pf_syslog_expand *f) {
    if (out == nullptr || f == nullptr) return 0;
    std::memset(out, 0, 256);
    // The precision of "%.*s" must be an int; it bounds the read, since a view need not end in a
    // zero byte.
    const auto arg = [](std::string_view v) { return static_cast<int>(v.size()); };
    const auto c = field(f->cont), s = field(f->seq), t = field(f->ts), fa = field(f->fac), m = field(f->mne);
    return std::snprintf(out, 256, "<cont>%.*s</cont><seq>%.*s</seq><ts>%.*s</ts><fac>%.*s</fac><mne>%.*s</mne>",
                         arg(c), c.data(), arg(s), s.data(), arg(t), t.data(), arg(fa), fa.data(), arg(m),
                         m.data());
}

// Any number is written as given; one outside 0 to 2 is read back as 0.
WOB_PF_API int ch_pf_inventory_compose_event_expand(char *out, const int *oir_type) {
    if (out == nullptr || oir_type == nullptr) return 0;
    std::memset(out, 0, 256);
    return std::snprintf(out, 256, "<oir_type>%d</oir_type>", *oir_type);
}

// A null expand is read as empty text, which clears all five fields.
WOB_PF_API void ch_pf_syslog_extract_event_expand(const char *expand, ch_pf_syslog_expand *fields) {
    if (fields == nullptr) return;
    syslog_extract(expand == nullptr ? std::string_view() : std::string_view(expand), *fields);
}

WOB_PF_API void ch_pf_inventory_extract_event_expand(const char *expand, int *oir_type) {
    if (oir_type == nullptr) return;
    *oir_type = inventory_extract(expand == nullptr ? std::string_view() : std::string_view(expand));
}

// Only inventory and syslog events are compared by their expand text; every other type matches.
WOB_PF_API bool ch_pf_match_event_expand(const ch_event_spec *spec, const ch_event *event) {
    if (spec == nullptr || event == nullptr) return false;
    const std::string_view type = field(event->type);
    if (type == "inventory") {
        const int want = inventory_extract(field(spec->event_expand_part));
        // A want of 0 accepts any event; 1 or 2 needs the same value, so an event without one (0)
        // does not match.
        return want == 0 || want == inventory_extract(field(event->expand_part));
    }
    if (type == "syslog") {
        ch_pf_syslog_expand s, e;
        syslog_extract(field(spec->event_expand_part), s);
        syslog_extract(field(event->expand_part), e);
        return matches(s.cont, e.cont) && matches(s.seq, e.seq) && matches(s.ts, e.ts) &&
               matches(s.fac, e.fac) && matches(s.mne, e.mne);
    }
    return true;
}

// True means the two events count as the same. The comparison is chosen by the type of event
// alone.
WOB_PF_API bool ch_pf_do_event_throttle(const ch_event *event, const ch_event *throttled) {
    if (event == nullptr || throttled == nullptr) return false;
    for (const auto &c : kThrottle)
        if (c.type == field(event->type)) return c.same(*event, *throttled);
    return same_description(*event, *throttled);
}
