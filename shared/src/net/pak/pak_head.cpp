// Head and tail, layer offsets and the packet's fields. Bounds are byte
// counts: the headroom in use, the room left, a layer's offset.
#include "pak_internal.h"

using namespace qel::pak;

namespace {

// Bytes between the end of the header fields and the datagram start.
uint64_t headroom_left(const qel_pak *p) noexcept {
    // The packet structure and its buffer are measured as one block, with the datagram start at or
    // after QEL_PAK_HEADER_END. A start below that would turn the difference into a huge unsigned
    // number, and add head would accept almost any size.
    return uint64_t(p->datagram_start - (reinterpret_cast<const uint8_t *>(p) + QEL_PAK_HEADER_END));
}

// Bytes between the datagram end and the last usable byte.
uint64_t tailroom_left(const qel_pak *p) noexcept {
    // last_usable is itself usable, hence the + 1: with the datagram ending before offset 1500 and
    // the last usable byte at 2047, 548 bytes are left.
    return uint64_t(p->last_usable + 1 - (p->datagram_start + p->datagram_size));
}

// Every layer start outside [datagram start, start + size) goes to the start.
void pull_layers_in(qel_pak *p) noexcept {
    // After a cut from 100 to 60 bytes, a layer at 80 goes to offset 0 and one at 20 stays. With
    // size 0 every layer goes to the start. The loop needs the layer types to be consecutive
    // numbers.
    for (uint32_t type = QEL_PAK_OFFSET_NETWORK; type <= QEL_PAK_OFFSET_APPLICATION; ++type)
        if (layer_offset(p, layer(p, type)) >= p->datagram_size) layer(p, type) = p->datagram_start;
}

// Narrower than the check in get offset, which has no lower bound: only these layer starts may be
// placed by set and adjust.
bool is_layer_type(uint32_t type) noexcept {
    return type >= QEL_PAK_OFFSET_NETWORK && type <= QEL_PAK_OFFSET_APPLICATION;
}

}  // namespace

