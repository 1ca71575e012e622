// The machine-wide tracepoint list "qel_trace.tpl", format tags and the
// analysis of a record's format into a tracepoint entry.
#include <qel/qel_shm.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "errno_values.h"
#include "error_record.h"
#include "trace_buffer.h"

namespace qel::trace {
namespace {

// Length word of an entry that a writer has claimed and is still filling.
// It fails qel_dt_check_int_tp, so no reader ever takes it for a format.
constexpr uint32_t kClaimedLength = 0xffffffffu;

struct Tag {
    std::string_view text;
    uint32_t kind;
};
constexpr Tag kTags[] = {
    {"{ipv4}", QEL_DT_KIND_IPV4_VAL},
    {"{ipv6}", QEL_DT_KIND_IPV6_PTR},
    {"{mac}", QEL_DT_KIND_MAC_PTR},
};

// The process's mapping of the list and its users.
std::mutex g_list_mu;
int g_list_users = 0;
qel_shm_segment g_list_seg{};
std::atomic<qel_dt_tp_list *> g_list{nullptr};

int init_list(qel_shm_segment *view, void *, uint32_t length, uint32_t) {
    if (view == nullptr || view->addr == nullptr || length < sizeof(qel_dt_tp_list)) return EINVAL;
    auto *l = static_cast<qel_dt_tp_list *>(view->addr);
    std::memset(l, 0, sizeof *l);
    l->version = kTpListVersion;
    l->in_use = 0;
    l->capacity = QEL_DT_TP_CAPACITY;
    return 0;
}

bool list_sound(const qel_shm_segment &seg) {
    if (seg.length < sizeof(qel_dt_tp_list)) return false;
    auto *l = static_cast<qel_dt_tp_list *>(seg.addr);
    return load_word(l->version, std::memory_order_relaxed) == kTpListVersion &&
           load_word(l->capacity, std::memory_order_relaxed) == QEL_DT_TP_CAPACITY;
}

constexpr bool is_flag_char(char c) {
    return c == ' ' || c == '#' || c == '\'' || c == '+' || c == '-' || c == '.' || c == '/' ||
           (c >= '0' && c <= '9');
}

const Tag *tag_at(std::string_view text, size_t pos) {
    for (const Tag &t : kTags)
        if (text.substr(pos, t.text.size()) == t.text) return &t;
    return nullptr;
}

constexpr uint32_t fixed_size(uint32_t kind) {
    switch (kind) {
    case QEL_DT_KIND_INT32:
    case QEL_DT_KIND_IPV4_VAL:
        return 4;
    case QEL_DT_KIND_INT64:
        return 8;
    default:
        return 0;
    }
}

enum class Scan { kOk, kRefused, kTooMany, kLiteral, kOpen };

// Skips the length modifier at text[*i]: its width in *bits (32 unless "l"
// or "ll"), and whether there was one. "L" is refused.
Scan skip_length(std::string_view text, size_t *i, uint8_t *bits, bool *has_length) {
    *bits = 32;
    *has_length = false;
    if (*i >= text.size()) return Scan::kOk;
    switch (text[*i]) {
    case 'h':
        ++*i;
        if (*i < text.size() && text[*i] == 'h') ++*i;
        *has_length = true;
        break;
    case 'j':
    case 't':
    case 'z':
        ++*i;
        *has_length = true;
        break;
    case 'l':
        ++*i;
        if (*i < text.size() && text[*i] == 'l') ++*i;
        *bits = 64;
        *has_length = true;
        break;
    case 'L':
        return Scan::kRefused;
    default:
        break;
    }
    return Scan::kOk;
}

// One conversion character, with its length and the tag behind it (null
// without one): the argument's kind and width, and where the tag ends (end
// when the tag is not the conversion's). kLiteral for "%%".
struct Converted {
    uint32_t kind = 0;
    uint8_t bits = 0;
    size_t tag_end = 0;
};
Scan convert(char c, uint8_t bits, bool has_length, bool extended, const Tag *tag, size_t end,
             Converted *out) {
    out->tag_end = end;
    out->bits = bits;
    switch (c) {
    case '%':
        return Scan::kLiteral;
    case 'd':
    case 'o':
    case 'x':
    case 'X':
        out->kind = bits == 64 ? QEL_DT_KIND_INT64 : QEL_DT_KIND_INT32;
        return Scan::kOk;
    case 'u':
    case 'i':
        if (tag != nullptr) {
            // A 32-bit value holds an IPv4 address only.
            if (tag->kind != QEL_DT_KIND_IPV4_VAL) return Scan::kRefused;
            out->kind = QEL_DT_KIND_IPV4_VAL;
            out->tag_end = end + tag->text.size();
        } else if (c == 'i' && extended) {
            out->kind = QEL_DT_KIND_IPV4_VAL;
        } else {
            out->kind = bits == 64 ? QEL_DT_KIND_INT64 : QEL_DT_KIND_INT32;
        }
        return Scan::kOk;
    case 'p':
        if (has_length) return Scan::kRefused;
        if (tag != nullptr) {
            out->kind = tag->kind == QEL_DT_KIND_IPV4_VAL ? QEL_DT_KIND_IPV4_PTR : tag->kind;
            out->tag_end = end + tag->text.size();
        } else {
            out->kind = QEL_DT_KIND_INT64;
            out->bits = 64;
        }
        return Scan::kOk;
    case 's':
        if (has_length) return Scan::kRefused;  // wide strings
        out->kind = QEL_DT_KIND_STRING;
        return Scan::kOk;
    case 'P':
    case 'e':
        if (!extended || has_length) return Scan::kRefused;
        out->kind = c == 'P' ? QEL_DT_KIND_IPV6_PTR : QEL_DT_KIND_MAC_PTR;
        return Scan::kOk;
    default:
        return Scan::kRefused;
    }
}

// Adds the conversion text[begin, end) as the next argument.
void add_conversion(FormatAnalysis *out, size_t begin, size_t end, char c, const Converted &cv) {
    const uint32_t count = out->count;
    Conversion &conv = out->conv[count];
    conv.begin = uint16_t(begin);
    conv.end = uint16_t(end);
    conv.tag_end = uint16_t(cv.tag_end);
    conv.kind = uint8_t(cv.kind);
    conv.bits = (cv.kind == QEL_DT_KIND_INT32 || cv.kind == QEL_DT_KIND_INT64) ? cv.bits : 0;
    conv.conv = c;
    if (count < 8)
        out->kinds_lo |= cv.kind << (4 * count);
    else
        out->kinds_hi |= cv.kind << (4 * (count - 8));
    out->fixed_bytes += fixed_size(cv.kind);
    out->count = count + 1;
}

// The conversion that starts at text[*i] (a '%'); *i moves past it and its
// tag. kOpen when text ends inside it.
Scan scan_one(std::string_view text, bool extended, size_t *i, FormatAnalysis *out) {
    const size_t n = text.size();
    const size_t begin = (*i)++;
    while (*i < n && is_flag_char(text[*i])) ++*i;
    if (*i < n && (text[*i] == '$' || text[*i] == '*')) return Scan::kRefused;
    uint8_t bits = 32;
    bool has_length = false;
    if (skip_length(text, i, &bits, &has_length) != Scan::kOk) return Scan::kRefused;
    if (*i >= n) return Scan::kOpen;
    const char c = text[(*i)++];
    Converted cv;
    const Scan s = convert(c, bits, has_length, extended, tag_at(text, *i), *i, &cv);
    if (s != Scan::kOk) return s == Scan::kLiteral ? Scan::kOk : s;
    if (out->count == QEL_DT_MAX_ARGS) return Scan::kTooMany;
    add_conversion(out, begin, *i, c, cv);
    *i = cv.tag_end;
    return Scan::kOk;
}

// Scans text for conversions. With partial_tail, a conversion still open at
// the end of text (a cut in the middle of it) is dropped instead of refused.
Scan scan(std::string_view text, bool extended, bool partial_tail, FormatAnalysis *out) {
    *out = FormatAnalysis{};
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        const Scan s = scan_one(text, extended, &i, out);
        if (s == Scan::kOpen) {
            if (partial_tail) break;
            return Scan::kRefused;
        }
        if (s != Scan::kOk) return s;
    }
    return Scan::kOk;
}

int to_errno(Scan s) { return s == Scan::kOk ? 0 : s == Scan::kTooMany ? E2BIG : EINVAL; }

bool truncated_text(std::string_view text) {
    return text.size() == kTruncatedKeep + kTruncatedTag.size() &&
           text.substr(kTruncatedKeep) == kTruncatedTag;
}

qel_dt_tp_list *process_list() { return g_list.load(std::memory_order_acquire); }

}  // namespace

