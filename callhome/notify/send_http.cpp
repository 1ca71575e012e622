// HTTP senders for callers that need the backend's reply: no rate limit, no
// statistics.
#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "common/url.h"
#include "deliver.h"

// Posts one message to a list of URLs and hands the backend's reply to the caller, who frees it.
// This function makes a single pass that stops at the first URL to succeed; ch_send_http_msg
// repeats the pass for up to kRounds rounds. Both null *reply before checking anything else, and a
// failed attempt's reply is freed, so a reply comes back only with success.
int ch_send_http_msg_no_retry(const ch_send_info *info, char **reply) {
    if (reply != nullptr) *reply = nullptr;
    if (info == nullptr || reply == nullptr) return 26;
    // Nothing to send is not a success.
    if (info->url_list == nullptr || info->url_list[0] == '\0') {
        CH_TRACE(NOTIFY, TRACE, "No http addr to send.");
        return 11;
    }
    char *list = strdup(info->url_list);
    if (list == nullptr) {
        CH_TRACE(NOTIFY, TRACE, "Clone http addr list failed.");
        return 2;
    }
    // Stays 11 if the walk finds no URL to try; otherwise it holds the latest attempt's result.
    int rc = 11;
    bool sent = false;
    wob::notify::for_each_url(list, [&](const std::string &url) {
        rc = ch_pf_send_http(info->msg_body, url.c_str(), reply, &info->transport);
        if (rc == 0) {
            CH_TRACE(NOTIFY, TRACE, "Send msg to url \"%s\" succeed", wob::common::url_for_trace(url).c_str());
            sent = true;
            return false;
        }
        CH_TRACE(NOTIFY, TRACE, "Send msg to url \"%s\" failed", wob::common::url_for_trace(url).c_str());
        if (*reply != nullptr) {
            ch_pf_http_long_buf_dump(*reply, static_cast<int>(std::strlen(*reply)));
            std::free(*reply);
            *reply = nullptr;
        }
        return true;
    });
    std::free(list);
    return sent ? 0 : rc;
}

int ch_send_http_msg(const ch_send_info *info, char **reply) {
    if (reply != nullptr) *reply = nullptr;
    if (info == nullptr || reply == nullptr) return 26;
    CH_TRACE(NOTIFY, TRACE, "Sending http msg to url list \"%s\"",
             wob::common::url_list_for_trace(info->url_list).c_str());
    int rc = 0;
    for (int round = 0; round < wob::notify::kRounds; ++round) {
        CH_TRACE(NOTIFY, TRACE, "Sending round %d", round);
        rc = ch_send_http_msg_no_retry(info, reply);
        // Success, or no URL to try again.
        if (rc == 0 || rc == 11) return rc;
        // The pause follows the last failed round too, so a call that fails throughout pauses
        // kRounds times.
        wob::common::pause(wob::notify::kPausePercent, wob::notify::kHttpPauseMs);
    }
    return rc;
}
