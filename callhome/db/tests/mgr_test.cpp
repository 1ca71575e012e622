// The manager layer: every family under the one lock, both VRFs, the
// notify-info collection around the lock, the on-demand test and check.
// Each case runs in a child process on a freshly started database.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <pthread.h>

#include "db/notify_info.h"
#include "fresh_db.h"
#include "test_support.h"
#include "trace_capture.h"

namespace {

using wob::test::builtin_name;
using wob::test::fresh_database;

// Runs a case in a child process after fresh_database(). The database and its mutex are global, so
// a case that changed settings or left the lock held would otherwise disturb the ones after it.
void in_child(const std::function<void()> &fn) {
    const auto r = qel::test::run_in_child([&] {
        fresh_database();
        fn();
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

// Tells whether the database mutex can be taken, and gives it back at once. Trying instead of
// waiting turns a lock that an operation forgot to release into a failed check, not a test that
// hangs.
bool lock_free() {
    if (pthread_mutex_trylock(&ch_database_mutex) != 0) return false;
    pthread_mutex_unlock(&ch_database_mutex);
    return true;
}

// Names too long for their fields are cut and stay terminated. The kind is 1 unless given, the
// value the collected stats key shows later for an event's subscription.
ch_event_spec spec(const char *type, const char *subtype, uint16_t kind = 1) {
    ch_event_spec s{};
    std::snprintf(s.event_type, sizeof s.event_type, "%s", type);
    std::snprintf(s.event_subtype, sizeof s.event_subtype, "%s", subtype);
    s.event_subscribed_type = kind;
    s.event_severity = 1;
    return s;
}

TEST(Mgr, ProfileOperationsOnAnUnknownNameAnswer18AndFreeTheLock) {
    in_child([] {
        // The outputs start at 77, and the address at "kept", so that any write by a failing
        // getter shows after the loop.
        uint8_t u8 = 77;
        uint16_t u16 = 77;
        uint32_t u32 = 77;
        char addr[201] = "kept";
        ch_event_spec s = spec("environment", "");
        ch_stats_entry entry{};
        const char *n = "nope";
        // Each row is one call on the same unknown name, bound to the shared outputs by reference.
        // An operation added to the manager that takes a profile name belongs here too.
        const std::pair<const char *, std::function<int()>> rows[] = {
            {"get status", [&] { return ch_mgr_get_profile_status(n, &u8); }},
            {"is duv", [&] { return ch_mgr_is_profile_duv(n, &u8); }},
            {"get anonymous", [&] { return ch_mgr_get_profile_anonymous(n, &u8); }},
            {"get report data", [&] { return ch_mgr_get_profile_report_data(n, &u16); }},
            {"get format", [&] { return ch_mgr_get_profile_msg_format(n, &u32); }},
            {"get size limit", [&] { return ch_mgr_get_profile_msg_size_limit(n, &u32); }},
            {"get transport", [&] { return ch_mgr_get_profile_transport_method(n, &u16); }},
            {"set status", [&] { return ch_mgr_set_profile_status(n, 1); }},
            {"reset status", [&] { return ch_mgr_set_default_profile_status(n); }},
            {"set anonymous", [&] { return ch_mgr_set_profile_anonymous(n, 1); }},
            {"reset anonymous", [&] { return ch_mgr_set_default_profile_anonymous(n); }},
            {"set report data", [&] { return ch_mgr_set_profile_report_data(n, 1); }},
            {"reset report data", [&] { return ch_mgr_set_default_profile_report_data(n); }},
            {"set format", [&] { return ch_mgr_set_profile_msg_format(n, 1); }},
            {"reset format", [&] { return ch_mgr_set_default_profile_msg_format(n); }},
            {"set size limit", [&] { return ch_mgr_set_profile_msg_size_limit(n, 9); }},
            {"reset size limit", [&] { return ch_mgr_set_default_profile_msg_size_limit(n); }},
            {"set transport", [&] { return ch_mgr_set_profile_transport_method(n, 2); }},
            {"reset transport", [&] { return ch_mgr_set_default_profile_transport_method(n); }},
            {"get addr", [&] { return ch_mgr_get_profile_addr(n, 1, addr); }},
            {"reset addr", [&] { return ch_mgr_set_default_profile_addr(n, 1); }},
            {"set addr", [&] { return ch_mgr_set_profile_addr(n, 1, 1, "a@x"); }},
            {"remove all addr", [&] { return ch_mgr_set_profile_addr(n, 0, 1, "all"); }},
            {"get subscription", [&] { return ch_mgr_get_profile_subscribe_event(n, &s); }},
            {"set subscription", [&] { return ch_mgr_set_profile_subscribe_event(n, 1, &s); }},
            {"reset subscriptions", [&] { return ch_mgr_set_default_profile_subscribe_event(n); }},
            {"remove", [&] { return ch_mgr_rm_profile(n); }},
            {"remove ALL", [&] { return ch_mgr_rm_profile("ALL"); }},
            {"reset", [&] { return ch_mgr_set_default_profile(n); }},
            {"stats", [&] { return ch_mgr_get_stats_entry(n, &entry); }},
            {"test", [&] { return ch_mgr_ondemand_test_profile(n, &u16); }},
        };
        for (const auto &[what, call] : rows) {
            EXPECT_EQ(call(), 18) << what;
            // Checked after each call and not once at the end, so the message names the operation
            // that kept the lock.
            EXPECT_TRUE(lock_free()) << what;
        }
        EXPECT_EQ(u8, 77);
        EXPECT_EQ(u16, 77);
        EXPECT_EQ(u32, 77u);
        EXPECT_STREQ(addr, "kept");
        // The existence query answers 0 for an unknown name, not 18, because here a missing
        // profile is a normal result.
        EXPECT_EQ(ch_mgr_is_profile_exist(n), 0);
        EXPECT_TRUE(lock_free());
    });
}

TEST(Mgr, ProfileFamiliesReachTheirOperations) {
    in_child([] {
        ASSERT_EQ(ch_mgr_add_profile("p1"), 0);
        // Names are compared without case, so "P1" is already taken by "p1" and answers 17. The
        // next calls set the format through one spelling and read it through the other.
        EXPECT_EQ(ch_mgr_add_profile("P1"), 17);
        EXPECT_EQ(ch_mgr_is_profile_exist("P1"), 1);
        EXPECT_EQ(ch_mgr_set_profile_msg_format("P1", 2), 0);
        uint32_t format = 0;
        EXPECT_EQ(ch_mgr_get_profile_msg_format("p1", &format), 0);
        EXPECT_EQ(format, 2u);
        EXPECT_EQ(ch_mgr_set_profile_addr("p1", 1, 1, "a@x"), 0);
        EXPECT_EQ(ch_mgr_set_profile_addr("p1", 1, 1, "b@x"), 0);
        // Index 0 with "all" removes every address of the method. Two were stored, and the first
        // position then answers 6.
        EXPECT_EQ(ch_mgr_set_profile_addr("p1", 0, 1, "all"), 0);
        char addr[201] = "";
        EXPECT_EQ(ch_mgr_get_profile_addr("p1", 1, addr), 6);
        uint8_t duv = 0;
        EXPECT_EQ(ch_mgr_is_profile_duv(builtin_name().c_str(), &duv), 0);
        EXPECT_EQ(duv, 1);
        EXPECT_EQ(ch_mgr_rename_profile("p1", "p2"), 0);
        EXPECT_EQ(ch_mgr_copy_profile("p2", "p3"), 0);
        // Removes p2 and p3 but keeps the built-in profile, which also refuses removal by its own
        // name with 20. With no user profile left the same word answers 18, as the table of the
        // previous test shows.
        EXPECT_EQ(ch_mgr_rm_profile("all"), 0);
        EXPECT_EQ(ch_mgr_is_profile_exist("p2"), 0);
        EXPECT_EQ(ch_mgr_is_profile_exist(builtin_name().c_str()), 1);
        EXPECT_EQ(ch_mgr_rm_profile(builtin_name().c_str()), 20);
        ch_stats_entry entry{};
        // An empty or null name is not treated as an unknown profile, which would answer 18; both
        // answer 6 here.
        EXPECT_EQ(ch_mgr_get_stats_entry("", &entry), 6);
        EXPECT_EQ(ch_mgr_get_stats_entry(nullptr, &entry), 6);
        EXPECT_TRUE(lock_free());
    });
}

TEST(Mgr, GlobalSettingsAndBothVrfs) {
    in_child([] {
        wob::test::TraceCapture trace;
        EXPECT_EQ(ch_mgr_set_contact_email(nullptr), 26);
        EXPECT_TRUE(trace.has("CH-MGR-ERROR", "invalid contact email"));
        // The null address is refused before the lock is taken, so no lock message may have been
        // traced.
        EXPECT_FALSE(trace.has("CH-MGR-DETAIL", "lock call-home database mutex."));
        // A limit of 61 is refused with 28, while 30 is accepted and read back.
        EXPECT_EQ(ch_mgr_set_rate_limit(61), 28);
        EXPECT_EQ(ch_mgr_set_rate_limit(30), 0);
        EXPECT_EQ(ch_mgr_get_rate_limit(), 30u);

        char http[256], email[256];
        // Reads both VRFs into one string, HTTP first, so that a single comparison shows whether
        // they moved together.
        auto vrfs = [&] {
            ch_mgr_get_vrf(http);
            ch_mgr_get_email_vrf(email);
            return std::string(http) + "|" + email;
        };
        EXPECT_EQ(ch_mgr_set_vrf("v1"), 0);
        EXPECT_EQ(vrfs(), "v1|v1");
        // The answer is 4 just when neither VRF changes. In the calls below one of them already
        // matches, and the result must still be 0.
        EXPECT_EQ(ch_mgr_set_vrf("v1"), 4);
        // The HTTP VRF already matches: the e-mail VRF still follows.
        EXPECT_EQ(ch_mgr_set_email_vrf("other"), 0);
        EXPECT_EQ(ch_mgr_set_vrf("v1"), 0);
        EXPECT_EQ(vrfs(), "v1|v1");
        EXPECT_EQ(ch_mgr_set_http_vrf(""), 0);
        // The HTTP VRF is empty already and the e-mail VRF is still "v1", so this succeeds through
        // the second one alone. Repeating it changes neither and answers 4.
        EXPECT_EQ(ch_mgr_set_default_vrf(), 0);
        EXPECT_EQ(vrfs(), "|");
        EXPECT_EQ(ch_mgr_set_default_vrf(), 4);

        ch_mail_server s{"mx.example.org", 5};
        EXPECT_EQ(ch_mgr_set_mail_server(&s, 1), 0);
        // The record is input and output at once: zeroed it asks for the first server, and handed
        // back with a name it asks for the one after. With a single server stored, the second call
        // answers 6.
        ch_mail_server it{};
        EXPECT_EQ(ch_mgr_get_mail_server(&it), 0);
        EXPECT_STREQ(it.name, "mx.example.org");
        EXPECT_EQ(ch_mgr_get_mail_server(&it), 6);

        EXPECT_EQ(ch_mgr_set_default_all_config(), 0);
        EXPECT_EQ(ch_mgr_get_rate_limit(), 20u);
        const auto calls = wob::doubles::ds_calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().hook, "set_all_default");
        // The engine is told of the full reset after the lock has been released, unlike the other
        // database work of the call.
        EXPECT_FALSE(calls.back().lock_held);
        EXPECT_TRUE(lock_free());
    });
}

// A user profile "p" that can send by HTTP, with the service ready, and its
// registered subscription of the given group.
uint32_t ready_profile_with(const ch_event_spec &s) {
    // These are EXPECT checks because the ASSERT macros return without a value and cannot be used
    // in a function that returns an id.
    EXPECT_EQ(ch_mgr_set_contact_email("ops@example.org"), 0);
    EXPECT_EQ(ch_mgr_set_service_status(1), 0);
    EXPECT_EQ(ch_mgr_add_profile("p"), 0);
    EXPECT_EQ(ch_mgr_set_profile_transport_method("p", 2), 0);
    EXPECT_EQ(ch_mgr_set_profile_addr("p", 1, 2, "https://h.example/"), 0);
    // The setter takes a pointer it may write through, so it gets a copy of the const spec.
    ch_event_spec copy = s;
    EXPECT_EQ(ch_mgr_set_profile_subscribe_event("p", 1, &copy), 0);
    // Registrations may include others than the one just made, so the id is found by event type
    // and not by position.
    for (const auto &r : wob::doubles::em_registrations())
        if (std::strcmp(r.spec.event_type, s.event_type) == 0) return r.id;
    ADD_FAILURE() << "not registered";
    return 0;
}

// Zeroed, so the pointers a collector never fills are null and ch_clean_notify_info skips them. It
// comes from calloc because that function also frees the record itself.
ch_notify_info *new_info() {
    return static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info)));
}

