// The active-event list ("callhome ds active list"): the event entries
// registered with the event manager, in order of registration, each found
// by the event id the manager gave it. The records live inside their
// event entries; the list owns only its elements.
//
// REQUIRES: the signature mutex.
#pragma once

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include <qel/qel_list.h>

#include "ds/event/event.h"

namespace wob::ds {

// Event id -> record, open addressing with linear probing; 0 is no key.
class EidIndex {
public:
    ds_active_event_t *find(uint32_t eid) const {
        if (eid == 0 || slots_.empty()) return nullptr;
        for (size_t i = home(eid);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.eid == eid) return s.record;
            if (s.eid == 0) return nullptr;
        }
    }
    // false without memory; an eid already held keeps its record.
    bool put(uint32_t eid, ds_active_event_t *record);
    void erase(uint32_t eid);
    void clear() { slots_.clear(), used_ = 0, mask_ = 0; }

private:
    struct Slot {
        uint32_t eid;
        ds_active_event_t *record;
    };
    size_t home(uint32_t eid) const { return (eid * 0x9E3779B1u) & mask_; }
    bool grow();

    std::vector<Slot> slots_;
    size_t used_ = 0;
    size_t mask_ = 0;
};

class ActiveList {
public:
    ActiveList() = default;
    ~ActiveList();
    ActiveList(const ActiveList &) = delete;
    ActiveList &operator=(const ActiveList &) = delete;

    bool open(const char *name);
    void close();  // forgets every record
    bool append(ds_active_event_t *record);
    bool remove(ds_active_event_t *record);
    bool holds(const ds_active_event_t *record) const { return nodes_.count(record) != 0; }
    // The first listed record whose event id is eid, or null.
    ds_active_event_t *find(uint32_t eid) const;
    qel_list *list() const { return list_; }
    size_t size() const { return nodes_.size(); }

private:
    struct Node {
        qel_list_elem elem;
        uint32_t eid;  // at the time it was listed
    };

    qel_list *list_ = nullptr;
    std::unordered_map<const ds_active_event_t *, Node> nodes_;
    EidIndex by_eid_;  // the first record listed with each id
    size_t shadowed_ = 0;  // records whose id an earlier one holds in by_eid_
};

}  // namespace wob::ds

extern "C" {

// Appends the record: 0, or 3.
int call_home_ds_active_add(ds_active_event_t *record);
// The first entry with that event id, or null.
ds_active_event_t *call_home_ds_active_lkup(uint32_t event_id);
// Removes the record (by identity): 0, or 1.
int call_home_ds_active_del(ds_active_event_t *record);

}  // extern "C"
