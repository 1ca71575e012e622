// Internal: a process's handle of a trace buffer, views of a buffer mapping,
// the busy-counter protocol, the buffer directory and the format analysis.
// Shared by the record writer, the administration and the readers.
//
// Everything in a mapping is written by other processes as well: read a
// value once, check it (valid_blocks, checked_count) and use the checked copy.
#pragma once

#include <qel/qel_shm.h>
#include <qel/qel_trace.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "errno_values.h"
#include "trace_layout.h"

// The further errno values the trace calls return by name.
static_assert(ENOENT == 2 && EINTR == 4 && ENAMETOOLONG == 36 && EBADMSG == 74 &&
              EOVERFLOW == 75 && EOPNOTSUPP == 95);

namespace qel::shm {
class StagedSegment;
struct SegmentId;
}  // namespace qel::shm

namespace qel::trace {

inline constexpr int32_t kUseStep = 2;
inline constexpr int32_t kExclusiveBit = 1;
inline constexpr uint32_t kWriterLanes = 16;

// A use counter of the record writers of some of the process's threads,
// a cache line's length away from the next one and from the mapping.
struct WriterLane {
    char apart[60];
    int32_t busy;
};

}  // namespace qel::trace

// One per opening process. busy: +2 for every operation in progress on the
// handle; bit 0 set while a thread of this process replaces the mapping.
// Record writers count themselves in the lane of their thread instead: every
// thread changing one word would take its line from all the others on every
// record. Replacing the mapping waits for the lanes as well.
struct qel_dt_buffer_ {
    qel_shm_segment seg;
    int32_t busy;
    qel::trace::WriterLane lanes[qel::trace::kWriterLanes];
};

