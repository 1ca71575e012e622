/*
 * Keeps counters per key in a sorted queue whose elements are the heap-allocated entries
 * themselves. Counter updates and applied records both go through find_or_create, which searches
 * first and allocates and links an entry only when the key is missing. Searches and inserts stop
 * at the first greater key, so they are right only while the ascending order holds. Clearing the
 * table and applying a record write just the tail of an entry, which leaves its key and its place
 * in the queue alone.
 */
#include "db/stats/stats.h"

#include <qel/qel_time.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

namespace {

// The key and the queue's link lie before inqueue; from here to the end there are only counters
// and last_success. Block writes that start here cannot unlink or re-sort an entry, so a new field
// that must survive a clear belongs before inqueue.
constexpr size_t kCountersOffset = offsetof(ch_stats_entry, inqueue);

// All bytes count, including those after a text's NUL, so callers must pad keys alike: two keys
// with equal texts but different filler are different entries. Number fields are ordered by their
// bytes in memory, not by value.
int key_compare(const ch_stats_key *a, const ch_stats_key *b) {
    return std::memcmp(a, b, sizeof(ch_stats_key));
}

ch_stats_entry *first(qel_queue *table) {
    return static_cast<ch_stats_entry *>(qel_queue_peek_head(table));
}

ch_stats_entry *next(ch_stats_entry *entry) {
    return static_cast<ch_stats_entry *>(qel_queue_get_next(entry));
}

ch_stats_entry *create_stats_entry(const ch_stats_key *key) {
    // Zeroed memory gives a new entry counters of 0 and no last-success time.
    auto *entry = static_cast<ch_stats_entry *>(std::calloc(1, sizeof(ch_stats_entry)));
    if (entry == nullptr) {
        CH_TRACE(API, ERROR, "Calloc error on stats entry.");
        return nullptr;
    }
    std::memcpy(&entry->key, key, sizeof *key);
    return entry;
}

// 0 when linked in; 1 for an equal key already present, 3 when the queue
// refuses the element.
uint32_t insert_stats_entry(qel_queue *table, ch_stats_entry *entry) {
    // The last entry with a smaller key. With A and C present, a new B passes A, stops at C and is
    // linked behind A; it stays null when the new key is smaller than all others or the table is
    // empty.
    ch_stats_entry *after = nullptr;
    for (ch_stats_entry *e = first(table); e != nullptr; e = next(e)) {
        const int c = key_compare(&entry->key, &e->key);
        if (c == 0) return 1;
        if (c < 0) break;
        after = e;
    }
    if (qel_queue_insert(table, entry, after) == nullptr) {
        CH_TRACE(API, ERROR, "Fail to insert stats entry.");
        return 3;
    }
    return 0;
}

ch_stats_entry *find_or_create(qel_queue *table, const ch_stats_key *key) {
    ch_stats_entry *entry = ch_stats_find_entry(table, key);
    if (entry != nullptr) return entry;
    entry = create_stats_entry(key);
    if (entry == nullptr) return nullptr;
    if (insert_stats_entry(table, entry) != 0) {
        // A refused entry was not linked, so the table does not own it and it must be freed here.
        std::free(entry);
        return nullptr;
    }
    return entry;
}

void increase_counter_inqueue(ch_stats_entry *entry, uint32_t n) {
    CH_TRACE(API, TRACE, "Increase inqueue counter by %d", static_cast<int>(n));
    entry->inqueue += n;
}

void decrease_counter_inqueue(ch_stats_entry *entry, uint32_t n) {
    // Without this check the unsigned subtraction would wrap: 2 - 3 would give 4294967295. A
    // shortfall can arise after ch_stats_clear has zeroed inqueue while outcomes are still to be
    // counted. The callers then still add the full n to their own counter.
    if (entry->inqueue < n) {
        CH_TRACE(API, ERROR, "Could not decrease %d from inqueue counter %d", static_cast<int>(n),
                 static_cast<int>(entry->inqueue));
        entry->inqueue = 0;
        return;
    }
    CH_TRACE(API, TRACE, "Decrease inqueue counter by %d", static_cast<int>(n));
    entry->inqueue -= n;
}

void increase_counter_success(ch_stats_entry *entry, uint32_t n) {
    decrease_counter_inqueue(entry, n);
    CH_TRACE(API, TRACE, "Increase success counter by %d", static_cast<int>(n));
    entry->success += n;
    struct timespec now{};
    qel_time_get_timespec_realtime(&now);
    entry->last_success = now;
}

void increase_counter_failed(ch_stats_entry *entry, uint32_t n) {
    decrease_counter_inqueue(entry, n);
    CH_TRACE(API, TRACE, "Increase failed counter by %d", static_cast<int>(n));
    entry->failed += n;
}

void increase_counter_drop(ch_stats_entry *entry, uint32_t n) {
    decrease_counter_inqueue(entry, n);
    CH_TRACE(API, TRACE, "Increase drop counter by %d", static_cast<int>(n));
    entry->drop += n;
}

void update_stats_entry_counter(ch_stats_entry *entry, int kind, uint32_t n) {
    switch (kind) {
    case CH_STATS_COUNTER_INQUEUE: increase_counter_inqueue(entry, n); break;
    case CH_STATS_COUNTER_SUCCESS: increase_counter_success(entry, n); break;
    case CH_STATS_COUNTER_FAILED: increase_counter_failed(entry, n); break;
    case CH_STATS_COUNTER_DROP: increase_counter_drop(entry, n); break;
    // An unknown kind changes no counter, but the entry has been created by then if its key was
    // new.
    default: CH_TRACE(API, ERROR, "Could not update counter type %d", kind); break;
    }
}

}  // namespace

