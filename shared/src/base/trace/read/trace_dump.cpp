// Reading tools on standard output: console dump, line callback,
// statistics, the raw diagnostic dump and the tracepoint-list dump.
#include <qel/qel_cerrno.h>
#include <qel/qel_time.h>
#include <qel/qel_trace_admin.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "errno_values.h"
#include "trace_buffer.h"
#include "trace_render.h"

namespace qel::trace {
namespace {

// A live view of an opened buffer, valid while use is held.
int live_view(qel_dt_buffer *buf, BufferUse &use, AreaView *out) {
    if (!use) return EAGAIN;
    // A positive result is passed on as an errno and a negative one becomes EAGAIN, so callers see
    // only positive errors from this step. The address and length are read afterwards, so that the
    // view describes the mapping after any resize.
    if (const int rc = use.follow_resize(); rc != 0) return rc > 0 ? rc : EAGAIN;
    return view_area(buf->seg.addr, buf->seg.length, true, out);
}

// State shared by the two line visitors. The console dump leaves callback and user null, and line
// is one scratch buffer reused for every record.
struct LineWalk {
    qel_dt_line_fn callback;
    void *user;
    int printed;
    bool opened;
    char line[kLineMax];
};

int print_line(const Record &rec, void *arg) {
    auto *w = static_cast<LineWalk *>(arg);
    render_line(nullptr, rec, true, w->line);
    std::printf("%s\n", w->line);
    ++w->printed;
    return 0;
}

// The callback's result becomes the visitor's own result. The text lies in w->line, which the next
// record overwrites, so a callback must copy what it wants to keep.
int call_line(const Record &rec, void *arg) {
    auto *w = static_cast<LineWalk *>(arg);
    const size_t len = render_line(nullptr, rec, true, w->line);
    return w->callback(w->line, static_cast<uint32_t>(len), w->user);
}

int walk_named(const char *name, RecordVisitor visit, LineWalk *w) {
    ReadHandle rh;
    if (const int rc = rh.open(name); rc != 0) return rc;
    // Declared after rh, so it is destroyed first: the use ends before the handle is closed.
    BufferUse use(rh.get());
    AreaView area;
    if (const int rc = live_view(rh.get(), use, &area); rc != 0) return rc;
    WalkLimits limits;
    if (const int rc = full_round(area, &limits); rc != 0) return rc;
    // Set only once all the setup has succeeded, so the console dump can tell an empty buffer,
    // with 0 entries printed, from one that could not be read.
    w->opened = true;
    return walk(area, limits, visit, w);
}

// The position and the retry counters, in the wording of the statistics or
// of the raw dump.
struct CounterText {
    // These are passed to printf as formats, so both sets must keep the same conversions in the
    // same order as the arguments in print_counters.
    const char *next, *retries, *cas, *watermarks;
};
constexpr CounterText kStatsText{
    "Next offset: 0x%x (Seq: 0x%x)\n", "Excessive retries: %d \t Reserve retries: %d\n",
    "CAS failures: R->U=%d U/F->F=%d\n",
    "High Watermarks: Lock-free retries: %d \t Reserve CAS failures: %d\n"};
constexpr CounterText kRawText{
    "next offset=x%x (seq=x%x)\n", "Excessive retries=%d Reserve retries=%d\n",
    "CAS failures R->U=%d U/F->F=%d\n",
    "High Watermarks: Lock-free retries=%d Reserve CAS failures=%d\n"};

void print_counters(const BufferHeader *h, uint32_t pos, const CounterText &t) {
    // Block and sequence come from one position word that the caller loaded once, so the two
    // belong together.
    std::printf(t.next, pos_block(pos), pos_seq(pos));
    std::printf(t.retries, int(h->excessive_retries), int(h->reserve_retries));
    std::printf(t.cas, int(h->cas_fail_used), int(h->cas_fail_cont));
    std::printf(t.watermarks, int(h->hwm_retries), int(h->hwm_reserve_fail));
}

const char *yes_no(bool b) { return b ? "true" : "false"; }

void print_level(qel_dt_buffer *buf) {
    int level = 0;
    const int rc = qel_dt_buffer_get_level(buf, &level);
    std::printf("Current level: ");
    if (rc != 0) {
        std::printf("unknown or corrupted (%s)\n", cerr_strerror(static_cast<cerrno>(rc)));
        return;
    }
    switch (level) {
    case QEL_DT_LEVEL_ERROR: std::printf("error\n"); break;
    case QEL_DT_LEVEL_WARNING: std::printf("warning\n"); break;
    case QEL_DT_LEVEL_INFO: std::printf("info\n"); break;
    case QEL_DT_LEVEL_DEBUG: std::printf("debug\n"); break;
    default: std::printf("unknown or corrupted: %d\n", level); break;
    }
}

uint64_t written_of(const BufferHeader *h) {
    // The high word counts units of 2^32: a high word of 1 and a low word of 5 give 4294967301.
    return uint64_t(load_shared(&h->written_hi)) << 32 | load_shared(&h->written_lo);
}

int dump_stats(const char *name) {
    ReadHandle rh;
    if (const int rc = rh.open(name); rc != 0) return rc;
    AreaView area;
    {
        BufferUse use(rh.get());
        if (const int rc = live_view(rh.get(), use, &area); rc != 0) return rc;
        const BufferHeader *h = area.header();
        const uint32_t n = area.blocks;
        // The precision bounds the read, so a name that fills its field without a terminator is
        // still printed correctly.
        std::printf("Trace buffer name: %.*s\n", int(strnlen(h->name, QEL_DT_NAME_MAX)), h->name);
        std::printf("QDT Version: %d\n", int(h->version));
        std::printf("Size (blocks): %d \t Wraps: %d \t Count: %llu \t Dropped: %d\n", int(n),
                    int(load_shared(&h->wraps)), static_cast<unsigned long long>(written_of(h)),
                    int(load_shared(&h->dropped)));
        std::printf("Size (bytes): %u \t Original size (bytes): %u\n", h->size, h->first_size);

        // A used or reserved record covers its blocks; a sum above the block
        // count means writers moved on while the words were read.
        uint64_t used = 0, reserved = 0, free_blocks = 0;
        bool bad_state = false;
        const uint32_t *words = area.words();
        for (uint32_t i = 0; i < n;) {
            const uint32_t w = load_shared(&words[i]);
            // A count of zero is taken as 1 so that the loop always advances. With 8 blocks, a
            // used record of 4 at block 6 adds 4 to the 6 already counted; the sum of 10 then
            // triggers the note about an active buffer.
            const uint32_t c = bw_count(w) == 0 ? 1 : bw_count(w);
            switch (bw_state(w)) {
            case kStateUsed: used += c; i += c; break;
            case kStateReserved: reserved += c; i += c; break;
            case kStateFree: ++free_blocks; ++i; break;
            default: bad_state = true; ++i; break;
            }
        }
        if (bad_state) std::printf("Error reading the control array\n");
        if (used + reserved + free_blocks > n)
            std::printf("Note: buffer is currently active, counts may not add up.\n");
        std::printf("Memory usage by block type, in bytes: ");
        // The total is the sum of the three kinds, not the buffer's size: blocks in an unknown
        // state are left out of it.
        std::printf(" Used: %d\tReserved: %d\tFree: %d\tTotal: %d\n", int(used * kBlockSize),
                    int(reserved * kBlockSize), int(free_blocks * kBlockSize),
                    int((used + reserved + free_blocks) * kBlockSize));
        // Loaded once, so the three answers describe the same moment.
        const uint32_t flags = load_shared(&h->flags);
        std::printf("Paused: %s \t Oneshot: %s \t Oneshot full: %s\n", yes_no(flags & kFlagPaused),
                    yes_no(flags & kFlagOneShot), yes_no(flags & kFlagOneShotFull));
        struct timespec cleared {};
        cleared.tv_sec = load_shared(&h->cleared_sec);
        // The remainder keeps tv_nsec within 0 to 999999999 whatever the header holds.
        cleared.tv_nsec = load_shared(&h->cleared_nsec) % 1000000000u;
        char when[QEL_TIME_SYSTEM_DEFAULT_SIZE + 4] = "";
        qel_time_format_system_default(&cleared, QEL_TIME_LOCAL, when);
        std::printf("Buffer was last cleared at %s\n", when);
        print_counters(h, load_shared(&h->position), kStatsText);
    }
    // Runs after the block above has ended its BufferUse. Keep it outside, in case the level call
    // enters the handle itself: this thread must not be inside it twice when a resize is followed.
    print_level(rh.get());
    std::fflush(stdout);
    return 0;
}

void hex_lines(const uint8_t *p, size_t len) {
    // Each row shows 16 bytes in groups of four. A length of 20 gives rows 0000 and 0010, the
    // second with 4 bytes and 12 blank pairs that keep its text column aligned; a length of zero
    // prints nothing.
    for (size_t off = 0; off < len; off += 16) {
        std::printf("%04x ", unsigned(off));
        char text[17];
        size_t k = 0;
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < len) {
                const uint8_t b = p[off + i];
                std::printf("%02x", b);
                text[k++] = b >= 0x20 && b < 0x7f ? char(b) : '.';
            } else {
                std::printf("  ");
            }
            if (i % 4 == 3) std::printf(" ");
        }
        text[k] = '\0';
        std::printf("%s\n", text);
    }
}