int analyse_format(std::string_view format, bool extended, FormatAnalysis *out) noexcept {
    if (out == nullptr || format.empty()) return EINVAL;
    Scan s = scan(format, extended, false, out);
    if (s != Scan::kOk) return to_errno(s);
    if (format.size() <= kFormatKeepMax) return 0;
    // Only the kept head of a long format is stored; its conversions are the
    // record's arguments. The caller's further arguments are not read.
    s = scan(format.substr(0, kTruncatedKeep), extended, true, out);
    return to_errno(s);
}

int analyse_stored(const qel_dt_tp_entry &entry, FormatAnalysis *out) noexcept {
    if (out == nullptr) return EINVAL;
    size_t len = strnlen(entry.format, QEL_DT_TP_FORMAT_MAX);
    if (len == 0) return EINVAL;
    std::string_view text(entry.format, len);
    Scan s = truncated_text(text) ? scan(text.substr(0, kTruncatedKeep), entry.extended != 0, true, out)
                                  : scan(text, entry.extended != 0, false, out);
    return to_errno(s);
}

int make_entry(const char *format, bool extended, qel_dt_tp_entry *out) noexcept {
    if (format == nullptr || out == nullptr) return EINVAL;
    std::string_view text(format);
    FormatAnalysis a;
    int rc = analyse_format(text, extended, &a);
    if (rc != 0) return rc;
    std::memset(out, 0, sizeof *out);
    if (text.size() > kFormatKeepMax) {
        std::memcpy(out->format, text.data(), kTruncatedKeep);
        std::memcpy(out->format + kTruncatedKeep, kTruncatedTag.data(), kTruncatedTag.size());
        out->fmt_len = uint32_t(kTruncatedKeep + kTruncatedTag.size());
    } else {
        std::memcpy(out->format, text.data(), text.size());
        out->fmt_len = uint32_t(text.size());
    }
    out->fixed_bytes = uint8_t(a.fixed_bytes);
    out->argc = uint8_t(a.count);
    out->reserved = 0;
    out->extended = extended ? 1 : 0;
    out->kinds_lo = a.kinds_lo;
    out->kinds_hi = a.kinds_hi;
    return 0;
}

}  // namespace qel::trace