// The part of a message's notify info the database fills under its lock;
// notification runs the collectors after it.
TEST(MgrCollect, AnEventsProfilePartIsFilledUnderTheLock) {
    in_child([] {
        const uint32_t id = ready_profile_with(spec("environment", ""));
        ch_notify_info *info = new_info();
        // The event type must be set before collecting, since the group and its commands are
        // looked up by it.
        std::snprintf(info->event.type, sizeof info->event.type, "environment");
        ch_event_action *actions = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(ch_mgr_collect_event_profile_part(info, id, &actions, &count), 0);
        EXPECT_STREQ(info->send_info.profile_name, "p");
        // Each entry of the list ends with a comma, the last one too. The profile sends by method
        // 2 alone, so the recipient list stays null.
        EXPECT_STREQ(info->send_info.url_list, "https://h.example/,");
        EXPECT_EQ(info->send_info.recipient_list, nullptr);
        EXPECT_EQ(info->send_info.stats_key.subscribed_type, 1);
        EXPECT_STREQ(info->config.contact_email, "ops@example.org");
        EXPECT_EQ(count, 2u);  // the group's two commands
        ASSERT_NE(actions, nullptr);
        // The actions are returned beside the record and not inside it, so the caller frees them
        // separately.
        std::free(actions);
        ch_clean_notify_info(info);
        EXPECT_TRUE(lock_free());

        // On demand: subscribed type 8.
        info = new_info();
        std::snprintf(info->event.type, sizeof info->event.type, "environment");
        // The profile is chosen by name, without regard to case, in place of an active event's id.
        ASSERT_EQ(ch_mgr_collect_ondemand_profile_part(info, "P", &actions, &count), 0);
        EXPECT_EQ(info->send_info.stats_key.subscribed_type, 8);
        std::free(actions);
        ch_clean_notify_info(info);
        info = new_info();
        EXPECT_EQ(ch_mgr_collect_ondemand_profile_part(info, "nope", &actions, &count), 18);
        ch_clean_notify_info(info);
        EXPECT_TRUE(lock_free());
    });
}