// The raw dump's header lines; the position word as read.
uint32_t print_raw_header(const uint8_t *base) {
    const auto *h = reinterpret_cast<const BufferHeader *>(base);
    // The caller must have checked that the mapping holds a whole BufferHeader. The fields are
    // printed as found, before the block count is validated, so a damaged header can still be
    // seen.
    hex_lines(base, sizeof(BufferHeader));
    std::printf("Trace buffer name=%.*s\n", int(strnlen(h->name, QEL_DT_NAME_MAX)), h->name);
    std::printf("QDT Version=%d\n", int(h->version));
    // Read once and returned, so that the walk starts from the same position that is printed.
    const uint32_t pos = load_shared(&h->position);
    std::printf("size=%d blocks wrap=%d count=%llu dropped=%d\n", int(h->blocks), int(h->wraps),
                static_cast<unsigned long long>(written_of(h)), int(h->dropped));
    print_counters(h, pos, kRawText);
    return pos;
}

// One walk of the raw dump round the ring.
struct RawWalk {
    AreaView area;
    uint32_t cleared_sec;
    uint32_t cleared_nsec;
    qel_dt_payload_fn callback;
    void *user;
    int errors = 0, reserved = 0, calls = 0;
    // The wrap sequence expected of used records; unset until the first whole one is met.
    bool have_seq = false;
    uint16_t seq = 0;
    // Room for the largest record. raw_block rejects a count above kMaxRecordBlocks before
    // anything is copied here.
    alignas(8) uint8_t rec[kMaxRecordBlocks * kBlockSize];
};

