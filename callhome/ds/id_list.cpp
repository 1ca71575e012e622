/*
 * Keeps the same records in a linked list, in two parallel arrays sorted by id value, and in a
 * hash index. An insert finds its place by binary search and finishes each step that can fail
 * before it touches the list, so a failure leaves the order as it was. Removal takes the element
 * off the list before freeing it, then drops the index entry and both array entries. Inserts and
 * removals are refused until open has succeeded.
 */
#include "ds/id_list.h"

#include <algorithm>
#include <new>

#include "ds/model/validate.h"

namespace wob::ds {

IdList::~IdList() { close(); }

bool IdList::open(const char *name) {
    if (list_ != nullptr) return true;
    return qel_list_create(&list_, 0, name, 0, nullptr) == 0 && list_ != nullptr;
}

// May be called again, as the destructor does after an explicit close: list_ is null by then and
// the containers are already empty.
void IdList::close() {
    if (list_ != nullptr) {
        for (Slot &s : records_) {
            qel_list_remove(list_, s.elem, nullptr);
            delete s.elem;
        }
        qel_list_destroy(&list_);
        list_ = nullptr;
    }
    keys_.clear();
    records_.clear();
    index_.clear();
}

size_t IdList::index_of(void *record) const {
    const size_t i = position(ds_id_value(static_cast<const char *>(record)));
    // An equal value is not enough, as a different record with the same id may be the one listed;
    // the pointers decide.
    if (i < records_.size() && records_[i].record == record) return i;
    // The id was changed while listed: look for the record itself.
    for (size_t j = 0; j < records_.size(); ++j)
        if (records_[j].record == record) return j;
    return records_.size();
}

bool IdList::insert(void *record) {
    if (list_ == nullptr || record == nullptr) return false;
    const uint32_t value = ds_id_value(static_cast<const char *>(record));
    const size_t i = position(value);
    // position gives the first key not below value, so a duplicate can only sit at i.
    if (i < keys_.size() && keys_[i] == value) return false;
    auto *elem = new (std::nothrow) qel_list_elem{};
    if (elem == nullptr) return false;
    try {
        // Space is made now so that the two array inserts at the end need no memory and cannot
        // leave the arrays out of step.
        keys_.reserve(keys_.size() + 1);
        records_.reserve(records_.size() + 1);
    } catch (const std::bad_alloc &) {
        delete elem;
        return false;
    }
    // The last step that can fail. Keys are shifted by one because the index uses key 0 for an
    // empty slot: value 0 is held under key 1.
    if (!index_.put(value + 1, record)) {
        delete elem;
        return false;
    }
    elem->data = record;
    qel_list_element_insert(list_, elem, i > 0 ? records_[i - 1].elem : nullptr);
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(i), value);
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(i), Slot{record, elem});
    return true;
}

bool IdList::remove(void *record) {
    if (list_ == nullptr || record == nullptr) return false;
    const size_t i = index_of(record);
    if (i == records_.size()) return false;
    qel_list_remove(list_, records_[i].elem, nullptr);
    delete records_[i].elem;
    // Uses the value stored at insert, not the record's present id, which may have changed; it
    // must be read before keys_ loses it.
    index_.erase(keys_[i] + 1);
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

// With keys 3, 7 and 9, after(7) gives the record of 9 and after(5) that of 7, so a walk can go on
// from a value whose record has since been removed.
void *IdList::after(uint32_t value) const {
    const auto it = std::upper_bound(keys_.begin(), keys_.end(), value);
    return it == keys_.end() ? nullptr : records_[static_cast<size_t>(it - keys_.begin())].record;
}

}  // namespace wob::ds
