// The collectors of a message's context with the real platform layer, the
// builder choice, and a matched event's whole road from the callback record
// to the POST a loopback server receives.
#include <wob/ch_msg.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_time.h>
#include <wob/ch_util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/notify_info.h"
#include "msg/msg_names.h"
#include "notify/collect.h"
#include "notify/handle_event.h"
#include "notify_case.h"

namespace {

using namespace wob::test;
using wob::pf::test::HttpServer;

// A zero-filled info as the locked collection leaves it.
struct Info {
    // Allocated with calloc as the sender does it, because the destructor hands the pointer to
    // ch_clean_notify_info.
    ch_notify_info *p = static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info)));
    Info(const char *type = "syslog", const char *subtype = "", const char *location = "") {
        std::strcpy(p->event.type, type);
        std::strcpy(p->event.subtype, subtype);
        std::strcpy(p->event.location, location);
        // A fixed time, so that the subject tests can work out the same time text with
        // when(1700000000).
        p->event.publish_time = {1700000000, 0};
    }
    ~Info() { ch_clean_notify_info(p); }
    ch_notify_info *operator->() { return p; }
};

// One location with the number of cards expected for it. A null trace means that no trace line is
// checked.
struct CardCase {
    const char *location;
    uint32_t cards;
    const char *trace;
};

// Checks which locations yield a card: none for an empty one or for the keyword "ALL", one for any
// other text.
TEST(Collect, CardsFollowTheEventsLocation) {
    ch_pf_sys_info module{};
    // Read once for "slot 1" and compared with the "all" case too, which works because the
    // platform used here answers alike for both locations.
    ASSERT_EQ(ch_pf_get_module_info("slot 1", &module), 0);
    // The platform here reports no module list, but any single location.
    const std::vector<CardCase> cases = {
        {"", 0, "No card info to collect."},
        {"ALL", 0, "No card info for all modules."},
        {"slot 1", 1, nullptr},
        {"all", 1, nullptr},  // not the keyword: a module named "all"
    };
    for (const CardCase &c : cases) {
        SCOPED_TRACE(c.location);
        TraceCapture trace;
        Info info("syslog", "", c.location);
        ch_collect_event_msg_cards(info.p);
        ASSERT_EQ(info->card_count, c.cards);
        if (c.cards == 0) {
            // With no card the array pointer must stay null as well, not only the count.
            EXPECT_EQ(info->cards, nullptr);
        } else {
            EXPECT_STREQ(info->cards[0].location, c.location);
            EXPECT_EQ(std::memcmp(&info->cards[0].info, &module, sizeof module), 0);
        }
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", c.trace));
        }
    }
}

// The flag given to action() says whether a command may run for an anonymous profile. The three
// blocks cover an anonymous profile with some commands allowed, an ordinary profile, and an
// anonymous one with none allowed.
TEST(Collect, AnAnonymousProfileRunsOnlyTheAllowedActionsOnOneTty) {
    const std::vector<ch_event_action> actions = {action("show a", false), action("show b", true),
                                                  action("show c", false), action("show d", true)};
    {
        TraceCapture trace;
        Info info;
        info->anonymous = 1;
        ch_collect_event_msg_attachment(actions.data(), 4, info.p);
        // Of a, b, c and d only b and d are allowed. They fill slots 0 and 1 without gaps and in
        // their original order.
        ASSERT_EQ(info->attachment_count, 2u);
        EXPECT_STREQ(info->attachments[0].name, "show b");
        EXPECT_STREQ(info->attachments[1].name, "show d");
        EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", "Skip event action \"show a\", could not run on anonymous."));
        EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", "Skip event action \"show c\", could not run on anonymous."));
    }
    {
        // Without the anonymous mark the flag has no effect, so all four commands run.
        Info info;
        ch_collect_event_msg_attachment(actions.data(), 4, info.p);
        ASSERT_EQ(info->attachment_count, 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_STREQ(info->attachments[i].name, actions[i].param);
            EXPECT_STREQ(info->attachments[i].data_header, "<aml-block:Data encoding=\"plain\">\n");
            ASSERT_NE(info->attachments[i].data, nullptr);
            EXPECT_GT(std::strlen(info->attachments[i].data), 0u);  // the platform's answer
        }
    }
    {
        TraceCapture trace;
        Info info;
        info->anonymous = 1;
        const ch_event_action none[] = {action("show a", false)};
        ch_collect_event_msg_attachment(none, 1, info.p);
        EXPECT_EQ(info->attachment_count, 0u);
        // When every action is skipped, no array is left behind for an empty result.
        EXPECT_EQ(info->attachments, nullptr);
        EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", "No event action need to run."));
    }
}

