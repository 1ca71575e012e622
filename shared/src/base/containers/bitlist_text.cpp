// Text forms of a bit list: "1-3,5,7-8" written and read, and the
// hexadecimal dump. All three walk the list as runs of consecutive set bits.
#include <qel/qel_bitlist.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr cerrno kOk = 0;
constexpr cerrno kInvalid = QEL_BITLIST_ERR_INVALID;
constexpr uint32_t kWordBits = QEL_BITLIST_WORD_BITS;

// First index >= from whose bit equals `set`, or the size when there is none.
// Past-the-size bits are clear, so a search for a clear bit ends there too.
uint32_t next_with(const qel_bitlist *l, uint64_t from, bool set) {
    const uint32_t flip = set ? 0 : ~uint32_t{0};
    uint64_t w = from / kWordBits;
    if (w >= l->word_count) return l->size;
    uint32_t word = (l->words[w] ^ flip) & (~uint32_t{0} << (from % kWordBits));
    while (word == 0) {
        if (++w == l->word_count) return l->size;
        word = l->words[w] ^ flip;
    }
    uint64_t index = w * kWordBits + static_cast<uint32_t>(std::countr_zero(word));
    return static_cast<uint32_t>(std::min<uint64_t>(index, l->size));
}

// A run of set bits: indexes first..last, both inside the list.
struct Run {
    uint32_t first;
    uint32_t last;
};

// Calls visit(run) for each run of set bits from index `from` on, in
// ascending order, until visit returns false.
template <typename Visit>
void for_each_run(const qel_bitlist *l, uint32_t from, Visit &&visit) {
    uint32_t i = next_with(l, from, true);
    while (i < l->size) {
        uint32_t end = next_with(l, uint64_t{i} + 1, false);
        if (!visit(Run{i, end - 1})) return;
        if (end >= l->size) return;
        i = next_with(l, end, true);
    }
}

// Room for the longest item, ",4294967294-4294967295", and its terminator.
constexpr size_t kScratch = 24;
static_assert(kScratch > std::string_view(",4294967294-4294967295").size());

char *put_number(char *p, char *end, uint32_t n) { return std::to_chars(p, end, n).ptr; }

void set_indexes(qel_bitlist *l, uint32_t first, uint32_t last) {
    uint32_t fw = first / kWordBits, lw = last / kWordBits;
    uint32_t head = ~uint32_t{0} << (first % kWordBits);
    uint32_t tail = ~uint32_t{0} >> (kWordBits - 1 - last % kWordBits);
    if (fw == lw) {
        l->words[fw] |= head & tail;
        return;
    }
    l->words[fw] |= head;
    std::fill(l->words + fw + 1, l->words + lw, ~uint32_t{0});
    l->words[lw] |= tail;
}

// A decimal number of at least one digit, within 32 bits, at text[pos].
bool take_number(std::string_view text, size_t &pos, uint32_t &out) {
    const char *begin = text.data() + pos, *end = text.data() + text.size();
    if (begin == end || *begin < '0' || *begin > '9') return false;
    auto [ptr, ec] = std::from_chars(begin, end, out);
    if (ec != std::errc{}) return false;
    pos += static_cast<size_t>(ptr - begin);
    return true;
}

}  // namespace

extern "C" {

QEL_API cerrno qel_bitlist_to_string(const qel_bitlist *list, size_t bufsize, uint32_t first,
                                     char *buf) {
    if (!list || !buf || bufsize == 0) return kInvalid;
    const uint64_t end = uint64_t{list->base} + list->size;
    if (first < list->base || first > end) return kInvalid;
    buf[0] = '\0';
    if (first == end) return QEL_BITLIST_NONE;

    size_t len = 0;
    const uint32_t base = list->base;
    for_each_run(list, first - base, [&](Run run) {
        char scratch[kScratch];
        char *p = scratch, *stop = scratch + sizeof scratch;
        if (len != 0) *p++ = ',';
        p = put_number(p, stop, base + run.first);
        const size_t head = static_cast<size_t>(p - scratch);
        if (run.last != run.first) {
            *p++ = '-';
            p = put_number(p, stop, base + run.last);
        }
        const size_t whole = static_cast<size_t>(p - scratch);
        // Each piece goes in only with room left for the terminator.
        const size_t fits = len + whole < bufsize ? whole : len + head < bufsize ? head : 0;
        std::memcpy(buf + len, scratch, fits);
        len += fits;
        return fits == whole;
    });
    buf[len] = '\0';
    return len != 0 ? kOk : kInvalid;
}

QEL_API cerrno qel_bitlist_from_string(qel_bitlist *list, const char *text) {
    if (!list || !text) return kInvalid;
    const std::string_view s(text);
    if (s.empty()) return kOk;
    size_t pos = 0;
    for (;;) {
        uint32_t lo, hi;
        if (!take_number(s, pos, lo)) return kInvalid;
        hi = lo;
        if (pos < s.size() && s[pos] == '-') {
            ++pos;
            if (!take_number(s, pos, hi) || hi <= lo) return kInvalid;
        }
        if (lo < list->base || hi - list->base >= list->size) return kInvalid;
        set_indexes(list, lo - list->base, hi - list->base);
        if (pos == s.size()) return kOk;
        if (s[pos] != ',') return kInvalid;
        ++pos;
    }
}

QEL_API void qel_bitlist_dump(const qel_bitlist *list) {
    if (!list) return;
    const uint32_t base = list->base;
    bool first = true;
    for_each_run(list, 0, [&](Run run) {
        const char *sep = first ? "" : ",";
        first = false;
        if (run.first == run.last)
            std::printf("%s0x%x", sep, base + run.first);
        else
            std::printf("%s0x%x-0x%x", sep, base + run.first, base + run.last);
        return true;
    });
}

}  // extern "C"