extern "C" {

void ch_stats_init(qel_queue *table) { qel_queue_init(table, 0); }

ch_stats_entry *ch_stats_find_entry(qel_queue *table, const ch_stats_key *key) {
    for (ch_stats_entry *e = first(table); e != nullptr; e = next(e)) {
        const int c = key_compare(key, &e->key);
        if (c == 0) return e;
        // Keys ascend, so nothing after the first greater one can match.
        if (c < 0) break;
    }
    return nullptr;
}

void ch_stats_update_counter(qel_queue *table, const ch_stats_key *key, int kind, int32_t count) {
    if (count == 0) return;
    ch_stats_entry *entry = find_or_create(table, key);
    if (entry == nullptr) {
        CH_TRACE(API, ERROR, "Fail to get stats entry.");
        return;
    }
    // Texts of a key are padded, but a full 32-byte text has no NUL.
    CH_TRACE(API, TRACE,
             "Updating stats entry <%.32s, %.32s>, transport_method %d, subscription %d",
             key->event_type, key->event_subtype, key->transport_method, key->subscribed_type);
    update_stats_entry_counter(entry, kind, static_cast<uint32_t>(count));
}

// The caller's entry is both cursor and result: its key is looked up afresh at each step, so no
// pointer into the table is held between calls and entries added meanwhile do no harm.
uint32_t ch_stats_get_entry(qel_queue *table, ch_stats_entry *entry) {
    ch_stats_entry *found;
    if (entry->key.event_type[0] == '\0') {
        // When nothing is listed the caller gets a zeroed entry with the 6; the answers in the
        // other branch leave the entry as it was passed.
        std::memset(entry, 0, sizeof *entry);
        // An entry with an empty type, handed back, would start the walk
        // again: such entries (all at the head) are not listed.
        found = first(table);
        while (found != nullptr && found->key.event_type[0] == '\0') found = next(found);
        if (found == nullptr) return 6;
    } else {
        ch_stats_entry *current = ch_stats_find_entry(table, &entry->key);
        if (current == nullptr) return 5;
        found = next(current);
        if (found == nullptr) return 6;
    }
    // The copy includes the queue's own bytes of the element, which mean nothing outside the
    // table; the next step reads just the key.
    std::memcpy(entry, found, sizeof *entry);
    return 0;
}

void ch_stats_clear(qel_queue *table) {
    CH_TRACE(API, TRACE, "Clean stats.");
    for (ch_stats_entry *e = first(table); e != nullptr; e = next(e)) {
        // The step to the next entry comes after this write and works because the link lies before
        // the offset.
        std::memset(reinterpret_cast<char *>(e) + kCountersOffset, 0,
                    sizeof(ch_stats_entry) - kCountersOffset);
    }
}

void ch_stats_apply_entry(qel_queue *table, const ch_stats_entry *record) {
    ch_stats_entry *entry = find_or_create(table, &record->key);
    if (entry == nullptr) {
        CH_TRACE(API, ERROR, "Fail to get stats entry.");
        return;
    }
    // Copying the whole record would overwrite the entry's link with the record's and break the
    // queue.
    std::memcpy(reinterpret_cast<char *>(entry) + kCountersOffset,
                reinterpret_cast<const char *>(record) + kCountersOffset,
                sizeof(ch_stats_entry) - kCountersOffset);
}

void ch_stats_destroy(qel_queue *table) {
    while (void *e = qel_queue_dequeue(table)) std::free(e);
}

}  // extern "C"