// Prints the used record at block i whose first word is word; the blocks to
// step over. One that is not whole is neither shown nor handed on.
uint32_t raw_used(RawWalk &w, uint32_t i, uint32_t word) {
    const uint32_t c = bw_count(word);
    if (!copy_whole_record(w.area, i, word, w.rec)) {
        std::printf("********** OVERWRITTEN ENTRY ***********\n");
        // Steps one block rather than c, since the word that gave the count no longer describes
        // what is there.
        return 1;
    }
    RecordHeader rh;
    std::memcpy(&rh, w.rec, sizeof rh);
    // Besides finding damage, this ties payload_len to a count that raw_block has already bounded,
    // before it is used as a read length below.
    if (record_blocks(rh.payload_len) != c) {
        std::printf("===> Error: Used block check mismatch\n");
        ++w.errors;
        return 1;
    }
    bool stale = false;
    // The sequence may change only at block 0, where the next round begins. If the walk starts at
    // block 40 with sequence 6 and finds 7 at block 0, then 7 is expected from there on, and a
    // record at block 12 still carrying 6 is stale.
    if (!w.have_seq) {
        w.have_seq = true;
        w.seq = rh.wrap_seq;
    } else if (rh.wrap_seq != w.seq) {
        if (i == 0)
            w.seq = rh.wrap_seq;
        else
            stale = true;
    }
    std::printf("%d:%04d bytes=%d seq=x%x\n", int(rh.sec), int(rh.nsec / 1000000u),
                int(rh.payload_len), rh.rec_no);
    if (stale) std::printf("********** STALE ENTRY ***********\n");
    hex_lines(w.rec + kRecordHeader, rh.payload_len);
    // Strictly after the clear: with a clear at 100 s and 500 ns, a record of the same time is
    // printed but not handed on, while one at 501 ns is.
    const bool later = rh.sec > w.cleared_sec || (rh.sec == w.cleared_sec && rh.nsec > w.cleared_nsec);
    if (!stale && later && w.callback != nullptr) {
        // The payload lies in w.rec and is valid only until the next record is copied over it.
        w.callback(w.rec + kRecordHeader, rh.payload_len, w.user);
        ++w.calls;
    }
    return c;
}