TEST(MgrCollect, FailuresAnswerTheirCodes) {
    // Each case starts from a setup that would succeed; arrange then spoils one thing, either the
    // id, the event or a setting of the profile, so the code can come from that cause alone.
    struct Case {
        const char *what;
        std::function<void(uint32_t &, ch_event &)> arrange;
        int rc;
    };
    const Case cases[] = {
        {"no active event", [](uint32_t &id, ch_event &) { id = 9999; }, 1},
        {"no call-home data",
         [](uint32_t &, ch_event &) { EXPECT_EQ(ch_mgr_set_profile_report_data("p", 0), 0); }, 8},
        {"e-mail only without a mail server",
         [](uint32_t &, ch_event &) { EXPECT_EQ(ch_mgr_set_profile_transport_method("p", 1), 0); }, 11},
        {"event of no group",
         [](uint32_t &, ch_event &e) { std::snprintf(e.type, sizeof e.type, "nogroup"); }, 22},
    };
    for (const Case &c : cases) {
        in_child([&] {
            uint32_t id = ready_profile_with(spec("environment", ""));
            ch_notify_info *info = new_info();
            std::snprintf(info->event.type, sizeof info->event.type, "environment");
            // Runs after the id and the type are set, because two of the cases overwrite them.
            c.arrange(id, info->event);
            ch_event_action *actions = nullptr;
            uint32_t count = 0;
            EXPECT_EQ(ch_mgr_collect_event_profile_part(info, id, &actions, &count), c.rc) << c.what;
            // Null if the collection failed before it reached the actions, which free accepts.
            std::free(actions);
            EXPECT_TRUE(lock_free()) << c.what;
            ch_clean_notify_info(info);
        });
    }
}

