/*
 * Stands in for the calls the service makes for start-up, engine configuration, message building
 * and HTTP sending. Setters preload answers into one State behind a mutex; the global functions
 * log their name and whether the database lock was held, then give the preloaded answer. For a
 * backend request, collecting stores the password as an attachment, building wraps it into a body,
 * and sending keeps URLs and body for the test to read. service_reset restores the defaults
 * between tests.
 */
#include "service_doubles.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "db/database_lock.h"
#include "db/delivery_calls.h"
#include "db/ds_engine_calls.h"
#include "service/start_calls.h"

namespace wob::doubles {

const char *const kDsFragment = "<ds_status>True</ds_status>\n<ds_profile>ds</ds_profile>\n";

namespace {

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    int init_em_rc = 0;
    // Open by default, so a wait returns at once; a test closes it to hold the waiter back until
    // em_init_done.
    bool em_latch_open = true;
    std::string ds_fragment = kDsFragment;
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
};

State &state() {
    static State s;
    return s;
}

// Held by this thread or another: a trylock that fails.
bool lock_held() {
    if (pthread_mutex_trylock(&ch_database_mutex) != 0) return true;
    pthread_mutex_unlock(&ch_database_mutex);
    return false;
}

// Locks state().mu itself, and that mutex is not recursive, so callers must log first and take the
// lock for their own work afterwards. The database lock is probed before the mutex is taken.
void record(const char *name, const char *text = nullptr) {
    const bool held = lock_held();
    std::lock_guard g(state().mu);
    state().calls.push_back({name, held, text == nullptr ? "" : text});
}

// Allocates with malloc because the copies are released with free. The extra byte holds the
// closing zero; a failed allocation gives null.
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
}

void set_init_em_result(int rc) {
    std::lock_guard g(state().mu);
    state().init_em_rc = rc;
}
// Only sets the flag; waking a thread that is already waiting is left to em_init_done.
void set_em_init_latch(bool open) {
    std::lock_guard g(state().mu);
    state().em_latch_open = open;
}
void em_init_done() {
    {
        // The flag changes under the mutex the waiter checks it with, so the change cannot slip in
        // between its check and its sleep. Notifying after the block lets the woken thread find
        // the mutex free.
        std::lock_guard g(state().mu);
        state().em_latch_open = true;
    }
    state().cv.notify_all();
}
void set_ds_nvconfig(const char *fragment) {
    std::lock_guard g(state().mu);
    // A std::string cannot hold null, so a flag beside it keeps "no fragment" apart from an empty
    // one.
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

}  // namespace wob::doubles

using namespace wob::doubles;

int ch_init_em(void) {
    record("ch_init_em");
    std::lock_guard g(state().mu);
    return state().init_em_rc;
}

void ch_em_wait_for_init_done(void) {
    record("ch_em_wait_for_init_done");
    std::unique_lock g(state().mu);
    // Waiting releases the mutex, which lets em_init_done in. The condition is checked before
    // sleeping and after each wake-up, so an open latch does not block and a spurious wake-up does
    // no harm.
    state().cv.wait(g, [] { return state().em_latch_open; });
}

int ch_ipc_init(void) {
    record("ch_ipc_init");
    return 0;
}

int ch_ds_init(void) {
    record("ch_ds_init");
    return 0;
}

int ch_ds_set_all_default(void) {
    record("ch_ds_set_all_default");
    return 0;
}

char *ch_ds_get_nvconfig(void) {
    record("ch_ds_get_nvconfig");
    std::lock_guard g(state().mu);
    // Each call hands out a new heap copy, so the caller's buffer is independent of later changes
    // to the fragment.
    return state().ds_null ? nullptr : dup(state().ds_fragment);
}

int ch_ds_parse_nvconfig(const char *text) {
    record("ch_ds_parse_nvconfig", text);
    return 0;
}

void ch_collect_event_msg_cards(ch_notify_info *) { record("ch_collect_event_msg_cards"); }
void ch_collect_event_msg_attachment(ch_event_action *, uint32_t count, ch_notify_info *) {
    record("ch_collect_event_msg_attachment", std::to_string(count).c_str());
}
void ch_collect_event_msg_extra_info(ch_notify_info *) { record("ch_collect_event_msg_extra_info"); }
int ch_collect_event_send_info(ch_notify_info *) {
    record("ch_collect_event_send_info");
    return 0;
}

unsigned ch_mgr_collect_notify_info_for_backend_status(ch_notify_info *info,
                                                       const ch_backend_request *request,
                                                       const char *event_subtype,
                                                       const char *stats_subtype) {
    // Logs both subtypes as one text joined by a slash: "test" and "status" would give
    // "test/status". Neither may be null, since they go into a std::string.
    record("ch_mgr_collect_notify_info_for_backend_status",
           (std::string(event_subtype) + "/" + stats_subtype).c_str());
    std::lock_guard g(state().mu);
    State &s = state();
    // Stored before the failure exit, so last_backend_request also shows the request of a collect
    // that was told to fail.
    s.request = *request;
    if (s.collect_rc != 0) return s.collect_rc;
    std::snprintf(info->send_info.profile_name, sizeof info->send_info.profile_name, "%s",
                  request->profile_name);
    // With a null list preloaded, url_list stays as the caller passed it.
    if (!s.collect_urls_null) info->send_info.url_list = dup(s.collect_urls);
    // The password travels as the one attachment's data.
    info->attachments = static_cast<ch_msg_attachment *>(std::calloc(1, sizeof(ch_msg_attachment)));
    if (info->attachments != nullptr) {
        // The count is raised only once the array exists, so after a failed allocation it does not
        // announce an attachment that is not there.
        info->attachment_count = 1;
        info->attachments[0].name = dup("");
        info->attachments[0].data_header = dup(CH_MSG_DATA_HEADER);
        info->attachments[0].data = dup(request->password);
    }
    return 0;
}

char *ch_build_xml_msg(ch_notify_info *info) {
    record("ch_build_xml_msg");
    std::lock_guard g(state().mu);
    if (state().build_fails) return nullptr;
    std::string body = "<msg>";
    // Only a single attachment with data reaches the body: a password of "pw" gives
    // "<msg>pw</msg>", any other case "<msg></msg>".
    if (info->attachment_count == 1 && info->attachments[0].data != nullptr)
        body += info->attachments[0].data;
    return dup(body + "</msg>");
}

unsigned ch_send_http_msg_no_retry(ch_send_info *send_info, char **reply) {
    record("ch_send_http_msg_no_retry");
    std::lock_guard g(state().mu);
    State &s = state();
    // Null is stored as an empty string, so a test reading it back cannot tell the two apart.
    s.sent_urls = send_info->url_list == nullptr ? "" : send_info->url_list;
    s.sent_body = send_info->msg_body == nullptr ? "" : send_info->msg_body;
    *reply = s.http_reply_null ? nullptr : dup(s.http_reply);
    // A failing send hands back no reply even if one was preloaded: the copy is freed and the
    // caller sees null.
    if (s.http_rc != 0) {
        std::free(*reply);
        *reply = nullptr;
    }
    return s.http_rc;
}
