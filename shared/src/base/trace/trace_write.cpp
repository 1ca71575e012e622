// The record writer: lock-free reservation of blocks in a trace buffer (one
// fetch-and-add on the position per record) and the raw record (header,
// fixed-size values, then strings and addresses).
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "errno_values.h"
#include "trace_buffer.h"

namespace qel::trace {
namespace {

constexpr uint32_t kMaxPayload = kMaxRecordBlocks * kBlockSize - kRecordHeader;  // 1000

// getpid() is a system call; records want it every time.
std::atomic<uint32_t> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
const bool g_pid_hook = [] {
    pthread_atfork(nullptr, nullptr, forget_pid);
    return true;
}();

uint32_t writer_pid() {
    uint32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = uint32_t(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void count(uint32_t &word, uint32_t n = 1) {
    shared_word(word).fetch_add(n, std::memory_order_relaxed);
}

void raise_to(uint32_t &word, uint32_t value) {
    auto w = shared_word(word);
    uint32_t seen = w.load(std::memory_order_relaxed);
    while (seen < value && !w.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// written_lo/hi form one 64-bit count, low word first.
void count_written(BufferHeader *h) {
    if (shared_word(h->written_lo).fetch_add(1, std::memory_order_relaxed) == 0xffffffffu)
        count(h->written_hi);
}
void uncount_written(BufferHeader *h) {
    if (shared_word(h->written_lo).fetch_sub(1, std::memory_order_relaxed) == 0)
        shared_word(h->written_hi).fetch_sub(1, std::memory_order_relaxed);
}

// The arguments of one record, collected by kind.
struct Payload {
    uint8_t fixed[8 * QEL_DT_MAX_ARGS];
    uint32_t fixed_len = 0;
    struct Piece {
        const void *data;
        uint32_t len;
    } var[QEL_DT_MAX_ARGS];
    uint32_t var_count = 0;
    uint32_t var_len = 0;

    uint32_t length() const { return fixed_len + var_len; }
};

template <class T>
void put_fixed(Payload &p, T v) {
    std::memcpy(p.fixed + p.fixed_len, &v, sizeof v);
    p.fixed_len += sizeof v;
}

int add_piece(Payload &p, const void *data, uint32_t len) {
    if (p.var_len + len > kMaxPayload) return E2BIG;
    p.var[p.var_count++] = {data, len};
    p.var_len += len;
    return 0;
}

uint32_t kind_of(const qel_dt_tp_entry &e, uint32_t i) {
    return i < 8 ? (e.kinds_lo >> (4 * i)) & 0xf : (e.kinds_hi >> (4 * (i - 8))) & 0xf;
}

// Reads the caller's arguments as the entry describes them.
int collect(const qel_dt_tp_entry &e, va_list ap, Payload &p) {
    static const char kEmpty[1] = {'\0'};
    for (uint32_t i = 0; i < e.argc; ++i) {
        uint32_t kind = kind_of(e, i);
        switch (kind) {
        case QEL_DT_KIND_INT32:
        case QEL_DT_KIND_IPV4_VAL:
            put_fixed(p, uint32_t(va_arg(ap, unsigned int)));
            break;
        case QEL_DT_KIND_INT64:
            put_fixed(p, uint64_t(va_arg(ap, unsigned long long)));
            break;
        case QEL_DT_KIND_STRING: {
            const char *s = va_arg(ap, const char *);
            if (s == nullptr) s = kEmpty;
            // Bounded: a string that cannot fit is not read to its end.
            uint32_t room = kMaxPayload - p.var_len;
            size_t len = strnlen(s, room);
            if (len >= room) return E2BIG;
            if (int rc = add_piece(p, s, uint32_t(len + 1))) return rc;
            break;
        }
        case QEL_DT_KIND_IPV4_PTR:
        case QEL_DT_KIND_IPV6_PTR:
        case QEL_DT_KIND_MAC_PTR: {
            const void *a = va_arg(ap, const void *);
            if (a == nullptr) return EINVAL;
            uint32_t len = kind == QEL_DT_KIND_IPV4_PTR ? 4 : kind == QEL_DT_KIND_IPV6_PTR ? 16 : 6;
            if (int rc = add_piece(p, a, len)) return rc;
            break;
        }
        default:
            return EFAULT;
        }
    }
    if (p.fixed_len != e.fixed_bytes) return EFAULT;
    return p.length() > kMaxPayload ? E2BIG : 0;
}

struct Reservation {
    uint32_t block;
    uint32_t seq;                     // wrap sequence of the position
    uint32_t blocks;
    uint32_t rec_no;
    bool counted;                     // the record is in the written count already
    uint32_t word[kMaxRecordBlocks];  // the words as reserved, first block first
};

enum class Reserve { kOk, kOneShotFull, kGivenUp, kBadHeader };

// What a reservation took: rounds, records skipped, lost swaps.
struct Tries {
    uint32_t round;
    uint32_t retries;
    uint32_t reserve_fail;
    uint32_t cont_fail;
};

uint32_t next_rec_no(BufferHeader *h) {
    return (shared_word(h->rec_counter).fetch_add(1, std::memory_order_relaxed) + 1) & 0x7fffffffu;
}

// A reservation went through: its record number (unless it has one), and the
// header counters, each touched only when there is something to add.
Reserve reserved(BufferHeader *h, const Tries &t, Reservation *r, bool numbered = false) {
    if (!numbered) r->rec_no = next_rec_no(h);
    raise_to(h->hwm_retries, t.round);
    if (t.reserve_fail) raise_to(h->hwm_reserve_fail, t.reserve_fail);
    if (t.retries) count(h->reserve_retries, t.retries);
    if (t.cont_fail) count(h->cas_fail_cont, t.cont_fail);
    return Reserve::kOk;
}

// One-shot mode ends when the position comes round, in a later wrap, to the
// block at which it was set.
bool one_shot_reached(uint32_t pos, uint32_t start, uint32_t b) {
    uint32_t laps = (pos_seq(pos) - pos_seq(start)) & 0xfff;
    return laps >= 2 || (laps == 1 && pos_block(pos) + b > pos_block(start));
}

// Spins a little after a lost swap, longer after each: writers that all
// read the same position otherwise keep fighting over the same words.
void back_off(uint32_t losses) {
    uint32_t spins = 1u << std::min(losses, 6u);
    for (uint32_t i = 0; i < spins; ++i) __builtin_ia32_pause();
}

// Moves the position from p to next unless another writer moved it already:
// a swap that is bound to fail still takes the line from every other writer.
bool move_position(std::atomic_ref<uint32_t> position, uint32_t p, uint32_t next) {
    return position.load(std::memory_order_relaxed) == p &&
           position.compare_exchange_strong(p, next, std::memory_order_acq_rel);
}

// Frees the first held words of a reservation that could not be completed.
void give_back(uint32_t *words, uint32_t g, const uint32_t *held, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k)
        shared_word(words[g + k]).store(make_bw(bw_seq(held[k]) + 1, kStateFree, 1),
                                        std::memory_order_release);
}

// Every block of a record stays reserved until its data is written. The
// position can come to rest inside a record in progress (a writer that moved
// it and then lost a continuation block gives its blocks back, not the
// move); the next writer then sees the reservation instead of a free block.
// And each block passes to its next writer through its own word, released
// after the data went in.
bool hold_continuations(uint32_t *words, uint32_t g, uint32_t b, uint32_t *held) {
    for (uint32_t k = 1; k < b; ++k) {
        uint32_t w = load_word(words[g + k]);
        uint32_t mine = make_bw(bw_seq(w) + 1, kStateReserved, 1);
        if (bw_state(w) == kStateReserved ||
            !shared_word(words[g + k]).compare_exchange_strong(w, mine, std::memory_order_acq_rel)) {
            give_back(words, g, held, k);
            return false;
        }
        held[k] = mine;
    }
    return true;
}

// Compare-and-swap reservation from the position: one-shot mode and the
// largest buffers.
Reserve reserve_swapping(BufferHeader *h, uint32_t *words, uint32_t n, uint32_t b, bool one_shot,
                         Reservation *r) {
    auto position = shared_word(h->position);
    uint32_t retries = 0, reserve_fail = 0, cont_fail = 0, losses = 0;
    for (uint32_t round = 1; round <= kReserveRounds; ++round) {
        if (round > 1) back_off(losses++);
        uint32_t p = position.load(std::memory_order_acquire);
        uint32_t g = pos_block(p), seq = pos_seq(p);
        uint32_t wrapped = make_pos(0, seq + 1);
        if (one_shot) {
            if (one_shot_reached(p, load_word(h->one_shot_pos, std::memory_order_relaxed), b)) {
                shared_word(h->flags).fetch_or(kFlagOneShotFull, std::memory_order_relaxed);
                return Reserve::kOneShotFull;
            }
        }
        if (g + b > n) {  // also a position beyond the blocks, from a broken writer
            if (move_position(position, p, wrapped))
                count(h->wraps);
            continue;
        }
        // Skip a record whose writer has not finished (or died).
        bool skipped = false;
        for (uint32_t k = 0; k < b; ++k) {
            uint32_t w = load_word(words[g + k]);
            if (bw_state(w) != kStateReserved) continue;
            uint32_t c = bw_count(w);
            if (c == 0 || c > kMaxRecordBlocks) c = 1;
            uint32_t end = g + k + c;
            uint32_t next = end >= n ? wrapped : make_pos(end, seq);
            if (move_position(position, p, next) && end >= n)
                count(h->wraps);
            ++retries;
            skipped = true;
            break;
        }
        if (skipped) continue;
        uint32_t w0 = load_word(words[g]);
        // The block word must have been read while the position still
        // pointed here; otherwise it may be a record finished meanwhile.
        if (position.load(std::memory_order_acquire) != p) continue;
        uint32_t mine = make_bw(bw_seq(w0) + 1, kStateReserved, b);
        if (bw_state(w0) == kStateReserved ||
            !shared_word(words[g]).compare_exchange_strong(w0, mine, std::memory_order_acq_rel)) {
            ++reserve_fail;
            continue;
        }
        uint32_t end = g + b;
        if (move_position(position, p, end == n ? wrapped : make_pos(end, seq)) && end == n)
            count(h->wraps);
        r->word[0] = mine;
        if (!hold_continuations(words, g, b, r->word)) {
            ++cont_fail;
            continue;
        }
        r->block = g;
        r->seq = seq;
        r->blocks = b;
        return reserved(h, {round, retries, reserve_fail, cont_fail}, r);
    }
    count(h->excessive_retries);
    return Reserve::kGivenUp;
}

// Fetch-and-add reservation: every writer moves the position past its blocks
// in one atomic add and so owns a span no other writer of this lap is given;
// the block words still decide, as in the swapping form, so that records in
// progress (or of dead writers) and writers of another lap are respected.
// The block field of the position may run past n while a lap ends (by at
// most 16 blocks per writer at once); below kAddMaxBlocks that can never
// carry out of the word.
inline constexpr uint32_t kAddMaxBlocks = (1u << 20) - (1u << 16);

// Ends lap seq once the position has run past the blocks: block 0 of the
// next lap. Any writer that sees the end may do it; one move counts a wrap.
void end_lap(BufferHeader *h, std::atomic_ref<uint32_t> position, uint32_t n, uint32_t seq) {
    uint32_t cur = position.load(std::memory_order_relaxed);
    while (pos_seq(cur) == seq && pos_block(cur) >= n) {
        if (position.compare_exchange_weak(cur, make_pos(0, seq + 1), std::memory_order_acq_rel)) {
            count(h->wraps);
            return;
        }
    }
}

// Moves the position of lap seq past block end - 1 unless it is there already.
void move_past(BufferHeader *h, std::atomic_ref<uint32_t> position, uint32_t n, uint32_t seq,
               uint32_t end) {
    uint32_t target = end >= n ? make_pos(0, seq + 1) : make_pos(end, seq);
    uint32_t cur = position.load(std::memory_order_relaxed);
    while (pos_seq(cur) == seq && pos_block(cur) < end) {
        if (position.compare_exchange_weak(cur, target, std::memory_order_acq_rel)) {
            if (end >= n) count(h->wraps);
            return;
        }
    }
}

// True while no writer of the lap after seq can have been given block g.
bool lap_holds(uint32_t pos, uint32_t g, uint32_t seq) {
    return pos_seq(pos) == seq || (pos_seq(pos) == ((seq + 1) & 0xfff) && pos_block(pos) <= g);
}

// Whether block g, whose word a writer of lap seq took from word `before`,
// was given to a writer of a later lap first. A record of an earlier lap
// that starts in the block says no by its own wrap sequence (its data
// cannot change while the word is taken): that saves a look at the
// position, the line every writer changes. Anything else (a continuation, a
// block never written, a record that claims a later lap) is told by the
// position.
bool lapped(std::atomic_ref<uint32_t> position, uint32_t before, const uint8_t *data, uint32_t g,
            uint32_t seq) {
    if (bw_state(before) == kStateUsed) {
        uint16_t wrap;
        std::memcpy(&wrap, data + offsetof(RecordHeader, wrap_seq), sizeof wrap);
        if (((uint32_t(wrap) - seq) & 0xfff) >= 0x800) return false;
    }
    return !lap_holds(position.load(std::memory_order_acquire), g, seq);
}

// Takes the words of blocks [g, g + b) (data: block g): none may be reserved
// by another writer (the position is moved past such a record), and no
// writer of a later lap may have been given block g when its word is taken
// (else the word goes back as it was: no data was touched).
//
// The first word is read with an add of 0, which takes its cache line for
// writing: the swap right behind it then finds the line here, where a plain
// read would share it first and fetch it again for the swap.
enum class Take { kOk, kSkipped, kLapped, kFirstLost, kContLost };
Take take_span(BufferHeader *h, uint32_t *words, const uint8_t *data, uint32_t n, uint32_t g,
               uint32_t b, uint32_t seq, uint32_t *held) {
    auto position = shared_word(h->position);
    uint32_t seen[kMaxRecordBlocks];
    for (uint32_t k = 0; k < b; ++k) {
        seen[k] = k == 0 ? shared_word(words[g]).fetch_add(0, std::memory_order_acquire)
                         : load_word(words[g + k]);
        if (bw_state(seen[k]) != kStateReserved) continue;
        uint32_t c = bw_count(seen[k]);
        if (c == 0 || c > kMaxRecordBlocks) c = 1;
        move_past(h, position, n, seq, g + k + c);
        return Take::kSkipped;
    }
    const uint32_t before = seen[0];
    held[0] = make_bw(bw_seq(before) + 1, kStateReserved, b);
    if (!shared_word(words[g]).compare_exchange_strong(seen[0], held[0], std::memory_order_acq_rel))
        return Take::kFirstLost;
    if (lapped(position, before, data, g, seq)) {
        uint32_t mine = held[0];
        shared_word(words[g]).compare_exchange_strong(mine, before, std::memory_order_release);
        return Take::kLapped;
    }
    for (uint32_t k = 1; k < b; ++k) {
        held[k] = make_bw(bw_seq(seen[k]) + 1, kStateReserved, 1);
        if (!shared_word(words[g + k])
                 .compare_exchange_strong(seen[k], held[k], std::memory_order_acq_rel)) {
            give_back(words, g, held, k);
            return Take::kContLost;
        }
    }
    return Take::kOk;
}

Reserve reserve_adding(BufferHeader *h, uint32_t *words, uint32_t n, uint32_t b, Reservation *r) {
    auto position = shared_word(h->position);
    Tries t{};
    for (t.round = 1; t.round <= kReserveRounds; ++t.round) {
        uint32_t p = position.fetch_add(b << 12, std::memory_order_acq_rel);
        // The counters share the position's line, which this writer holds
        // now: the record is numbered and counted once, whatever round then
        // takes its blocks (and uncounted should it fail).
        if (t.round == 1) {
            r->rec_no = next_rec_no(h);
            count_written(h);
            r->counted = true;
            if (load_word(h->blocks, std::memory_order_relaxed) != n) return Reserve::kBadHeader;
        }
        uint32_t g = pos_block(p), seq = pos_seq(p);
        if (g >= n || b > n - g) {  // past the end (or a position a broken writer left there)
            end_lap(h, position, n, seq);
            continue;
        }
        if (g + b == n) end_lap(h, position, n, seq);
        // The record's lines will be written; fetch them while the words
        // are taken, not one after the other behind them.
        const uint8_t *data = reinterpret_cast<const uint8_t *>(words + n) + size_t(g) * kBlockSize;
        for (uint32_t off = 0; off < b * kBlockSize; off += kBlockSize) __builtin_prefetch(data + off, 1);
        __builtin_prefetch(data + b * kBlockSize - 1, 1);
        switch (take_span(h, words, data, n, g, b, seq, r->word)) {
        case Take::kOk:
            r->block = g;
            r->seq = seq;
            r->blocks = b;
            return reserved(h, t, r, true);
        case Take::kSkipped:
            ++t.retries;
            break;
        case Take::kFirstLost:
            ++t.reserve_fail;
            break;
        case Take::kContLost:
            ++t.cont_fail;
            break;
        case Take::kLapped:
            break;
        }
    }
    count(h->excessive_retries);
    return Reserve::kGivenUp;
}

Reserve reserve(BufferHeader *h, uint32_t *words, uint32_t n, uint32_t b, bool one_shot,
                Reservation *r) {
    // One-shot mode must stop exactly at its start block, before moving the
    // position; the largest buffers leave the position no room to run past.
    if (one_shot || n > kAddMaxBlocks) {
        if (load_word(h->blocks, std::memory_order_relaxed) != n) return Reserve::kBadHeader;
        return reserve_swapping(h, words, n, b, one_shot, r);
    }
    return reserve_adding(h, words, n, b, r);
}

// Hands the record's blocks on: the continuations become free (count 1), then
// the first block becomes used, so a reader that sees it used sees them too.
// false when the first word was changed under the reservation.
bool complete(uint32_t *words, const Reservation &r) {
    for (uint32_t k = 1; k < r.blocks; ++k)
        shared_word(words[r.block + k])
            .store(make_bw(bw_seq(r.word[k]) + 1, kStateFree, 1), std::memory_order_release);
    uint32_t expected = r.word[0];
    return shared_word(words[r.block])
        .compare_exchange_strong(expected, make_bw(bw_seq(r.word[0]) + 1, kStateUsed, r.blocks),
                                 std::memory_order_release);
}

// The blocks a buffer of this mapping's length has, when the header shows
// the magic, version 6 and the end marker behind them; else 0. A sound
// header's count word equals it.
uint32_t sound_blocks_of_length(const qel_shm_segment &seg) {
    uint32_t n = mapped_blocks(seg);
    if (n == 0 || seg.length != area_length(n)) return 0;
    BufferHeader *h = header(seg);
    if (load_word(h->magic, std::memory_order_relaxed) != kBufferMagic ||
        load_word(h->version, std::memory_order_relaxed) != kBufferVersion ||
        load_word(*end_marker(seg, n), std::memory_order_relaxed) != kEndMarker)
        return 0;
    return n;
}

// Copies the head of tracepoint id (lengths, counts, kinds; not the text) out
// of the shared list. Any process may rewrite the entry at any time: the
// writer checks and uses this one copy, so the count it checked is the count
// it collects by. false when the id is not in use.
bool copy_entry_head(int32_t id, qel_dt_tp_entry *out) {
    qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, id);
    if (e == nullptr) return false;
    auto byte = [](uint8_t &b) { return std::atomic_ref<uint8_t>(b).load(std::memory_order_relaxed); };
    out->fmt_len = load_word(e->fmt_len);
    out->fixed_bytes = byte(e->fixed_bytes);
    out->argc = byte(e->argc);
    out->reserved = byte(e->reserved);
    out->extended = byte(e->extended);
    out->kinds_lo = load_word(e->kinds_lo, std::memory_order_relaxed);
    out->kinds_hi = load_word(e->kinds_hi, std::memory_order_relaxed);
    out->format[0] = '\0';
    return true;
}

// Analyses the call site's format once and registers it: 0 with *id set, or
// the refusal.
int register_format(const char *format, bool extended, uint32_t rec_word, int32_t *id) {
    qel_dt_tp_entry entry;
    int rc = make_entry(format, extended, &entry);
    if (rc != 0) return rc;
    if (entry.argc < (rec_word & 0xff)) return E2BIG;
    if (qel_dt_tp_list_get() == nullptr) return EFAULT;
    int32_t got = qel_dt_add_tp_to_list(&entry);
    if (got < 0) return ENOSPC;
    *id = got;
    return 0;
}

// Writes one record into the mapping seg of an entered handle.
int write_mapped(const qel_shm_segment &seg, uint32_t rec_word, int32_t *tp_id, int extended,
                 const char *format, va_list ap) {
    // The header's count word shares a line with the position and the
    // counters every writer changes: it is compared with n right after the
    // position moved, while this writer holds that line.
    uint32_t n = sound_blocks_of_length(seg);
    if (n == 0) return EFAULT;
    BufferHeader *h = header(seg);
    uint32_t *words = block_words(seg);

    auto site = std::atomic_ref<int32_t>(*tp_id);
    int32_t id = site.load(std::memory_order_relaxed);
    if (id == QEL_DT_TP_INIT) {
        int rc = format == nullptr ? EINVAL : register_format(format, extended != 0, rec_word, &id);
        if (rc != 0) {
            if (rc != EFAULT) site.store(QEL_DT_TP_REFUSED, std::memory_order_relaxed);
            count(h->dropped);
            return rc;
        }
        site.store(id, std::memory_order_relaxed);
    }
    if (id < 0) {
        count(h->dropped);
        return EINVAL;
    }

    uint32_t flags = load_word(h->flags, std::memory_order_relaxed);
    if (flags & (kFlagPaused | kFlagOneShotFull)) return 0;

    qel_dt_tp_entry entry;
    if (!copy_entry_head(id, &entry) || !qel_dt_check_int_tp(&entry)) {
        count(h->dropped);
        return EFAULT;
    }
    Payload payload;
    va_list args;
    va_copy(args, ap);
    int rc = collect(entry, args, payload);
    va_end(args);
    if (rc != 0) {
        count(h->dropped);
        return rc;
    }
    uint32_t b = record_blocks(payload.length());
    if (b > kMaxRecordBlocks) {
        count(h->dropped);
        return E2BIG;
    }

    Reservation r{};
    switch (reserve(h, words, n, b, (flags & kFlagOneShot) != 0, &r)) {
    case Reserve::kOneShotFull:
        return 0;
    case Reserve::kGivenUp:
        if (r.counted) uncount_written(h);
        count(h->dropped);
        return EFAULT;
    case Reserve::kBadHeader:
        if (r.counted) uncount_written(h);
        return EFAULT;
    case Reserve::kOk:
        break;
    }

    uint8_t *data = block_data(seg, n, r.block);
    RecordHeader rh;
    rh.payload_len = uint16_t(payload.length());
    rh.wrap_seq = uint16_t(r.seq);
    rh.rec_no = r.rec_no;
    rh.pid = writer_pid();
    rh.tp_id = uint32_t(id);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    rh.sec = uint32_t(now.tv_sec);
    rh.nsec = uint32_t(now.tv_nsec);
    std::memcpy(data, &rh, sizeof rh);
    uint8_t *out = data + sizeof rh;
    std::memcpy(out, payload.fixed, payload.fixed_len);
    out += payload.fixed_len;
    for (uint32_t i = 0; i < payload.var_count; ++i) {
        std::memcpy(out, payload.var[i].data, payload.var[i].len);
        out += payload.var[i].len;
    }

    if (!complete(words, r)) {
        // Only a corrupted buffer changes a word another writer reserved.
        count(h->cas_fail_used);
        if (r.counted) uncount_written(h);
        count(h->dropped);
        return EFAULT;
    }
    if (!r.counted) count_written(h);
    return 0;
}

int write_record(qel_dt_buffer *buf, uint32_t rec_word, int32_t *tp_id, int extended,
                 const char *format, va_list ap) {
    WriterUse use(buf);
    if (!use) return 0;
    // The mapping stays put while the handle is entered; read it once.
    const qel_shm_segment seg = buf->seg;
    if (seg.addr != nullptr && seg.length >= sizeof(BufferHeader) &&
        (load_word(header(seg)->flags, std::memory_order_acquire) & kFlagReplaced) == 0)
        return write_mapped(seg, rec_word, tp_id, extended, format, ap);
    // Another process resized the buffer: follow it through the busy
    // counter, which re-maps the handle.
    use.leave();
    BufferUse slow(buf);
    if (!slow) return 0;
    if (const int rc = slow.follow_resize(); rc != 0) {
        if (rc < 0) return 0;  // another thread of this process re-maps it
        // Nothing to place the record in now (the new segment is not under
        // the name yet, or the name is unusable): it is dropped, never waited for.
        if (buf->seg.addr != nullptr && buf->seg.length >= sizeof(BufferHeader))
            count(header(buf->seg)->dropped);
        return rc;
    }
    return write_mapped(buf->seg, rec_word, tp_id, extended, format, ap);
}

}  // namespace
}  // namespace qel::trace

extern "C" QEL_API int _qel_dt_vlog_trace(qel_dt_buffer *buf, uint32_t rec_word, uint32_t ignored,
                                          int32_t *tp_id, int extended, const char *format,
                                          va_list ap) {
    (void)ignored;
    if (buf == nullptr || tp_id == nullptr) return EINVAL;
    return qel::trace::write_record(buf, rec_word, tp_id, extended, format, ap);
}
