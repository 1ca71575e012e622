// Positioned access to the datagram: bulk copies, scatter-gather lists and
// big-endian integers.
#include "pak_internal.h"

#include <algorithm>
#include <cstring>

namespace qel::pak {

// Records one of two reasons for turning a position down, a missing layer or an offset outside the
// bounds. It hands back the same kInvalid for both, so a caller can return the result directly and
// only the recorded text tells them apart.
uint32_t position_refused(bool no_layer) noexcept {
    if (no_layer)
        PAK_INVALID("offset name to address");
    else
        PAK_INVALID("offset to address bounds");
    return kInvalid;
}

namespace {

// Walks a located list while the datagram has room: each entry copied with
// copy(pos, base, length). Stops at a NULL base with the total so far.
template <class Copy>
bool walk_entries(qel_pak *p, uint64_t pos, const struct iovec *iov, uint32_t count,
                  uint64_t &total, Copy copy) noexcept {
    total = 0;
    // Running out of datagram ends the walk as a success: entries after that point are not looked
    // at, so a NULL base among them goes unnoticed.
    for (uint32_t i = 0; i < count && pos < p->datagram_size; ++i) {
        // The length is tested before the base, so an empty entry may carry a NULL base without
        // failing the list.
        if (iov[i].iov_len == 0) continue;
        if (iov[i].iov_base == nullptr) return false;
        const uint64_t n = copy(pos, iov[i].iov_base, iov[i].iov_len);
        // Position and total advance by what copy reports, not by iov_len. From position 4 of a
        // 10-byte datagram, copies of 4 and then 2 bytes leave pos at 10 and total at 6, and the
        // loop ends.
        pos += n;
        total += n;
    }
    return true;
}

// Checks only what is known before the walk: the pointers and a count from 1 to QEL_PAK_IOV_MAX.
// The entries' own bases are checked by walk_entries as it reaches them.
bool list_ok(const qel_pak *p, const struct iovec *iov, uint32_t count, const uint64_t *done) {
    return p != nullptr && iov != nullptr && count >= 1 && count <= QEL_PAK_IOV_MAX &&
           done != nullptr;
}

}  // namespace

// Copies the list's buffers into the datagram, one after another, from the located position. A
// refused argument or position leaves *written untouched. Once the walk has run, *written is set
// even on failure.
uint32_t gather(qel_pak *p, uint32_t type, uint64_t offset, const struct iovec *iov,
                uint32_t count, uint64_t *written) noexcept {
    if (!list_ok(p, iov, count, written)) {
        PAK_INVALID("writev");
        return kInvalid;
    }
    uint64_t pos = 0;
    if (const uint32_t rc = locate(p, type, offset, pos); rc != 0) return rc;
    uint64_t total = 0;
    const bool whole = walk_entries(p, pos, iov, count, total, [p](uint64_t at, void *base, uint64_t n) {
        return copy_in(p, at, base, n);
    });
    *written = total;
    // Nothing is rolled back here: entries before the NULL base are already in the datagram, and
    // *written tells the caller how many bytes they came to.
    if (!whole) {
        PAK_ERROR("writev failed, iov_base address NULL, pak=%p", static_cast<void *>(p));
        return kInvalid;
    }
    return 0;
}

}  // namespace qel::pak

using namespace qel::pak;

namespace {

// A big-endian integer at a position. The whole width is checked before a
// byte moves, so a refused put leaves the datagram as it was.
template <class T, class Refused>
uint32_t uint_get(qel_pak *p, uint32_t type, uint64_t offset, T *value, Refused refused) noexcept {
    // These checks come first because locate and the bounds test both work on the packet. A
    // failure here records the general text, while refused() below records the one naming the
    // integer's width.
    if (p == nullptr || type > QEL_PAK_OFFSET_APPLICATION || value == nullptr) {
        PAK_INVALID("read");
        return kInvalid;
    }
    uint64_t pos = 0;
    if (const uint32_t rc = locate(p, type, offset, pos); rc != 0) return rc;
    // Written as a subtraction, which needs pos to be no greater than datagram_size, or the
    // unsigned result would wrap. In a 10-byte datagram a 4-byte integer fits at 6 (4 left) and is
    // refused at 7 (3 left).
    if (p->datagram_size - pos < sizeof(T)) {
        refused();
        return kInvalid;
    }
    T v = 0;
    // Each byte pushes the earlier ones up by eight bits, so 0x12 then 0x34 gives 0x1234 whatever
    // the host's byte order. Going byte by byte also means the position needs no alignment.
    for (size_t i = 0; i < sizeof(T); ++i) v = T((uint64_t(v) << 8) | p->datagram_start[pos + i]);
    *value = v;
    return 0;
}

// The mirror of uint_get. T is deduced from the value passed, so its type alone decides how many
// bytes are overwritten.
template <class T, class Refused>
uint32_t uint_put(qel_pak *p, uint32_t type, uint64_t offset, T value, Refused refused) noexcept {
    if (p == nullptr || type > QEL_PAK_OFFSET_APPLICATION) {
        PAK_INVALID("write");
        return kInvalid;
    }
    uint64_t pos = 0;
    if (const uint32_t rc = locate(p, type, offset, pos); rc != 0) return rc;
    if (p->datagram_size - pos < sizeof(T)) {
        refused();
        return kInvalid;
    }
    // Fills from the last byte back, taking the low byte each time: 0x1234 stores 0x34 at pos + 1,
    // then 0x12 at pos. Testing i before decrementing it lets the unsigned index stop after 0.
    for (size_t i = sizeof(T); i-- > 0; value = T(uint64_t(value) >> 8))
        p->datagram_start[pos + i] = uint8_t(value);
    return 0;
}

}  // namespace

