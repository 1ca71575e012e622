/*
 * Holds back repeats of an event for one subscription and later reports how many were held.
 * ch_em_do_event_throttle picks the bucket for the event's type, drops its expired entries, then
 * looks for an entry with the same id that the comparison callback accepts. A match is counted and
 * its window pushed out; otherwise a new entry is made and the event goes through. An entry that
 * expires or is evicted leaves through remove_entry, which delivers the count. All of this works
 * on g_throttle, so ch_em_init_event_throttle must run first to supply the callbacks and the
 * capacity.
 */
#include "throttle.h"

#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "em_clock.h"

namespace {

using Entry = ch_em_throttle_entry;
using Bucket = ch_em_throttle_bucket;

struct Throttle {
    uint8_t status = 1;
    uint32_t capacity = CH_EM_THROTTLE_DEFAULT_CAPACITY;
    qel_queue buckets{};
    ch_em_throttle_cmp_fn same = nullptr;
    ch_em_throttle_notify_fn notify = nullptr;
};

Throttle g_throttle;

Entry *first(Bucket *b) { return static_cast<Entry *>(qel_queue_peek_head(&b->entries)); }
Entry *next(Entry *e) { return static_cast<Entry *>(qel_queue_get_next(e)); }

// A bucket keeps 31 characters of a type, so longer types meet in the
// bucket of their first 31.
constexpr size_t kGroupChars = sizeof(Bucket::group_name) - 1;

bool names(const Bucket *b, const ch_event *event) {
    return std::strncmp(b->group_name, event->type, kGroupChars) == 0;
}

// An exact match, as the bound is the whole field: "testing" is throttled like other types.
bool is_test_event(const ch_event *event) {
    return std::strncmp(event->type, "test", sizeof event->type) == 0;
}

Bucket *find_bucket(const ch_event *event) {
    for (auto *b = static_cast<Bucket *>(qel_queue_peek_head(&g_throttle.buckets)); b != nullptr;
         b = static_cast<Bucket *>(qel_queue_get_next(b))) {
        if (names(b, event)) return b;
    }
    return nullptr;
}

// A bucket stays once created, even with no entries left, until the next init. On null the caller
// delivers the event unthrottled.
Bucket *find_or_create_bucket(const ch_event *event) {
    if (Bucket *b = find_bucket(event)) return b;
    auto *b = static_cast<Bucket *>(std::calloc(1, sizeof(Bucket)));
    if (b == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to calloc for event throttle.");
        return nullptr;
    }
    // Copies 31 bytes; the 32nd stays 0 from calloc and ends the name.
    std::memcpy(b->group_name, event->type, kGroupChars);
    qel_queue_init(&b->entries, static_cast<int>(g_throttle.capacity));
    if (qel_queue_enqueue(&g_throttle.buckets, b) == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to enqueue for event throttle.");
        std::free(b);
        return nullptr;
    }
    return b;
}

// Takes the entry (after prev, or the head) out; one that held events back
// delivers the first of them with the count.
void remove_entry(Bucket *b, Entry *e, Entry *prev) {
    // Unlinked before the callback runs and freed after it, since the callback is handed the event
    // inside the entry.
    qel_queue_remove(&b->entries, e, prev);
    if (e->throttled_count > 0) {
        CH_TRACE(EM, TRACE,
                 "Remove throttle entry, notify throttled event <%.32s, %.32s>, throttled cnt %d",
                 e->event.type, e->event.subtype, e->throttled_count);
        e->event.throttled_count = static_cast<uint32_t>(e->throttled_count);
        if (g_throttle.notify != nullptr) g_throttle.notify(0, e->event_id, &e->event);
    }
    std::free(e);
}

// Walks the whole list: entries stand in order of creation, but repeats push expiry out, so the
// order says nothing about which goes first. The notify callback must not change this bucket's
// entries, as the walk holds on to prev and after.
void remove_expired(Bucket *b, uint64_t now_ms) {
    bool removed = false;
    Entry *prev = nullptr;
    for (Entry *e = first(b); e != nullptr;) {
        Entry *after = next(e);
        // Strictly less: an event seen at 0 ms still holds back a repeat at 300000 ms, but not one
        // at 300001 ms.
        if (e->expiry < now_ms) {
            remove_entry(b, e, prev);
            removed = true;
        } else {
            prev = e;
        }
        e = after;
    }
    if (removed)
        CH_TRACE(EM, TRACE, "Remove expired throttle entry for event %s, entry total count %d",
                 b->group_name, qel_queue_size(&b->entries));
}

// The entry expiring first (the first of equals), evicted to make room.
void evict_earliest(Bucket *b) {
    Entry *victim = nullptr, *victim_prev = nullptr, *prev = nullptr;
    for (Entry *e = first(b); e != nullptr; prev = e, e = next(e)) {
        // A tie keeps the one nearer the head, the newer entry. Eviction can come before the
        // window ends, so a held-back event is then delivered early.
        if (victim == nullptr || e->expiry < victim->expiry) {
            victim = e;
            victim_prev = prev;
        }
    }
    if (victim != nullptr) remove_entry(b, victim, victim_prev);
}

void make_entry(Bucket *b, uint32_t event_id, const ch_event *event, const timespec &now) {
    if (static_cast<uint32_t>(qel_queue_size(&b->entries)) >= g_throttle.capacity)
        evict_earliest(b);
    auto *e = static_cast<Entry *>(std::calloc(1, sizeof(Entry)));
    if (e == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to calloc for event throttle entry.");
        return;
    }
    e->event_id = event_id;
    std::memcpy(&e->event, event, sizeof *event);
    e->expiry = ch_em_clock_msec(&now) + CH_EM_THROTTLE_WINDOW_MSEC;
    e->first_seen = now;
    e->last_seen = now;
    // A null predecessor puts the entry at the head, which keeps the list newest first.
    if (qel_queue_insert(&b->entries, e, nullptr) == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to enqueue for event throttle entry.");
        std::free(e);
    }
}

void free_all() {
    while (auto *b = static_cast<Bucket *>(qel_queue_dequeue(&g_throttle.buckets))) {
        while (void *e = qel_queue_dequeue(&b->entries)) std::free(e);
        std::free(b);
    }
}

}  // namespace

