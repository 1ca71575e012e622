/*
 * Stands in for the event manager, the signature engine and the notification senders while the
 * real database code runs under test. A test sets the answers through the setters, runs the
 * service, then reads back the recorded calls and the request, URLs and body that were seen.
 * Setters, getters and doubles share one State under its mutex. Doubles that record do so before
 * they lock that mutex, because record() locks it too and it is not recursive.
 */
#include "service_doubles.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include <wob/ch_ds.h>
#include <wob/ch_em.h>
#include <wob/ch_msg.h>

#include "db/database_lock.h"
#include "em/callback.h"
#include "em/core.h"
#include "notify/backend_status.h"
#include "notify/deliver.h"
#include "notify/handle_event.h"

namespace wob::doubles {

const char *const kDsFragment = "<ds_status>True</ds_status>\n<ds_profile>ds</ds_profile>\n";

namespace {

// The mutex guards every other field; the condition variable serves the start latch alone. The
// initial values are repeated in service_reset(), so a new field needs its default in both places,
// or one test's setting leaks into the next.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    int init_em_rc = 0;
    bool em_latch_open = true;
    std::string ds_fragment = kDsFragment;
    // Kept beside the string because a std::string cannot tell a null answer from an empty one;
    // collect_urls_null and http_reply_null do the same.
    bool ds_null = false;
    unsigned collect_rc = 0;
    std::string collect_urls;
    bool collect_urls_null = false;
    ch_backend_request request{};
    unsigned http_rc = 0;
    std::string http_reply;
    bool http_reply_null = true;
    std::string sent_urls;
    std::string sent_body;
    bool build_fails = false;
    uint8_t throttle = 1;
};

State &state() {
    static State s;
    return s;
}

// Held by this thread or another: a trylock that fails.
bool lock_held() {
    if (pthread_mutex_trylock(&ch_database_mutex) != 0) return true;
    // A trylock that succeeds has taken the lock, so it is given back before answering.
    pthread_mutex_unlock(&ch_database_mutex);
    return false;
}

}  // namespace

// The database lock is probed before the state mutex is taken, so the two are not held together
// here. Call it without state().mu held, or it deadlocks. A null text is kept as "", the same as
// an empty one.
void record(const char *name, const char *text) {
    const bool held = lock_held();
    std::lock_guard g(state().mu);
    state().calls.push_back({name, held, text == nullptr ? "" : text});
}

namespace {

// Allocates with malloc because the copies go to C-style callers that release them with free.
// Copies size + 1 bytes to take the terminator along; null when memory runs out.
char *dup(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

}  // namespace

std::vector<Call> service_calls() {
    std::lock_guard g(state().mu);
    return state().calls;
}

void service_reset() {
    State &s = state();
    std::lock_guard g(s.mu);
    s.calls.clear();
    s.init_em_rc = 0;
    s.em_latch_open = true;
    s.ds_fragment = kDsFragment;
    s.ds_null = false;
    s.collect_rc = 0;
    s.collect_urls.clear();
    s.collect_urls_null = false;
    s.request = {};
    s.http_rc = 0;
    s.http_reply.clear();
    s.http_reply_null = true;
    s.sent_urls.clear();
    s.sent_body.clear();
    s.build_fails = false;
    s.throttle = 1;
}

void set_init_em_result(int rc) {
    std::lock_guard g(state().mu);
    state().init_em_rc = rc;
}
// Only changes the flag. A thread already blocked in ch_em_wait_for_init_done is woken by
// em_init_done(), which also notifies.
void set_em_init_latch(bool open) {
    std::lock_guard g(state().mu);
    state().em_latch_open = open;
}
void em_init_done() {
    {
        // The flag changes under the mutex, so a waiter cannot test it, miss the change and then
        // sleep through the notify.
        std::lock_guard g(state().mu);
        state().em_latch_open = true;
    }
    state().cv.notify_all();
}
void set_ds_nvconfig(const char *fragment) {
    std::lock_guard g(state().mu);
    state().ds_null = fragment == nullptr;
    state().ds_fragment = fragment == nullptr ? "" : fragment;
}
void set_backend_collect(unsigned rc, const char *url_list) {
    std::lock_guard g(state().mu);
    state().collect_rc = rc;
    state().collect_urls_null = url_list == nullptr;
    state().collect_urls = url_list == nullptr ? "" : url_list;
}
ch_backend_request last_backend_request() {
    std::lock_guard g(state().mu);
    return state().request;
}
void set_http_reply(unsigned rc, const char *reply) {
    std::lock_guard g(state().mu);
    state().http_rc = rc;
    state().http_reply_null = reply == nullptr;
    state().http_reply = reply == nullptr ? "" : reply;
}
std::string last_sent_urls() {
    std::lock_guard g(state().mu);
    return state().sent_urls;
}
std::string last_sent_body() {
    std::lock_guard g(state().mu);
    return state().sent_body;
}
void set_build_fails(bool fails) {
    std::lock_guard g(state().mu);
    state().build_fails = fails;
}

// Recorded under the name ch_ipc_init, so look for that in service_calls(), not for this
// function's own name.
int request_servers_init(void) {
    record("ch_ipc_init");
    return 0;
}

}  // namespace wob::doubles

