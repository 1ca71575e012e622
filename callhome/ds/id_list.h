// A qel_list of records kept in ascending order of id value, at most one
// per value, with an index for lookups: the installed signatures and the
// failure history. A record's first field is its id text. The list owns
// the records' list elements, never the records.
//
// REQUIRES: external synchronization (the signature mutex).
#pragma once

#include <stdint.h>

#include <vector>

#include <qel/qel_list.h>

#include "ds/flat_index.h"

namespace wob::ds {

class IdList {
public:
    IdList() = default;
    ~IdList();
    IdList(const IdList &) = delete;
    IdList &operator=(const IdList &) = delete;

    // Creates the list (name not copied); true when it exists afterwards.
    bool open(const char *name);
    // Takes every record off (the list stays), handing each to f in id
    // order.
    template <typename F>
    void release_all(F &&f) {
        std::vector<Slot> slots;
        slots.swap(records_);
        keys_.clear();
        index_.clear();
        for (Slot &s : slots) {
            qel_list_remove(list_, s.elem, nullptr);
            delete s.elem;
            f(s.record);
        }
    }
    // Forgets every record and destroys the list.
    void close();
    bool is_open() const { return list_ != nullptr; }

    // false for a value already listed, no list, or no memory.
    bool insert(void *record);
    // false when the record is not listed.
    bool remove(void *record);
    void *find(uint32_t value) const { return index_.find(value + 1); }
    void *first() const { return records_.empty() ? nullptr : records_.front().record; }
    // The first record with a larger id value, or null.
    void *after(uint32_t value) const;
    size_t size() const { return keys_.size(); }
    qel_list *list() const { return list_; }

    // Records in id order, for walks that do not change the list.
    template <typename F>
    void each(F &&f) const {
        for (const Slot &s : records_) f(s.record);
    }

private:
    struct Slot {
        void *record;
        qel_list_elem *elem;
    };
    // The first key not below value (size() for none); the keys decide no
    // branch, as they come in no order a predictor could learn.
    size_t position(uint32_t value) const {
        size_t n = keys_.size();
        if (n == 0) return 0;
        const uint32_t *base = keys_.data();
        while (n > 1) {
            const size_t half = n / 2;
            base = base[half] < value ? base + half : base;
            n -= half;
        }
        return static_cast<size_t>(base - keys_.data()) + (*base < value);
    }
    size_t index_of(void *record) const;    // size() when not listed

    qel_list *list_ = nullptr;
    std::vector<uint32_t> keys_;  // ascending, parallel to records_
    std::vector<Slot> records_;
    FlatIndex<void> index_;       // id value + 1 -> record
};

}  // namespace wob::ds
