// The shape every manager operation shares: the work between lock and unlock.
#pragma once

#include <wob/ch_db.h>

#include <type_traits>

#include "db/profile/profile.h"
#include "db/result.h"

namespace wob::db {

template <class F>
auto locked(F &&work) {
    ch_database_lock();
    if constexpr (std::is_void_v<decltype(work())>) {
        work();
        ch_database_unlock();
    } else {
        auto result = work();
        ch_database_unlock();
        return result;
    }
}

// work(profile) under the lock for the profile of that name; 18 when none.
template <class F>
int with_profile(const char *name, F &&work) {
    return locked([&]() -> int {
        ch_profile *profile = ch_get_profile(name);
        if (profile == nullptr) return kProfileNotFound;
        return work(profile);
    });
}

}  // namespace wob::db
