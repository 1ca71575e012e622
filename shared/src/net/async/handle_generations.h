// The generations of a handle pool's slots, kept while the pool itself comes
// and goes: a service whose pool is destroyed with its last handle and made
// again by the next bind carries them into each new pool, so that a handle
// kept from an earlier pool is as stale there as a freed handle is inside one
// pool, and names a live binding again only after its slot's 256th reuse.
#ifndef QEL_NET_ASYNC_HANDLE_GENERATIONS_H
#define QEL_NET_ASYNC_HANDLE_GENERATIONS_H

#include <qel/qel_idm.h>

#include <cstdint>
#include <map>

namespace qel::net {

// REQUIRES: external synchronization (the owner's pool mutex).
class HandleGenerations {
public:
    constexpr HandleGenerations() = default;
    HandleGenerations(const HandleGenerations &) = delete;
    HandleGenerations &operator=(const HandleGenerations &) = delete;

    // The context of id ended (its last reference went): the slot's next
    // id is one generation on. Call before the pool may go.
    void ended(qel_idm_id id) noexcept;
    // Moves every slot of a new, empty pool that an earlier pool used to
    // the generation it carries on with: 0, or the id manager's failure.
    // Call before the pool's destructor is set, for the slots are moved by
    // taking and releasing them.
    cerrno carry_into(qel_idm_pool_handle pool) noexcept;

private:
    // Slab and index bits of an id -> the slot's next generation. Made on
    // first need and never freed, so that owners stay constant-initialised
    // and a context that ends during exit still finds it.
    std::map<uint32_t, uint8_t> *next_ = nullptr;
};

}  // namespace qel::net

#endif