extern "C" {

// The layer starts keep their addresses, so their offsets grow: a network layer at 0 is at 14
// after 14 bytes are added. The new bytes are not cleared.
QEL_API uint32_t qel_pak_add_head(qel_pak *pak, uint64_t bytes) {
    if (pak == nullptr) {
        PAK_INVALID("add head");
        return kInvalid;
    }
    if (bytes > headroom_left(pak)) {
        PAK_NOMEM("pak add head");
        return kNoMem;
    }
    // Subtracting from the maximum avoids an overflowing sum, and bounds the new size before it is
    // narrowed to 16 bits. Both limits are tested before the packet changes.
    if (bytes > QEL_PAK_LENGTH_MAX - pak->datagram_size) {
        PAK_INVALID("add head");
        return kInvalid;
    }
    // Start and size change by the same amount, so the datagram's end stays where it was.
    pak->datagram_start -= bytes;
    pak->datagram_size = uint16_t(pak->datagram_size + bytes);
    PAK_EVENT(1, "QEL-PAK-EVENT: add head ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(bytes));
    return 0;
}

QEL_API uint32_t qel_pak_trim_head(qel_pak *pak, uint64_t bytes) {
    if (pak == nullptr || bytes > pak->datagram_size) {
        PAK_INVALID("trim head");
        return kInvalid;
    }
    // Layers the trim passes are pulled up to the new start; the others keep
    // their place, so their offsets shrink by bytes.
    for (uint32_t type = QEL_PAK_OFFSET_NETWORK; type <= QEL_PAK_OFFSET_APPLICATION; ++type)
        if (layer_offset(pak, layer(pak, type)) < bytes) layer(pak, type) = pak->datagram_start + bytes;
    // Moved only after the loop, whose offsets count from the old start. Trimming 14 bytes with
    // layers at 0, 14 and 34 leaves them at 0, 0 and 20. The bytes passed become headroom that add
    // head can take back.
    pak->datagram_start += bytes;
    pak->datagram_size = uint16_t(pak->datagram_size - bytes);
    PAK_EVENT(1, "QEL-PAK-EVENT: trim head ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(bytes));
    return 0;
}

// Only the size grows; the start and the layers stay, and the added bytes hold whatever the buffer
// had.
QEL_API uint32_t qel_pak_add_tail(qel_pak *pak, uint64_t bytes) {
    if (pak == nullptr) {
        PAK_INVALID("add tail");
        return kInvalid;
    }
    if (bytes > tailroom_left(pak)) {
        PAK_NOMEM("pak add tail");
        return kNoMem;
    }
    if (bytes > QEL_PAK_LENGTH_MAX - pak->datagram_size) {
        PAK_INVALID("add tail");
        return kInvalid;
    }
    pak->datagram_size = uint16_t(pak->datagram_size + bytes);
    PAK_EVENT(1, "QEL-PAK-EVENT: add tail ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(bytes));
    return 0;
}

QEL_API uint32_t qel_pak_trim_tail(qel_pak *pak, uint64_t bytes) {
    if (pak == nullptr || bytes > pak->datagram_size) {
        PAK_INVALID("trim tail");
        return kInvalid;
    }
    pak->datagram_size = uint16_t(pak->datagram_size - bytes);
    // Must follow the size change, since layers are tested against the new size.
    pull_layers_in(pak);
    PAK_EVENT(1, "QEL-PAK-EVENT: trim tail ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(bytes));
    return 0;
}

QEL_API uint32_t qel_pak_get_offset(qel_pak *pak, qel_pak_offset_type type, uint64_t *offset) {
    if (pak == nullptr || type > QEL_PAK_OFFSET_APPLICATION || offset == nullptr) {
        PAK_INVALID("offset get");
        return kInvalid;
    }
    // The type was range-checked above, before it selects a start. A layer whose start is null has
    // no offset to report and is refused.
    const uint8_t *start = layer(pak, type);
    if (start == nullptr) {
        PAK_INVALID("offset get named");
        return kInvalid;
    }
    *offset = layer_offset(pak, start);
    PAK_EVENT(2, "QEL-PAK-EVENT: get offset ok, pak=%p, type=%d, offset=%lu",
              static_cast<void *>(pak), int(type), static_cast<unsigned long>(*offset));
    return 0;
}

// The offset must name a byte inside: a size of 100 takes 0 to 99, and an empty datagram refuses
// every offset, 0 included.
QEL_API uint32_t qel_pak_set_offset(qel_pak *pak, qel_pak_offset_type type, uint64_t offset) {
    if (pak == nullptr || !is_layer_type(type) || offset >= pak->datagram_size) {
        PAK_INVALID("offset set");
        return kInvalid;
    }
    layer(pak, type) = pak->datagram_start + offset;
    PAK_EVENT(2, "QEL-PAK-EVENT: set offset ok, pak=%p, type=%d, offset=%lu",
              static_cast<void *>(pak), int(type), static_cast<unsigned long>(offset));
    return 0;
}

QEL_API uint32_t qel_pak_adjust_offset(qel_pak *pak, qel_pak_offset_type type, int64_t change) {
    if (pak == nullptr || !is_layer_type(type)) {
        PAK_INVALID("offset adjust");
        return kInvalid;
    }
    const uint64_t size = pak->datagram_size;
    const uint64_t off = layer_offset(pak, layer(pak, type));
    // The magnitude of change as unsigned, INT64_MIN included.
    const uint64_t by = change < 0 ? 0 - uint64_t(change) : uint64_t(change);
    // The start may sit at the datagram end; where it moves must be inside.
    const bool inside = change < 0 ? by <= off && off - by < size : off < size && by < size - off;
    // Each side tests the order first so its subtraction cannot wrap. With size 100, a layer at 40
    // may move by +59 but not +60; one at 100 may move by -1, yet a change of 0 is refused.
    if (!inside) {
        // The layer type alters only the trace, not the return code. The unbraced chain needs
        // PAK_INVALID to expand to a single statement.
        if (type == QEL_PAK_OFFSET_NETWORK)
            PAK_INVALID("offset adjust net");
        else if (type == QEL_PAK_OFFSET_TRANSPORT)
            PAK_INVALID("offset adjust trans");
        else
            PAK_INVALID("offset adjust app");
        return kInvalid;
    }
    const uint64_t now = change < 0 ? off - by : off + by;
    layer(pak, type) = pak->datagram_start + now;
    PAK_EVENT(2, "QEL-PAK-EVENT: adjust offset ok, pak=%p, type=%d, offset=%lu",
              static_cast<void *>(pak), int(type), static_cast<unsigned long>(now));
    return 0;
}

// An empty datagram is a valid answer of 0, so callers must tell failure by the return code.
QEL_API uint32_t qel_pak_get_datagram_size(qel_pak *pak, uint64_t *size) {
    if (pak == nullptr || size == nullptr) {
        PAK_INVALID("dgram size get");
        return kInvalid;
    }
    *size = pak->datagram_size;
    PAK_EVENT(2, "QEL-PAK-EVENT: get dgram size ok, pak=%p, len=%lu", static_cast<void *>(pak),
              static_cast<unsigned long>(*size));
    return 0;
}

}  // extern "C"
