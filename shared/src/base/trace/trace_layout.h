// Shared-memory layouts of the trace buffers, the buffer directory and the
// tracepoint list. Every process maps these at its own address, so they hold
// offsets and counts only. Readers must treat every field as untrusted.
#pragma once

#include <qel/qel_trace.h>

#include <cstddef>
#include <cstdint>

namespace qel::trace {

inline constexpr uint32_t kBufferLabel = 0xba5eba11;   // safe-open version label
inline constexpr uint32_t kBufferMagic = 0xc004cafe;
inline constexpr uint32_t kBufferVersion = 6;
inline constexpr uint32_t kEndMarker = 0xcab005e;
inline constexpr uint32_t kBlockSize = 64;
inline constexpr uint32_t kMinBlocks = 128;
inline constexpr uint32_t kMaxBlocks = 1048576;        // 64 MiB
inline constexpr uint32_t kRecordHeader = 24;
inline constexpr uint32_t kMaxRecordBlocks = 16;
inline constexpr uint32_t kReserveRounds = 49999;

// Header flags (offset 208). The admin bit is held by the process named at
// offset 148; the step it is doing is at 152, so that a process that finds
// the holder gone can complete it (every step may run again) and go on.
inline constexpr uint32_t kFlagAdmin = 0x1;
inline constexpr uint32_t kFlagReplaced = 0x2;
inline constexpr uint32_t kFlagPaused = 0x4;
inline constexpr uint32_t kFlagOneShot = 0x8;
inline constexpr uint32_t kFlagOneShotFull = 0x10;

// The administration steps (offset 152); 0 when none is under way.
inline constexpr uint32_t kAdminNone = 0;
inline constexpr uint32_t kAdminPause = 1;
inline constexpr uint32_t kAdminUnpause = 2;
inline constexpr uint32_t kAdminSetOneShot = 3;
inline constexpr uint32_t kAdminUnsetOneShot = 4;
inline constexpr uint32_t kAdminClear = 5;
inline constexpr uint32_t kAdminResize = 6;

// Position word (offsets 156 and 212): block index << 12 | 12-bit wrap sequence.
inline constexpr uint32_t pos_block(uint32_t p) { return p >> 12; }
inline constexpr uint32_t pos_seq(uint32_t p) { return p & 0xfff; }
inline constexpr uint32_t make_pos(uint32_t block, uint32_t seq) { return block << 12 | (seq & 0xfff); }
// Writers move the position past their blocks with one add, so while a lap
// ends it can lie at or beyond the last block until the writer that passed
// the end brings it to block 0 of the next lap (as writers do with any
// position outside the blocks). Readers take it as that block 0.
inline constexpr uint32_t settled_pos(uint32_t p, uint32_t blocks) {
    return pos_block(p) < blocks ? p : make_pos(0, pos_seq(p) + 1);
}

// Block word: 16-bit sequence | 8-bit state << 16 | 8-bit block count << 24.
inline constexpr uint32_t kStateFree = 0;
inline constexpr uint32_t kStateReserved = 1;
inline constexpr uint32_t kStateUsed = 2;
inline constexpr uint32_t bw_seq(uint32_t w) { return w & 0xffff; }
inline constexpr uint32_t bw_state(uint32_t w) { return (w >> 16) & 0xff; }
inline constexpr uint32_t bw_count(uint32_t w) { return w >> 24; }
inline constexpr uint32_t make_bw(uint32_t seq, uint32_t state, uint32_t count) {
    return (seq & 0xffff) | (state & 0xff) << 16 | (count & 0xff) << 24;
}

// The area behind the safe-open header of "%s.qdt".
struct BufferHeader {
    uint32_t magic;              // 0
    uint32_t version;            // 4
    char name[QEL_DT_NAME_MAX];  // 8
    uint32_t blocks;             // 136
    uint32_t first_size;         // 140
    uint32_t size;               // 144
    uint32_t admin_pid;          // 148: holder of the admin bit, 0 when free
    uint32_t admin_step;         // 152: its step (kAdmin*)
    uint32_t position;           // 156
    uint32_t wraps;              // 160
    uint32_t written_lo;         // 164 (64-bit count, low word first)
    uint32_t written_hi;         // 168
    uint32_t dropped;            // 172
    uint32_t rec_counter;        // 176
    uint32_t reserve_retries;    // 180
    uint32_t hwm_retries;        // 184
    uint32_t hwm_reserve_fail;   // 188
    uint32_t excessive_retries;  // 192
    uint32_t cas_fail_used;      // 196
    uint32_t cas_fail_cont;      // 200
    uint32_t level;              // 204
    uint32_t flags;              // 208
    uint32_t one_shot_pos;       // 212
    uint32_t cleared_sec;        // 216
    uint32_t cleared_nsec;       // 220
    // 224: block words[n], then blocks[n][64], then the end marker.
};
static_assert(sizeof(BufferHeader) == 224);
static_assert(offsetof(BufferHeader, blocks) == 136);
static_assert(offsetof(BufferHeader, admin_pid) == 148);
static_assert(offsetof(BufferHeader, admin_step) == 152);
static_assert(offsetof(BufferHeader, position) == 156);
static_assert(offsetof(BufferHeader, written_lo) == 164);
static_assert(offsetof(BufferHeader, level) == 204);
static_assert(offsetof(BufferHeader, flags) == 208);
static_assert(offsetof(BufferHeader, cleared_nsec) == 220);

inline constexpr size_t area_length(uint32_t blocks) { return size_t(68) * blocks + 228; }
inline constexpr size_t words_offset() { return sizeof(BufferHeader); }
inline constexpr size_t blocks_offset(uint32_t blocks) { return 224 + size_t(4) * blocks; }
inline constexpr size_t end_marker_offset(uint32_t blocks) { return 224 + size_t(68) * blocks; }

// The first 24 bytes of a record.
struct RecordHeader {
    uint16_t payload_len;
    uint16_t wrap_seq;
    uint32_t rec_no;
    uint32_t pid;
    uint32_t tp_id;
    uint32_t sec;
    uint32_t nsec;
};
static_assert(sizeof(RecordHeader) == kRecordHeader);

inline constexpr uint32_t record_blocks(uint32_t payload) {
    return (payload + kRecordHeader + kBlockSize - 1) / kBlockSize;
}

// "qdt_buffers": the names of every trace buffer of the machine.
inline constexpr const char *kDirectoryName = "qdt_buffers";
inline constexpr uint32_t kDirectoryLabel = 0xfedcba98;
inline constexpr uint32_t kDirectoryMagic = 0x77777777;
inline constexpr uint32_t kDirectoryEntries = 900;
inline constexpr uint32_t kDirFree = 0;
inline constexpr uint32_t kDirClaiming = 1;
inline constexpr uint32_t kDirInUse = 16;

struct DirectoryEntry {
    uint32_t state;
    char name[QEL_DT_NAME_MAX];
};
static_assert(sizeof(DirectoryEntry) == 132);

struct Directory {
    uint32_t magic;
    uint32_t count;  // 900
    uint32_t count2; // 900
    uint32_t zero;
    DirectoryEntry entries[kDirectoryEntries];
};
static_assert(sizeof(Directory) == 118816);

// "qel_trace.tpl".
inline constexpr const char *kTpListName = "qel_trace.tpl";
inline constexpr uint32_t kTpListLabel = 0xa1beef00;
inline constexpr uint32_t kTpListVersion = 2;

}  // namespace qel::trace
