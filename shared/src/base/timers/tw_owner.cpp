// Which wheel a timer was last started on, and which ticks of wheels it has
// left still run its handler. Striped by the timer's address, so that wheels
// on different threads rarely meet on one lock; each stripe is a flat
// open-addressed table (one cache line touched per look-up). An entry is
// made at a timer's first start and changed only when it moves, so starts
// and stops allocate nothing once a timer has run. A destroyed wheel's
// entries keep their timer with no wheel until the table is rebuilt. The
// ticks whose timer left their wheel while its handler ran are few and
// short-lived: each stripe lists them for all its timers, and the list is
// empty nearly always.
#include "tw_internal.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace qel::tw {

namespace {

using qel::timers::alive;
using qel::timers::on_this_thread;

struct Entry {
    const qel_tw_timer_basic *timer;  // null: never used
    qel_tw *wheel;                    // null: its wheel was destroyed
};

struct Stripe {
    std::mutex mu;
    Entry *entries = nullptr;
    size_t mask = 0;  // capacity - 1, a power of two less one
    size_t used = 0;  // entries with a timer
    // Ticks running the handler of a timer of this stripe that has left
    // their wheel, until the handler returns (through Frame::next_away).
    Frame *away = nullptr;
    // Stops waiting for one of those handlers (wait_away), and the fork
    // generation they count in.
    pthread_cond_t left = PTHREAD_COND_INITIALIZER;
    uint32_t waiters = 0;
    uint32_t waiters_gen = 0;

    Entry *find(const qel_tw_timer_basic *t, uint64_t h) const {
        if (entries == nullptr) return nullptr;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            if (entries[i].timer == t) return &entries[i];
            if (entries[i].timer == nullptr) return nullptr;
        }
    }
};

constexpr size_t kStripes = 64;
constexpr size_t kFirstCapacity = 64;

// Timers lie in arrays or pools more often than not, and are started and
// stopped in runs: a 4 KiB region of addresses goes to one stripe, at an
// offset of its own, and its timers take slots in address order, so that a
// run of them walks the table as it walks the timers.
uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

uint64_t hash_of(const qel_tw_timer_basic *t) {
    const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(t));
    return mix(a >> 12);
}

// Never destroyed: a wheel may be destroyed during the process's exit.
Stripe *stripes() noexcept {
    static Stripe *s = new (std::nothrow) Stripe[kStripes];
    return s;
}

Stripe *stripe_of(uint64_t h) noexcept {
    Stripe *s = stripes();
    return s == nullptr ? nullptr : &s[h >> 58];
}

// The first slot to try for the timer (masked by the caller).
uint64_t slot_hash(const qel_tw_timer_basic *t, uint64_t h) {
    return h + (uint64_t(reinterpret_cast<uintptr_t>(t)) >> 3);
}

// Rebuilds the table with room for one more entry, keeping only the
// entries whose wheel is alive: false without memory.
bool grow(Stripe &s) {
    size_t live = 0;
    for (size_t i = 0; s.entries != nullptr && i <= s.mask; ++i) live += s.entries[i].wheel != nullptr;
    size_t cap = kFirstCapacity;
    while (cap < 2 * (live + 1)) cap *= 2;
    auto *fresh = new (std::nothrow) Entry[cap];
    if (fresh == nullptr) return false;
    std::memset(static_cast<void *>(fresh), 0, cap * sizeof(Entry));
    for (size_t i = 0; s.entries != nullptr && i <= s.mask; ++i) {
        const Entry &e = s.entries[i];
        if (e.wheel == nullptr) continue;
        size_t j = slot_hash(e.timer, hash_of(e.timer)) & (cap - 1);
        while (fresh[j].timer != nullptr) j = (j + 1) & (cap - 1);
        fresh[j] = e;
    }
    delete[] s.entries;
    s.entries = fresh;
    s.mask = cap - 1;
    s.used = live;
    return true;
}

