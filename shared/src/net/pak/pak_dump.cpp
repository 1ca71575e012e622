// The printed form of a packet: its header fields and its bytes in hex.
#include "pak_internal.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

using namespace qel::pak;

namespace {

// These sizes are charged up front, before anything is formatted: a buffer smaller than their
// total is refused, while the length handed back to the caller counts the text really produced.
constexpr uint64_t kHeaderRoom = 312;
constexpr uint64_t kReserveRoom = 512;
constexpr uint64_t kDataOverhead = 60;

// Bytes the buffer must hold for the request's flags.
uint64_t room_needed(const qel_pak_dump_request &r) noexcept {
    // The charges add up per flag, so a header with 32 data bytes needs 312 + 2 * 32 + 60 = 436.
    // The sum relies on dump having checked r.length first when data is asked for, which keeps the
    // doubling small.
    uint64_t need = 0;
    if (r.flags & QEL_PAK_DUMP_HEADER) need += kHeaderRoom;
    if (r.flags & QEL_PAK_DUMP_DATA) need += 2 * r.length + kDataOverhead;
    if (r.flags & QEL_PAK_DUMP_RESERVE) need += kReserveRoom;
    return need;
}

// Appends to a text whose room was checked beforehand.
class Text {
public:
    // The buffer stays the caller's. It is made an empty string at once, so it is readable even if
    // no print follows; a size of 0 leaves it untouched.
    Text(char *buf, uint64_t size) : buf_(buf), size_(size) {
        if (size_ > 0) buf_[0] = '\0';
    }
    // false when the print produced nothing.
    bool print(const char *format, ...) noexcept __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        // The size passed leaves room for the terminating NUL, and n is the full length the text
        // would need, not what fitted.
        const int n = std::vsnprintf(buf_ + used_, size_ - used_, format, ap);
        va_end(ap);
        if (n <= 0) return false;
        // Cut-off text still counts as success, so the clamp keeps used_ on the NUL: with size_ 10
        // and used_ 6, printing 8 characters stores 3 and gives min(14, 9) = 9. Without it the
        // next print would start past the buffer.
        used_ = std::min<uint64_t>(used_ + uint64_t(n), size_ - 1);
        return true;
    }
    uint64_t used() const noexcept { return used_; }
    uint64_t left() const noexcept { return size_ - used_; }

private:
    char *buf_;
    uint64_t size_;
    // Characters so far without the NUL, which is also where the next print starts.
    uint64_t used_ = 0;
};

// The offsets are measured from the layer starts, so dump refuses a null network, transport or
// application start before coming here.
bool print_header(Text &t, qel_pak *p) noexcept {
    auto off = [p](uint32_t type) {
        return static_cast<unsigned long>(layer_offset(p, layer(p, type)));
    };
    return t.print("Packet Header:\n pak:0x%p, datagram size:%lu\n Datagram offset:%lu, Network "
                   "offset:%lu\n Trasport offset:%lu, Application offset:%lu\n Input if handle "
                   "0x%llx, Output if handle:0x%llx\n Proto ID:0x%x, Priority:0x%x\n",
                   static_cast<void *>(p), static_cast<unsigned long>(p->datagram_size),
                   off(QEL_PAK_OFFSET_DATAGRAM), off(QEL_PAK_OFFSET_NETWORK),
                   off(QEL_PAK_OFFSET_TRANSPORT), off(QEL_PAK_OFFSET_APPLICATION),
                   static_cast<unsigned long long>(p->if_input),
                   static_cast<unsigned long long>(p->if_output), p->proto_id, p->priority);
}

uint32_t print_data(Text &t, qel_pak *p, const qel_pak_dump_request &r) noexcept {
    // A request longer than the datagram is cut to it: 64 bytes asked of a 40-byte datagram gives
    // 40. The room is then checked again against what the header text left.
    const uint64_t portion = std::min<uint64_t>(p->datagram_size, r.length);
    if (t.left() < 2 * portion + kDataOverhead) {
        PAK_ERROR("dump not enough buf space for data portion, pak=%p", static_cast<void *>(p));
        return kFault;
    }
    if (!t.print("Packet Data Portion:")) {
        PAK_ERROR("dump print failure");
        return kFault;
    }
    // Not initialised, so only the first n bytes may be printed. It is large enough because dump
    // limits r.length to the same maximum.
    std::array<uint8_t, QEL_PAK_DUMP_LENGTH_MAX> scratch;
    uint64_t n = 0;
    // Through the positioned read, so a bad position is refused with its
    // records.
    if (const uint32_t rc = qel_pak_read(p, r.offset_type, r.offset, scratch.data(), portion, &n); rc != 0) {
        PAK_ERROR("%s: error reading packet", "pak dump common");
        return rc;
    }
    // Each byte is two digits with no gap, and every sixteenth index opens a new row, so 20 bytes
    // make rows of 16 and 4.
    for (uint64_t i = 0; i < n; ++i) {
        if (!t.print(i % 16 == 0 ? "\n %02x" : "%02x", unsigned(scratch[i]))) {
            PAK_ERROR("dump print failure");
            return kFault;
        }
    }
    return 0;
}

uint32_t dump(qel_pak *p, char *text, uint64_t size, const qel_pak_dump_request *r,
              uint64_t *length) noexcept {
    if (p == nullptr || text == nullptr || r == nullptr || length == nullptr) {
        PAK_INVALID("pak dump common");
        return kInvalid;
    }
    // The length matters only when data is requested; a header-only request may carry any value
    // there.
    if ((r->flags & QEL_PAK_DUMP_DATA) && (r->length < 1 || r->length > QEL_PAK_DUMP_LENGTH_MAX)) {
        PAK_ERROR("dump len=%lu out of range", static_cast<unsigned long>(r->length));
        return kInvalid;
    }
    if (size < room_needed(*r)) {
        PAK_ERROR("dump buffer too small, pak=%p", static_cast<void *>(p));
        return kNoSpc;
    }
    // Failures before this point leave the caller's text alone; later ones may leave part of a
    // dump in it, with *length unset.
    Text t(text, size);
    if (r->flags & QEL_PAK_DUMP_HEADER) {
        if (p->network_start == nullptr || p->transport_start == nullptr ||
            p->application_start == nullptr) {
            PAK_INVALID("offset get named");
            return kInvalid;
        }
        if (!print_header(t, p)) {
            PAK_ERROR("dump print failure");
            return kFault;
        }
    }
    if (r->flags & QEL_PAK_DUMP_DATA)
        if (const uint32_t rc = print_data(t, p, *r); rc != 0) return rc;
    *length = t.used() + 1;
    PAK_EVENT(2, "QEL-PAK-EVENT: dump ok, pak=%p", static_cast<void *>(p));
    return 0;
}

}  // namespace

extern "C" {

QEL_API uint32_t qel_pak_dump(qel_pak *pak, char *text, uint64_t size,
                              const qel_pak_dump_request *request, uint64_t *length) {
    return dump(pak, text, size, request, length);
}

// Shares dump with qel_pak_dump, so a change to the limits or return codes there reaches both
// entry points.
QEL_API uint32_t qel_pak_dump_cmn(qel_pak *pak, char *text, uint64_t size,
                                  const qel_pak_dump_request *request, uint64_t *length) {
    return dump(pak, text, size, request, length);
}

}  // extern "C"