// Covers the texts that depend on the event type and on who is sending. Only the exact type
// "inventory" gets the inventory prefix and suffix; the system name depends on anonymity and on
// the privacy level.
TEST(Collect, ExtraInfoNamesTheBlockTypeTagsAndSystem) {
    {
        Info info("inventory");
        ch_collect_event_msg_extra_info(info.p);
        EXPECT_EQ(std::string(info->block_type), std::string(ch_callhome_ns_base) + "inventory");
        EXPECT_STREQ(info->tag_prefix, "ch-inv");
        EXPECT_STREQ(info->ns_suffix, "/inventory");
        EXPECT_STREQ(info->anonymous_marker, "");
        char host[256];
        ch_get_system_name(host);
        EXPECT_STREQ(info->system_name, host);
    }
    {
        Info info("Inventory");  // case-sensitive
        info->anonymous = 1;
        ch_collect_event_msg_extra_info(info.p);
        EXPECT_STREQ(info->tag_prefix, "ch");
        EXPECT_STREQ(info->ns_suffix, "");
        EXPECT_STREQ(info->anonymous_marker, "anonymous");
        EXPECT_STREQ(info->system_name, "anonymous");
    }
    {
        Info info;
        info->anonymous = 1;
        // Both rules apply to this message and the privacy level wins: the name is empty, not
        // "anonymous".
        info->config.data_privacy_level = 2;  // hides the name, anonymous or not
        ch_collect_event_msg_extra_info(info.p);
        EXPECT_STREQ(info->system_name, "");
    }
}

// Formats the time with the platform's own function, so the expected subjects don't depend on how
// it writes a time.
std::string when(time_t sec) {
    const timespec t{sec, 0};
    char out[64];
    ch_timespec_to_str(&t, out);
    return out;
}

// Checks that the settings are copied from the configuration into the send info, and that the
// subject has the form "type:subtype" with a subtype and just "type" without one.
TEST(Collect, SendInfoCarriesTheSettingsAndTheSubjectInBothForms) {
    char host[256];
    ch_get_system_name(host);
    {
        Info info("syslog", "LINK-3-UPDOWN");
        std::strcpy(info->config.http_proxy_addr, "proxy.example");
        info->config.http_proxy_port = 8080;
        std::strcpy(info->config.http_vrf, "mgmt");
        std::strcpy(info->config.email_vrf, "mail");
        std::strcpy(info->config.from_addr, "from@example.com");
        std::strcpy(info->config.reply_to_addr, "reply@example.com");
        std::strcpy(info->config.mail_servers[0].name, "mx");
        info->config.mail_servers[0].priority = 3;
        ch_collect_event_send_info(info.p);
        const ch_send_info &si = info->send_info;
        EXPECT_STREQ(si.transport.proxy_host, "proxy.example");
        EXPECT_EQ(si.transport.proxy_port, 8080);
        EXPECT_STREQ(si.transport.http_vrf, "mgmt");
        EXPECT_STREQ(si.transport.email_vrf, "mail");
        // The server table is compared as a whole, so the unused entries must match as well as the
        // one filled in above.
        EXPECT_EQ(std::memcmp(si.mail_servers, info->config.mail_servers, sizeof si.mail_servers), 0);
        EXPECT_STREQ(si.from_addr, "from@example.com");
        EXPECT_STREQ(si.reply_to_addr, "reply@example.com");
        // The host name's length varies from machine to machine, so the expected text is cut to
        // 127 characters just as the subject is.
        EXPECT_EQ(std::string(si.subject),
                  ("System Notification From " + std::string(host) + " - syslog:LINK-3-UPDOWN - " + when(1700000000))
                      .substr(0, 127));
    }
    {
        Info info("test");
        // At this level the subject shows XXXXXX for the name, while the system name in the
        // message itself is left empty.
        info->config.data_privacy_level = 2;
        ch_collect_event_send_info(info.p);
        EXPECT_EQ(std::string(info->send_info.subject),
                  "System Notification From XXXXXX - test - " + when(1700000000));
    }
    {
        // The longest type and subtype that leave room for a NUL in 32 bytes. The text before the
        // time is 37 + 31 + 1 + 31 + 3 = 103 characters long, so the cut at 127 falls inside the
        // time.
        Info info(std::string(31, 't').c_str(), std::string(31, 's').c_str());
        info->anonymous = 1;
        ch_collect_event_send_info(info.p);
        const std::string full = "System Notification From anonymous - " + std::string(31, 't') + ":" +
                                 std::string(31, 's') + " - " + when(1700000000);
        // Guards the test itself: if the full text fitted, the comparison below would say nothing
        // about cutting.
        ASSERT_GT(full.size(), 127u);
        EXPECT_EQ(std::string(info->send_info.subject), full.substr(0, 127));
    }
}

// Two infos with the same texts but different leftovers must give keys that are equal byte for
// byte. Stray bytes after a NUL would otherwise make equal keys look different to a comparison of
// whole keys.
TEST(Collect, TheStatisticsKeyIsTheSameBytesWhateverItHeldBefore) {
    Info a("syslog", "x"), b("syslog", "x");
    std::memset(&b->send_info.stats_key, 'z', sizeof b->send_info.stats_key);
    // Garbage after the texts' NULs of the event as well.
    std::memset(b->event.type + 7, 'q', sizeof b->event.type - 7);
    // "syslog" with its NUL takes 7 bytes and "x" with its NUL takes 2, so the filler starts right
    // after each text and leaves the text itself intact.
    std::memset(b->event.subtype + 2, 'q', sizeof b->event.subtype - 2);
    // Set in both after the fill, which overwrote them in b. With the numbers equal, a difference
    // could come only from the texts.
    a->send_info.stats_key.transport_method = b->send_info.stats_key.transport_method = 2;
    a->send_info.stats_key.subscribed_type = b->send_info.stats_key.subscribed_type = 1;
    ch_collect_event_send_info(a.p);
    ch_collect_event_send_info(b.p);
    EXPECT_EQ(std::memcmp(&a->send_info.stats_key, &b->send_info.stats_key, sizeof(ch_stats_key)), 0);
}

