// Rendering trace records into text, and the walk over a buffer's records.
// Formats come from the shared tracepoint list and payloads from shared
// blocks: both are re-checked here, and a stored format is never handed to
// printf as a whole; each conversion is rebuilt and formatted on its own.
#include "trace_render.h"

#include <qel/qel_cerrno.h>

#include <arpa/inet.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "errno_values.h"
#include "trace_buffer.h"

namespace qel::trace {
namespace {

constexpr size_t kStringMax = 1023;  // characters of one string argument shown
constexpr int kMaxFieldWidth = int(kLineMax);

uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t read_u64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Keeps the block bytes copied before it ahead of the words loaded behind
// it: a word that reads the same afterwards vouches for those bytes.
inline void blocks_before_words() {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model stand-alone fences; x86-64 keeps loads
    // in order, so the compiler's order is the one to hold.
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

bool later_than(const RecordHeader &h, uint32_t sec, uint32_t nsec) {
    return h.sec > sec || (h.sec == sec && h.nsec > nsec);
}

// Appends to a bounded, always terminated buffer; once full, stays full.
class Out {
public:
    Out(char *buf, size_t cap) : buf_(buf), cap_(cap) {
        if (cap_ > 0) buf_[0] = '\0';
    }
    void put(std::string_view s) {
        if (cap_ == 0) return;
        const size_t room = cap_ - 1 - len_;
        const size_t n = s.size() < room ? s.size() : room;
        std::memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        buf_[len_] = '\0';
    }
    template <typename T>
    void fmt(const char *one, T value) {
        if (cap_ == 0) return;
        const size_t room = cap_ - len_;
        const int n = std::snprintf(buf_ + len_, room, one, value);
        if (n < 0) {
            buf_[len_] = '\0';
            return;
        }
        len_ += size_t(n) < room ? size_t(n) : room - 1;
    }
    size_t length() const { return len_; }

private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};

// One conversion of a stored format, rebuilt as a printf format that takes
// exactly one argument of a known type.
struct RenderConv {
    size_t begin = 0;  // the '%'
    size_t end = 0;    // behind the conversion and its tag
    uint8_t kind = 0;
    char conv = 0;
    bool is_signed = false;
    char one[64] = "";  // printf format for this argument alone
};

// A format analysed by the writer's rules: the kinds it implies must agree
// with those stored in its tracepoint entry before any payload is decoded.
struct ParsedFormat {
    char text[QEL_DT_TP_FORMAT_MAX] = "";
    size_t length = 0;
    uint32_t argc = 0;
    uint32_t fixed_bytes = 0;
    uint32_t kinds_lo = 0;
    uint32_t kinds_hi = 0;
    RenderConv convs[QEL_DT_MAX_ARGS];

    bool agrees_with(const qel_dt_tp_entry &e) const {
        return e.argc == argc && e.fixed_bytes == fixed_bytes && e.kinds_lo == kinds_lo &&
               e.kinds_hi == kinds_hi;
    }
};

// Rebuilds "%[flags][width][.precision][length]conv" in a canonical order,
// with width and precision bounded by the line, from the characters the
// writer skipped.
void build_one_format(RenderConv *c, std::string_view run, const char *length, char conv,
                bool keep_precision) {
    char flags[8] = "";
    size_t nflags = 0;
    auto add_flag = [&](char f) {
        if (std::memchr(flags, f, nflags) == nullptr && nflags + 1 < sizeof flags) flags[nflags++] = f;
    };
    int width = -1, precision = -1;
    bool in_precision = false;
    for (char ch : run) {
        if (ch == '.') {
            in_precision = true;
            if (precision < 0) precision = 0;
        } else if (ch >= '0' && ch <= '9') {
            int &v = in_precision ? precision : width;
            if (!in_precision && ch == '0' && width < 0) {
                add_flag('0');
                continue;
            }
            if (v < 0) v = 0;
            v = v * 10 + (ch - '0');
            if (v > kMaxFieldWidth) v = kMaxFieldWidth;
        } else if (ch == '/') {
            // skipped by the writer, meaningless to printf
        } else {
            add_flag(ch);
        }
    }
    flags[nflags] = '\0';
    char w[12] = "", pr[13] = "";
    if (width >= 0) std::snprintf(w, sizeof w, "%d", width);
    if (keep_precision && precision >= 0) std::snprintf(pr, sizeof pr, ".%d", precision);
    std::snprintf(c->one, sizeof c->one, "%%%s%s%s%s%c", flags, w, pr, length, conv);
}

// Analyses the entry's stored text with the writer's own analysis and
// rebuilds each conversion. false when the analysis fails or does not give
// the kinds and counts stored in the entry.
bool parse_entry(const qel_dt_tp_entry &entry, ParsedFormat *pf) {
    FormatAnalysis fa;
    if (analyse_stored(entry, &fa) != 0) return false;
    pf->length = strnlen(entry.format, sizeof pf->text - 1);
    std::memcpy(pf->text, entry.format, pf->length);
    pf->text[pf->length] = '\0';
    pf->argc = fa.count;
    pf->fixed_bytes = fa.fixed_bytes;
    pf->kinds_lo = fa.kinds_lo;
    pf->kinds_hi = fa.kinds_hi;
    if (fa.count > QEL_DT_MAX_ARGS || !pf->agrees_with(entry)) return false;
    const std::string_view f(pf->text, pf->length);
    size_t prev_end = 0;
    for (uint32_t a = 0; a < fa.count; ++a) {
        const Conversion &in = fa.conv[a];
        // Conversions lie in order inside the text, each "%...c".
        if (in.begin < prev_end || in.end <= in.begin + 1 || in.tag_end < in.end ||
            in.tag_end > f.size() || f[in.begin] != '%' || f[in.end - 1] != in.conv)
            return false;
        prev_end = in.tag_end;
        RenderConv &c = pf->convs[a];
        c.begin = in.begin;
        c.end = in.tag_end;
        c.kind = in.kind;
        c.conv = in.conv;
        c.is_signed = in.conv == 'd' || in.conv == 'i';
        // Between '%' and the conversion: flags, width and precision, then
        // the length letters.
        const std::string_view body = f.substr(in.begin + 1, in.end - 1 - (in.begin + 1));
        size_t run_len = 0;
        while (run_len < body.size() && std::strchr(" #'+-./0123456789", body[run_len]) != nullptr)
            ++run_len;
        const std::string_view run = body.substr(0, run_len);
        const std::string_view length = body.substr(run_len);
        const char *short_len = length == "hh" ? "hh" : length == "h" ? "h" : "";
        switch (c.kind) {
        case QEL_DT_KIND_INT32:
            build_one_format(&c, run, short_len, c.conv, true);
            break;
        case QEL_DT_KIND_INT64:
            if (c.conv == 'p')
                build_one_format(&c, run, "", 'p', false);
            else
                build_one_format(&c, run, "ll", c.conv, true);
            break;
        case QEL_DT_KIND_STRING:
            build_one_format(&c, run, "", 's', true);
            break;
        case QEL_DT_KIND_IPV4_VAL:
        case QEL_DT_KIND_IPV4_PTR:
        case QEL_DT_KIND_IPV6_PTR:
        case QEL_DT_KIND_MAC_PTR:
            std::strcpy(c.one, "%s");
            break;
        default:
            return false;
        }
        // Integer conversions print with the conversion they were written
        // with; anything else is not an integer conversion printf knows.
        if ((c.kind == QEL_DT_KIND_INT32 || (c.kind == QEL_DT_KIND_INT64 && c.conv != 'p')) &&
            std::strchr("diouxX", c.conv) == nullptr)
            return false;
    }
    return true;
}

// The text of one argument that is shown as a string: the decoded address
// or the (bounded) stored string.
struct TextArg {
    char text[kStringMax + 1];
};

void ipv4_text(const uint8_t bytes[4], TextArg *t) {
    if (inet_ntop(AF_INET, bytes, t->text, sizeof t->text) == nullptr) t->text[0] = '\0';
}

// Decodes the arguments of one record against its analysed format and
// formats the message. false: the payload does not hold what the format
// needs (the record is shown as lost).
bool format_message(const ParsedFormat &pf, std::span<const uint8_t> payload, Out &out) {
    const uint8_t *p = payload.data();
    const size_t plen = payload.size();
    if (pf.fixed_bytes > plen) return false;
    size_t fixed = 0;
    size_t var = pf.fixed_bytes;
    size_t lit = 0;
    TextArg t;

    auto literal = [&](size_t from, size_t to) {
        // "%%" is the only conversion left in literal text.
        for (size_t i = from; i < to; ++i) {
            out.put(std::string_view(&pf.text[i], 1));
            if (pf.text[i] == '%' && i + 1 < to && pf.text[i + 1] == '%') ++i;
        }
    };
    auto var_bytes = [&](size_t n) -> const uint8_t * {
        if (var > plen || plen - var < n) return nullptr;
        const uint8_t *at = p + var;
        var += n;
        return at;
    };

    for (uint32_t a = 0; a < pf.argc; ++a) {
        const RenderConv &c = pf.convs[a];
        literal(lit, c.begin);
        lit = c.end;
        switch (c.kind) {
        case QEL_DT_KIND_INT32: {
            const uint32_t v = read_u32(p + fixed);
            fixed += 4;
            if (c.is_signed)
                out.fmt(c.one, static_cast<int>(static_cast<int32_t>(v)));
            else
                out.fmt(c.one, static_cast<unsigned>(v));
            break;
        }
        case QEL_DT_KIND_INT64: {
            const uint64_t v = read_u64(p + fixed);
            fixed += 8;
            if (c.conv == 'p')
                out.fmt(c.one, reinterpret_cast<void *>(static_cast<uintptr_t>(v)));
            else if (c.is_signed)
                out.fmt(c.one, static_cast<long long>(v));
            else
                out.fmt(c.one, static_cast<unsigned long long>(v));
            break;
        }
        case QEL_DT_KIND_IPV4_VAL: {
            // The number holds the address with its first octet in the high byte.
            const uint32_t v = read_u32(p + fixed);
            fixed += 4;
            const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            ipv4_text(b, &t);
            out.fmt(c.one, t.text);
            break;
        }
        case QEL_DT_KIND_STRING: {
            if (var > plen) return false;
            const char *s = reinterpret_cast<const char *>(p + var);
            const size_t room = plen - var;
            const size_t n = strnlen(s, room);
            // A string without its NUL ends at the payload's end.
            var += n < room ? n + 1 : n;
            const size_t shown = n < kStringMax ? n : kStringMax;
            std::memcpy(t.text, s, shown);
            t.text[shown] = '\0';
            out.fmt(c.one, t.text);
            break;
        }
        case QEL_DT_KIND_IPV4_PTR: {
            const uint8_t *b = var_bytes(4);
            if (b == nullptr) return false;
            ipv4_text(b, &t);
            out.fmt(c.one, t.text);
            break;
        }
        case QEL_DT_KIND_IPV6_PTR: {
            const uint8_t *b = var_bytes(16);
            if (b == nullptr) return false;
            if (inet_ntop(AF_INET6, b, t.text, sizeof t.text) == nullptr) t.text[0] = '\0';
            out.fmt(c.one, t.text);
            break;
        }
        case QEL_DT_KIND_MAC_PTR: {
            const uint8_t *b = var_bytes(6);
            if (b == nullptr) return false;
            std::snprintf(t.text, sizeof t.text, "%02x%02x.%02x%02x.%02x%02x", b[0], b[1], b[2],
                          b[3], b[4], b[5]);
            out.fmt(c.one, t.text);
            break;
        }
        default:
            return false;
        }
    }
    literal(lit, pf.length);
    return true;
}

size_t lost_line(Out &out, int reason, int32_t tp_id) {
    out.fmt("Message lost: %s", cerr_strerror(static_cast<cerrno>(reason)));
    out.fmt(" tp_id: %d", static_cast<int>(tp_id));
    return out.length();
}

}  // namespace

ReadHandle::~ReadHandle() {
    if (buf_ != nullptr) qel_dt_buffer_close(&buf_);
}

int ReadHandle::open(const char *name) {
    if (name == nullptr || *name == '\0') return EINVAL;
    if (buf_ != nullptr) qel_dt_buffer_close(&buf_);
    return qel_dt_buffer_open(&buf_, name);
}

AreaCopy::~AreaCopy() { std::free(mem_); }

AreaCopy::AreaCopy(AreaCopy &&other) noexcept
    : mem_(other.mem_), length_(other.length_), settled_(other.settled_) {
    other.mem_ = nullptr;
    other.length_ = 0;
    other.settled_ = nullptr;
}

AreaCopy &AreaCopy::operator=(AreaCopy &&other) noexcept {
    if (this != &other) {
        std::free(mem_);
        mem_ = other.mem_;
        length_ = other.length_;
        settled_ = other.settled_;
        other.mem_ = nullptr;
        other.length_ = 0;
        other.settled_ = nullptr;
    }
    return *this;
}

int AreaCopy::take(qel_dt_buffer *buf) {
    if (buf == nullptr) return EINVAL;
    BufferUse use(buf);
    if (!use) return EAGAIN;
    if (const int rc = use.follow_resize(); rc != 0) return rc > 0 ? rc : EAGAIN;
    const size_t len = buf->seg.length;
    if (buf->seg.addr == nullptr || len < sizeof(BufferHeader)) return EFAULT;
    const auto *live = static_cast<const uint8_t *>(buf->seg.addr);
    BufferHeader head;
    std::memcpy(&head, live, sizeof head);
    // The count the copy's header shows decides how many words are read
    // again; one that does not fit the mapping gets none (and no view).
    uint32_t n = head.blocks;
    if (n == 0 || n > kMaxBlocks || area_length(n) > len) n = 0;
    auto *mem = static_cast<uint8_t *>(std::malloc(len + sizeof(uint32_t) * n));
    if (mem == nullptr) return ENOMEM;
    std::memcpy(mem, &head, sizeof head);
    const auto *words = reinterpret_cast<const uint32_t *>(live + words_offset());
    auto *copied = reinterpret_cast<uint32_t *>(mem + words_offset());
    // Words first, each read as the writers publish it, so the blocks copied
    // behind them are at least as new as the words say.
    for (uint32_t k = 0; k < n; ++k) copied[k] = load_shared(&words[k]);
    const size_t rest = n > 0 ? blocks_offset(n) : sizeof head;
    std::memcpy(mem + rest, live + rest, len - rest);
    auto *settled = n > 0 ? reinterpret_cast<uint32_t *>(mem + len) : nullptr;
    blocks_before_words();
    for (uint32_t k = 0; k < n; ++k) settled[k] = load_shared(&words[k]);
    std::free(mem_);
    mem_ = mem;
    length_ = len;
    settled_ = settled;
    return 0;
}

int AreaCopy::view(AreaView *out) const {
    AreaView v;
    if (const int rc = view_area(mem_, length_, false, &v); rc != 0) return rc;
    if (settled_ == nullptr) return EFAULT;
    v.settled = settled_;
    *out = v;
    return 0;
}

uint32_t AreaView::end_marker() const {
    return read_u32(base + end_marker_offset(blocks));
}

uint32_t load_shared(const uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

int view_area(const void *base, size_t length, bool live, AreaView *out) {
    if (base == nullptr || length < area_length(0)) return EFAULT;
    const auto *h = static_cast<const BufferHeader *>(base);
    const uint32_t n = load_shared(&h->blocks);
    if (h->magic != kBufferMagic || h->version != kBufferVersion) return EFAULT;
    if (n == 0 || n > kMaxBlocks || area_length(n) > length) return EFAULT;
    AreaView v;
    v.base = static_cast<const uint8_t *>(base);
    v.length = length;
    v.blocks = n;
    v.live = live;
    if (live) v.settled = v.words();
    if (v.end_marker() != kEndMarker) return EFAULT;
    *out = v;
    return 0;
}

int full_round(const AreaView &area, WalkLimits *out) {
    const BufferHeader *h = area.header();
    const uint32_t pos = settled_pos(load_shared(&h->position), area.blocks);
    out->start_block = pos_block(pos);
    out->max_blocks = area.blocks;
    out->cleared_sec = load_shared(&h->cleared_sec);
    out->cleared_nsec = load_shared(&h->cleared_nsec);
    return 0;
}

bool copy_whole_record(const AreaView &area, uint32_t i, uint32_t w, uint8_t *dst) {
    const uint32_t c = bw_count(w);
    const uint32_t *words = area.words();
    // A writer that came round to the blocks behind the first (one that
    // passed the record's first block while it was still being written, or
    // any writer since) shows in their words.
    uint32_t seen[kMaxRecordBlocks];
    seen[0] = w;
    for (uint32_t k = 1; k < c; ++k) {
        seen[k] = load_shared(&words[i + k]);
        if (bw_state(seen[k]) != kStateFree) return false;
    }
    std::memcpy(dst, area.block(i), size_t(c) * kBlockSize);
    if (area.settled == nullptr) return true;
    blocks_before_words();
    for (uint32_t k = 0; k < c; ++k)
        if (load_shared(&area.settled[i + k]) != seen[k]) return false;
    return true;
}

int walk(const AreaView &area, const WalkLimits &limits, RecordVisitor visit, void *arg) {
    const uint32_t n = area.blocks;
    if (limits.start_block >= n) return EFAULT;
    const uint32_t *words = area.words();
    alignas(8) uint8_t copy[kMaxRecordBlocks * kBlockSize];
    uint32_t i = limits.start_block;
    uint32_t passed = 0;
    bool have_seq = false;
    uint16_t seq = 0;
    while (passed < limits.max_blocks) {
        const uint32_t w = load_shared(&words[i]);
        uint32_t step = 1;
        const uint32_t c = bw_count(w);
        if (bw_state(w) == kStateUsed && c >= 1 && c <= kMaxRecordBlocks && i + c <= n) {
            if (passed + c > limits.max_blocks) return area.live ? EBADMSG : 0;
            RecordHeader h;
            const bool whole = copy_whole_record(area, i, w, copy);
            if (whole) std::memcpy(&h, copy, sizeof h);
            if (whole && record_blocks(h.payload_len) == c) {
                step = c;
                bool take = true;
                if (!have_seq) {
                    have_seq = true;
                    seq = h.wrap_seq;
                } else if (h.wrap_seq != seq) {
                    if (i == 0)
                        seq = h.wrap_seq;
                    else
                        take = false;
                }
                if (take && later_than(h, limits.cleared_sec, limits.cleared_nsec)) {
                    const Record rec{h, i, c, std::span<const uint8_t>(copy + kRecordHeader, h.payload_len)};
                    if (const int rc = visit(rec, arg); rc != 0) return rc;
                }
            }
        }
        passed += step;
        i += step;
        if (i >= n) i = 0;
    }
    return 0;
}

qel_dt_rec_info record_info(const RecordHeader &head) {
    qel_dt_rec_info info{};
    info.sec = head.sec;
    info.nsec = head.nsec;
    info.pid = head.pid;
    info.rec_no = head.rec_no;
    return info;
}

size_t render_message(const qel_dt_tp_list *list, const Record &rec, char *out, size_t cap) {
    Out o(out, cap);
    const int32_t id = static_cast<int32_t>(rec.head.tp_id);
    const qel_dt_tp_entry *shared =
        qel_dt_get_int_tp(const_cast<qel_dt_tp_list *>(list), id);
    if (shared == nullptr) return lost_line(o, 74, id);
    // Another process may still change the entry: work on a copy.
    qel_dt_tp_entry entry;
    std::memcpy(&entry, shared, sizeof entry);
    entry.format[sizeof entry.format - 1] = '\0';
    if (!qel_dt_check_int_tp(&entry)) return lost_line(o, 14, id);

    ParsedFormat pf;
    if (!parse_entry(entry, &pf)) return lost_line(o, 14, id);
    if (!format_message(pf, rec.payload, o)) {
        Out again(out, cap);
        return lost_line(again, 14, id);
    }
    return o.length();
}

size_t render_line(const qel_dt_tp_list *list, const Record &rec, bool prefixed, char *out) {
    size_t pfx = 0;
    if (prefixed) {
        const qel_dt_rec_info info = record_info(rec.head);
        const int n = qel_dt_pfx_format_default(out, kLineMax, &info);
        pfx = n > 0 ? size_t(n) : 0;
    }
    return pfx + render_message(list, rec, out + pfx, kLineMax - pfx);
}

size_t render_lost_line(const Record &rec, bool prefixed, char *out) {
    size_t pfx = 0;
    if (prefixed) {
        const qel_dt_rec_info info = record_info(rec.head);
        const int n = qel_dt_pfx_format_default(out, kLineMax, &info);
        pfx = n > 0 ? size_t(n) : 0;
    }
    Out o(out + pfx, kLineMax - pfx);
    o.put("..some messages lost..");
    return pfx + o.length();
}

}  // namespace qel::trace

extern "C" {

QEL_API int qel_dt_pfx_format_default(char *out, size_t size, const qel_dt_rec_info *info) {
    if (out == nullptr || info == nullptr) return -EINVAL;
    if (size > size_t(INT_MAX)) return -EOVERFLOW;
    if (size == 0) return 0;
    char date[32] = "";
    char zone[8] = "";
    const time_t t = static_cast<time_t>(info->sec);
    struct tm tm {};
    if (localtime_r(&t, &tm) != nullptr) {
        if (strftime(date, sizeof date, "%D %T", &tm) == 0) date[0] = '\0';
        // Longer zone names are left out rather than cut.
        if (strftime(zone, 5, "%Z", &tm) == 0) zone[0] = '\0';
    }
    const auto ms = static_cast<unsigned long>((static_cast<uint64_t>(info->nsec) / 1000000u) % 1000u);
    char line[96];
    const int n = std::snprintf(line, sizeof line, "[%s.%.3lu %s %x %d] ", date, ms, zone,
                                info->rec_no, static_cast<int>(info->pid));
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    size_t len = size_t(n) < size ? size_t(n) : size - 1;
    std::memcpy(out, line, len);
    out[len] = '\0';
    return static_cast<int>(len);
}

}  // extern "C"
