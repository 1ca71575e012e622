/*
 * Keeps the event records in a linked list for their order, in a map that owns the list elements,
 * and in an index for lookup by event id. The index holds one record per id; later ones with the
 * same id are only counted as shadowed, and one of them moves up when the indexed record is
 * removed. The list must be opened before records can be added. The C functions at the end work on
 * the engine's one shared list.
 */
#include "ds/active.h"

#include <wob/ch_trace.h>

#include <cstdio>
#include <new>

#include "ds/engine.h"
#include "ds/model/info.h"

namespace wob::ds {

ActiveList::~ActiveList() { close(); }

bool ActiveList::open(const char *name) {
    if (list_ != nullptr) return true;
    return qel_list_create(&list_, 0, name, 0, nullptr) == 0 && list_ != nullptr;
}

void ActiveList::close() {
    if (list_ != nullptr) {
        // The elements live inside nodes_, so they are unlinked before clear() frees them.
        for (auto &[record, node] : nodes_) qel_list_remove(list_, &node.elem, nullptr);
        qel_list_destroy(&list_);
        list_ = nullptr;
    }
    nodes_.clear();
    by_eid_.clear();
    shadowed_ = 0;
}

bool ActiveList::append(ds_active_event_t *record) {
    if (list_ == nullptr || record == nullptr || holds(record)) return false;
    const uint32_t eid = record->event_id;
    const bool shadowed = eid != 0 && by_eid_.find(eid) != nullptr;
    try {
        // An unordered_map never moves its nodes when it grows, so the address of elem stays valid
        // for the linked list.
        auto it = nodes_.try_emplace(record, Node{qel_list_elem{}, eid}).first;
        if (!shadowed && !by_eid_.put(eid, record)) {
            nodes_.erase(it);
            return false;
        }
        if (qel_list_enqueue(list_, &it->second.elem, record) == nullptr) {
            if (!shadowed && by_eid_.find(eid) == record) by_eid_.erase(eid);
            nodes_.erase(it);
            return false;
        }
    } catch (const std::bad_alloc &) {
        if (!shadowed && by_eid_.find(eid) == record) by_eid_.erase(eid);
        return false;
    }
    if (shadowed) ++shadowed_;
    return true;
}

bool ActiveList::remove(ds_active_event_t *record) {
    const auto it = nodes_.find(record);
    if (list_ == nullptr || it == nodes_.end()) return false;
    // Uses the id saved at listing time, since the record's own event_id may have changed and the
    // index is keyed by the old one.
    const uint32_t eid = it->second.eid;
    qel_list_remove(list_, &it->second.elem, nullptr);
    nodes_.erase(it);
    if (eid == 0) return true;
    // The index points to another record, so this one was shadowed and only the count changes.
    if (by_eid_.find(eid) != record) {
        --shadowed_;
        return true;
    }
    by_eid_.erase(eid);
    // With A, B and C listed under id 7 the count is 2. Removing A puts B, the earliest left, into
    // the index and lowers the count to 1.
    if (shadowed_ == 0) return true;
    // Another entry listed with the same id takes over, the earliest first.
    for (qel_list_elem *e = qel_list_get_head(list_); e != nullptr; e = e->next) {
        auto *r = static_cast<ds_active_event_t *>(e->data);
        if (nodes_.at(r).eid == eid) {
            by_eid_.put(eid, r);
            --shadowed_;
            break;
        }
    }
    return true;
}

ds_active_event_t *ActiveList::walk(uint32_t eid) const {
    if (list_ == nullptr) return nullptr;
    for (qel_list_elem *e = qel_list_get_head(list_); e != nullptr; e = e->next) {
        // Compares the current event_id, so a record whose id changed after listing is still
        // found.
        auto *rec = static_cast<ds_active_event_t *>(e->data);
        if (rec->event_id == eid) return rec;
    }
    return nullptr;
}

}  // namespace wob::ds

int call_home_ds_active_add(ds_active_event_t *record) {
    if (record != nullptr) {
        const ds_event_sig_t *es = record->event_sig;
        const ds_content_t *c = es != nullptr ? es->content : nullptr;
        CH_TRACE(DS, TRACE, "add active event, ds \"%s\", index %d",
                 c != nullptr && c->owner != nullptr ? c->owner->id : "",
                 es != nullptr ? es->index : -1);
    }
    // Refuses a null record, one already listed or a list that is not open; the caller gets 3.
    if (!wob::ds::engine().active.append(record)) {
        CH_TRACE(DS, ERROR, "fail to enqueue ds active list");
        return 3;
    }
    return 0;
}

namespace {

// CH_TRACE's line and the lookup, out of line: the lookup every run makes
// then saves no register for the printf calls on its own path.
[[gnu::noinline, gnu::cold]] ds_active_event_t *traced_lookup(const char *func, int line, uint32_t event_id) {
    char ts[32];
    ch_get_current_timestamp(ts);
    printf("*%s: CH-DS-TRACE: %s[%d], look up event with eid %d\n", ts, func, line, static_cast<int>(event_id));
    // Loads the pointer once, so the null test and the writes use the same file.
    if (FILE *fp = __atomic_load_n(&ch_dbg_fp, __ATOMIC_RELAXED); fp != nullptr) {
        fprintf(fp, "*%s: CH-DS-TRACE: %s[%d], look up event with eid %d\n", ts, func, line,
                static_cast<int>(event_id));
        fflush(fp);
    }
    return wob::ds::engine().active.find(event_id);
}

}  // namespace

ds_active_event_t *call_home_ds_active_lkup(uint32_t event_id) {
    if (__atomic_load_n(&ch_dbg_flag, __ATOMIC_RELAXED) & CH_DBG_TRACE)
        return traced_lookup(__func__, __LINE__, event_id);
    return wob::ds::engine().active.find(event_id);
}

int call_home_ds_active_del(ds_active_event_t *record) {
    // Fails for a record that is not listed, so deleting it twice gives 1 the second time.
    if (!wob::ds::engine().active.remove(record)) {
        CH_TRACE(DS, ERROR, "fail to remove ds active");
        return 1;
    }
    return 0;
}
