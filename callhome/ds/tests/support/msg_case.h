// Message cases of the engine: in a child with the platform layer's HTTP(S)
// started (the loopback servers' CA trusted), an engine, the call-home
// database with a signature profile of the case's making, and delivery's
// pauses scaled to 0. The database lock is held only where a case takes it.
#pragma once

#include <wob/ch_notify.h>
#include <wob/ch_stats.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ds/run/cb_notify.h"

namespace wob::ds::test {

struct SigProfile {
    std::string name = "dsprof";
    uint16_t transport = CH_TRANSPORT_HTTP;
    uint32_t format = CH_MSG_FORMAT_XML;
    bool anonymous = false;
    std::vector<std::string> urls;
    std::vector<std::string> emails;

    SigProfile &named(std::string n) { name = std::move(n); return *this; }
    SigProfile &via(uint16_t t) { transport = t; return *this; }
    SigProfile &in(uint32_t f) { format = f; return *this; }
    SigProfile &anon() { anonymous = true; return *this; }
    SigProfile &to_urls(std::vector<std::string> u) { urls = std::move(u); return *this; }
    SigProfile &to_mails(std::vector<std::string> e) { emails = std::move(e); return *this; }
};

void run_msg_case(const std::function<void()> &body);

// Under the database lock: the profile made and chosen as the signature's.
void make_sig_profile(const SigProfile &p);
// Under the database lock: a mail server ("host:port") in the next slot;
// every slot emptied; the sender address.
void add_mail_server(const std::string &server);
void clear_mail_servers();
void set_from_addr(const std::string &addr);
// Under the database lock: the profile removed.
void remove_profile(const std::string &name);
void lock_database();
void unlock_database();

// A private copy as the clone step leaves it for signature id with count
// contexts of event type (descriptions "event <n>"); the notify info filled
// under the database lock. Frees itself.
struct Copy {
    ds_cb_notify_t *p = nullptr;
    std::vector<ch_em_event_ctx_info> ctx;
    Copy(const char *id, uint32_t count, const char *type = "syslog", const char *etag = "e1");
    ~Copy();
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    ch_notify_info *info() const { return p->notify; }
    int fill();  // call_home_ds_ch_fill under the lock
};

// The profile's statistics entries (global table for an empty name).
std::vector<ch_stats_entry> stats_of(const std::string &profile);

}  // namespace wob::ds::test
