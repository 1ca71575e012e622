// A freshly started database for tests that run in a process of their own:
// the lock, the configuration record at its defaults, the platform's event
// groups, the profiles with the built-in one, and the doubles of what it
// reaches above it handed over and emptied.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "db/mgr/mgr.h"
#include "db/profile/profile.h"
#include "doubles/ds_hooks.h"
#include "doubles/em_registry.h"
#include "doubles/ha_sync.h"

namespace wob::test {

inline void fresh_database() {
    wob::doubles::em_reset();
    wob::doubles::ds_reset();
    wob::doubles::ha_reset();
    ASSERT_EQ(ch_mgr_init(), 0);
    ch_init_database();
    ch_db_init_stats();
    ASSERT_EQ(ch_init_event(), 0);
    ASSERT_EQ(ch_init_profiles(), 0);
}

inline std::string builtin_name() {
    char name[32] = "";
    ch_database_lock();
    ch_get_duv_profile_name(name);
    ch_database_unlock();
    return name;
}

}  // namespace wob::test