// Makes or finds the timer's entry: null without memory.
// REQUIRES: the stripe's lock.
Entry *entry_for(Stripe &s, const qel_tw_timer_basic *t, uint64_t h) noexcept {
    if (Entry *e = s.find(t, slot_hash(t, h))) return e;
    if (2 * (s.used + 1) > s.mask + 1 && !grow(s)) return nullptr;
    size_t i = slot_hash(t, h) & s.mask;
    while (s.entries[i].timer != nullptr) i = (i + 1) & s.mask;
    s.entries[i] = {t, nullptr};
    ++s.used;
    return &s.entries[i];
}

// The stripe's listed ticks of threads a forked child lacks are dropped:
// their handlers never return there.
// REQUIRES: the stripe's lock.
void drop_lost(Stripe &s) {
    for (Frame **p = &s.away; *p != nullptr;) {
        if (alive(&(*p)->scope))
            p = &(*p)->next_away;
        else
            *p = (*p)->next_away;
    }
}

// Calls fn for each listed tick that runs t's handler on another thread:
// whether there is one. REQUIRES: the stripe's lock.
template <class Fn>
bool each_away_elsewhere(Stripe &s, const qel_tw_timer_basic *t, Fn &&fn) {
    drop_lost(s);
    bool any = false;
    for (Frame *f = s.away; f != nullptr; f = f->next_away) {
        if (f->delivering != t || on_this_thread(&f->scope)) continue;
        fn(f);
        any = true;
    }
    return any;
}

// Whether a listed tick runs t's handler. REQUIRES: the stripe's lock.
bool any_away(const Stripe &s, const qel_tw_timer_basic *t) {
    for (const Frame *f = s.away; f != nullptr; f = f->next_away)
        if (f->delivering == t) return true;
    return false;
}

// Lists w's ticks that run t's handler.
// REQUIRES: the stripe's lock, and w's mutex.
void list_away(Stripe &s, qel_tw *w, const qel_tw_timer_basic *t) {
    for (Frame *f = w->frames; f != nullptr; f = f->next) {
        if (f->delivering != t || f->away || !alive(&f->scope)) continue;
        f->away = true;
        f->next_away = s.away;
        s.away = f;
    }
}

// The stops waiting on the stripe; those of threads a forked child does not
// have are forgotten there. REQUIRES: the stripe's lock.
uint32_t &waiters(Stripe &s) {
    if (qel::timers::renew_after_fork(&s.left, &s.waiters_gen)) s.waiters = 0;
    return s.waiters;
}

// The stripe of t, locked (none without memory).
struct Locked {
    const qel_tw_timer_basic *timer;
    uint64_t hash;
    Stripe *stripe;
    std::unique_lock<std::mutex> lock;

    explicit Locked(const qel_tw_timer_basic *t)
        : timer(t), hash(hash_of(t)), stripe(stripe_of(hash)) {
        if (stripe != nullptr) lock = std::unique_lock(stripe->mu);
    }
    // The wheel the timer was last started on, or null.
    qel_tw *wheel() const {
        const Entry *e = stripe->find(timer, slot_hash(timer, hash));
        return e != nullptr ? e->wheel : nullptr;
    }
};

}  // namespace

// The entry is read under the stripe's lock, and a wheel drops its entries
// under the same locks before it is freed: the wheel named is alive while
// the stripe is held, so trying its mutex there is safe. Waiting for it is
// not (its holder may need this stripe), hence kBusy. A timer no wheel
// holds is claimed for the held one in the same step: two first starts on
// two wheels must not both find it free.
Owner lock_owner(const qel_tw_timer_basic *t, qel_tw *held, qel_tw **other, bool claim,
                 bool *away) noexcept {
    *other = nullptr;
    *away = false;
    const uint64_t h = hash_of(t);
    Stripe *s = stripe_of(h);
    if (s == nullptr) return claim ? Owner::kNoMemory : Owner::kNone;
    std::lock_guard lock(s->mu);
    *away = s->away != nullptr && any_away(*s, t);
    Entry *e = claim ? entry_for(*s, t, h) : s->find(t, slot_hash(t, h));
    if (e == nullptr) return claim ? Owner::kNoMemory : Owner::kNone;
    if (e->wheel == nullptr) {
        // A wheel being destroyed has dropped its entries: it takes none.
        if (!claim || held == nullptr || (held->flags & QEL_TW_FLAG_INIT) == 0)
            return Owner::kNone;
        e->wheel = held;
        return Owner::kHeld;
    }
    if (e->wheel == held) return Owner::kHeld;
    *other = e->wheel;
    return pthread_mutex_trylock(&e->wheel->mutex) == 0 ? Owner::kLocked : Owner::kBusy;
}

