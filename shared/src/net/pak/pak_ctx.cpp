// Per-packet contexts: the process's 32 registration slots and the blobs a
// packet holds for them.
#include "pak_internal.h"

#include <qel/qel_mem.h>

#include <cstring>

using namespace qel::pak;

namespace {

constexpr uint32_t kSlotMask = 0xffffu;

// Written under the packet mutex, read without it: the id is published last
// and withdrawn first.
struct Slot {
    std::atomic<const char *> name{nullptr};
    std::atomic<uint64_t> size{0};
    std::atomic<uint32_t> serial{0};
    std::atomic<uint32_t> id{0};
};

Slot g_slots[QEL_PAK_CTX_SLOTS];
uint16_t g_generation = 0;  // under the packet mutex
uint32_t g_serial = 0;      // under the packet mutex: registrations made so far

// One blob on a packet: 24 bytes, then the registered size.
struct Node {
    Node *next;
    uint32_t id;
    // The registration that made the node. Ids come round once the 16-bit
    // generation wraps; a node of an earlier registration under the same id
    // may be smaller than the new one's size, so it must not match.
    uint32_t serial;
    uint64_t length;

    uint8_t *data() noexcept { return reinterpret_cast<uint8_t *>(this + 1); }
};
static_assert(sizeof(Node) == 24);

struct Registration {
    uint64_t size;
    uint32_t serial;
};

// The registration a valid id names: its slot holds exactly this id with a
// name and a size.
bool lookup(qel_pak_ctx id, Registration &r) noexcept {
    const uint32_t slot = id & kSlotMask;
    if (slot >= QEL_PAK_CTX_SLOTS) return false;
    const Slot &s = g_slots[slot];
    if (id == 0 || s.id.load(std::memory_order_acquire) != id) return false;
    r.size = s.size.load(std::memory_order_relaxed);
    r.serial = s.serial.load(std::memory_order_relaxed);
    return r.size != 0 && s.name.load(std::memory_order_relaxed) != nullptr;
}

// The packet's node of a registration, and the node before it (null for the
// head).
Node *find(qel_pak *p, qel_pak_ctx id, const Registration &r, Node **prev = nullptr) noexcept {
    Node *before = nullptr;
    for (auto *n = static_cast<Node *>(p->contexts.head); n != nullptr; before = n, n = n->next) {
        if (n->id == id && n->serial == r.serial) {
            if (prev != nullptr) *prev = before;
            return n;
        }
    }
    return nullptr;
}

// A zeroed node for the registration, or null when it cannot be had.
Node *new_node(qel_pak_ctx id, const Registration &r) noexcept {
    if (r.size > SIZE_MAX - sizeof(Node)) return nullptr;
    auto *n = static_cast<Node *>(qel_named_calloc(1, sizeof(Node) + r.size, QEL_MEM_PAK));
    if (n != nullptr) {
        n->id = id;
        n->serial = r.serial;
    }
    return n;
}

}  // namespace

namespace qel::pak {

void free_contexts(qel_pak *p) noexcept {
    if (p->contexts.head == nullptr) return;
    while (void *n = qel_queue_dequeue(&p->contexts)) qel_named_free(n);
}

}  // namespace qel::pak

