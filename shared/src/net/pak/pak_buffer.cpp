// Packets: allocation, release, duplicates and the Linux glue.
#include "pak_internal.h"

#include <qel/qel_mem.h>

#include <atomic>
#include <cstring>

namespace qel::pak {

uint32_t allocate(uint64_t length, qel_pak **out) noexcept {
    if (length == 0 || length > QEL_PAK_LENGTH_MAX || out == nullptr) {
        PAK_INVALID("alloc");
        return kInvalid;
    }
    const qel_pak_params *pp = params();
    const uint64_t headroom = pp != nullptr ? pp->headroom : QEL_PAK_HEADROOM_DEFAULT;
    const uint64_t block = sizeof(qel_pak) + headroom + length;
    const bool own = pp == nullptr || pp->alloc_cb == nullptr;
    void *mem = own ? get_block(block) : pp->alloc_cb(block, out);
    if (mem == nullptr) {
        PAK_NOMEM("pak alloc");
        return kNoMem;
    }
    auto *p = static_cast<qel_pak *>(mem);
    uint8_t *start = static_cast<uint8_t *>(mem) + QEL_PAK_HEADER_END + headroom;
    if (own) {
        // Only the header is ours to clear, field by field (a reused block
        // holds an old packet, marked returned): the link, ids, interfaces
        // and flag start at 0, as in a callback's block, which comes zeroed
        // whole. The datagram is the writer's to fill.
        p->next = nullptr;
        p->proto_id = p->priority = 0;
        p->if_input = p->if_output = 0;
        p->on_queue = 0;
    }
    p->datagram_start = p->network_start = p->transport_start = p->application_start = start;
    p->datagram_size = uint16_t(length);
    p->last_usable = start + length - 1;
    p->contexts = qel_queue{nullptr, nullptr, 0, 0};  // empty, unbounded
    *out = p;
    return 0;
}

void release(qel_pak *p) noexcept {
    free_contexts(p);
    const qel_pak_params *pp = params();
    if (pp != nullptr && pp->free_cb != nullptr)
        pp->free_cb(p);
    else
        return_block(p);
}

}  // namespace qel::pak

using namespace qel::pak;

namespace {

uint32_t duplicate(qel_pak *p, qel_pak **out) noexcept {
    if (p == nullptr || out == nullptr) {
        PAK_INVALID("dup");
        return kInvalid;
    }
    if (const uint32_t rc = allocate(p->datagram_size, out); rc != 0) {
        PAK_ERROR("dup failed due to alloc, pak=%p", static_cast<void *>(p));
        return rc;
    }
    qel_pak *d = *out;
    std::memcpy(d->datagram_start, p->datagram_start, p->datagram_size);
    for (uint32_t type = QEL_PAK_OFFSET_NETWORK; type <= QEL_PAK_OFFSET_APPLICATION; ++type) {
        // A layer may sit right at the datagram end (an add head after a
        // trim to nothing leaves it there): the copy keeps it there too.
        // Only a header written by hand holds one past the end.
        const uint64_t off = layer_offset(p, layer(p, type));
        if (layer(p, type) == nullptr || off > p->datagram_size) {
            if (layer(p, type) == nullptr)
                PAK_INVALID("offset get named");
            else
                PAK_INVALID("offset set");
            release(d);
            *out = nullptr;
            return kInvalid;
        }
        layer(d, type) = d->datagram_start + off;
    }
    d->proto_id = p->proto_id;
    d->if_input = p->if_input;
    d->if_output = p->if_output;
    PAK_EVENT(1, "QEL-PAK-EVENT: dup ok, pak=%p, dup=%p", static_cast<void *>(p),
              static_cast<void *>(d));
    return 0;
}

}  // namespace

extern "C" {

QEL_API uint32_t qel_pak_get_buffer(uint64_t length, qel_pak **pak) {
    const uint32_t rc = allocate(length, pak);
    if (rc == 0)
        PAK_EVENT(1, "QEL-PAK-EVENT: alloc ok, pak=%p, len=%lu", static_cast<void *>(*pak),
                  static_cast<unsigned long>(length));
    return rc;
}

QEL_API uint32_t qel_pak_return_buffer(qel_pak **pak) {
    if (pak == nullptr || *pak == nullptr) {
        PAK_INVALID("return");
        return kInvalid;
    }
    qel_pak *p = *pak;
    // Claimed before anything else is read, and atomically: of two returns
    // of one packet, one after the other or racing on two threads, only one
    // gets past here.
    std::atomic_ref<uint8_t> state(p->on_queue);
    uint8_t seen = 0;
    const bool claimed = state.compare_exchange_strong(seen, kReturned, std::memory_order_relaxed);
    if (!claimed && seen == kReturned) {
        PAK_INVALID("return");
        return kInvalid;
    }
    if (!claimed || p->next != nullptr) {
        if (claimed) state.store(0, std::memory_order_relaxed);
        PAK_ERROR("return failed, on queue, pak=%p", static_cast<void *>(p));
        return kBusy;
    }
    release(p);
    *pak = nullptr;
    PAK_EVENT(1, "QEL-PAK-EVENT: return ok, pak=%p", static_cast<void *>(p));
    return 0;
}

QEL_API uint32_t qel_pak_duplicate(qel_pak *pak, qel_pak **dup) { return duplicate(pak, dup); }

QEL_API uint32_t qel_pak_clone(qel_pak *pak, qel_pak **dup) { return duplicate(pak, dup); }

QEL_API uint32_t qel_pak_from_buf_lnx(const void *buf, uint64_t length, qel_pak **pak) {
    if (buf == nullptr || length == 0 || length > QEL_PAK_LENGTH_MAX || pak == nullptr) {
        PAK_INVALID("buf from native");
        return kInvalid;
    }
    if (const uint32_t rc = allocate(length, pak); rc != 0) return rc;
    qel_pak *p = *pak;
    std::memcpy(p->datagram_start, buf, length);
    PAK_EVENT(2, "QEL-PAK-EVENT: from buffer ok, buf=%p, pak=%p", buf, static_cast<void *>(p));
    return 0;
}

QEL_API uint32_t qel_pak_get_data_ptr_lnx(qel_pak *pak, void **data, uint64_t *length) {
    if (pak == nullptr || data == nullptr || length == nullptr) {
        PAK_INVALID("data ptr from native");
        return kInvalid;
    }
    *data = pak->datagram_start;
    *length = pak->datagram_size;
    PAK_EVENT(2, "QEL-PAK-EVENT: get data ptr ok, pak=%p, buf=%p", static_cast<void *>(pak),
              static_cast<void *>(pak->datagram_start));
    return 0;
}

}  // extern "C"