TEST(MgrOndemand, TheTestFlagsNameEveryReason) {
    in_child([] {
        ASSERT_EQ(ch_mgr_add_profile("p"), 0);
        ASSERT_EQ(ch_mgr_set_profile_status("p", 0), 0);
        uint16_t flags = 0;
        EXPECT_EQ(ch_mgr_ondemand_test_profile("p", &flags), 44);
        // The five reasons are separate bits that add up to 31, so the test does not stop at the
        // first one it finds.
        EXPECT_EQ(flags, 1 + 2 + 4 + 8 + 16);
        ASSERT_EQ(ch_mgr_set_profile_status("p", 1), 0);
        ASSERT_EQ(ch_mgr_set_contact_email("ops@example.org"), 0);
        ASSERT_EQ(ch_mgr_set_service_status(1), 0);
        EXPECT_EQ(ch_mgr_ondemand_test_profile("p", &flags), 44);
        // Enabling the profile, setting the contact e-mail and turning the service on clear 1, 2
        // and 4, which leaves 31 - 7 = 24.
        EXPECT_EQ(flags, 8 + 16);
        ASSERT_EQ(ch_mgr_set_profile_transport_method("p", 2), 0);
        ASSERT_EQ(ch_mgr_set_profile_addr("p", 1, 2, "https://h.example/"), 0);
        ch_event_spec s = spec("environment", "");
        ASSERT_EQ(ch_mgr_set_profile_subscribe_event("p", 1, &s), 0);
        // A value that is not zero, so the check below proves that success writes the flags and
        // does not leave them as they were.
        flags = 99;
        EXPECT_EQ(ch_mgr_ondemand_test_profile("p", &flags), 0);
        EXPECT_EQ(flags, 0);
        EXPECT_TRUE(lock_free());
    });
}