namespace qel::trace {

// Shared words are plain uint32_t in the layouts; every access that can race
// with another thread or process goes through an atomic_ref.
inline std::atomic_ref<uint32_t> shared_word(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }
inline uint32_t load_word(uint32_t &w, std::memory_order o = std::memory_order_acquire) {
    return std::atomic_ref<uint32_t>(w).load(o);
}

// ---- Views of a mapping ---------------------------------------------------

inline BufferHeader *header(const qel_shm_segment &seg) {
    return static_cast<BufferHeader *>(seg.addr);
}
inline uint32_t *block_words(const qel_shm_segment &seg) {
    return reinterpret_cast<uint32_t *>(static_cast<char *>(seg.addr) + words_offset());
}
// blocks: a count checked by valid_blocks for this mapping.
inline uint8_t *blocks(const qel_shm_segment &seg, uint32_t blocks) {
    return static_cast<uint8_t *>(seg.addr) + blocks_offset(blocks);
}
inline uint8_t *block_data(const qel_shm_segment &seg, uint32_t blocks, uint32_t index) {
    return qel::trace::blocks(seg, blocks) + size_t(index) * kBlockSize;
}
inline uint32_t *end_marker(const qel_shm_segment &seg, uint32_t blocks) {
    return reinterpret_cast<uint32_t *>(static_cast<char *>(seg.addr) + end_marker_offset(blocks));
}

// The most blocks a mapping of this length can describe (0 when it cannot
// even hold a header).
inline uint32_t mapped_blocks(const qel_shm_segment &seg) {
    if (seg.addr == nullptr || seg.length < area_length(0)) return 0;
    size_t n = (size_t(seg.length) - area_length(0)) / 68;
    return n > kMaxBlocks ? kMaxBlocks : uint32_t(n);
}

// The block count of a sound buffer mapping, read once: magic, version 6, a
// block count between 1 and what the mapped length holds, and the end
// marker behind the blocks. 0 when any of these fails. Callers use the
// returned count, never header()->blocks again.
inline uint32_t valid_blocks(const qel_shm_segment &seg) {
    uint32_t limit = mapped_blocks(seg);
    if (limit == 0) return 0;
    BufferHeader *h = header(seg);
    if (load_word(h->magic, std::memory_order_relaxed) != kBufferMagic ||
        load_word(h->version, std::memory_order_relaxed) != kBufferVersion)
        return 0;
    uint32_t n = load_word(h->blocks, std::memory_order_relaxed);
    if (n == 0 || n > limit) return 0;
    if (load_word(*end_marker(seg, n), std::memory_order_relaxed) != kEndMarker) return 0;
    return n;
}
inline bool header_valid(const qel_shm_segment &seg) { return valid_blocks(seg) != 0; }

// The buffer name of a mapping, bounded by its 128 bytes (no NUL needed).
inline std::string_view header_name(const qel_shm_segment &seg) {
    const char *name = header(seg)->name;
    return std::string_view(name, strnlen(name, QEL_DT_NAME_MAX));
}


// ---- Names and sizes --------------------------------------------------------

// A buffer name is 1..128 characters without "/".
bool name_ok(const char *name);
// "%s.qdt" into out: false when it does not fit.
bool segment_name(std::string_view name, char *out, size_t size);
inline constexpr size_t kSegmentNameBuf = QEL_DT_NAME_MAX + 8;
// max(128, ceil(size / 64)); 0 above 64 MiB.
uint32_t blocks_for_size(uint64_t size);

// Safe-opens the segment of a buffer (label kBufferLabel, no retry count).
// With QEL_SHM_SAFE_CREATE a new segment is initialised: header (first_size
// at 140, size at 144, level from "qel.trace.level.<name>"), block words,
// end marker, and a directory entry (28 when the directory is full, and the
// segment is removed again). created (may be null) tells whether this call
// ran the initialiser. Opening an existing segment does not check its header.
int open_segment(std::string_view name, uint32_t flags, uint32_t blocks, uint32_t first_size,
                 uint32_t size, qel_shm_segment *out, bool *created);
// Makes a new buffer segment as open_segment creates one, under a private
// name: nobody sees it before out.publish() puts it under the buffer's name.
int stage_segment(std::string_view name, uint32_t blocks, uint32_t first_size, uint32_t size,
                  qel::shm::StagedSegment &out);

// Removes what makers and resizers of the buffer that died left under
// private names beside its segment (a look through the whole segment
// folder).
void remove_stale_stagers(std::string_view name) noexcept;

// A buffer segment found under its name with the replaced flag is in the
// middle of a resize: its resizer sets the flag just before the new segment
// takes the name. When the resizer is gone the resize did not happen: this
// takes the admin bit over and clears the flag, provided the name (the
// segment name seg_name) still names id, the segment h lies in. False while
// the resizer lives, or when the new segment took the name meanwhile.
bool undo_dead_resize(BufferHeader *h, const char *seg_name,
                      const qel::shm::SegmentId &id) noexcept;

// ---- The busy counter ---------------------------------------------------

// Enters the handle for one operation (+2) and leaves it at scope end. While
// a thread of this process replaces the mapping, entered() is false and the
// operation must not touch the mapping (it does nothing: 11 for the
// administration calls, 0 for the writer).
class BufferUse {
public:
    explicit BufferUse(qel_dt_buffer *buf) noexcept
        : buf_(buf),
          entered_((std::atomic_ref<int32_t>(buf->busy).fetch_add(kUseStep,
                                                                  std::memory_order_acq_rel) &
                    kExclusiveBit) == 0) {}
    ~BufferUse() {
        std::atomic_ref<int32_t>(buf_->busy).fetch_sub(kUseStep, std::memory_order_acq_rel);
    }
    BufferUse(const BufferUse &) = delete;
    BufferUse &operator=(const BufferUse &) = delete;

    bool entered() const noexcept { return entered_; }
    explicit operator bool() const noexcept { return entered_; }

    // Follows a resize made by any process: when the header carries the
    // replaced flag, maps the buffer's current segment instead. 0 when the
    // mapping may be used (re-read every pointer afterwards); otherwise the
    // operation must leave without touching the mapping, and a record it was
    // to write is lost (-1: another thread of the process re-maps it).
    int follow_resize() noexcept;

private:
    qel_dt_buffer *buf_;
    bool entered_;
};

// Enters the handle for one record in the calling thread's lane; entered()
// as for BufferUse. leave() ends the use early (the destructor then does
// nothing), for a writer that goes on through a BufferUse instead.
class WriterUse {
public:
    explicit WriterUse(qel_dt_buffer *buf) noexcept;
    ~WriterUse() { leave(); }
    WriterUse(const WriterUse &) = delete;
    WriterUse &operator=(const WriterUse &) = delete;

