// Lists of numbers and number ranges ("1, 3..5,-2..-1"), as prompt
// variables give their ranges. Stateless; any thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

extern "C" {

// Slot i holds the range start[i]..end[i], bounds included.
#define DS_NUM_RANGE_MAX 20
typedef struct ds_num_range_t_ {
    uint32_t count;
    int32_t start[DS_NUM_RANGE_MAX];
    int32_t end[DS_NUM_RANGE_MAX];
} ds_num_range_t;

// Adds the ranges of text to out, which starts zero-filled: 0, 1 for a
// syntax error (the ranges before it stay), 2 without memory.
int call_home_ds_num_range_get(const char *text, ds_num_range_t *out);
// Merges start..end into the first range it overlaps, or appends it while
// fewer than 20 are held (else it is dropped with a trace).
void ds_range_add(ds_num_range_t *list, int32_t start, int32_t end);
// True when start..end was taken care of: merged, or dropped for a start
// above its end; false when it must be appended.
bool ds_range_merge(ds_num_range_t *list, int32_t start, int32_t end);

}  // extern "C"