TEST(MgrOndemand, TheSendCheckAppliesItsRulesInOrder) {
    // Several cases break more than one rule on purpose: the expected code is that of the rule
    // checked first, so the order of the checks is part of what is tested.
    struct Case {
        const char *what;
        std::function<void()> arrange;
        const char *type;
        const char *subtype;
        const char *profile;
        int rc;
    };
    // The complete setup, under which the check answers 0. Most rows run it and then undo one
    // condition; its id is not needed here.
    auto ready = [] { ready_profile_with(spec("environment", "")); };
    const Case cases[] = {
        {"service disabled, unknown event", [] {}, "nogroup", "", "p", 35},
        {"unknown event", ready, "nogroup", "", "p", 22},
        {"no name, a profile qualifies", ready, "environment", "", "", 0},
        {"no name, none qualifies", ready, "crash", "system crash", nullptr, 19},
        {"unknown profile", ready, "environment", "", "q", 18},
        {"disabled", [&] { ready(); ch_mgr_set_profile_status("p", 0); }, "environment", "", "p", 7},
        {"no contact e-mail",
         [&] { ready(); ch_mgr_set_default_contact_email(); ch_mgr_set_service_status(1); },
         "environment", "", "p", 38},
        {"no working address", [&] { ready(); ch_mgr_set_profile_addr("p", 0, 2, "all"); },
         "environment", "", "p", 12},
        {"anonymous for a group that refuses it",
         [&] { ready(); ch_mgr_set_profile_anonymous("p", 1); }, "environment", "", "p", 32},
        {"all conditions hold", ready, "environment", "", "P", 0},
    };
    // The first row has no setup at all, so its event and its profile are unknown too, yet the
    // disabled service answers first with 35. With the service on, the unknown event gives 22. The
    // row without a contact e-mail sets the service status again after the reset, so that 38 is
    // reached and not 35.
    for (const Case &c : cases) {
        in_child([&] {
            c.arrange();
            // An empty and a null profile name both mean that any profile will do: 0 if one
            // qualifies, 19 if none does. A given name must exist, and "P" finds "p".
            EXPECT_EQ(ch_mgr_ondemand_send_event_msg_check(c.type, c.subtype, c.profile), c.rc) << c.what;
            EXPECT_TRUE(lock_free()) << c.what;
        });
    }
}

}  // namespace