using namespace qel::trace;

extern "C" {

QEL_API int qel_dt_tp_list_open(void) {
    const OpenScope scope;  // ends after the lock
    std::lock_guard lock(g_list_mu);
    if (g_list_users > 0) {
        ++g_list_users;
        return 0;
    }
    qel_shm_segment seg{};
    int rc = qel_shm_safe_open(kTpListName, QEL_SHM_SAFE_CREATE, sizeof(qel_dt_tp_list),
                               kTpListLabel, init_list, nullptr, 0, &seg);
    if (rc != 0) return rc;
    if (!list_sound(seg)) {
        qel_shm_close(&seg);
        return EFAULT;
    }
    g_list_seg = seg;
    g_list.store(static_cast<qel_dt_tp_list *>(seg.addr), std::memory_order_release);
    g_list_users = 1;
    return 0;
}

QEL_API void qel_dt_tp_list_close(void) {
    std::lock_guard lock(g_list_mu);
    if (g_list_users == 0 || --g_list_users > 0) return;
    g_list.store(nullptr, std::memory_order_release);
    qel_shm_close(&g_list_seg);
}

QEL_API qel_dt_tp_list *qel_dt_tp_list_get(void) { return process_list(); }

namespace {

// The count of entries in use covers every id handed out: also one found
// published by a writer that has not counted it yet (still on its way, or
// killed between the two steps), and one published above a lower entry
// another writer claimed and has not published yet.
void count_in_use(qel_dt_tp_list *list, uint32_t i) {
    auto in_use = shared_word(list->in_use);
    uint32_t seen = in_use.load(std::memory_order_relaxed);
    while (seen < i + 1 && !in_use.compare_exchange_weak(seen, i + 1, std::memory_order_acq_rel)) {
    }
}

}  // namespace

// Claims an entry by swapping its length from 0 to a marker, fills it, and
// only then publishes the length (release), so no process ever reads a half
// written entry.
QEL_API int32_t qel_dt_add_tp_to_list(const qel_dt_tp_entry *entry) {
    qel_dt_tp_list *list = process_list();
    if (list == nullptr || entry == nullptr || entry->fmt_len == 0 ||
        entry->fmt_len >= QEL_DT_TP_FORMAT_MAX)
        return -1;
    uint32_t len = entry->fmt_len;
    int32_t first_free = -1;
    for (uint32_t i = 0; i < QEL_DT_TP_CAPACITY; ++i) {
        qel_dt_tp_entry &e = list->entries[i];
        uint32_t l = load_word(e.fmt_len);
        if (l == 0) {
            if (first_free < 0) first_free = int32_t(i);
            continue;
        }
        if (l == len && e.extended == entry->extended && e.kinds_lo == entry->kinds_lo &&
            e.kinds_hi == entry->kinds_hi && std::memcmp(e.format, entry->format, len) == 0) {
            count_in_use(list, i);
            return int32_t(i);
        }
    }
    if (first_free < 0) return -1;
    for (uint32_t i = uint32_t(first_free); i < QEL_DT_TP_CAPACITY; ++i) {
        qel_dt_tp_entry &e = list->entries[i];
        uint32_t expected = 0;
        if (!shared_word(e.fmt_len)
                 .compare_exchange_strong(expected, kClaimedLength, std::memory_order_acq_rel))
            continue;
        e.fixed_bytes = entry->fixed_bytes;
        e.argc = entry->argc;
        e.reserved = 0;
        e.extended = entry->extended;
        e.kinds_lo = entry->kinds_lo;
        e.kinds_hi = entry->kinds_hi;
        std::memset(e.format, 0, sizeof e.format);
        std::memcpy(e.format, entry->format, len);
        shared_word(e.fmt_len).store(len, std::memory_order_release);
        count_in_use(list, i);
        return int32_t(i);
    }
    return -1;
}

QEL_API qel_dt_tp_entry *qel_dt_get_int_tp(qel_dt_tp_list *list, int32_t id) {
    if (list == nullptr) list = process_list();
    if (list == nullptr || id < 0 || id >= QEL_DT_TP_CAPACITY) return nullptr;
    uint32_t in_use = load_word(list->in_use);
    if (uint32_t(id) >= in_use) return nullptr;
    qel_dt_tp_entry *e = &list->entries[id];
    uint32_t len = load_word(e->fmt_len);
    if (len == 0 || len == kClaimedLength) return nullptr;  // free, or still being filled
    return e;
}

QEL_API bool qel_dt_check_int_tp(const qel_dt_tp_entry *entry) {
    // The length is the entry's publication word: another writer may be
    // claiming this very entry, so it is read atomically like everywhere else.
    return entry != nullptr &&
           load_word(const_cast<uint32_t &>(entry->fmt_len)) <= QEL_DT_TP_FORMAT_MAX &&
           entry->argc <= QEL_DT_MAX_ARGS && entry->reserved == 0 &&
           entry->fixed_bytes <= 8u * entry->argc;
}

QEL_API uint32_t qel_dt_tag_count(void) { return uint32_t(std::size(kTags)); }

QEL_API const char *qel_dt_get_tag(uint32_t index, uint32_t *kind) {
    if (index >= std::size(kTags)) return nullptr;
    if (kind != nullptr) *kind = kTags[index].kind;
    return kTags[index].text.data();
}

}  // extern "C"