    explicit operator bool() const noexcept { return entered_; }
    void leave() noexcept {
        if (lane_ == nullptr) return;
        std::atomic_ref<int32_t>(*lane_).fetch_sub(kUseStep, std::memory_order_release);
        lane_ = nullptr;
    }

private:
    int32_t *lane_;
    bool entered_;
};

// Takes the handle for replacing its mapping: sets bit 0 of the busy counter
// and waits until no other thread of the process uses the handle. own is
// what the calling thread holds in the counter itself (0, or kUseStep inside
// a BufferUse). It waits for the writers' lanes too. 0; -1 when another
// thread holds the bit; 4 when the counter changed between the look and the
// swap. Inside a BufferUse call this with
// kUseStep (or use follow_resize), never qel_dt_buffer_check_and_remap: that
// one waits for every user to leave, the caller included.
int take_exclusive(qel_dt_buffer *buf, int32_t own) noexcept;
// Clears bit 0: 0, or 4 when it was not set.
int release_exclusive(qel_dt_buffer *buf) noexcept;
// Under the exclusive bit: publishes fresh as the handle's mapping. The old
// mapping stays mapped until the handle is closed, because the level test
// (qel_dt_trace_enabled) reads without entering the handle. Never unmap
// buf->seg directly.
void replace_mapping(qel_dt_buffer *buf, const qel_shm_segment &fresh) noexcept;
// Under the exclusive bit: maps the current segment of the buffer's name and
// replaces the mapping with it. It never waits (record writers come here):
// 11 while that segment is not ready or is being resized, 9 when its header
// is not sound, or the error of the open.
int remap_locked(qel_dt_buffer *buf) noexcept;

// ---- The directory "qdt_buffers" -----------------------------------------

// Lists name (once: an entry already showing it is kept). 0, 28 when full,
// or the error of opening the directory.
int directory_add(std::string_view name) noexcept;
// Frees the entry of name: 0 (also when absent), or the open error.
int directory_remove(std::string_view name) noexcept;

// ---- Format analysis --------------------------------------------------------

// The stored text of a format longer than this is its first kTruncatedKeep
// characters and kTruncatedTag.
inline constexpr size_t kFormatKeepMax = QEL_DT_TP_FORMAT_MAX - 1;  // 127
inline constexpr size_t kTruncatedKeep = 115;
inline constexpr std::string_view kTruncatedTag = "<truncated>";

struct Conversion {
    uint16_t begin;    // offset of the '%'
    uint16_t end;      // one past the conversion character
    uint16_t tag_end;  // one past a tag that follows ("{ipv4}" ...); == end without one
    uint8_t kind;      // QEL_DT_KIND_*
    uint8_t bits;      // 32 or 64 for integers, else 0
    char conv;         // the conversion character
};

struct FormatAnalysis {
    uint32_t count = 0;      // conversions that take an argument
    uint32_t fixed_bytes = 0;
    uint32_t kinds_lo = 0;   // 4 bits per argument, argument 0 lowest
    uint32_t kinds_hi = 0;
    Conversion conv[QEL_DT_MAX_ARGS] = {};
};

// Analyses a whole format as the writer does: 0; 22 for an empty format or a
// refused conversion anywhere in it; 7 for more than 16 conversions. When the
// format is longer than 127 characters only the conversions that end within
// the first 115 characters count (those are the ones its stored text shows).
int analyse_format(std::string_view format, bool extended, FormatAnalysis *out) noexcept;
// Analyses the text stored in an entry exactly as its writer analysed the
// original: a truncated text (126 characters ending in "<truncated>") up to
// the cut only. The result must match the entry's kinds and counts. Text
// outside conv[begin, tag_end) is literal: "%%" pairs (printed as "%"), and
// in a truncated text a conversion cut at offset 115 and the tag itself.
int analyse_stored(const qel_dt_tp_entry &entry, FormatAnalysis *out) noexcept;
// Builds the entry of a format (stored text, counts, kinds). 0, 22 or 7.
int make_entry(const char *format, bool extended, qel_dt_tp_entry *out) noexcept;

}  // namespace qel::trace