extern "C" {

// Returns 0 whatever count copy_in gives, so a caller that needs the full length stored must
// compare *written with length. A NULL src is refused even for a length of 0.
QEL_API uint32_t qel_pak_write(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                               const void *src, uint64_t length, uint64_t *written) {
    if (pak == nullptr || type > QEL_PAK_OFFSET_APPLICATION || src == nullptr || written == nullptr) {
        PAK_INVALID("write");
        return kInvalid;
    }
    uint64_t pos = 0;
    if (const uint32_t rc = locate(pak, type, offset, pos); rc != 0) return rc;
    *written = copy_in(pak, pos, src, length);
    PAK_EVENT(1, "QEL-PAK-EVENT: write ok, pak=%p, bytes_written=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(*written));
    return 0;
}

// As with the write, success does not promise the full length: *read holds the count copy_out
// gave. It is left unset when an argument or the position is refused.
QEL_API uint32_t qel_pak_read(qel_pak *pak, qel_pak_offset_type type, uint64_t offset, void *dst,
                              uint64_t length, uint64_t *read) {
    if (pak == nullptr || type > QEL_PAK_OFFSET_APPLICATION || dst == nullptr || read == nullptr) {
        PAK_INVALID("read");
        return kInvalid;
    }
    uint64_t pos = 0;
    if (const uint32_t rc = locate(pak, type, offset, pos); rc != 0) return rc;
    *read = copy_out(pak, pos, dst, length);
    PAK_EVENT(2, "QEL-PAK-EVENT: read ok, pak=%p, bytes_read=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(*read));
    return 0;
}

QEL_API uint32_t qel_pak_writev(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                const struct iovec *iov, uint32_t count, uint64_t *written) {
    const uint32_t rc = gather(pak, type, offset, iov, count, written);
    // Reading *written is sound here because gather returns 0 only after list_ok has found the
    // pointer non-null and the total has been stored.
    if (rc == 0)
        PAK_EVENT(1, "QEL-PAK-EVENT: writev ok, pak=%p, bytes_written=%lu",
                  static_cast<void *>(pak), static_cast<unsigned long>(*written));
    return rc;
}

// Scatters the datagram from the located position into the list's buffers in order. If a NULL base
// stops it, the buffers before it stay filled and *read holds their total.
QEL_API uint32_t qel_pak_readv(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                               const struct iovec *iov, uint32_t count, uint64_t *read) {
    if (!list_ok(pak, iov, count, read)) {
        PAK_INVALID("readv");
        return kInvalid;
    }
    uint64_t pos = 0;
    if (const uint32_t rc = locate(pak, type, offset, pos); rc != 0) return rc;
    uint64_t total = 0;
    const bool whole = walk_entries(pak, pos, iov, count, total, [pak](uint64_t at, void *base, uint64_t n) {
        return copy_out(pak, at, base, n);
    });
    *read = total;
    if (!whole) {
        PAK_ERROR("readv failed, iov_base address NULL, pak=%p", static_cast<void *>(pak));
        return kInvalid;
    }
    PAK_EVENT(2, "QEL-PAK-EVENT: readv ok, pak=%p, bytes_read=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(total));
    return 0;
}

// The pointer's type sets the width, eight bytes here. *value is written only on success, so it
// keeps its old content after a refusal.
QEL_API uint32_t qel_pak_uint64_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint64_t *value) {
    const uint32_t rc = uint_get(pak, type, offset, value, [] { PAK_INVALID("uint64 get"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: get uint64 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

QEL_API uint32_t qel_pak_uint32_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint32_t *value) {
    const uint32_t rc = uint_get(pak, type, offset, value, [] { PAK_INVALID("uint32 get"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: get uint32 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

QEL_API uint32_t qel_pak_uint16_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint16_t *value) {
    const uint32_t rc = uint_get(pak, type, offset, value, [] { PAK_INVALID("uint16 get"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: get uint16 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

QEL_API uint32_t qel_pak_uint8_get(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                   uint8_t *value) {
    // The lambda supplies the text for an integer that does not fit, which for a single byte means
    // a position right at the datagram's end.
    const uint32_t rc = uint_get(pak, type, offset, value, [] { PAK_INVALID("uint8 get"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: get uint8 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

// The value is given in host order and stored most significant byte first, so callers must not
// swap it beforehand.
QEL_API uint32_t qel_pak_uint64_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint64_t value) {
    const uint32_t rc = uint_put(pak, type, offset, value, [] { PAK_INVALID("uint64 put"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: put uint64 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

QEL_API uint32_t qel_pak_uint32_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint32_t value) {
    const uint32_t rc = uint_put(pak, type, offset, value, [] { PAK_INVALID("uint32 put"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: put uint32 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

QEL_API uint32_t qel_pak_uint16_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                    uint16_t value) {
    const uint32_t rc = uint_put(pak, type, offset, value, [] { PAK_INVALID("uint16 put"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: put uint16 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

QEL_API uint32_t qel_pak_uint8_put(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                   uint8_t value) {
    // With one byte the loop in uint_put runs once and byte order plays no part, but the position
    // still passes the same checks as the wider puts.
    const uint32_t rc = uint_put(pak, type, offset, value, [] { PAK_INVALID("uint8 put"); });
    if (rc == 0) PAK_EVENT(2, "QEL-PAK-EVENT: put uint8 ok, pak=%p", static_cast<void *>(pak));
    return rc;
}

}  // extern "C"