using namespace wob::doubles;

// The event manager: its start, and what the service links to the areas
// below (recorded; the registry answers no id).
int ch_init_em(void) {
    record("ch_init_em");
    std::lock_guard g(state().mu);
    return state().init_em_rc;
}

void ch_em_wait_for_init_done(void) {
    // Recorded before blocking, so a test can see that the caller has arrived while the latch is
    // still closed. The wait below releases the mutex, which leaves service_calls() usable
    // meanwhile.
    record("ch_em_wait_for_init_done");
    std::unique_lock g(state().mu);
    state().cv.wait(g, [] { return state().em_latch_open; });
}

uint32_t ch_em_mgr_reg_event(const ch_event_spec *spec, int32_t, const char *) {
    // Takes spec as non-null and keeps its event type as the call's text.
    record("ch_em_mgr_reg_event", spec->event_type);
    return 0;
}
void ch_em_mgr_unreg_event(uint32_t) { record("ch_em_mgr_unreg_event"); }
void ch_em_mgr_set_default_all_config(void) { record("ch_em_mgr_set_default_all_config"); }
// The throttle switch the stored document carries, kept here (on at reset).
uint8_t ch_em_mgr_get_event_throttle_status(void) {
    std::lock_guard g(state().mu);
    return state().throttle;
}
int ch_em_mgr_set_event_throttle_status(uint8_t status) {
    std::lock_guard g(state().mu);
    // Setting the status it already has answers 4 and changes nothing: after a reset (1), setting
    // 1 gives 4 and setting 0 gives 0.
    if (state().throttle == status) return 4;
    state().throttle = status;
    return 0;
}
void ch_em_set_subscriber(int32_t kind, ch_em_subscriber fn) {
    // A null subscriber leaves no record. The kind is kept as decimal text, so kind 2 is found as
    // "2".
    if (fn != nullptr) record("ch_em_set_subscriber", std::to_string(kind).c_str());
}

// Notification and the builders that start-up and the registration-info
// request reach.
void ch_handle_event(ch_em_event_cb_info *) { record("ch_handle_event"); }

// The signature engine: its start and its part of the stored document.
void ch_ds_init(void) { record("ch_ds_init"); }

int ch_ds_set_all_default(void) {
    record("ch_ds_set_all_default");
    return 0;
}

char *ch_ds_get_nvconfig(void) {
    record("ch_ds_get_nvconfig");
    std::lock_guard g(state().mu);
    // A fresh copy on each call, which the caller owns.
    return state().ds_null ? nullptr : dup(state().ds_fragment);
}

void ch_ds_parse_nvconfig(const char *text) { record("ch_ds_parse_nvconfig", text); }