// Prints block i; the blocks to step over.
uint32_t raw_block(RawWalk &w, uint32_t i) {
    const uint32_t n = w.area.blocks;
    // Loaded once, so that state, count and sequence are judged from the same value even while
    // writers are active.
    const uint32_t word = load_shared(&w.area.words()[i]);
    const uint32_t st = bw_state(word);
    const uint32_t c = bw_count(word);
    // The letters are indexed by state value, so their order must match the numbering of the free,
    // reserved and used states.
    std::printf("[ofs=x%04x st=%c blocks=%d seq=x%x] ", i, st < 3 ? "FRU"[st] : '?', int(c),
                bw_seq(word));
    // Tested first: returning a zero count as the step would leave the walk on this block for
    // ever.
    if (c == 0) {
        std::printf("\n===> Error: Invalid zero-block length!\n");
        ++w.errors;
    } else if (i + c > n || c > kMaxRecordBlocks) {
        // With 64 blocks, a count of 3 at block 62 would reach 65. Rejecting it also means that no
        // accepted step crosses the end of the ring.
        std::printf("\n===> Invalid length %d moves past end of buffer!\n", int(c));
        ++w.errors;
    } else if (st == kStateFree) {
        if (c != 1) {
            std::printf("\n===> Error: Free entry invalid length %d\n", int(c));
            ++w.errors;
        } else {
            std::printf("\n");
        }
    } else if (st == kStateReserved) {
        std::printf("\n");
        ++w.reserved;
        // Stepped over whole, without reading its contents, as its writer has not finished it.
        return c;
    } else if (st == kStateUsed) {
        return raw_used(w, i, word);
    } else {
        std::printf("\n");
        ++w.errors;
    }
    // After a free or faulty block the walk moves by one, so that it can pick up the next valid
    // word.
    return 1;
}

int dump_raw(const char *name, qel_dt_payload_fn callback, void *user, int copy) {
    ReadHandle rh;
    // Failures are -1 rather than an errno, because a result of zero or more is the number of
    // callback calls.
    if (rh.open(name) != 0) return -1;
    AreaCopy snapshot;
    // A copy is taken under its own use of the handle: following a resize
    // must not find this thread inside the handle twice.
    std::optional<BufferUse> use;
    const uint8_t *base = nullptr;
    size_t length = 0;
    if (copy != 0) {
        if (snapshot.take(rh.get()) != 0) return -1;
        base = snapshot.data();
        length = snapshot.length();
    } else {
        // Held until the function returns, as base points into the live mapping during the whole
        // walk.
        use.emplace(rh.get());
        if (!*use || use->follow_resize() != 0) return -1;
        base = static_cast<const uint8_t *>(rh.get()->seg.addr);
        length = rh.get()->seg.length;
    }
    if (base == nullptr || length < sizeof(BufferHeader)) return -1;

    const uint32_t pos = print_raw_header(base);
    const auto *h = reinterpret_cast<const BufferHeader *>(base);
    // Only a block count that fits the mapping is walked.
    const uint32_t n = load_shared(&h->blocks);
    // The upper bound is tested before area_length, so that the length is computed only for a
    // count within range.
    if (n == 0 || n > kMaxBlocks || area_length(n) > length) {
        std::printf("\nErrors=%d\n", 1);
        std::fflush(stdout);
        return 0;
    }
    RawWalk w;
    w.area = AreaView{base, length, n, copy == 0};
    // A copy brings its own settled words; a live area uses its control words directly.
    w.area.settled = copy != 0 ? snapshot.settled() : w.area.words();
    w.cleared_sec = load_shared(&h->cleared_sec);
    w.cleared_nsec = load_shared(&h->cleared_nsec);
    w.callback = callback;
    w.user = user;
    // Starts at the next write position, so older records come first. With 8 blocks and a start at
    // 6, a record of 2 brings i to 8, which becomes 0, and blocks 0 to 5 follow. Each step is at
    // least 1, so the loop ends.
    for (uint32_t passed = 0, i = pos_block(settled_pos(pos, n)); passed < n;) {
        const uint32_t step = raw_block(w, i);
        passed += step;
        i += step;
        if (i >= n) i = 0;
    }
    const uint32_t marker = w.area.end_marker();
    // Reported on its own line and not added to the error count.
    if (marker != kEndMarker) std::printf("Invalid redzone=x%x (expecting x%x)\n", marker, kEndMarker);
    std::printf("\nReserved entries=%d\n", w.reserved);
    std::printf("\nErrors=%d\n", w.errors);
    std::fflush(stdout);
    return w.calls;
}

void histogram_row(int lo, int hi, int count, int total) {
    if (lo == 0)
        std::printf("  0..%3d:", hi);
    else
        std::printf("%3d..%3d:", lo, hi);
    // A full bar is 50 marks and division rounds down: 5 of 20 gives 12 marks and 25%. A total of
    // zero gives an empty bar instead of a division by zero.
    const int bar = total > 0 ? count * 50 / total : 0;
    for (int i = 0; i < bar; ++i) std::putchar('#');
    std::printf(" %d (%d%%)\n", count, total > 0 ? count * 100 / total : 0);
}

