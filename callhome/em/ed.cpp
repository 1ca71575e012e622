/*
 * Copies published events into a min-heap ordered by round and then arrival, and has a thread run
 * the filter on them. A publish first reserves a place in the slot of the event's type, then
 * inserts under the heap mutex and wakes the thread. The place is given back once the filter has
 * returned, or at once when the insert fails. The two mutexes are never held together, and the
 * filter runs with neither held. ch_em_ed_init has to come first: until it has set the global
 * dispatcher, a publish answers 1.
 */
#include "ed.h"

#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Allocated with calloc and given back with free, so no constructor or destructor runs for it:
// members must stay plain data. The slot pointer is not owned; it points into the Dispatcher.
struct HeapEntry {
    uint64_t round;
    uint64_t sequence;
    ch_em_ed *slot;
    ch_event event;
};

// 1-based binary min-heap of entries by (round, sequence). Not locked: the
// dispatcher guards it with its heap mutex.
class EventQueue {
public:
    EventQueue() = default;
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;

    // 0, or 2 when the array cannot be had.
    uint32_t init() {
        entries_.reset(new (std::nothrow) HeapEntry *[CH_EM_ED_MIN_CAPACITY]());
        if (!entries_) {
            CH_TRACE(EM, ERROR, "Fail to calloc for event queue entry.");
            return 2;
        }
        capacity_ = CH_EM_ED_MIN_CAPACITY;
        used_ = 1;
        count_ = 0;
        return 0;
    }

    // Grows the array first when full: 0, or the resize code (nothing kept).
    uint32_t insert(HeapEntry *e) {
        // used_ is also the index the new entry will get. With 511 entries used_ is 512, one past
        // the last place of a 512 array, so it grows to 1024 first.
        if (used_ >= capacity_) {
            const uint32_t rc = resize(capacity_ * 2);
            if (rc != 0) return rc;
        }
        int32_t i = ++count_;
        ++used_;
        entries_[i] = e;
        // The parent of i is i / 2; an entry put at 5 is compared with 2, then with 1. It rises
        // until its parent comes before it.
        while (i > 1 && !before(entries_[i / 2], entries_[i])) {
            std::swap(entries_[i / 2], entries_[i]);
            i /= 2;
        }
        return 0;
    }

    // The first entry, or null when empty; halves the array once at most a
    // quarter of it is used.
    HeapEntry *take() {
        if (count_ == 0) return nullptr;
        HeapEntry *top = entries_[1];
        // The last entry fills the hole at the root and then sinks to its place. With a single
        // entry both indexes are 1, so the place simply ends up null.
        entries_[1] = entries_[count_];
        entries_[count_] = nullptr;
        --count_;
        --used_;
        sift_down(1);
        // An array of 1024 halves when used_ is down to 256, which leaves half of the new 512
        // free, so the next inserts do not grow it again. A failed shrink can be ignored, because
        // resize then leaves the old array as it was.
        if (capacity_ != CH_EM_ED_MIN_CAPACITY && capacity_ / 4 >= used_) resize(capacity_ / 2);
        return top;
    }

    int32_t count() const { return count_; }
    int32_t capacity() const { return capacity_; }

private:
    // The lower round goes first, and within a round the lower sequence. Sequences are handed out
    // under the heap mutex and advance with each successful insert, so two different entries with
    // the same one are traced as an error.
    bool before(const HeapEntry *a, const HeapEntry *b) const {
        if (a->round != b->round) return a->round < b->round;
        if (a->sequence == b->sequence && a != b)
            CH_TRACE(EM, ERROR, "Error, event entry id should be unique.");
        return a->sequence < b->sequence;
    }

    void sift_down(int32_t i) {
        for (;;) {
            const int32_t left = 2 * i;
            if (left > count_) return;
            int32_t child = left;
            // The earlier child must be the one to move up, or it would end below a later one. The
            // right child may not exist when the entry count is even.
            if (left + 1 <= count_ && !before(entries_[left], entries_[left + 1])) child = left + 1;
            if (before(entries_[i], entries_[child])) return;
            std::swap(entries_[i], entries_[child]);
            i = child;
        }
    }

