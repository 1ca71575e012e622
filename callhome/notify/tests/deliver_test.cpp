// Delivery against real loopback servers (HTTP, HTTPS with the test CA, and
// SMTP): the requests received, the statistics moved, the rate-limit checks
// and the pauses between rounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/mgr/mgr.h"
#include "db/stats/rate_limit.h"
#include "notify/deliver.h"
#include "notify_case.h"
#include "smtp_sink.h"

namespace {

using namespace wob::test;
using wob::pf::test::HttpServer;
using wob::pf::test::SinkOptions;
using wob::pf::test::SmtpSink;
using wob::pf::test::Tls;

// Runs the senders against loopback servers and checks each result from both sides: what the
// receivers got, and which counters, rate checks and pauses it took. A Message holds the
// destinations, is sent inside run_notify_case, and moves() then lists the statistics in the order
// they were made. An entry such as {2, kInq, 3} reads as transport, counter and amount, where
// transport 2 is HTTP and 1 is mail. The order of the entries is part of what the tests demand.
constexpr int kInq = CH_STATS_COUNTER_INQUEUE, kOk = CH_STATS_COUNTER_SUCCESS,
              kFail = CH_STATS_COUNTER_FAILED, kDrop = CH_STATS_COUNTER_DROP;

// A send info that owns its texts like a collected one.
struct Message {
    ch_send_info info{};
    Message(const std::string &urls, const std::string &recipients, const char *body = "<msg/>") {
        std::strcpy(info.profile_name, "ops");
        std::strcpy(info.stats_key.event_type, "syslog");
        info.stats_key.subscribed_type = 1;
        info.msg_body = strdup(body);
        // An empty text becomes a null list here, so a test that wants an empty list has to set
        // one by hand.
        info.url_list = urls.empty() ? nullptr : strdup(urls.c_str());
        info.recipient_list = recipients.empty() ? nullptr : strdup(recipients.c_str());
        std::strcpy(info.from_addr, "device@example.com");
        std::strcpy(info.subject, "System Notification From host - syslog - now");
    }
    ~Message() {
        std::free(info.msg_body);
        std::free(info.url_list);
        std::free(info.recipient_list);
    }
    void servers(const std::vector<std::string> &names) {
        for (size_t i = 0; i < names.size(); ++i) {
            std::strncpy(info.mail_servers[i].name, names[i].c_str(), 67);
            // Priorities rise from 1 in the order given, so the order of the names is the order in
            // which the servers should be tried.
            info.mail_servers[i].priority = static_cast<uint32_t>(i + 1);
        }
    }
};

// Makes a sink that accepts the connection but fails each DATA command, so the attempts can still
// be counted.
SinkOptions always_fails() {
    SinkOptions o;
    o.fail_data = "all";
    return o;
}

// Pauses taken (scaled to 0 ms).
int pauses(const TraceCapture &t) { return count_of(t.messages(), "Sleep for 0 msec"); }

// Round 0 delivers to a and c and fails at b; round 1 tries b alone. That makes 3 + 1 = 4 rate
// checks and one pause, and none of the servers receives the message twice.
TEST(Deliver, ThreeUrlsOfWhichTheSecondFailsOnceTakeTwoRounds) {
    run_notify_case([] {
        TraceCapture trace;
        HttpServer a, b(Tls::kTrusted), c;
        b.drop_post(1);  // the first POST to b is closed unanswered
        Message m(a.url("/a") + "," + b.url("/b") + "," + c.url("/c") + ",", "");
        ch_send_event_msg(&m.info);
        EXPECT_EQ(a.requests().size(), 1u);
        // The dropped POST isn't among the recorded requests, so the only one here is the retry.
        ASSERT_EQ(b.requests().size(), 1u);  // the retry, received whole
        EXPECT_EQ(b.requests()[0].body, "<msg/>");
        EXPECT_EQ(c.requests().size(), 1u);
        // The failed attempt leaves no mark: success and failure are counted once, at the end, by
        // how each URL finished.
        EXPECT_EQ(moves(), (std::vector<Move>{{2, kInq, 3}, {2, kOk, 3}, {2, kFail, 0}}));
        EXPECT_EQ(NotifyPeers::rate_checks(), 4);
        const auto lines = trace.messages();
        EXPECT_EQ(count_of(lines, "Sending round "), 2);
        EXPECT_EQ(pauses(trace), 1);
        EXPECT_EQ(count_of(lines, "Send msg to url list \"" + std::string(m.info.url_list) +
                                      "\" done, total 3, success 3, fail 0, drop 0"),
                  1);
    });
}

// Each of the five attempts costs a rate check, but the URL counts as one message in the queue and
// one failure.
TEST(Deliver, AUrlThatAlwaysFailsIsTriedFiveTimesAndEndsAsOneFailure) {
    run_notify_case([] {
        TraceCapture trace;
        Message m(dead_url() + ",", "");
        ch_send_event_msg(&m.info);
        EXPECT_EQ(moves(), (std::vector<Move>{{2, kInq, 1}, {2, kOk, 0}, {2, kFail, 1}}));
        EXPECT_EQ(NotifyPeers::rate_checks(), 5);
        EXPECT_EQ(count_of(trace.messages(), "Send msg failed, url "), 5);
        EXPECT_EQ(pauses(trace), 5);  // the last round's included
    });
}

// A redirect is retried as a 500 is, and its Location is never visited.
TEST(Deliver, OnlyA2xxReplyIsDeliveredRedirectsAreRetriedLikeA500) {
    // One reply status and whether it ends the delivery. A status that doesn't is expected to
    // cause five requests.
    struct Case {
        int status;
        bool delivered;
    };
    const Case cases[] = {{200, true},  {204, true},  {301, false}, {302, false},
                          {303, false}, {307, false}, {308, false}, {500, false}};
    run_notify_case([&] {
        HttpServer elsewhere;
        for (const Case &c : cases) {
            NotifyPeers::reset();
            ch_database_lock();
            // The cases share one limit: 2 delivered ones with 1 check each and 6 failing ones
            // with 5 make 32 checks in all. A new window keeps earlier cases from using up what a
            // later one needs. The call is made under the database lock.
            ch_process_rate_limit_timer_event();  // a new window for each case
            ch_database_unlock();
            HttpServer server;
            server.set_reply({c.status, ""});
            server.set_location(elsewhere.url("/taken"));
            Message m(server.url("/ch") + ",", "");
            ch_send_event_msg(&m.info);
            EXPECT_EQ(server.requests().size(), c.delivered ? 1u : 5u) << c.status;
            const uint32_t ok = c.delivered ? 1 : 0;
            EXPECT_EQ(moves(), (std::vector<Move>{{2, kInq, 1}, {2, kOk, ok}, {2, kFail, 1 - ok}})) << c.status;
        }
        // Connections are counted, not requests, so even opening one to the redirect's target
        // would show.
        EXPECT_EQ(elsewhere.connections(), 0);
    });
}

TEST(Deliver, OverTheLimitAUrlIsDroppedOnceAndNeverRetried) {
    run_notify_case([] {
        // Limit 2: round 0 checks dead (1, fails) and ok (2, sent); round 1
        // checks dead again (3): dropped, though it failed before.
        with_config([](ch_config_record &) { ASSERT_EQ(ch_set_rate_limit(2), 0); });
        TraceCapture trace;
        HttpServer ok;
        Message m(dead_url() + "," + ok.url() + ",", "");
        ch_send_event_msg(&m.info);
        EXPECT_EQ(ok.requests().size(), 1u);
        // The drop is counted when it happens, ahead of the closing totals. The dropped URL is no
        // longer a failure, so the 2 queued are 1 dropped, 1 delivered and 0 failed.
        EXPECT_EQ(moves(), (std::vector<Move>{{2, kInq, 2}, {2, kDrop, 1}, {2, kOk, 1}, {2, kFail, 0}}));
        EXPECT_EQ(NotifyPeers::rate_checks(), 3);
        EXPECT_EQ(count_of(trace.messages(), "Rate limit drop msg to \"" + dead_url() + "\""), 1);
        EXPECT_EQ(count_of(trace.messages(), "Sending round "), 2);
    });
}

// With a limit of 1, a takes the only place and b and c are each refused at their own check. Each
// refusal is a move of its own, so the 3 queued are 1 + 1 dropped and 1 delivered.
TEST(Deliver, LimitReachedMidRoundDropsTheRestOfTheRound) {
    run_notify_case([] {
        with_config([](ch_config_record &) { ASSERT_EQ(ch_set_rate_limit(1), 0); });
        HttpServer a, b, c;
        Message m(a.url() + "," + b.url() + "," + c.url() + ",", "");
        ch_send_event_msg(&m.info);
        EXPECT_EQ(a.requests().size(), 1u);
        EXPECT_TRUE(b.requests().empty());
        EXPECT_TRUE(c.requests().empty());
        EXPECT_EQ(moves(),
                  (std::vector<Move>{{2, kInq, 3}, {2, kDrop, 1}, {2, kDrop, 1}, {2, kOk, 1}, {2, kFail, 0}}));
        // A new window lets the next message through.
        ch_database_lock();
        ch_process_rate_limit_timer_event();
        ch_database_unlock();
        // Sent to b because it has received nothing so far; its single request must come from this
        // second message.
        Message again(b.url() + ",", "");
        ch_send_event_msg(&again.info);
        EXPECT_EQ(b.requests().size(), 1u);
    });
}

// One round goes down the server list until a server accepts the mail. The two refusals on the way
// are not counted as failures, and the whole mail costs one rate check, however many servers it
// tries.
TEST(Deliver, MailGoesThroughTheServersInOrderUntilOneTakesIt) {
    run_notify_case([] {
        SmtpSink first(always_fails()), second(always_fails()), third;
        ASSERT_TRUE(first.started() && second.started() && third.started());
        Message m("", "ops@example.com,");
        m.servers({first.server(), second.server(), third.server()});
        ch_send_event_msg(&m.info);
        EXPECT_EQ(first.data_commands(), 1);
        EXPECT_EQ(second.data_commands(), 1);
        ASSERT_EQ(third.mails().size(), 1u);
        EXPECT_EQ(third.mails()[0].rcpt, std::vector<std::string>{"ops@example.com"});
        EXPECT_EQ(third.mails()[0].header("Subject"), m.info.subject);
        EXPECT_EQ(moves(), (std::vector<Move>{{1, kInq, 1}, {1, kOk, 1}}));
        EXPECT_EQ(NotifyPeers::rate_checks(), 1);
    });
}

// The dead URL keeps HTTP busy through its retries. Its closing totals must still come before
// mail's first move, which shows that the two transports don't overlap.
TEST(Deliver, HttpFinishesBeforeMailStarts) {
    run_notify_case([] {
        HttpServer http;
        SmtpSink sink;
        ASSERT_TRUE(sink.started());
        Message m(dead_url() + "," + http.url() + ",", "ops@example.com,");
        m.servers({sink.server()});
        ch_send_event_msg(&m.info);
        EXPECT_EQ(http.requests().size(), 1u);
        EXPECT_EQ(sink.mails().size(), 1u);
        EXPECT_EQ(moves(), (std::vector<Move>{{2, kInq, 2}, {2, kOk, 1}, {2, kFail, 1}, {1, kInq, 1}, {1, kOk, 1}}));
        // The sender writes the transport into the caller's own key, so after both have run the
        // key holds the later one, mail.
        EXPECT_EQ(m.info.stats_key.transport_method, 1);
    });
}

// Three messages that can't go anywhere: recipients without a server, null lists and empty lists.
// None of them may touch the statistics or use up a rate check.
TEST(Deliver, WithoutMailServerOrDestinationsNothingIsSentOrCounted) {
    run_notify_case([] {
        TraceCapture trace;
        Message no_server("", "ops@example.com,");
        ch_send_event_msg(&no_server.info);
        EXPECT_EQ(count_of(trace.messages(), "No mail server, abort send."), 1);
        Message nothing("", "");
        ch_send_event_msg(&nothing.info);
        Message empty("", "");
        // Allocated, because the destructor frees both lists.
        empty.info.url_list = strdup("");
        empty.info.recipient_list = strdup("");
        ch_send_event_msg(&empty.info);
        EXPECT_TRUE(NotifyPeers::stats().empty());
        EXPECT_EQ(NotifyPeers::rate_checks(), 0);
    });
}

TEST(Deliver, MailOverTheLimitIsOneDrop) {
    run_notify_case([] {
        with_config([](ch_config_record &) { ASSERT_EQ(ch_set_rate_limit(1), 0); });
        SmtpSink sink;
        ASSERT_TRUE(sink.started());
        // This check itself uses up the single place in the window, so the mail's own check is the
        // second and goes over the limit.
        ASSERT_FALSE(ch_mgr_is_rate_limit_threshold_exceeded());  // the window's one message
        Message m("", "ops@example.com,");
        m.servers({sink.server()});
        ch_send_event_msg(&m.info);
        EXPECT_EQ(sink.data_commands(), 0);
        // The mail is counted as queued before the limit is checked, so a drop still has its queue
        // entry.
        EXPECT_EQ(moves(), (std::vector<Move>{{1, kInq, 1}, {1, kDrop, 1}}));
    });
}

// The real pauses: five e-mail rounds wait 500 ms after each.
TEST(Deliver, MailThatAlwaysFailsTakesFiveRoundsWithTheirPauses) {
    // The final argument, 100, runs the pauses at full length, where the other cases scale them to
    // 0.
    run_notify_case(
        [] {
            SmtpSink sink(always_fails());
            ASSERT_TRUE(sink.started());
            Message m("", "ops@example.com,");
            m.servers({sink.server()});
            const auto start = std::chrono::steady_clock::now();
            ch_send_event_msg(&m.info);
            // Five rounds with 500 ms after each make 2500 ms, the last pause included. Only a
            // lower bound is checked, since a busy machine may take longer.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
            EXPECT_EQ(sink.data_commands(), 5);
            EXPECT_EQ(moves(), (std::vector<Move>{{1, kInq, 1}, {1, kFail, 1}}));
        },
        100);
}

// The first server would answer "first" if it were reached again. Getting the second server's
// reply shows that the pass moved on without a retry.
TEST(SendHttp, NoRetryStopsAtTheFirstSuccessAndHandsItsReplyOver) {
    run_notify_case([] {
        TraceCapture trace;
        HttpServer first, second(Tls::kTrusted);
        first.drop_post(1);
        first.set_reply({200, "first"});
        second.set_reply({200, "<reply>second</reply>"});
        Message m(first.url() + "," + second.url() + ",", "");
        char *reply = nullptr;
        EXPECT_EQ(ch_send_http_msg_no_retry(&m.info, &reply), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, "<reply>second</reply>");
        std::free(reply);
        const auto lines = trace.messages();
        EXPECT_EQ(count_of(lines, "Send msg to url \"" + first.url() + "\" failed"), 1);
        EXPECT_EQ(count_of(lines, "Send msg to url \"" + second.url() + "\" succeed"), 1);
        // Neither counters nor rate checks move, unlike with ch_send_event_msg.
        EXPECT_TRUE(NotifyPeers::stats().empty());
        EXPECT_EQ(NotifyPeers::rate_checks(), 0);
    });
}

TEST(SendHttp, NothingToSendIsNotASuccess) {
    run_notify_case([] {
        Message null_list("", "");
        Message empty_list("", "");
        empty_list.info.url_list = strdup("");
        for (Message *m : {&null_list, &empty_list}) {
            // A value that is not null and is never followed. It shows that the sender itself
            // clears the pointer, even when it has nothing to send.
            char *reply = reinterpret_cast<char *>(1);
            EXPECT_EQ(ch_send_http_msg_no_retry(&m->info, &reply), 11);
            EXPECT_EQ(reply, nullptr);
            reply = reinterpret_cast<char *>(1);
            EXPECT_EQ(ch_send_http_msg(&m->info, &reply), 11);
            EXPECT_EQ(reply, nullptr);
        }
    });
}

// A failed connection gives 34, which is retried, so all five rounds run. The result 11 from the
// test above ends the call at once.
TEST(SendHttp, RetriedPassesEndWithTheLastFailure) {
    run_notify_case([] {
        TraceCapture trace;
        Message m(dead_url() + ",", "");
        char *reply = reinterpret_cast<char *>(1);
        EXPECT_EQ(ch_send_http_msg(&m.info, &reply), 34);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(count_of(trace.messages(), "Sending round "), 5);
        EXPECT_EQ(pauses(trace), 5);
    });
}

// There is only one URL, so the success after the dropped POST can come only from a second round.
TEST(SendHttp, RetriedPassesStopAtTheFirstSuccess) {
    run_notify_case([] {
        HttpServer server;
        server.drop_post(1);
        server.set_reply({200, "ok"});
        Message m(server.url() + ",", "");
        char *reply = nullptr;
        EXPECT_EQ(ch_send_http_msg(&m.info, &reply), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, "ok");
        std::free(reply);
    });
}

// An entry needs its own length plus 2, for the comma and the NUL. One that doesn't fit is left
// out whole, never cut.
TEST(StoreFailUrl, AppendsOnlyWhatFits) {
    TraceCapture trace;
    char list[8] = "";
    store_fail_url("abc", list, sizeof list);
    EXPECT_STREQ(list, "abc,");
    store_fail_url("def", list, sizeof list);  // 4 used, 3 + 2 more do not fit in 8
    EXPECT_STREQ(list, "abc,");
    EXPECT_TRUE(trace.has("CH-NOTIFY-ERROR", "Not enough space in failure url list."));
    // The refusal left the list as it was, so a shorter URL still fits: 4 used and 1 + 2 more make
    // 7 of 8.
    store_fail_url("d", list, sizeof list);
    EXPECT_STREQ(list, "abc,d,");
}

}  // namespace
