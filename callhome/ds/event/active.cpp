/*
 * Keeps the active events in three structures that must change together: a qel list for the order,
 * a node map keyed by record that holds the list element and the id at listing time, and an
 * open-addressed index from event id to record. When records share an id, the earliest listed is
 * indexed and the others are counted as shadowed, until a removal lets the next one take over. The
 * records themselves are not freed here.
 */
#include "ds/event/active.h"

#include <wob/ch_trace.h>

#include <new>

#include "ds/engine.h"
#include "ds/model/info.h"

namespace wob::ds {

// Doubles from 16, so the capacity stays a power of two and mask_ can wrap the probes. If the new
// table cannot be allocated, the old one is swapped back and the index is unchanged.
bool EidIndex::grow() {
    const size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old;
    try {
        old.swap(slots_);
        slots_.assign(capacity, Slot{0, nullptr});
    } catch (const std::bad_alloc &) {
        slots_.swap(old);
        return false;
    }
    mask_ = capacity - 1;
    for (const Slot &s : old) {
        if (s.eid == 0) continue;
        size_t i = home(s.eid);
        while (slots_[i].eid != 0) i = (i + 1) & mask_;
        slots_[i] = s;
    }
    return true;
}

bool EidIndex::put(uint32_t eid, ds_active_event_t *record) {
    // Id 0 marks an empty slot and cannot be stored. It still counts as success, so such a record
    // can be listed and is found by walking.
    if (eid == 0) return true;
    // Keeps the table at most three quarters full: 16 slots take 12 ids, and the 13th (52 > 48)
    // grows it to 32. The free slots that remain are what ends each probe loop.
    if ((used_ + 1) * 4 > slots_.size() * 3 && !grow()) return false;
    size_t i = home(eid);
    for (; slots_[i].eid != 0; i = (i + 1) & mask_)
        if (slots_[i].eid == eid) return true;
    slots_[i] = Slot{eid, record};
    ++used_;
    return true;
}

void EidIndex::erase(uint32_t eid) {
    if (eid == 0 || slots_.empty()) return;
    size_t i = home(eid);
    while (slots_[i].eid != eid) {
        if (slots_[i].eid == 0) return;
        i = (i + 1) & mask_;
    }
    // Backward shift: later keys of the same probe run move up, so lookups
    // never need tombstones.
    for (size_t j = (i + 1) & mask_; slots_[j].eid != 0; j = (j + 1) & mask_) {
        const size_t h = home(slots_[j].eid);
        // True when the entry's home lies after the hole, so a probe for it never crosses the hole
        // and it may stay. With the hole at 3 and j at 5, home 4 stays while home 3 moves up. With
        // the hole at 14 and j wrapped to 1, home 15 stays and home 14 moves.
        const bool between = i <= j ? (h > i && h <= j) : (h > i || h <= j);
        if (between) continue;
        slots_[i] = slots_[j];
        i = j;
    }
    slots_[i] = Slot{0, nullptr};
    --used_;
}

ActiveList::~ActiveList() { close(); }

bool ActiveList::open(const char *name) {
    if (list_ != nullptr) return true;
    return qel_list_create(&list_, 0, name, 0, nullptr) == 0 && list_ != nullptr;
}

void ActiveList::close() {
    if (list_ != nullptr) {
        // The list elements live inside the map's nodes, so they are unlinked before the nodes are
        // cleared.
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
        // The list will point at the element inside this node, so the map must keep its nodes at
        // fixed addresses.
        auto it = nodes_.try_emplace(record, Node{qel_list_elem{}, eid}).first;
        if (!shadowed && !by_eid_.put(eid, record)) {
            nodes_.erase(it);
            return false;
        }
        if (qel_list_enqueue(list_, &it->second.elem, record) == nullptr) {
            // Undoes the index entry only if this record made it.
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
    // The id saved at listing time, because the index is keyed by it and the record's own may have
    // changed since.
    const uint32_t eid = it->second.eid;
    qel_list_remove(list_, &it->second.elem, nullptr);
    nodes_.erase(it);
    if (eid == 0) return true;
    // Another record holds the index entry, so this one was shadowed and only the count changes.
    if (by_eid_.find(eid) != record) {
        --shadowed_;
        return true;
    }
    by_eid_.erase(eid);
    if (shadowed_ == 0) return true;
    // Another entry listed with the same id takes over, the earliest first.
    for (qel_list_elem *e = qel_list_get_head(list_); e != nullptr; e = e->next) {
        auto *r = static_cast<ds_active_event_t *>(e->data);
        if (nodes_.at(r).eid == eid) {
            // The erase above freed a slot, so this put does not have to grow the table and cannot
            // fail.
            by_eid_.put(eid, r);
            --shadowed_;
            break;
        }
    }
    return true;
}

ds_active_event_t *ActiveList::find(uint32_t eid) const {
    ds_active_event_t *r = by_eid_.find(eid);
    // The record's current id is compared too, since the index may still hold it under an old one.
    if (r != nullptr && r->event_id == eid) return r;
    // An id changed since it was listed, or 0: walk in list order.
    if (list_ == nullptr) return nullptr;
    for (qel_list_elem *e = qel_list_get_head(list_); e != nullptr; e = e->next) {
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
    // A null record, one already listed, a list not opened and a lack of memory all end in the
    // same code.
    if (!wob::ds::engine().active.append(record)) {
        CH_TRACE(DS, ERROR, "fail to enqueue ds active list");
        return 3;
    }
    return 0;
}

ds_active_event_t *call_home_ds_active_lkup(uint32_t event_id) {
    CH_TRACE(DS, TRACE, "look up event with eid %u", event_id);
    return wob::ds::engine().active.find(event_id);
}

int call_home_ds_active_del(ds_active_event_t *record) {
    if (!wob::ds::engine().active.remove(record)) {
        CH_TRACE(DS, ERROR, "fail to remove ds active");
        return 1;
    }
    return 0;
}
