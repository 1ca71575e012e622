// Test doubles of the database's locked operations and profile lookups that
// notification calls. The collections' database part fills the profile
// fields from profiles set here and takes the real configuration record
// under the real database lock; notification then runs its real collectors.
// Statistics updates and rate-limit checks are recorded; the checks count
// against the real rate limit. Tests only, never in libwob.
#pragma once

#include <wob/ch_notify.h>
#include <wob/ch_pf_types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wob::test {

struct FakeProfile {
    std::string name = "ops";
    uint32_t format = 0;
    uint32_t size_limit = 0;
    bool anonymous = false;
    std::string urls;        // comma-terminated, "" for none
    std::string recipients;  // comma-terminated, "" for none (or no mail server configured)
    uint16_t subscribed_type = 1;
    std::vector<ch_event_action> actions;
};

struct StatsCall {
    std::string profile;
    ch_stats_key key;
    uint32_t count;
    int kind;
};

// What a collection was asked for.
struct Collection {
    std::string profile;
    ch_event event;
    std::string thread;
    uint32_t event_id;
};

class NotifyPeers {
public:
    // Forgets everything: no profile, checks answering 0, no recipients.
    static void reset();
    static void set_profiles(std::vector<FakeProfile> profiles);
    // The event id of a profile's subscription.
    static void subscribe(uint32_t event_id, const std::string &profile);
    static void set_test_check(int rc, uint16_t reasons);
    static void set_send_check(int rc);
    // Names ch_mgr_get_profile_for_ondemand_event_msg hands out (19 when none).
    static void set_qualified(std::vector<std::string> names);

    static std::vector<StatsCall> stats();
    static int rate_checks();
    static std::vector<Collection> collections();
    static int collect_profile_calls();
};

// Makes an action of the event group.
ch_event_action action(const char *command, bool anonymous_allowed);

}  // namespace wob::test