    uint32_t resize(int32_t capacity) {
        CH_TRACE(EM, TRACE, "Resize event queue to %d", capacity);
        if (capacity < used_) {
            CH_TRACE(EM, ERROR, "Could not resize, too many entries.");
            return 1;
        }
        std::unique_ptr<HeapEntry *[]> grown(new (std::nothrow) HeapEntry *[capacity]());
        if (!grown) {
            CH_TRACE(EM, ERROR, "Fail to calloc for event queue entry.");
            return 2;
        }
        // Copies index 0 too, so every entry keeps its index and the heap order holds without
        // sorting again.
        std::copy_n(entries_.get(), used_, grown.get());
        entries_ = std::move(grown);
        capacity_ = capacity;
        return 0;
    }

    std::unique_ptr<HeapEntry *[]> entries_;
    int32_t used_ = 1;   // entries + 1: index 0 is never used
    int32_t count_ = 0;
    int32_t capacity_ = 0;
};

struct EntryFree {
    void operator()(HeapEntry *entry) const noexcept { std::free(entry); }
};

// Owns the slots, the heap and both locks. The thread and the queued entries keep plain pointers
// into it, so it must not be destroyed once the thread runs.
class Dispatcher {
public:
    explicit Dispatcher(ch_em_ed_filter_fn filter) : filter_(filter) {}
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    void create_all_ed(const ch_event_group *groups, uint32_t count) {
        slots_.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            // The lookup before each creation is what makes groups with the same type share one
            // slot.
            if (find_named(groups[i].type) == nullptr) create_one_ed(groups[i].type);
        }
        for (size_t i = 0; i + 1 < slots_.size(); ++i) slots_[i]->link = slots_[i + 1].get();
        default_slot_ = ch_em_ed{};
    }

    uint32_t init_queue() { return queue_.init(); }

    uint32_t publish(const ch_event *event) {
        std::unique_ptr<HeapEntry, EntryFree> entry(static_cast<HeapEntry *>(std::calloc(1, sizeof(HeapEntry))));
        if (entry == nullptr) {
            CH_TRACE(EM, ERROR, "Fail to calloc for event queue entry.");
            return 2;
        }
        ch_em_ed *slot = find_slot(event->type);
        {
            // The place is taken before the entry is visible to the thread. Counting after the
            // insert would let the thread finish the event and decrement first, taking pending
            // below zero.
            std::lock_guard<std::mutex> lock(ed_mutex_);
            if (slot->pending >= CH_EM_ED_MAX_PENDING) {
                CH_TRACE(EM, TRACE, "ED %s is full.", slot->name);
                return CH_EM_ED_FULL;
            }
            ++slot->pending;
        }
        entry->slot = slot;
        std::memcpy(&entry->event, event, sizeof *event);
        uint32_t rc;
        {
            std::lock_guard<std::mutex> lock(heap_mutex_);
            entry->sequence = sequence_;
            // If round 5 is being served, a type with last_round 7 gets 8, while a type last seen
            // in round 2 gets max(3, 5) = 5 and goes ahead of that burst.
            entry->round = std::max(slot->last_round + 1, served_round_);
            rc = queue_.insert(entry.get());
            // The sequence and the slot's round advance only on success, so a refused event leaves
            // no trace in the ordering.
            if (rc == 0) {
                ++sequence_;
                slot->last_round = entry->round;
                (void)entry.release();  // the queue's, and the dispatcher frees it
            }
        }
        if (rc != 0) {
            release(slot);
            return rc;
        }
        cond_.notify_one();
        return 0;
    }

    [[noreturn]] void run() {
        for (;;) {
            HeapEntry *entry;
            {
                std::unique_lock<std::mutex> lock(heap_mutex_);
                while ((entry = queue_.take()) == nullptr) cond_.wait(lock);
                // New entries get at least this round, so the served round never goes backwards.
                served_round_ = entry->round;
            }
            // The heap mutex is free by now, so publishers can go on during a long filter run. The
            // event still counts as pending until release, which needs entry->slot and so must
            // precede the free.
            filter_(&entry->event);
            release(entry->slot);
            std::free(entry);
        }
    }

    void queue_info(int32_t *count, int32_t *capacity) {
        std::lock_guard<std::mutex> lock(heap_mutex_);
        if (count != nullptr) *count = queue_.count();
        if (capacity != nullptr) *capacity = queue_.capacity();
    }

