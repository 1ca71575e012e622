// Delivery of a built message. None holds a lock while it sends or pauses;
// each runs on the calling thread and may run on many threads at once.
#pragma once

#include <stddef.h>

#include <cstring>
#include <string>

#include <wob/ch_notify.h>

#include "common/address_list.h"
#include "common/pause.h"

extern "C" {

// HTTP to every URL in up to five rounds (only the failed ones again), then
// e-mail through the mail servers in up to five rounds; every attempt counts
// against the rate limit and moves the statistics. Sets the key's transport.
void ch_send_event_msg(ch_send_info *info);
// Appends url and ',' to the list in a buffer of size bytes, when it fits.
void store_fail_url(const char *url, char *list, size_t size);
// One pass over the URLs, the first success ending it, without rate limit or
// statistics: 0 with *reply the backend's answer (the caller frees it, null
// when there was none); else the last failure, 11 for a null or empty list,
// 2 when the list cannot be copied; *reply is null then.
int ch_send_http_msg_no_retry(const ch_send_info *info, char **reply);
// That pass in up to five rounds, pausing after each failed one.
int ch_send_http_msg(const ch_send_info *info, char **reply);

}  // extern "C"

namespace wob::notify {

constexpr int kRounds = 5;
constexpr int kHttpPauseMs = 10000;
constexpr int kEmailPauseMs = 500;

// The pauses between rounds scale by this tunable (wob::common::pause).
inline constexpr const char *kPausePercent = "wob.notify.pause.percent";

// The URLs of a comma-terminated list, in order; an empty element ends it.
template <typename F>
void for_each_url(const char *list, F &&f) {
    if (list == nullptr) return;
    wob::common::for_each_address(list, wob::common::EmptyPiece::kEnd,
                                  [&](std::string_view url) { return f(std::string(url)); });
}

}  // namespace wob::notify
