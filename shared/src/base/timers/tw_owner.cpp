// Which wheel a timer was last started on. Striped by the timer's address,
// so that wheels on different threads rarely meet on one lock; an entry is
// made at a timer's first start and changed only when it moves, so starts
// and stops allocate nothing once a timer has run.
#include "tw_internal.h"

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace qel::tw {

namespace {

struct Stripe {
    std::mutex mu;
    std::unordered_map<const qel_tw_timer_basic *, qel_tw *> wheel_of;
};

constexpr size_t kStripes = 64;

// Never destroyed: a wheel may be destroyed during the process's exit.
Stripe *stripes() noexcept {
    static Stripe *s = new (std::nothrow) Stripe[kStripes];
    return s;
}

Stripe *stripe_of(const qel_tw_timer_basic *t) noexcept {
    Stripe *s = stripes();
    if (s == nullptr) return nullptr;
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(t)) >> 3) * 0x9e3779b97f4a7c15ull;
    return &s[h >> 58];
}

}  // namespace

// The entry is read under the stripe's lock, and a wheel drops its entries
// under the same locks before it is freed: the wheel named is alive while
// the stripe is held, so trying its mutex there is safe. Waiting for it is
// not (its holder may need this stripe), hence kBusy.
Owner lock_owner(const qel_tw_timer_basic *t, qel_tw *held, qel_tw **other) noexcept {
    *other = nullptr;
    Stripe *s = stripe_of(t);
    if (s == nullptr) return Owner::kNone;
    std::lock_guard lock(s->mu);
    auto it = s->wheel_of.find(t);
    if (it == s->wheel_of.end()) return Owner::kNone;
    if (it->second == held) return Owner::kHeld;
    *other = it->second;
    return pthread_mutex_trylock(&it->second->mutex) == 0 ? Owner::kLocked : Owner::kBusy;
}

bool set_owner(const qel_tw_timer_basic *t, qel_tw *w) noexcept {
    Stripe *s = stripe_of(t);
    if (s == nullptr) return false;
    std::lock_guard lock(s->mu);
    try {
        s->wheel_of.insert_or_assign(t, w);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void forget_owner(const qel_tw *w) noexcept {
    Stripe *s = stripes();
    if (s == nullptr) return;
    for (size_t i = 0; i < kStripes; ++i) {
        std::lock_guard lock(s[i].mu);
        std::erase_if(s[i].wheel_of, [w](const auto &e) { return e.second == w; });
    }
}

}  // namespace qel::tw