extern "C" {

void ch_em_init_event_throttle(ch_em_throttle_cmp_fn same, ch_em_throttle_notify_fn notify) {
    // Must come before qel_queue_init below, which would otherwise lose the buckets still queued.
    free_all();
    g_throttle.status = 1;
    qel_queue_init(&g_throttle.buckets, 0);
    g_throttle.same = same;
    g_throttle.notify = notify;
    uint32_t limits[2] = {0, 0};
    ch_pf_get_rlimit(limits);
    g_throttle.capacity = limits[1] != 0 ? limits[1] : CH_EM_THROTTLE_DEFAULT_CAPACITY;
}

uint32_t ch_em_do_event_throttle(uint32_t event_id, const ch_event *event) {
    // A profile test message is sent each time it is asked for.
    if (g_throttle.status != 1 || event == nullptr || is_test_event(event)) return 0;
    Bucket *b = find_or_create_bucket(event);
    if (b == nullptr) {
        CH_TRACE(EM, ERROR, "No throttle found in database.");
        return 0;
    }
    const timespec now = ch_em_clock_now();
    const uint64_t now_ms = ch_em_clock_msec(&now);
    // Done before the search, so that an entry whose window is over cannot absorb this event; its
    // own count goes out first.
    remove_expired(b, now_ms);
    for (Entry *e = first(b); e != nullptr; e = next(e)) {
        if (e->event_id != event_id || g_throttle.same == nullptr ||
            !g_throttle.same(event, &e->event))
            continue;
        // Stops at INT32_MAX instead of wrapping, so the count passes 1 just once and the stored
        // event is not replaced later.
        if (e->throttled_count < INT32_MAX) ++e->throttled_count;
        e->expiry = now_ms + CH_EM_THROTTLE_WINDOW_MSEC;
        e->last_seen = now;
        // The first repeat replaces the delivered event. With the same event at 0, 1 and 4
        // minutes, the first is delivered, the second is stored and the third only counted; after
        // minute 9 the stored one goes out with count 2.
        if (e->throttled_count == 1) std::memcpy(&e->event, event, sizeof *event);
        return 1;
    }
    make_entry(b, event_id, event, now);
    return 0;
}

// Without this sweep a held-back event would wait for the next event of its type. It ignores the
// status, so counts gathered before throttling was switched off still go out.
void ch_em_handle_event_throttle_timer(void) {
    const timespec now = ch_em_clock_now();
    const uint64_t now_ms = ch_em_clock_msec(&now);
    for (auto *b = static_cast<Bucket *>(qel_queue_peek_head(&g_throttle.buckets)); b != nullptr;
         b = static_cast<Bucket *>(qel_queue_get_next(b))) {
        remove_expired(b, now_ms);
    }
}

uint8_t ch_em_get_event_throttle_status(void) { return g_throttle.status; }

uint32_t ch_em_set_event_throttle_status(uint32_t status) {
    // Masked before the comparison: 257 counts as 1 and returns 4 when throttling is on.
    const auto value = static_cast<uint8_t>(status & 0xffu);
    if (value == g_throttle.status) return 4;
    g_throttle.status = value;
    return 0;
}

uint32_t ch_em_set_default_event_throttle_status(void) {
    return ch_em_set_event_throttle_status(1);
}

uint32_t ch_em_get_all_et_entry(ch_em_throttle_entry **entries, uint32_t *count) {
    *entries = nullptr;
    *count = 0;
    size_t total = 0;
    for (auto *b = static_cast<Bucket *>(qel_queue_peek_head(&g_throttle.buckets)); b != nullptr;
         b = static_cast<Bucket *>(qel_queue_get_next(b))) {
        total += static_cast<size_t>(qel_queue_size(&b->entries));
    }
    // Returns before calloc could be asked for 0 bytes, so a null below means that memory ran out.
    if (total == 0) return 0;
    auto *out = static_cast<Entry *>(std::calloc(total, sizeof(Entry)));
    if (out == nullptr) return 2;
    size_t i = 0;
    for (auto *b = static_cast<Bucket *>(qel_queue_peek_head(&g_throttle.buckets)); b != nullptr;
         b = static_cast<Bucket *>(qel_queue_get_next(b))) {
        // The second walk must meet exactly the entries counted above, hence the caller's mutex.
        // The copied link still points into the live queue and is not for the reader to follow.
        for (Entry *e = first(b); e != nullptr; e = next(e)) std::memcpy(&out[i++], e, sizeof *e);
    }
    *entries = out;
    *count = static_cast<uint32_t>(total);
    return 0;
}

}  // extern "C"
