// A fresh call-home database for each test: the configuration record, the
// platform's event groups, the profiles with the platform's built-in
// profile, empty statistics and forgetful doubles. The test body runs with
// the database lock held, as every caller of these operations does.
#pragma once

#include <wob/ch_event.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/active_event.h"
#include "db/profile/address.h"
#include "db/config_record.h"
#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "db/mandatory.h"
#include "db/profile/profile.h"
#include "db/profile/subscription.h"
#include "doubles/ds_hooks.h"
#include "doubles/em_registry.h"
#include "doubles/ha_sync.h"

namespace wob::test {

inline constexpr const char *kBuiltin = "ZarvoDUV-1";

inline ch_event_spec make_spec(const char *type, const char *subtype, uint16_t kind,
                               uint32_t severity, const char *param = "",
                               const char *expand = "") {
    ch_event_spec s;
    std::memset(&s, 0, sizeof s);
    std::strncpy(s.event_type, type, sizeof s.event_type - 1);
    std::strncpy(s.event_subtype, subtype, sizeof s.event_subtype - 1);
    s.event_subscribed_type = kind;
    s.event_severity = severity;
    std::strncpy(s.event_param, param, sizeof s.event_param - 1);
    std::strncpy(s.event_expand_part, expand, sizeof s.event_expand_part - 1);
    return s;
}

inline bool same_spec(const ch_event_spec &a, const ch_event_spec &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The profile's entries in queue order.
inline std::vector<ch_profile_event *> entries(ch_profile *p) {
    std::vector<ch_profile_event *> out;
    for (void *e = qel_queue_peek_head(&p->events); e != nullptr; e = qel_queue_get_next(e))
        out.push_back(static_cast<ch_profile_event *>(e));
    return out;
}

// Names of the profile queue in order.
inline std::vector<std::string> profile_names() {
    std::vector<std::string> out;
    for (void *p = qel_queue_peek_head(ch_get_all_profiles_q()); p != nullptr;
         p = qel_queue_get_next(p))
        out.push_back(static_cast<ch_profile *>(p)->name);
    return out;
}

// What a client lists through the iteration of transport's addresses.
inline std::vector<std::string> listed_addrs(ch_profile *p, uint16_t transport) {
    std::vector<std::string> out;
    char buf[201] = {};
    while (ch_get_profile_addr(p, transport, buf) == 0) out.push_back(buf);
    return out;
}

// What a client lists through the subscription iteration.
inline std::vector<ch_event_spec> listed_specs(ch_profile *p) {
    std::vector<ch_event_spec> out;
    ch_event_spec s;
    std::memset(&s, 0, sizeof s);
    while (ch_get_profile_subscribe_event(p, &s) == 0) out.push_back(s);
    return out;
}

// Registration of a profile's subscriptions: service on, contact set.
inline void enable_reporting() {
    ch_set_contact_email("ops@example.net");
    ch_set_service_status(1);
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        doubles::em_reset();
        doubles::ds_reset();
        doubles::ha_reset();
        ch_database_lock();
        ch_init_database();
        ASSERT_EQ(ch_init_event(), 0);
        ch_db_init_stats();
        ASSERT_EQ(ch_init_profiles(), 0);
        doubles::ds_reset();
    }
    void TearDown() override {
        ch_init_profiles_with_param(nullptr);  // frees every profile
        ch_db_init_stats();
        ch_init_active_events();
        ch_database_unlock();
    }

    ch_profile *builtin() { return ch_get_profile(kBuiltin); }
    ch_profile *add(const char *name) {
        EXPECT_EQ(ch_add_profile(name), 0) << name;
        return ch_get_profile(name);
    }
};

// Beside the built-in profile one user profile, "user".
class UserProfileTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        p = add("user");
    }
    ch_profile *p = nullptr;
};

}  // namespace wob::test
