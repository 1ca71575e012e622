// Copies of the event manager's lists for the exported queries: one
// calloc'ed record per item, which the caller frees with free.
#pragma once

#include <stdint.h>

#include <cstdlib>

// Fills *array with fill(record, item) for each item (null and 0 when there
// is none): 0, or 2 after on_error() when memory runs out.
template <class Record, class Items, class Fill, class OnError>
int ch_em_copy_out(const Items &items, Record **array, uint32_t *count, Fill fill,
                   OnError on_error) {
    if (array == nullptr || count == nullptr) return 2;
    *array = nullptr;
    *count = 0;
    if (items.empty()) return 0;
    auto *out = static_cast<Record *>(std::calloc(items.size(), sizeof(Record)));
    if (out == nullptr) {
        on_error();
        return 2;
    }
    uint32_t n = 0;
    for (const auto &item : items) fill(out[n++], item);
    *array = out;
    *count = n;
    return 0;
}