extern "C" {

QEL_API uint32_t qel_pak_ctx_register(const char *name, uint64_t size, qel_pak_ctx *id) {
    if (name == nullptr || size == 0 || id == nullptr) {
        PAK_INVALID("ctx register");
        return kInvalid;
    }
    qel_pak_ctx taken = QEL_PAK_CTX_NONE;
    {
        std::lock_guard lock(mutex());
        for (uint32_t slot = 0; slot < QEL_PAK_CTX_SLOTS; ++slot) {
            Slot &s = g_slots[slot];
            if (s.name.load(std::memory_order_relaxed) != nullptr ||
                s.size.load(std::memory_order_relaxed) != 0)
                continue;
            g_generation = g_generation == 0xffff ? 1 : uint16_t(g_generation + 1);
            taken = (uint32_t(g_generation) << 16) | slot;
            s.name.store(name, std::memory_order_relaxed);
            s.size.store(size, std::memory_order_relaxed);
            s.serial.store(++g_serial, std::memory_order_relaxed);
            s.id.store(taken, std::memory_order_release);
            break;
        }
    }
    *id = taken;
    if (taken == QEL_PAK_CTX_NONE) {
        PAK_NOMEM("pak ctx register");
        return kNoMem;
    }
    PAK_EVENT(0, "QEL-PAK-EVENT: ctx register ok, name=%s, size=%lu, id=0x%x", name,
              static_cast<unsigned long>(size), taken);
    return 0;
}

QEL_API uint32_t qel_pak_ctx_unregister(qel_pak_ctx id) {
    if (id == 0) {
        PAK_INVALID("ctx unregister");
        return kInvalid;
    }
    const uint32_t slot = id & kSlotMask;
    if (slot >= QEL_PAK_CTX_SLOTS) return kInvalid;
    {
        std::lock_guard lock(mutex());
        Slot &s = g_slots[slot];
        // A stale id must not free the registration that holds its slot now.
        if (s.id.load(std::memory_order_relaxed) != id) {
            PAK_INVALID("ctx unregister");
            return kInvalid;
        }
        s.id.store(0, std::memory_order_release);
        s.name.store(nullptr, std::memory_order_relaxed);
        s.size.store(0, std::memory_order_relaxed);
    }
    PAK_EVENT(0, "QEL-PAK-EVENT: ctx unregister ok, id=0x%x", id);
    return 0;
}

QEL_API uint32_t qel_pak_ctx_set(qel_pak_ctx id, qel_pak *pak, const void *src, uint64_t length) {
    if (id == 0 || pak == nullptr || src == nullptr || length == 0) {
        PAK_INVALID("ctx set");
        return kInvalid;
    }
    Registration r{};
    if (!lookup(id, r)) {
        PAK_ERROR("ctx set failed, invalid ctx id, id=0x%x, pak=%p", id, static_cast<void *>(pak));
        return kInvalid;
    }
    if (length > r.size) {
        PAK_ERROR("ctx set failed, exceeds length, len=%u > %u, id=0x%x", unsigned(length),
                  unsigned(r.size), id);
        return kInvalid;
    }
    Node *n = find(pak, id, r);
    if (n == nullptr) {
        if ((n = new_node(id, r)) == nullptr) {
            PAK_NOMEM("pak ctx set");
            return kNoMem;
        }
        if (qel_queue_enqueue(&pak->contexts, n) == nullptr) {
            qel_named_free(n);
            return kFault;
        }
    }
    std::memcpy(n->data(), src, length);
    n->length = length;
    PAK_EVENT(0, "QEL-PAK-EVENT: ctx set ok, id=0x%x, pak=%p, length=%lu", id,
              static_cast<void *>(pak), static_cast<unsigned long>(length));
    return 0;
}

QEL_API uint32_t qel_pak_ctx_get(qel_pak_ctx id, qel_pak *pak, void *dst, uint64_t *length) {
    if (dst == nullptr || length == nullptr || pak == nullptr) {
        PAK_INVALID("ctx get");
        return kInvalid;
    }
    Registration r{};
    if (!lookup(id, r)) {
        PAK_INVALID("ctx get 2");
        return kInvalid;
    }
    Node *n = find(pak, id, r);
    if (n == nullptr) {
        PAK_INVALID("ctx get 3");
        return kNoEnt;
    }
    if (n->length > *length) {
        PAK_INVALID("ctx get 4");
        return kInvalid;
    }
    std::memcpy(dst, n->data(), n->length);
    *length = n->length;
    PAK_EVENT(0, "QEL-PAK-EVENT: ctx get ok, id=0x%x, pak=%p, length=%lu", id,
              static_cast<void *>(pak), static_cast<unsigned long>(n->length));
    return 0;
}

QEL_API int qel_pak_ctx_exist(qel_pak_ctx id, qel_pak *pak) {
    Registration r{};
    if (pak == nullptr || !lookup(id, r)) return 0;
    return find(pak, id, r) != nullptr ? 1 : 0;
}

QEL_API uint32_t qel_pak_ctx_destroy(qel_pak_ctx id, qel_pak *pak) {
    if (id == 0 || pak == nullptr) {
        PAK_INVALID("ctx destroy");
        return kInvalid;
    }
    Registration r{};
    if (!lookup(id, r)) {
        PAK_INVALID("ctx destroy 2");
        return kInvalid;
    }
    Node *prev = nullptr;
    Node *n = find(pak, id, r, &prev);
    if (n == nullptr) return kInvalid;
    if (qel_queue_remove(&pak->contexts, n, prev) == nullptr) {
        PAK_INVALID("ctx destroy 3");
        return kInvalid;
    }
    qel_named_free(n);
    PAK_EVENT(0, "QEL-PAK-EVENT: ctx destroy ok, id=0x%x, pak=%p", id, static_cast<void *>(pak));
    return 0;
}

}  // extern "C"
