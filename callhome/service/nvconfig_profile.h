// The walks the document writer makes over profiles and subscriptions.
// REQUIRES: the database lock.
#pragma once

#include <wob/ch_db.h>

#include "db/profile/profile.h"
#include "db/queue_walk.h"

namespace wob::db {

inline const char *profile_name(const ch_profile *p) { return p->name; }

// In the order of the profile queue.
template <class Fn>
void for_each_profile(Fn &&fn) {
    queue_for_each<ch_profile>(*ch_get_all_profiles_q(), [&](ch_profile &p) { fn(&p); });
}

// In queue order, the test subscription included.
template <class Fn>
void for_each_subscription(ch_profile *p, Fn &&fn) {
    queue_for_each<ch_profile_event>(p->events, [&](ch_profile_event &e) { fn(e.spec); });
}

}  // namespace wob::db