private:
    // Slot names are cut to 31 characters, so a longer type names no slot.
    ch_em_ed *find_named(const char *type) {
        // Comparing all 32 bytes takes in the terminating null of the slot name, so a type that
        // merely starts with a slot's name does not match.
        for (const auto &s : slots_) {
            if (std::strncmp(s->name, type, sizeof s->name) == 0) return s.get();
        }
        return nullptr;
    }

    // Types without a slot share the default one, and with it a single limit of 200 pending
    // events.
    ch_em_ed *find_slot(const char *type) {
        ch_em_ed *slot = find_named(type);
        return slot != nullptr ? slot : &default_slot_;
    }

    // Failure is traced but not reported: the type then has no slot and its events go to the
    // default one.
    void create_one_ed(const char *type) {
        CH_TRACE(EM, TRACE, "Creating ED for event <%.31s>", type);
        std::unique_ptr<ch_em_ed> slot(new (std::nothrow) ch_em_ed{});
        if (!slot) {
            CH_TRACE(EM, ERROR, "Calloc error for em ed.");
            return;
        }
        std::strncpy(slot->name, type, sizeof slot->name - 1);
        try {
            slots_.push_back(std::move(slot));
        } catch (const std::bad_alloc &) {
            CH_TRACE(EM, ERROR, "Calloc error for em ed.");
        }
    }

    void release(ch_em_ed *slot) {
        std::lock_guard<std::mutex> lock(ed_mutex_);
        --slot->pending;
    }

    ch_em_ed_filter_fn filter_;
    std::vector<std::unique_ptr<ch_em_ed>> slots_;  // fixed after start-up: read unlocked
    ch_em_ed default_slot_{};
    std::mutex ed_mutex_;  // every slot's pending count

    std::mutex heap_mutex_;  // the queue, the sequence, rounds
    std::condition_variable cond_;
    EventQueue queue_;
    uint64_t sequence_ = 0;
    uint64_t served_round_ = 0;  // round of the entry taken last
};

std::atomic<Dispatcher *> g_dispatcher{nullptr};  // set once, lives for the process

void *ed_thread_main(void *arg) { static_cast<Dispatcher *>(arg)->run(); }

}  // namespace

extern "C" {

uint32_t spawn_ed_thread(void) {
    Dispatcher *d = g_dispatcher.load(std::memory_order_acquire);
    if (d == nullptr) return 1;
    return static_cast<uint32_t>(ch_create_thread(ed_thread_main, d, "Call home EM ED"));
}

uint32_t ch_em_ed_init(const ch_event_group *groups, uint32_t count, ch_em_ed_filter_fn filter) {
    if (g_dispatcher.load(std::memory_order_acquire) != nullptr || filter == nullptr ||
        (groups == nullptr && count != 0))
        return 1;
    std::unique_ptr<Dispatcher> d(new (std::nothrow) Dispatcher(filter));
    if (!d) {
        CH_TRACE(EM, ERROR, "Fail to create all ED.");
        return 2;
    }
    try {
        d->create_all_ed(groups, count);
    } catch (const std::bad_alloc &) {
        CH_TRACE(EM, ERROR, "Fail to create all ED.");
        return 2;
    }
    if (const uint32_t rc = d->init_queue(); rc != 0) {
        CH_TRACE(EM, ERROR, "Fail to init event queue.");
        return rc;
    }
    // Must be set before the spawn, since spawn_ed_thread takes the dispatcher from here. The
    // release store pairs with the acquire loads, so a thread that sees the pointer also sees the
    // finished slots and heap.
    g_dispatcher.store(d.get(), std::memory_order_release);
    if (const uint32_t rc = spawn_ed_thread(); rc != 0) {
        CH_TRACE(EM, ERROR, "Fail to spawn ed thread.");
        g_dispatcher.store(nullptr, std::memory_order_release);
        return rc;
    }
    // Ownership passes to the global for good; the returns above still free the dispatcher through
    // d.
    d.release();
    return 0;
}

uint32_t ch_em_ed_publish_event(const ch_event *event) {
    Dispatcher *d = g_dispatcher.load(std::memory_order_acquire);
    if (d == nullptr || event == nullptr) return 1;
    return d->publish(event);
}

void ch_em_ed_get_queue_info(int32_t *count, int32_t *capacity) {
    if (Dispatcher *d = g_dispatcher.load(std::memory_order_acquire); d != nullptr) {
        d->queue_info(count, capacity);
    } else {
        if (count != nullptr) *count = 0;
        if (capacity != nullptr) *capacity = 0;
    }
}

}  // extern "C"
