// The active-event list ("callhome ds active list"): the event entries
// registered with the event manager, in order of registration, each found
// by the event id the manager gave it. The records live inside their
// event entries; the list owns only its elements.
//
// REQUIRES: the signature mutex.
#pragma once

#include <stdint.h>

#include <unordered_map>

#include <qel/qel_list.h>

#include "ds/flat_index.h"
#include "ds/model/event_sig.h"

namespace wob::ds {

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
    // The first listed record whose event id is eid, or null. An entry is
    // found through the id it was listed with while it still holds it; any
    // other case walks the list.
    ds_active_event_t *find(uint32_t eid) const {
        ds_active_event_t *r = by_eid_.find(eid);
        return r != nullptr && r->event_id == eid ? r : walk(eid);
    }
    qel_list *list() const { return list_; }
    size_t size() const { return nodes_.size(); }

private:
    ds_active_event_t *walk(uint32_t eid) const;

    struct Node {
        qel_list_elem elem;
        uint32_t eid;  // at the time it was listed
    };

    qel_list *list_ = nullptr;
    std::unordered_map<const ds_active_event_t *, Node> nodes_;
    FlatIndex<ds_active_event_t> by_eid_;  // the first record listed with each id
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
