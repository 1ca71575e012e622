// A map from non-zero 32-bit keys to records: open addressing with linear
// probing in one array at most half full (probes stay short and their ends
// predictable), Fibonacci hashing on the high bits, deletion by backward
// shift (no tombstones). The engine's hot lookups (a signature by
// id value, an event entry by event id) go through it.
//
// REQUIRES: external synchronization.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <vector>

namespace wob::ds {

template <typename T>
class FlatIndex {
public:
    T *find(uint32_t key) const {
        if (key == 0 || slots_.empty()) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.key == key) return s.record;
            if (s.key == 0) return nullptr;
        }
    }

    // false without memory; a key already held keeps its record; key 0 is
    // never held.
    bool put(uint32_t key, T *record) {
        if (key == 0) return true;
        if ((used_ + 1) * 2 > slots_.size() && !grow()) return false;
        size_t i = home(key);
        for (; slots_[i].key != 0; i = (i + 1) & mask_)
            if (slots_[i].key == key) return true;
        slots_[i] = Slot{key, record};
        ++used_;
        return true;
    }

    void erase(uint32_t key) {
        if (key == 0 || slots_.empty()) return;
        size_t i = home(key);
        while (slots_[i].key != key) {
            if (slots_[i].key == 0) return;
            i = (i + 1) & mask_;
        }
        // Later keys of the same probe run move up into the gap.
        for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
            const size_t h = home(slots_[j].key);
            const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = Slot{0, nullptr};
        --used_;
    }

    void clear() {
        slots_.clear();
        used_ = 0;
        mask_ = 0;
        shift_ = 64;
    }

private:
    struct Slot {
        uint32_t key;
        T *record;
    };

    size_t home(uint32_t key) const {
        return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    bool grow() {
        const size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<Slot> old;
        try {
            std::vector<Slot> bigger(capacity, Slot{0, nullptr});
            old.swap(slots_);
            slots_.swap(bigger);
        } catch (const std::bad_alloc &) {
            return false;
        }
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
        for (const Slot &s : old) {
            if (s.key == 0) continue;
            size_t i = home(s.key);
            while (slots_[i].key != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
        return true;
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace wob::ds
