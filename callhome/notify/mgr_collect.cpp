// Collecting the notify info of a message: the database's part under its
// lock, then the platform's information and the commands outside it.
#include <wob/ch_pf_ops.h>

#include <cstdlib>
#include <cstring>

#include "collect.h"
#include "db/mgr/mgr.h"

namespace {

// Collects a message's notify info in two stages: the database part, which also hands out the list
// of actions, then the platform part, which runs them. This holder frees the list on every return
// path, and copying is barred because two holders would free it twice.
struct Actions {
    ch_event_action *list = nullptr;
    uint32_t count = 0;
    Actions() = default;
    Actions(const Actions &) = delete;
    Actions &operator=(const Actions &) = delete;
    ~Actions() { std::free(list); }
};

// Everything here works on the event and configuration already in info, so it may run only after
// the database part returned 0.
void collect_outside_lock(ch_notify_info *info, const Actions &actions) {
    ch_pf_get_sys_info(&info->sys_info);
    ch_collect_event_msg_cards(info);
    ch_collect_event_msg_attachment(actions.list, actions.count, info);
    ch_collect_event_msg_extra_info(info);
    ch_collect_event_send_info(info);
}

}  // namespace

int ch_mgr_collect_event_notify_info(ch_notify_info *info, const ch_em_event_ctx_info *ctx) {
    // Wipes info without freeing anything, so it must own nothing yet; the event is copied in
    // afterwards for the same reason.
    std::memset(info, 0, sizeof *info);
    info->event = ctx->event;
    Actions actions;
    const int rc = ch_mgr_collect_event_profile_part(info, ctx->event_id, &actions.list, &actions.count);
    if (rc != 0) return rc;
    collect_outside_lock(info, actions);
    return 0;
}

int ch_mgr_collect_ondemand_notify_info(ch_notify_info *info, const ch_event *event,
                                        const char *profile_name) {
    std::memset(info, 0, sizeof *info);
    info->event = *event;
    Actions actions;
    const int rc = ch_mgr_collect_ondemand_profile_part(info, profile_name, &actions.list, &actions.count);
    if (rc != 0) return rc;
    collect_outside_lock(info, actions);
    return 0;
}