// Also tries values outside the small range, 3 and 99, to show that an unknown format falls back
// to XML instead of failing.
TEST(Collect, FormatOneAndTwoAreTextEveryOtherValueIsXml) {
    for (uint32_t format : {0u, 1u, 2u, 3u, 99u}) {
        SCOPED_TRACE(format);
        Info info;
        info->msg_format = format;
        // Run before the builder, which works from the info that the collectors have filled.
        ch_collect_event_msg_extra_info(info.p);
        char *msg = ch_build_msg(info.p);
        ASSERT_NE(msg, nullptr);
        const bool xml = std::strncmp(msg, "<?xml", 5) == 0;
        EXPECT_EQ(xml, format != 1 && format != 2);
        std::free(msg);
    }
}

// Builds a record holding one event context. The record and the context are separate allocations,
// and the caller frees both.
ch_em_event_cb_info *cb_record(uint32_t event_id, const char *type, uint32_t severity = 3) {
    auto *cb = static_cast<ch_em_event_cb_info *>(std::calloc(1, sizeof(ch_em_event_cb_info)));
    cb->count = 1;
    cb->ctx = static_cast<ch_em_event_ctx_info *>(std::calloc(1, sizeof(ch_em_event_ctx_info)));
    cb->ctx->event_id = event_id;
    std::strcpy(cb->ctx->event.type, type);
    cb->ctx->event.severity = severity;
    return cb;
}

// The callback thread's work for one record of the event id.
void handle(uint32_t event_id, const char *type) {
    ch_em_event_cb_info *cb = cb_record(event_id, type);
    ch_handle_event(cb);
    // The context goes first, because its pointer is read from the record.
    std::free(cb->ctx);
    std::free(cb);
}

// Profile "ops" posting to the server, of that format.
void one_profile(const HttpServer &server, uint32_t format = 0) {
    // The name isn't set here, so the tests rely on the double's default being the "ops" they
    // subscribe.
    FakeProfile p;
    p.format = format;
    p.urls = server.url("/ch") + ",";
    p.actions = {action("show version", true)};
    NotifyPeers::set_profiles({p});
}

// Follows one event through the whole chain: the record's id finds the subscription, the profile's
// action is run and attached, and the message built from it arrives at the server and is counted.
TEST(HandleEvent, AMatchedEventIsCollectedBuiltAndPosted) {
    run_notify_case([] {
        TraceCapture trace;
        HttpServer server;
        one_profile(server);
        NotifyPeers::subscribe(7, "ops");
        handle(7, "syslog");
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // A search from the end limited to position 0 can match only at the very start, so a
        // result of 0 means that the body begins with the XML declaration.
        EXPECT_EQ(reqs[0].body.rfind("<?xml", 0), 0u);
        EXPECT_NE(reqs[0].body.find("show version"), std::string::npos);
        const auto stats = NotifyPeers::stats();
        ASSERT_FALSE(stats.empty());
        EXPECT_EQ(stats[0].profile, "ops");
        EXPECT_STREQ(stats[0].key.event_type, "syslog");
        EXPECT_EQ(stats[0].key.subscribed_type, 1);
        EXPECT_EQ(stats[0].key.transport_method, 2);
        EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", "In new thread to notify event <syslog, >, eid 7"));
        // An event's message is in the ordinary trace, not only the detailed one.
        EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", "Build event msg as"));
        EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", "Send out msg."));
    });
}

// The server is up and the profile has its URL, so only the missing subscription can explain the
// silence.
TEST(HandleEvent, AnEventWhoseCollectionIsRefusedSendsNothing) {
    run_notify_case([] {
        TraceCapture trace;
        HttpServer server;
        one_profile(server);
        handle(99, "syslog");  // no subscription has that id
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(NotifyPeers::stats().empty());
        EXPECT_TRUE(trace.has("CH-NOTIFY-TRACE", "Abort collect notify info progress."));
    });
}

TEST(HandleEvent, ALongTextProfileGetsItsMessageAsText) {
    run_notify_case([] {
        HttpServer server;
        one_profile(server, 2);
        NotifyPeers::subscribe(1, "ops");
        handle(1, "syslog");
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // The same search as in the XML case, but here it must not find a match at the start.
        EXPECT_NE(reqs[0].body.rfind("<?xml", 0), 0u);
        EXPECT_NE(reqs[0].body.find("syslog"), std::string::npos);
    });
}

}  // namespace
