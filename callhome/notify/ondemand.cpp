// Test messages and on-demand event messages.
#include "ondemand.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "collect.h"
#include "db/mgr/mgr.h"
#include "db/notify_info.h"
#include "deliver.h"
#include "em/core.h"

namespace {

// Turns a client's request for an immediate message into an event and gets it on its way. A test
// message is checked, made into an event and published, so from there it takes the ordinary road
// of events. An on-demand message is checked, copied into a heap request and handed to a thread,
// which makes the event itself and then collects, builds and sends once per profile, publishing
// nothing. Both roads check before they create anything and share make_event.
constexpr int kNameBytes = 32;

// Value initialisation zeroes the fields not set here, so a caller adds only what its own kind of
// message needs, such as a description or a location.
ch_event make_event(const char *type, const char *subtype) {
    ch_event ev{};
    safe_strncpy(ev.type, type, sizeof ev.type - 1);
    safe_strncpy(ev.subtype, subtype, sizeof ev.subtype - 1);
    // The lowest severity a subscription can ask for: a test subscription
    // asks for at least 1, so 0 would never match.
    ev.severity = 1;
    clock_gettime(CLOCK_REALTIME, &ev.publish_time);
    return ev;
}

// Collects, builds and sends for a single profile. Failures end in the trace only: nothing is
// returned, so a loop over several profiles goes on to the next one.
void send_ondemand_event_msg_one_profile(const ch_event &event, const char *profile) {
    CH_TRACE(NOTIFY, TRACE, "Sending ondemand event <%s, %s> for profile \"%s\"", event.type, event.subtype,
             profile);
    // Zeroed, because the cleanup below also runs after a refused collection, when some pointers
    // may never have been set.
    auto *info = static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info)));
    if (info == nullptr) {
        CH_TRACE(NOTIFY, ERROR, "Calloc error for notify info.");
        return;
    }
    if (ch_mgr_collect_ondemand_notify_info(info, &event, profile) != 0) {
        CH_TRACE(NOTIFY, TRACE, "Abort collect notify info progress.");
    } else {
        wob::notify::build_and_send(info, wob::notify::MsgKind::kOndemand);
    }
    ch_clean_notify_info(info);
}

}  // namespace

int ch_ondemand_test_profile(const char *message, const char *profile, uint16_t *reasons) {
    const int rc = ch_mgr_ondemand_test_profile(profile, reasons);
    if (rc != 0) return rc;
    ch_event ev = make_event("test", "");
    const char *text = message != nullptr && message[0] != '\0' ? message : "Call-Home Test Message";
    safe_strncpy(ev.description, text, sizeof ev.description - 1);
    safe_strncpy(ev.expand_part, profile, 255);
    // A test event that was not queued never becomes a message: say so.
    return ch_em_publish_event(&ev);
}

int ch_ondemand_send_event_msg(const char *type, const char *subtype, const char *location,
                               const char *profile) {
    const int rc = ch_mgr_ondemand_send_event_msg_check(type, subtype, profile);
    if (rc != 0) return rc;
    // The thread can outlive this call, so the client's texts are copied into a request of its own
    // instead of being passed as pointers.
    auto *req = static_cast<ch_ondemand_request *>(std::calloc(1, sizeof(ch_ondemand_request)));
    if (req == nullptr) return 2;
    req->kind = 0;
    safe_strncpy(req->event_type, type, sizeof req->event_type - 1);
    safe_strncpy(req->event_subtype, subtype, sizeof req->event_subtype - 1);
    safe_strncpy(req->profile_name, profile, sizeof req->profile_name - 1);
    safe_strncpy(req->location, location, sizeof req->location - 1);
    const int started = ch_create_thread(ch_ondemand_thread_main, req, "Call home Ondemand");
    // A started thread owns the request and frees it. If the start failed nobody else will, so it
    // is freed here.
    if (started != 0) std::free(req);
    return started;
}

void *ch_ondemand_thread_main(void *arg) {
    auto *req = static_cast<ch_ondemand_request *>(arg);
    if (req == nullptr) return nullptr;
    // A request of another kind is freed without any action.
    if (req->kind == 0)
        ch_send_ondemand_event_msg(req->event_type, req->event_subtype, req->location, req->profile_name);
    std::free(req);
    return nullptr;
}

void ch_send_ondemand_event_msg(const char *type, const char *subtype, const char *location,
                                const char *profile) {
    CH_TRACE(NOTIFY, TRACE, "Sending ondemand event <%s, %s> msg", type, subtype);
    ch_event ev = make_event(type, subtype);
    // An inventory event takes "ALL" whatever location the client named; other events keep the
    // client's.
    safe_strncpy(ev.location, ch_is_inventory_event(ev.type) ? "ALL" : location, sizeof ev.location - 1);
    char description[512];
    std::snprintf(description, sizeof description, "%s/%s", ev.type, ev.subtype);
    safe_strncpy(ev.description, description, sizeof ev.description - 1);
    if (profile != nullptr && profile[0] != '\0') {
        send_ondemand_event_msg_one_profile(ev, profile);
        return;
    }
    char(*names)[kNameBytes] = nullptr;
    uint32_t count = 0;
    const bool collected =
        ch_mgr_get_profile_for_ondemand_event_msg(ev.type, ev.subtype, &names, &count) == 0 && names != nullptr;
    if (!collected) CH_TRACE(NOTIFY, ERROR, "Fail to collect qualified profile name.");
    // The test of collected keeps a failed query from reaching names or count.
    for (uint32_t i = 0; collected && i < count; ++i) {
        char name[kNameBytes];
        safe_strncpy(name, names[i], kNameBytes - 1);
        send_ondemand_event_msg_one_profile(ev, name);
    }
    // The name array belongs to this function after the query; if it stayed null, free does
    // nothing.
    std::free(names);
}
