// The packet mutex and the process's packet parameters.
#include "pak_internal.h"

#include <qel/qel_mem.h>

namespace qel::pak {
namespace {

// Written once, under mutex(), and read without it. The release store at registration pairs with
// the acquire load in params(), so a reader that sees the pointer also sees the filled-in struct.
std::atomic<const qel_pak_params *> g_params{nullptr};

}  // namespace

std::mutex &mutex() noexcept {
    static std::mutex mu;
    return mu;
}

const qel_pak_params *params() noexcept { return g_params.load(std::memory_order_acquire); }

}  // namespace qel::pak

using namespace qel::pak;

extern "C" {

QEL_API uint32_t qel_pak_params_register_lnx(const qel_pak_params *in) {
    // An alloc_cb without a free_cb is refused, but a free_cb alone passes. A headroom equal to
    // QEL_PAK_HEADROOM_MAX is still accepted.
    if (in == nullptr || (in->alloc_cb != nullptr && in->free_cb == nullptr) ||
        in->headroom > QEL_PAK_HEADROOM_MAX) {
        PAK_INVALID("params register");
        return kInvalid;
    }
    // Held from the busy check to the store, so of two registrations at once one stores and the
    // other gets kBusy.
    std::lock_guard lock(mutex());
    if (params() != nullptr) {
        PAK_ERROR("params register failed (busy), params=%p", static_cast<const void *>(in));
        return kBusy;
    }
    auto *copy = static_cast<qel_pak_params *>(qel_named_malloc(sizeof(qel_pak_params), QEL_MEM_PAK));
    if (copy == nullptr) {
        PAK_NOMEM("params register");
        return kNoMem;
    }
    *copy = *in;
    // Kept for the life of the process: packets read it without the mutex.
    g_params.store(copy, std::memory_order_release);
    PAK_EVENT(0, "QEL-PAK-EVENT: params register ok, alloc_cb=%p, free_cb=%p, encap=%u",
              reinterpret_cast<void *>(copy->alloc_cb), reinterpret_cast<void *>(copy->free_cb),
              unsigned(copy->headroom));
    return 0;
}

}  // extern "C"