bool set_owner(const qel_tw_timer_basic *t, qel_tw *w, qel_tw *from) noexcept {
    const uint64_t h = hash_of(t);
    Stripe *s = stripe_of(h);
    if (s == nullptr) return false;
    std::lock_guard lock(s->mu);
    Entry *e = entry_for(*s, t, h);
    if (e == nullptr) return false;
    if (from != nullptr && from != w) list_away(*s, from, t);
    e->wheel = w;
    return true;
}

void forget_owner(qel_tw *w) noexcept {
    Stripe *s = stripes();
    if (s == nullptr) return;
    // The handlers its ticks run now go on after it has let go of their
    // timers.
    for (Frame *f = w->frames; f != nullptr; f = f->next) {
        if (f->delivering == nullptr || f->away) continue;
        Locked locked(f->delivering);
        if (locked.stripe != nullptr && locked.wheel() == w)
            list_away(*locked.stripe, w, f->delivering);
    }
    for (size_t k = 0; k < kStripes; ++k) {
        std::lock_guard lock(s[k].mu);
        for (size_t i = 0; s[k].entries != nullptr && i <= s[k].mask; ++i)
            if (s[k].entries[i].wheel == w) s[k].entries[i].wheel = nullptr;
    }
}

// Under the stripe's lock, as a start that claims the timer reads the
// voiding only after its claim: a claim since the caller's look-up is seen
// here, and a later one sees what this wrote.
std::optional<bool> void_away(qel_tw_timer_basic *t, const qel_tw *owner) noexcept {
    Locked locked(t);
    if (locked.stripe == nullptr) return false;
    if (locked.wheel() != owner) return std::nullopt;
    const bool any = each_away_elsewhere(*locked.stripe, t, [t](Frame *f) {
        qel::timers::void_restarts(&f->scope, t);
    });
    if (any) mark_stopped(t);
    return any;
}

void unvoid_away(const qel_tw_timer_basic *t) noexcept {
    Locked locked(t);
    if (locked.stripe == nullptr) return;
    for (Frame *f = locked.stripe->away; f != nullptr; f = f->next_away)
        if (f->delivering == t) qel::timers::unvoid(&f->scope, t);
}

// The handlers waited for may take any lock but the stripe's, which they
// take last: this thread holds no other, and no stop, destroy or free waits
// for one that waits here.
void wait_away(const qel_tw_timer_basic *t) noexcept {
    Locked locked(t);
    if (locked.stripe == nullptr) return;
    Stripe &s = *locked.stripe;
    ++waiters(s);
    while (each_away_elsewhere(s, t, [](Frame *) {}))
        pthread_cond_wait(&s.left, s.mu.native_handle());
    --waiters(s);
}

void leave_away(Frame *f) noexcept {
    Locked locked(f->delivering);
    f->away = false;
    if (locked.stripe == nullptr) return;
    for (Frame **p = &locked.stripe->away; *p != nullptr; p = &(*p)->next_away) {
        if (*p == f) {
            *p = f->next_away;
            break;
        }
    }
    if (waiters(*locked.stripe) != 0) pthread_cond_broadcast(&locked.stripe->left);
}

}  // namespace qel::tw
