// What the client API's tests share: a started service in a child process
// and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

#include <wob/ch_lib.h>

#include "doubles/service_double.h"
#include "test_support.h"

namespace wob::test {

// Runs body in a child process after a successful ch_lib_start, in a
// fresh working directory (the platform stores the configuration there).
inline void in_started_service(const std::function<void()> &body) {
    const auto r = qel::test::run_in_child([&] {
        qel::test::TempDir dir("wob_ipc");
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        ASSERT_EQ(ch_lib_start(), 0u);
        doubles::clear_service_calls();
        body();
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

inline ch_mail_server mail_server(const char *name, uint32_t priority) {
    ch_mail_server m{};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.priority = priority;
    return m;
}

inline ch_event_spec event_spec(const char *type, const char *subtype) {
    ch_event_spec s{};
    std::snprintf(s.event_type, sizeof s.event_type, "%s", type);
    std::snprintf(s.event_subtype, sizeof s.event_subtype, "%s", subtype);
    s.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
    s.event_severity = 1;
    return s;
}

inline ch_stats_entry stats_entry(const char *type, const char *subtype, uint32_t success) {
    ch_stats_entry e{};
    std::snprintf(e.key.event_type, sizeof e.key.event_type, "%s", type);
    std::snprintf(e.key.event_subtype, sizeof e.key.event_subtype, "%s", subtype);
    e.key.transport_method = 2;
    e.key.subscribed_type = 1;
    e.success = success;
    e.last_success.tv_sec = 1700000000;
    return e;
}

}  // namespace wob::test
