// Internal: what the packet sources share: records and events, the packet
// mutex, the parameters and the position checks.
#pragma once

#include <qel/qel_pak.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "error_record.h"

namespace qel::pak {

inline constexpr uint32_t kInvalid = QEL_PAK_ERR_INVALID;
inline constexpr uint32_t kNoMem = QEL_PAK_ERR_NOMEM;
inline constexpr uint32_t kFault = QEL_PAK_ERR_FAULT;
inline constexpr uint32_t kBusy = QEL_PAK_ERR_BUSY;
inline constexpr uint32_t kNoEnt = QEL_PAK_ERR_NOENT;
inline constexpr uint32_t kNoSpc = QEL_PAK_ERR_NOSPC;

// The on-queue byte of a returned packet: it stays in the block while the
// block is kept for reuse, until a get makes a new packet of it, so a
// second return of the packet is told from a first one.
inline constexpr uint8_t kReturned = 2;

// The event buffer "qel.pak.buffer.events", opened once; null when it
// cannot be opened.
qel_dt_buffer *event_buffer() noexcept;

// Whether events of this level are written; the one test a call pays for at
// level 0.
inline bool traced(uint32_t level) noexcept {
    return std::atomic_ref<uint32_t>(qel_pak_trace_level).load(std::memory_order_relaxed) >= level;
}

// The process's packet mutex: parameter registration and the context slots.
std::mutex &mutex() noexcept;

// The registered parameters, or null; published once, never replaced.
const qel_pak_params *params() noexcept;

// Layer start of an offset type 0..3 (the caller checked the type).
inline uint8_t *&layer(qel_pak *p, uint32_t type) noexcept {
    switch (type) {
    case QEL_PAK_OFFSET_NETWORK: return p->network_start;
    case QEL_PAK_OFFSET_TRANSPORT: return p->transport_start;
    case QEL_PAK_OFFSET_APPLICATION: return p->application_start;
    default: return p->datagram_start;
    }
}

// Bytes from the datagram start to a layer start. A start before the
// datagram wraps to a value above any size, so every bound refuses it.
inline uint64_t layer_offset(const qel_pak *p, const uint8_t *start) noexcept {
    return uint64_t(reinterpret_cast<uintptr_t>(start) -
                    reinterpret_cast<uintptr_t>(p->datagram_start));
}

// Records why a position was refused (no layer start, or outside the
// datagram) and gives the failure.
uint32_t position_refused(bool no_layer) noexcept;

// The position of a layer start plus a caller's offset as bytes from the
// datagram start: 0 with pos set, or the failure, recorded. Only byte
// counts are compared, so no offset can wrap past the bounds.
inline uint32_t locate(qel_pak *p, uint32_t type, uint64_t offset, uint64_t &pos) noexcept {
    const uint8_t *start = type <= QEL_PAK_OFFSET_APPLICATION ? layer(p, type) : nullptr;
    if (start == nullptr) [[unlikely]]
        return position_refused(true);
    const uint64_t size = p->datagram_size;
    const uint64_t from = layer_offset(p, start);
    if (from > size || offset >= size - from) [[unlikely]]
        return position_refused(false);
    pos = from + offset;
    return 0;
}

// Copies between a located position and a caller's buffer: the bytes the
// datagram holds from pos, at most length. memmove: the caller may copy
// within its own packet.
inline uint64_t copy_in(qel_pak *p, uint64_t pos, const void *src, uint64_t length) noexcept {
    const uint64_t n = std::min<uint64_t>(length, p->datagram_size - pos);
    std::memmove(p->datagram_start + pos, src, n);
    return n;
}

inline uint64_t copy_out(const qel_pak *p, uint64_t pos, void *dst, uint64_t length) noexcept {
    const uint64_t n = std::min<uint64_t>(length, p->datagram_size - pos);
    std::memmove(dst, p->datagram_start + pos, n);
    return n;
}

// The gather of qel_pak_writev with its records, without its event.
uint32_t gather(qel_pak *p, uint32_t type, uint64_t offset, const struct iovec *iov,
                uint32_t count, uint64_t *written) noexcept;
// The range sum of qel_pak_checksum with its records, without its event.
uint32_t range_sum(qel_pak *p, uint32_t type, uint64_t offset, uint64_t size,
                   uint16_t *sum) noexcept;
// Allocation of qel_pak_get_buffer with its records, without its event.
uint32_t allocate(uint64_t length, qel_pak **out) noexcept;
// A block of at least size bytes for a packet, uninitialised: from the
// calling thread's cache when it holds one of the size's class.
void *get_block(size_t size) noexcept;
// A block of get_block back, to the calling thread's cache when it has room.
void return_block(void *block) noexcept;
// Release of a packet that is on no queue.
void release(qel_pak *p) noexcept;
// Frees every context node of a packet.
void free_contexts(qel_pak *p) noexcept;

// Writes one event record; see PAK_EVENT.
void event(int32_t *tp_id, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace qel::pak

// An event record at a trace level (0: every level), formatted only when the
// level lets it through.
#define PAK_EVENT(level, ...)                                      \
    do {                                                           \
        if (::qel::pak::traced(level)) {                           \
            static int32_t pak_event_tp_ = QEL_DT_TP_INIT;         \
            ::qel::pak::event(&pak_event_tp_, __VA_ARGS__);        \
        }                                                          \
    } while (0)

// A failure record: the text alone.
#define PAK_ERROR(...) QEL_ERROR_RECORD("QEL-PAK-ERROR: " __VA_ARGS__)
// The invalid-arguments record of an operation, its words joined on.
#define PAK_INVALID(words) QEL_ERROR_RECORD("QEL-PAK-ERROR: invalid arguments" words)
// The allocation-failure record of an operation.
#define PAK_NOMEM(words) QEL_ERROR_RECORD("QEL-PAK-ERROR: memory allocation failure" words)