// What start-up links to the database, the event manager and the HA
// records; nothing here calls them.
void ch_ds_on_profile_create(const struct ch_profile_ *) {}
void ch_ds_on_profile_remove(const struct ch_profile_ *) {}
void ch_ds_on_profile_status_change(const struct ch_profile_ *) {}
void ch_ds_on_mandatory_cfg_change(bool) {}
void ch_ds_handle_event(ch_em_event_cb_info *) {}
void ch_ds_start_periodic_update(void) {}
void ch_ds_apply_ds_file(const char *, const char *) {}
void ch_ds_apply_run_stats(const ds_run_stats_record_t *) {}
void ch_ds_apply_dnld_stats(const ds_dnld_stats_record_t *) {}
void ch_ds_apply_ds_failure(const ds_failure_record_t *) {}
void ch_ds_apply_prompt_var(const char *, const ds_prompt_value_t *) {}
void ch_ds_gsync_all_ds_info(void) {}
void ch_ds_gsync_dnld_stats(void) {}
void ch_ds_gsync_ds_failure(void) {}

int ch_collect_backend_status_notify_info(ch_notify_info *info, std::string_view profile_name,
                                          std::string_view account_id, std::string_view password,
                                          const char *event_subtype, const char *stats_subtype) {
    // Both subtypes must be non-null; they are kept as one text, so "a" and "b" read "a/b".
    record("ch_collect_backend_status_notify_info",
           (std::string(event_subtype) + "/" + stats_subtype).c_str());
    std::lock_guard g(state().mu);
    State &s = state();
    // The record as the texts came from it.
    s.request = {};
    // string_view::copy writes no terminator, so the zeroed record supplies it. The name always
    // keeps its last byte zero; the other two may fill their whole field, so read them by size.
    profile_name.copy(s.request.profile_name, sizeof s.request.profile_name - 1);
    account_id.copy(s.request.account_id, sizeof s.request.account_id);
    password.copy(s.request.password, sizeof s.request.password);
    const ch_backend_request *request = &s.request;
    // The request is already kept here, so last_backend_request() works for a forced failure too,
    // while info stays untouched.
    if (s.collect_rc != 0) return static_cast<int>(s.collect_rc);
    std::snprintf(info->send_info.profile_name, sizeof info->send_info.profile_name, "%s",
                  request->profile_name);
    if (!s.collect_urls_null) info->send_info.url_list = dup(s.collect_urls);
    // The password travels as the one attachment's data.
    info->attachments = static_cast<ch_msg_attachment *>(std::calloc(1, sizeof(ch_msg_attachment)));
    if (info->attachments != nullptr) {
        // Counted only once the array exists; ch_build_xml_msg reads the attachment only when the
        // count is exactly 1.
        info->attachment_count = 1;
        info->attachments[0].name = dup("");
        info->attachments[0].data_header = dup(CH_MSG_DATA_HEADER);
        info->attachments[0].data = dup(std::string(password));
    }
    return 0;
}

char *ch_build_xml_msg(ch_notify_info *info) {
    record("ch_build_xml_msg");
    std::lock_guard g(state().mu);
    if (state().build_fails) return nullptr;
    std::string body = "<msg>";
    // The body shows what the collection handed over: attachment data "pw" gives <msg>pw</msg>,
    // and no attachment gives <msg></msg>. The data goes in unescaped.
    if (info->attachment_count == 1 && info->attachments[0].data != nullptr)
        body += info->attachments[0].data;
    return dup(body + "</msg>");
}

int ch_send_http_msg_no_retry(const ch_send_info *send_info, char **reply) {
    record("ch_send_http_msg_no_retry");
    std::lock_guard g(state().mu);
    State &s = state();
    // Copied, so last_sent_urls() and last_sent_body() still answer after the caller has freed its
    // message. Null is kept as "".
    s.sent_urls = send_info->url_list == nullptr ? "" : send_info->url_list;
    s.sent_body = send_info->msg_body == nullptr ? "" : send_info->msg_body;
    *reply = s.http_reply_null ? nullptr : dup(s.http_reply);
    // A non-zero result never comes with a reply, even if the test set one: the copy is freed and
    // the caller gets null.
    if (s.http_rc != 0) {
        std::free(*reply);
        *reply = nullptr;
    }
    return static_cast<int>(s.http_rc);
}
