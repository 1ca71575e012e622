// A freshly started database for tests that run in a process of their own:
// the lock, the configuration record at its defaults, the platform's event
// groups, the profiles with the built-in one, and the doubles emptied.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/event_group.h"
#include "db/mgr.h"
#include "db/profile_calls.h"
#include "doubles/em_registry.h"
#include "doubles/service_doubles.h"

namespace wob::test {

inline void fresh_service() {
    wob::doubles::em_reset();
    wob::doubles::service_reset();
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
