// The two capability stores, "QEL PLC CAPS TABLE" and "QEL PLC CAPS
// PIPELINE": records in an id-manager pool without fixed size, found by
// their full 64-bit key (a table handle or a pipeline id, whose low words
// may repeat across shims) and walked in store order. Records are never
// taken out while the process runs, so pool order is store order.
#include <mutex>
#include <new>
#include <tuple>
#include <unordered_map>

#include <qel/qel_plc_caps.h>

#include "plc_internal.h"

namespace qel::plc {
namespace {

struct Store {
    const char *name;
    qel_idm_pool_handle PoolWords::*word;
    void (*destroy)(void *record, void *);
    std::mutex mu;  // guards index
    std::unordered_map<uint64_t, qel_idm_id> index;
};

// A stored record goes with everything it holds.
void free_table(void *record, void *) noexcept { qel_plc_shim_free_caps_table(static_cast<qel_plc_table_caps *>(record)); }
void free_pipeline(void *record, void *) noexcept {
    qel_plc_shim_free_caps_pipeline(static_cast<qel_plc_pipeline_caps *>(record));
}

Store g_stores[] = {
    {"QEL PLC CAPS TABLE", &PoolWords::caps_table, free_table, {}, {}},
    {"QEL PLC CAPS PIPELINE", &PoolWords::caps_pipeline, free_pipeline, {}, {}},
};

Store &store_of(CapsStore s) noexcept { return g_stores[int(s)]; }
qel_idm_pool_handle &word_of(CapsStore s) noexcept { return pools().*store_of(s).word; }

}  // namespace

cerrno caps_store_create(CapsStore s) noexcept {
    return qel_plc_create_id_pool(store_of(s).name, 0, 0, store_of(s).destroy, &word_of(s));
}

void caps_store_free(CapsStore s) noexcept {
    Store &st = store_of(s);
    qel_plc_free_id_pool(&word_of(s));
    std::lock_guard lock(st.mu);
    if (pool_of(word_of(s)) == QEL_PLC_NO_POOL) st.index.clear();
}

cerrno caps_store_put(CapsStore s, uint64_t key, void *record) noexcept {
    if (record == nullptr) return kInvalid;
    Store &st = store_of(s);
    std::lock_guard lock(st.mu);
    // The key's place first: a record with an id is never left unfound.
    std::unordered_map<uint64_t, qel_idm_id>::iterator it;
    try {
        bool added = false;
        std::tie(it, added) = st.index.try_emplace(key, 0);
        if (!added) return kDuplicate;
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    }
    qel_idm_id id = 0;
    if (const cerrno rc = qel_idm_get_id(pool_of(word_of(s)), record, &id); rc != 0) {
        st.index.erase(it);
        return rc;
    }
    it->second = id;
    return 0;
}

void *caps_store_retain(CapsStore s, uint64_t key, qel_idm_id *id) noexcept {
    if (id == nullptr) return nullptr;
    Store &st = store_of(s);
    std::lock_guard lock(st.mu);
    const auto it = st.index.find(key);
    if (it == st.index.end()) return nullptr;
    *id = it->second;
    return qel_idm_lookup_and_retain_id(pool_of(word_of(s)), it->second);
}

void *caps_store_next(CapsStore s, qel_idm_id prev, qel_idm_id *id) noexcept {
    return qel_idm_lookup_next_and_retain(pool_of(word_of(s)), prev, id);
}

void caps_store_release(CapsStore s, qel_idm_id id) noexcept { qel_idm_release_id(pool_of(word_of(s)), id); }

}  // namespace qel::plc
