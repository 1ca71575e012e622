// Generations carried across re-created handle pools: the id layout of a
// normal pool, ((generation << 24) | (slab << 16) | index) + 1, read and
// written here only.
#include "handle_generations.h"

#include <new>

namespace qel::net {
namespace {

constexpr uint32_t kSlotBits = 0x00ffffffu;

}  // namespace

void HandleGenerations::ended(qel_idm_id id) noexcept {
    if (id == 0) return;
    const uint32_t raw = id - 1;
    try {
        if (next_ == nullptr) next_ = new std::map<uint32_t, uint8_t>;
        (*next_)[raw & kSlotBits] = uint8_t((raw >> 24) + 1);
    } catch (const std::bad_alloc &) {
        // The slot starts afresh in the next pool, as every slot once did.
    }
}

cerrno HandleGenerations::carry_into(qel_idm_pool_handle pool) noexcept {
    // A slot reserved with the generation before its next one and released
    // again is free with that next one; slots in slab and index order, so
    // each is found near the front of the pool's free queue.
    if (next_ == nullptr) return 0;
    for (const auto &[slot, next] : *next_) {
        const qel_idm_id id = ((uint32_t(uint8_t(next - 1)) << 24) | slot) + 1;
        const cerrno rc = qel_idm_reserve_id(pool, id, this);
        // A slot of an earlier layout that this pool does not have.
        if (rc == QEL_IDM_ERR_INVALID) continue;
        if (rc != 0) return rc;
        qel_idm_release_id(pool, id);
    }
    return 0;
}

}  // namespace qel::net
