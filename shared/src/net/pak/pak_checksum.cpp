// The Internet checksum sum (RFC 1071) of a buffer and of a packet's range.
#include "pak_internal.h"

#include <cstring>

namespace {

// Adds with the carry out of bit 63 brought back in: the sum stays the same
// modulo 0xffff (2^16 and 2^64 are both 1 there) and is 0 only when both
// parts are.
uint64_t add_around(uint64_t a, uint64_t b) noexcept {
    const uint64_t s = a + b;
    return s + (s < a ? 1 : 0);
}

// Folds to 16 bits, keeping the value modulo 0xffff and a non-zero sum non-zero.
uint16_t fold(uint64_t s) noexcept {
    s = (s & 0xffffffffu) + (s >> 32);
    while (s >> 16) s = (s & 0xffffu) + (s >> 16);
    return uint16_t(s);
}

// The words are summed 64 bits at a time: a 64-bit load of host-order words
// w0..w3 is w0 + w1 * 2^16 + ..., the same modulo 0xffff as their sum,
// whichever the byte order.
uint16_t sum16(const uint8_t *b, size_t n) noexcept {
    unsigned __int128 lo = 0, hi = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t x, y;
        std::memcpy(&x, b + i, 8);
        std::memcpy(&y, b + i + 8, 8);
        lo += x;
        hi += y;
    }
    if (n - i >= 8) {
        uint64_t x;
        std::memcpy(&x, b + i, 8);
        lo += x;
        i += 8;
    }
    uint64_t rest = 0;  // fewer than 8 bytes are left
    std::memcpy(&rest, b + i, (n - i) & ~size_t(1));
    lo += rest;
    if (n & 1) lo += b[n - 1];  // an odd last byte counts as its own value
    lo += hi;
    return fold(add_around(uint64_t(lo), uint64_t(lo >> 64)));
}

}  // namespace

namespace qel::pak {

uint32_t range_sum(qel_pak *p, uint32_t type, uint64_t offset, uint64_t size,
                   uint16_t *sum) noexcept {
    if (p == nullptr || type > QEL_PAK_OFFSET_APPLICATION || size == 0 || sum == nullptr) {
        PAK_INVALID("checksum");
        return kInvalid;
    }
    uint64_t pos = 0;
    if (const uint32_t rc = locate(p, type, offset, pos); rc != 0) return rc;
    if (size > p->datagram_size - pos) {
        PAK_INVALID("checksum");
        return kInvalid;
    }
    *sum = sum16(p->datagram_start + pos, size);
    return 0;
}

}  // namespace qel::pak

using namespace qel::pak;

namespace {

uint32_t writev_and_checksum(qel_pak *p, uint32_t type, uint64_t offset, const struct iovec *iov,
                             uint32_t count, uint16_t *sum, uint64_t *written) noexcept {
    if (p == nullptr || iov == nullptr || count < 1 || count > QEL_PAK_IOV_MAX || sum == nullptr ||
        written == nullptr) {
        PAK_INVALID("pak writev and checksum common");
        return kInvalid;
    }
    *written = 0;
    if (const uint32_t rc = gather(p, type, offset, iov, count, written); rc != 0) {
        PAK_ERROR("writev chksum calc, error writing to pak=%p", static_cast<void *>(p));
        return rc;
    }
    if (const uint32_t rc = range_sum(p, type, offset, *written, sum); rc != 0) {
        PAK_ERROR("writev chksum calc, calc failed after write, pak=%p", static_cast<void *>(p));
        return rc;
    }
    PAK_EVENT(2, "QEL-PAK-EVENT: writev chksum ok, pak=%p, crc=%u", static_cast<void *>(p),
              unsigned(*sum));
    return 0;
}

}  // namespace

extern "C" {

QEL_API uint16_t qel_pak_crc(const void *buf, int32_t length) {
    if (buf == nullptr || length == 0) return 0;
    const auto *b = static_cast<const uint8_t *>(buf);
    if (length < 0) return b[0];
    return sum16(b, size_t(length));
}

QEL_API uint32_t qel_pak_checksum(qel_pak *pak, qel_pak_offset_type type, uint64_t offset,
                                  uint64_t size, uint16_t *sum) {
    const uint32_t rc = range_sum(pak, type, offset, size, sum);
    if (rc == 0)
        PAK_EVENT(2, "QEL-PAK-EVENT: get checksum ok, pak=%p, sum=%u", static_cast<void *>(pak),
                  unsigned(*sum));
    return rc;
}

QEL_API uint32_t qel_pak_writev_and_checksum(qel_pak *pak, qel_pak_offset_type type,
                                             uint64_t offset, const struct iovec *iov,
                                             uint32_t count, uint16_t *sum, uint64_t *written) {
    return writev_and_checksum(pak, type, offset, iov, count, sum, written);
}

QEL_API uint32_t qel_pak_writev_and_checksum_cmn(qel_pak *pak, qel_pak_offset_type type,
                                                 uint64_t offset, const struct iovec *iov,
                                                 uint32_t count, uint16_t *sum,
                                                 uint64_t *written) {
    return writev_and_checksum(pak, type, offset, iov, count, sum, written);
}

}  // extern "C"
