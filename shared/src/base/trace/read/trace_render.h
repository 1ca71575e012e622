// Turning trace records back into text, and walking the records of a buffer
// area. Everything read here was written by other processes: the area, the
// block words, the records and the tracepoint entries are checked before use
// and every read is bounded by the record and the mapping.
#pragma once

#include <qel/qel_trace_admin.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "trace_layout.h"

namespace qel::trace {

// A buffer area (behind the safe-open header), live or a private copy. The
// block count is read once and checked against the length, so later changes
// of the header by a writer cannot move a read outside the mapping.
struct AreaView {
    const uint8_t *base = nullptr;
    size_t length = 0;
    uint32_t blocks = 0;
    bool live = false;
    // The block words a record's words must still show once its blocks are
    // read: the live words themselves, or for a copy the live words as they
    // stood when it was taken. Null: no such check (only the whole test).
    const uint32_t *settled = nullptr;

    const BufferHeader *header() const { return reinterpret_cast<const BufferHeader *>(base); }
    const uint32_t *words() const { return reinterpret_cast<const uint32_t *>(base + words_offset()); }
    const uint8_t *block(uint32_t i) const { return base + blocks_offset(blocks) + size_t(kBlockSize) * i; }
    uint32_t end_marker() const;
};

// 0 with *out filled; 14 when the area does not show the magic, version 6,
// a block count that fits the length, and the end marker. A live view
// checks records against its own words.
int view_area(const void *base, size_t length, bool live, AreaView *out);

// Reads a 32-bit word another process may be writing.
uint32_t load_shared(const uint32_t *p);

// Copies the used record at block i, whose first word was read as w (its
// count within 1..16 and the area), into dst. True when the record is
// whole: the blocks behind the first are free, and no word of its blocks
// differs from the settled words once the blocks are copied (a writer takes
// every word of a span before it writes the span). Anything else was, or is
// being, overwritten and is never handed out.
bool copy_whole_record(const AreaView &area, uint32_t i, uint32_t w, uint8_t *dst);

// One record found by a walk; payload points into storage owned by the walk
// and is valid during the visit only.
struct Record {
    RecordHeader head;
    uint32_t block;
    uint32_t block_count;
    std::span<const uint8_t> payload;
};

struct WalkLimits {
    uint32_t start_block = 0;  // first block looked at
    uint32_t max_blocks = 0;   // blocks to pass (the block count for a full round)
    uint32_t cleared_sec = 0;  // only records later than this are visited
    uint32_t cleared_nsec = 0;
};

// The visitor returns 0 to go on; anything else ends the walk and is returned.
using RecordVisitor = int (*)(const Record &rec, void *arg);

// Walks once from limits.start_block for at most limits.max_blocks blocks:
// takes used blocks whose count matches the record's payload length, skips
// records of another wrap sequence than the first seen unless they start at
// block 0, and records not later than the last clear. A record that is not
// whole (copy_whole_record) is skipped, and on a live area a walk that
// would pass more blocks than it may gives 74.
int walk(const AreaView &area, const WalkLimits &limits, RecordVisitor visit, void *arg);

// The limits of a full round from the area's current position; 14 when the
// position lies outside the area.
int full_round(const AreaView &area, WalkLimits *out);


// A buffer opened by name for reading, closed at scope end.
class ReadHandle {
public:
    ReadHandle() = default;
    ~ReadHandle();
    ReadHandle(const ReadHandle &) = delete;
    ReadHandle &operator=(const ReadHandle &) = delete;

    // 0 or the error of qel_dt_buffer_open (22 for a null or empty name).
    int open(const char *name);
    qel_dt_buffer *get() const { return buf_; }

private:
    qel_dt_buffer *buf_ = nullptr;
};

// A private copy of a buffer's area, with the live block words read again
// once the copy is made, freed at scope end.
class AreaCopy {
public:
    AreaCopy() = default;
    ~AreaCopy();
    AreaCopy(AreaCopy &&other) noexcept;
    AreaCopy &operator=(AreaCopy &&other) noexcept;
    AreaCopy(const AreaCopy &) = delete;
    AreaCopy &operator=(const AreaCopy &) = delete;

    const uint8_t *data() const { return mem_; }
    size_t length() const { return length_; }
    // The live words read behind the copy, as many as the copy's header
    // has blocks; null when that count does not fit the copy.
    const uint32_t *settled() const { return settled_; }

    // Copies the current area of buf, following a resize first: 0, 11 while
    // this process re-maps the handle, 12 without memory, 14 for a mapping
    // too short to hold a header.
    int take(qel_dt_buffer *buf);

    // view_area of the copy, its records checked against settled().
    int view(AreaView *out) const;

private:
    uint8_t *mem_ = nullptr;
    size_t length_ = 0;
    const uint32_t *settled_ = nullptr;  // inside mem_, behind the area
};

inline constexpr size_t kLineMax = QEL_DT_LINE_MAX;

qel_dt_rec_info record_info(const RecordHeader &head);

// Renders the message of one record (no prefix) into out (cap bytes,
// always terminated): the record's text, or "Message lost: %s tp_id: %d"
// when its tracepoint is missing (74) or does not agree with its format or
// payload (14). list NULL: the process's list. Returns the length.
size_t render_message(const qel_dt_tp_list *list, const Record &rec, char *out, size_t cap);

// The full line: the default prefix and the message when prefixed is set,
// the message alone otherwise. out has kLineMax bytes. Returns the length.
size_t render_line(const qel_dt_tp_list *list, const Record &rec, bool prefixed, char *out);

// The line telling that records were lost, in the same two modes.
size_t render_lost_line(const Record &rec, bool prefixed, char *out);

}  // namespace qel::trace