void dump_tp_list() {
    const int rc = qel_dt_tp_list_open();
    if (rc != 0) {
        std::printf("Cannot open tplist file error=%d\n", rc);
        return;
    }
    const qel_dt_tp_list *list = qel_dt_tp_list_get();
    if (list == nullptr) {
        std::printf("Cannot open tplist file error=%d\n", 2);
        // The open succeeded, so it is paired with a close on this path too.
        qel_dt_tp_list_close();
        return;
    }
    uint32_t capacity = load_shared(&list->capacity);
    // Capacity is clamped to the array's limit first and in_use to capacity after it, so no id in
    // the loop can index past the entries, whatever the shared header says.
    if (capacity > QEL_DT_TP_CAPACITY) capacity = QEL_DT_TP_CAPACITY;
    uint32_t in_use = load_shared(&list->in_use);
    if (in_use > capacity) in_use = capacity;

    int by_len[4] = {}, by_argc[4] = {}, total = 0;
    std::printf("TPID LEN A#       MASK*      Format-string\n");
    for (uint32_t id = 0; id < in_use; ++id) {
        const qel_dt_tp_entry &e = list->entries[id];
        const uint32_t len = load_shared(&e.fmt_len);
        std::printf("%04d ", int(id));
        if (len == 0) {
            // Empty slots still show their id but are left out of total, so the histogram
            // percentages cover defined formats only.
            std::printf(" (empty)\n");
            continue;
        }
        if (len > QEL_DT_TP_FORMAT_MAX) {
            std::printf(" impossible format length! got %u expected %d\n", len, QEL_DT_TP_FORMAT_MAX);
            // Ends the listing at the first impossible length; the summary below still prints with
            // what was counted so far.
            break;
        }
        std::printf("%3d %2d %08X%08X %.*s\n", int(len), int(e.argc), e.kinds_hi, e.kinds_lo,
                    int(strnlen(e.format, QEL_DT_TP_FORMAT_MAX)), e.format);
        ++total;
        // Four buckets of 32: length 40 falls in bucket 1, and 200 is capped to 127 and falls in
        // bucket 3, so the last row also holds longer formats. Argument counts are capped at 15 in
        // the same way.
        ++by_len[(len > 127 ? 127 : len) / 32];
        ++by_argc[(e.argc > 15 ? 15 : e.argc) / 4];
    }
    std::printf("--- End dump ---\n");
    std::printf("*: the mask output is backward, so the first argument is at the far right.\n");
    std::printf("Max tracepoint definitions capacity: %d\n", int(capacity));
    // Widened to 64 bits so that the multiplication by 100 cannot overflow.
    std::printf("Used tracepoint definitions: %d (%d%%)\n", int(in_use),
                capacity > 0 ? int(uint64_t(in_use) * 100 / capacity) : 0);
    std::printf("Format string length distribution\n");
    for (int r = 0; r < 4; ++r) histogram_row(r * 32, r * 32 + 31, by_len[r], total);
    std::printf("Argument count distribution\n");
    for (int r = 0; r < 4; ++r) histogram_row(r * 4, r * 4 + 3, by_argc[r], total);
    std::fflush(stdout);
    qel_dt_tp_list_close();
}

}  // namespace
}  // namespace qel::trace

using namespace qel::trace;

extern "C" {

// The unnamed second argument is ignored.
QEL_API int qel_dt_buffer_dump_console(const char *name, int) {
    if (name == nullptr || *name == '\0') return EINVAL;
    LineWalk w{nullptr, nullptr, 0, false, {}};
    const int rc = walk_named(name, print_line, &w);
    // Printed even when the walk stopped with an error, but not when the buffer could not be
    // opened.
    if (w.opened) std::printf("%d entries printed\n", w.printed);
    std::fflush(stdout);
    return rc;
}

QEL_API int qel_dt_buffer_get_by_line(const char *name, int, qel_dt_line_fn callback, void *user) {
    if (name == nullptr || *name == '\0' || callback == nullptr) return EINVAL;
    LineWalk w{callback, user, 0, false, {}};
    return walk_named(name, call_line, &w);
}

QEL_API int qel_dt_dump_stats(const char *name) {
    if (name == nullptr || *name == '\0') return EINVAL;
    return dump_stats(name);
}

// A null callback is allowed: the dump is printed all the same and the result is 0 unless it
// fails. A nonzero copy dumps a snapshot instead of the live mapping.
QEL_API int qel_dt_dump_file(const char *name, qel_dt_payload_fn callback, void *user, int copy) {
    return dump_raw(name, callback, user, copy);
}

QEL_API void qel_dt_tp_list_dump(void) { dump_tp_list(); }

}  // extern "C"
