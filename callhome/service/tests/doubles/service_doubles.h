// Test doubles of what the service reaches outside the database (which its
// tests link for real): the event manager, notification and the builders,
// and the signature engine. Start-up, the stored document
// and the registration-info request call the event manager's start, the
// request servers' start, the engine's entry points, the backend-status
// collection, the one-try HTTP sender and the XML builder: each records its
// calls (with whether the database lock was held, seen by trylock) and
// answers what the test set. Of the rest that start-up links, the event
// manager's registry and its subscriber setter are recorded too (the
// registry answers no id); the engine's hooks do nothing.
#pragma once

#include <wob/ch_backend.h>
#include <wob/ch_notify.h>

#include <string>
#include <vector>

namespace wob::doubles {

struct Call {
    std::string name;  // the double's function name
    bool lock_held;    // the database lock was held at the call
    std::string text;  // the text it was handed, if any
};

// Every call of the doubles below, in order.
std::vector<Call> service_calls();
void service_reset();
void record(const char *name, const char *text = nullptr);

// The request servers' start as the client API hands it over
// (ch_start_set_request_servers): recorded as "ch_ipc_init", 0.
int request_servers_init(void);

// ch_init_em answers rc (0 by default).
void set_init_em_result(int rc);
// ch_em_wait_for_init_done blocks until em_init_done() (or set at reset when
// open is true, the default).
void set_em_init_latch(bool open);
void em_init_done();

// ch_ds_get_nvconfig answers a copy of this (null: no memory).
void set_ds_nvconfig(const char *fragment);
extern const char *const kDsFragment;

// ch_collect_backend_status_notify_info: rc (0) and, on 0, the URL
// list given to the send info (null: none); the request as handed.
void set_backend_collect(unsigned rc, const char *url_list);
ch_backend_request last_backend_request();
// ch_send_http_msg_no_retry: rc and the reply (null: none); the URL list and
// message body it saw.
void set_http_reply(unsigned rc, const char *reply);
std::string last_sent_urls();
std::string last_sent_body();
// ch_build_xml_msg fails when set.
void set_build_fails(bool fails);

}  // namespace wob::doubles
