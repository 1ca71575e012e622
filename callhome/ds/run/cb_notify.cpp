/*
 * Creates and frees the private copy that one run works on, and caches the outputs of its
 * commands. A cached command stands in two places: the rcmd queue, through which it is freed, and
 * a hash index that only borrows it for quick lookup. Buckets are chosen with a mask, so the table
 * size must be a power of two, which doubling preserves.
 */
#include "ds/run/cb_notify.h"

#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/db_view.h"

namespace {

// A zero-filled index (a fresh copy's) uses its inline table.
uint32_t buckets_of(const ds_cb_rcmd_index_t &ix) { return ix.grown != nullptr ? ix.size : DS_CB_RCMD_BUCKETS; }
ds_cb_rcmd_t **table_of(ds_cb_rcmd_index_t &ix) {
    return ix.grown != nullptr ? ix.grown : ix.inline_buckets;
}

// FNV-1a over the command's text, as far as the cache keeps it.
uint32_t hash_of(const char *cmd) {
    // The hash stops where the stored text is cut, so a longer command and its shortened record
    // land in the same bucket.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < sizeof(ds_cb_rcmd_t::cmd) - 1 && cmd[i] != '\0'; ++i)
        h = (h ^ static_cast<unsigned char>(cmd[i])) * 16777619u;
    return h;
}

// Past four per bucket the table doubles; without memory the chains just
// grow longer.
void grow(ds_cb_rcmd_index_t &ix) {
    const uint32_t size = buckets_of(ix);
    // With 16 buckets, 64 records fit and the 65th doubles the table. The second test also catches
    // a size so large that size * 4 has wrapped.
    if (ix.count <= size * 4 || size > (UINT32_MAX >> 2)) return;
    const uint32_t bigger = size * 2;
    auto **table = static_cast<ds_cb_rcmd_t **>(std::calloc(bigger, sizeof(ds_cb_rcmd_t *)));
    if (table == nullptr) return;
    ds_cb_rcmd_t **old = table_of(ix);
    for (uint32_t b = 0; b < size; ++b)
        while (ds_cb_rcmd_t *r = old[b]) {
            old[b] = r->bucket_next;
            // The stored hash picks the new bucket: hashes 37 and 53 share bucket 5 of 16, but go
            // to 5 and 21 of 32.
            r->bucket_next = table[r->hash & (bigger - 1)];
            table[r->hash & (bigger - 1)] = r;
        }
    std::free(ix.grown);
    ix.grown = table;
    ix.size = bigger;
}

}  // namespace

namespace wob::ds {

ds_cb_rcmd_t *rcmd_find(ds_cb_notify_t *copy, const char *cmd) {
    ds_cb_rcmd_index_t &ix = copy->rcmd_index;
    const uint32_t h = hash_of(cmd);
    // Commands that agree in all the characters a record keeps count as the same one.
    for (ds_cb_rcmd_t *r = table_of(ix)[h & (buckets_of(ix) - 1)]; r != nullptr; r = r->bucket_next)
        if (r->hash == h && std::strncmp(r->cmd, cmd, sizeof r->cmd - 1) == 0) return r;
    return nullptr;
}

ds_cb_rcmd_t *rcmd_add(ds_cb_notify_t *copy, const char *cmd, const char *output) {
    auto *r = static_cast<ds_cb_rcmd_t *>(alloc_zeroed(sizeof(ds_cb_rcmd_t)));
    if (r == nullptr) {
        CH_TRACE(DS, ERROR, "fail to malloc");
        return nullptr;
    }
    r->output = copy_text(output);
    if (r->output == nullptr) {
        CH_TRACE(DS, ERROR, "fail to malloc buffer");
        std::free(r);
        return nullptr;
    }
    std::memcpy(r->cmd, cmd, strnlen(cmd, sizeof r->cmd - 1));  // r is zero-filled
    CH_TRACE(DS, TRACE, "cli %s", r->cmd);
    qel_queue_enqueue(&copy->rcmd, r);
    ds_cb_rcmd_index_t &ix = copy->rcmd_index;
    r->hash = hash_of(r->cmd);
    ds_cb_rcmd_t *&head = table_of(ix)[r->hash & (buckets_of(ix) - 1)];
    r->bucket_next = head;
    head = r;
    ++ix.count;
    // Growing may free the table that head refers into, so head must not be used after this call.
    grow(ix);
    return r;
}

}  // namespace wob::ds

ds_cb_notify_t *call_home_ds_cb_notify_create(void) {
    auto *copy = static_cast<ds_cb_notify_t *>(wob::ds::alloc_zeroed(sizeof(ds_cb_notify_t)));
    if (copy == nullptr) {
        CH_TRACE(DS, ERROR, "Unable to alloc memory");
        return nullptr;
    }
    copy->notify = static_cast<ch_notify_info *>(wob::ds::alloc_zeroed(sizeof(ch_notify_info)));
    if (copy->notify == nullptr) {
        CH_TRACE(DS, ERROR, "Unable to alloc memory for msg notify info");
        // The queues are not set up yet, so the bare record is freed directly and not through
        // call_home_ds_cb_notify_free.
        std::free(copy);
        return nullptr;
    }
    qel_queue_init(&copy->actions.queue, 0);
    qel_queue_init(&copy->rcmd, 0);
    qel_queue_init(&copy->qualify.cmp_vals, 0);
    qel_queue_init(&copy->qualify.regexp_groups, 0);
    return copy;
}

// The index is left alone and still points at the freed records, so the caller must reset it
// before any lookup.
void call_home_ds_cb_rcmd_clean(qel_queue *cache) {
    if (cache == nullptr) return;
    while (auto *e = static_cast<ds_cb_rcmd_t *>(qel_queue_dequeue(cache))) {
        std::free(e->output);
        std::free(e);
    }
}

void call_home_ds_cb_notify_free(ds_cb_notify_t *copy) {
    if (copy == nullptr) return;
    ch_clean_notify_info(copy->notify);
    // Bound action texts point at variables in the qualifier's regexp groups, so the actions go
    // before the qualifier.
    call_home_ds_action_clean(&copy->actions);
    call_home_ds_cb_rcmd_clean(&copy->rcmd);
    std::free(copy->rcmd_index.grown);
    copy->rcmd_index = {};
    call_home_ds_event_qualify_clean(&copy->qualify);
    std::free(copy);
}
