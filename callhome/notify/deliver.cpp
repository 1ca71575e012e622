// Event-message delivery: HTTP rounds, then e-mail rounds, under the rate
// limit and with the statistics following every attempt.
#include <wob/ch_pf_http.h>
#include <wob/ch_pf_mail.h>
#include <wob/ch_stats.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/url.h"
#include "db/mgr/mgr.h"
#include "deliver.h"

namespace {

using wob::common::url_for_trace;
using wob::common::url_list_for_trace;
using wob::notify::for_each_url;

// Sends a built message over HTTP to a list of URLs and then by e-mail, retrying in rounds and
// booking the results in the statistics. HTTP keeps a list of failed URLs that becomes the next
// round's work list, while e-mail tries the servers in order until one accepts. The two differ in
// the rate limit: HTTP asks before each URL in each round, e-mail once before its first round.
// Both book under the transport in the info's key, which the entry point sets before calling them.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// The URLs the walk below visits.
uint32_t count_urls(const char *list) {
    uint32_t n = 0;
    // Returning true keeps the walk going; "a,b," yields 2.
    for_each_url(list, [&n](const std::string &) {
        ++n;
        return true;
    });
    return n;
}

// A buffer of the list's length plus one holding a copy of it, or null.
Text clone_list(const char *list) {
    const size_t len = std::strlen(list);
    Text copy(static_cast<char *>(std::malloc(len + 1)));
    if (copy) std::memcpy(copy.get(), list, len + 1);
    return copy;
}

int send_one_http_msg(const std::string &url, const ch_send_info *info) {
    char *reply = nullptr;
    const int rc = ch_pf_send_http(info->msg_body, url.c_str(), &reply, &info->transport);
    if (rc == 0)
        CH_TRACE(NOTIFY, TRACE, "Send msg succeed, url \"%s\"", url_for_trace(url).c_str());
    else
        CH_TRACE(NOTIFY, TRACE, "Send msg failed, url \"%s\"", url_for_trace(url).c_str());
    // A reply may come with either result, so it is dumped and freed whatever rc says.
    if (reply != nullptr) {
        ch_pf_http_long_buf_dump(reply, static_cast<int>(std::strlen(reply)));
        std::free(reply);
    }
    return rc;
}

void send_event_msg_http(ch_send_info *info) {
    CH_TRACE(NOTIFY, TRACE, "Sending http msg to url list \"%s\"", url_list_for_trace(info->url_list).c_str());
    const uint32_t total = count_urls(info->url_list);
    // The failed list never needs more than the original when that ends in a comma: "a,b," has 4
    // characters, and 5 bytes hold both URLs, their commas and the NUL.
    const size_t size = std::strlen(info->url_list) + 1;
    Text work = clone_list(info->url_list);
    if (!work) {
        CH_TRACE(NOTIFY, TRACE, "Clone http addr list failed.");
        return;
    }
    // Starts as the full list, so that round 0 tries every URL by the same path as the retries.
    Text failed = clone_list(info->url_list);
    if (!failed) {
        CH_TRACE(NOTIFY, TRACE, "Clone http addr list failed for fail list.");
        return;
    }
    // The whole total is queued up front. With three URLs, one sent, one dropped and one failing
    // in all rounds, success 1, drop 1 and fail 1 add up to it.
    ch_mgr_update_stats(info, total, CH_STATS_COUNTER_INQUEUE);
    uint32_t success = 0, drop = 0;
    for (int round = 0; round < wob::notify::kRounds; ++round) {
        CH_TRACE(NOTIFY, TRACE, "Sending round %d", round);
        // The walk needs its own copy, because the failed list is emptied next and refilled while
        // the walk runs.
        std::memcpy(work.get(), failed.get(), std::strlen(failed.get()) + 1);
        failed.get()[0] = '\0';
        for_each_url(work.get(), [&](const std::string &url) {
            // The check itself counts the attempt, so call it once per URL and round. A dropped
            // URL is not stored as failed and therefore not tried again.
            if (ch_mgr_is_rate_limit_threshold_exceeded()) {
                CH_TRACE(NOTIFY, TRACE, "Rate limit drop msg to \"%s\"", url_for_trace(url).c_str());
                ++drop;
                ch_mgr_update_stats(info, 1, CH_STATS_COUNTER_DROP);
            } else if (send_one_http_msg(url, info) == 0) {
                ++success;
            } else {
                store_fail_url(url.c_str(), failed.get(), size);
            }
            return true;
        });
        // An empty failed list means each URL was either sent or dropped, so no pause or further
        // round is needed.
        if (failed.get()[0] == '\0') break;
        wob::common::pause(wob::notify::kPausePercent, wob::notify::kHttpPauseMs);
    }
    // Only URLs still failing after the last round are left here; one that failed early and then
    // went through counts as a success.
    const uint32_t fail = count_urls(failed.get());
    CH_TRACE(NOTIFY, TRACE, "Send msg to url list \"%s\" done, total %d, success %d, fail %d, drop %d",
             url_list_for_trace(info->url_list).c_str(), static_cast<int>(total), static_cast<int>(success), static_cast<int>(fail),
             static_cast<int>(drop));
    ch_mgr_update_stats(info, success, CH_STATS_COUNTER_SUCCESS);
    ch_mgr_update_stats(info, fail, CH_STATS_COUNTER_FAILED);
}

std::string server_name(const ch_mail_server &server) {
    // The length is bounded by the field, so a name that fills it without a NUL is still read
    // correctly.
    return std::string(server.name, strnlen(server.name, sizeof server.name));
}

int send_one_email_msg(const std::string &server, const ch_send_info *info) {
    CH_TRACE(NOTIFY, TRACE,
             "Send email msg, mail server \"%s\", recipients \"%s\", from \"%s\", reply to \"%s\", "
             "email subject \"%s\"",
             url_for_trace(server).c_str(), info->recipient_list, info->from_addr, info->reply_to_addr, info->subject);
    const int rc = ch_pf_smtp_send_mail(server.c_str(), info->recipient_list, info->from_addr,
                                        info->reply_to_addr, nullptr, info->subject, info->msg_body, 1, 0,
                                        &info->transport);
    if (rc == 0)
        CH_TRACE(NOTIFY, TRACE, "Send email msg succeeded.");
    else
        CH_TRACE(NOTIFY, TRACE, "Send email msg failed.");
    return rc;
}

void send_event_msg_email(ch_send_info *info) {
    CH_TRACE(NOTIFY, TRACE, "Sending email msg to \"%s\"", info->recipient_list);
    // The servers are walked up to the first empty name, so an empty first entry means there are
    // none; nothing has been booked yet.
    if (info->mail_servers[0].name[0] == '\0') {
        CH_TRACE(NOTIFY, TRACE, "No mail server, abort send.");
        return;
    }
    // The mail counts as one message, however many recipients, servers or rounds it takes.
    ch_mgr_update_stats(info, 1, CH_STATS_COUNTER_INQUEUE);
    if (ch_mgr_is_rate_limit_threshold_exceeded()) {
        CH_TRACE(NOTIFY, TRACE, "Rate limit drop msg to \"%s\"", info->recipient_list);
        ch_mgr_update_stats(info, 1, CH_STATS_COUNTER_DROP);
        return;
    }
    for (int round = 0; round < wob::notify::kRounds; ++round) {
        for (const ch_mail_server &server : info->mail_servers) {
            const std::string name = server_name(server);
            // Ends this round's server walk only; the pause and the next round still follow.
            if (name.empty()) break;
            if (send_one_email_msg(name, info) == 0) {
                CH_TRACE(NOTIFY, TRACE, "Send succeed with mail server \"%s\"", url_for_trace(name).c_str());
                ch_mgr_update_stats(info, 1, CH_STATS_COUNTER_SUCCESS);
                // The first server that accepts ends all rounds; trying another would send the
                // mail twice.
                return;
            }
        }
        wob::common::pause(wob::notify::kPausePercent, wob::notify::kEmailPauseMs);
    }
    ch_mgr_update_stats(info, 1, CH_STATS_COUNTER_FAILED);
}

}  // namespace

void store_fail_url(const char *url, char *list, size_t size) {
    const size_t used = std::strlen(list);
    const size_t len = std::strlen(url);
    // The first test keeps the unsigned subtraction from wrapping. The 2 is for comma and NUL:
    // with size 10, used 4 and a 4-character URL, 6 bytes are left and 6 needed, so it just fits.
    if (size < used || size - used < len + 2) {
        CH_TRACE(NOTIFY, ERROR, "Not enough space in failure url list.");
        return;
    }
    std::memcpy(list + used, url, len);
    list[used + len] = ',';
    list[used + len + 1] = '\0';
}

// A profile may have both kinds of address, and then both run, HTTP with all its rounds first.
void ch_send_event_msg(ch_send_info *info) {
    if (info == nullptr) return;
    if (info->url_list != nullptr && info->url_list[0] != '\0') {
        info->stats_key.transport_method = CH_TRANSPORT_HTTP;
        send_event_msg_http(info);
    }
    if (info->recipient_list != nullptr && info->recipient_list[0] != '\0') {
        // Set again after HTTP is done, so that the mail's counts are booked under its own
        // transport.
        info->stats_key.transport_method = CH_TRANSPORT_EMAIL;
        send_event_msg_email(info);
    }
}
