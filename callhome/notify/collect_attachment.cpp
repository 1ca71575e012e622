// Command outputs attached to a message: the event group's actions, run on
// one platform TTY without any lock held.
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "collect.h"
#include "text_copy.h"

namespace {

using wob::notify::copy_text;

// Runs an event group's commands on one shared TTY and hangs their outputs on the notify info. A
// first pass counts the actions the profile may run, a second runs them and fills an array of
// exactly that size. Both passes ask the same predicate, which keeps the array index within the
// count.
constexpr int kParamChars = static_cast<int>(sizeof(ch_event_action{}.param));

// For an anonymous profile an action needs the exact value 1; other values keep it out.
bool runs_for(const ch_event_action &action, const ch_notify_info *info) {
    return !info->anonymous || action.anonymous_allowed == 1;
}

void run_one_event_action(int tty, const ch_event_action &action, ch_msg_attachment &entry,
                          ch_notify_info *info) {
    CH_TRACE(NOTIFY, TRACE, "Running action \"%.*s\", type: %d, need event info: %d", kParamChars,
             action.param, action.type, action.need_event_info);
    ch_pf_action_output *output = nullptr;
    ch_pf_run_event_action(tty, &action, &output, &info->event, info->config.data_privacy_level);
    // The output pointer, not a return code, tells success. On failure the entry stays zeroed but
    // still counts among the attachments.
    if (output == nullptr) {
        CH_TRACE(NOTIFY, ERROR, "Run action failed, continue...");
        return;
    }
    // len counts the text's NUL: never read past it.
    entry.data = copy_text(output->text, output->len > 0 ? output->len - 1 : 0);
    entry.name = copy_text(action.param, sizeof action.param);
    entry.data_header = copy_text(CH_MSG_DATA_HEADER, sizeof CH_MSG_DATA_HEADER);
    // The block can go only now, after its text was copied into the entry.
    std::free(output);
}

}  // namespace

void ch_collect_event_msg_attachment(const ch_event_action *actions, uint32_t count,
                                     ch_notify_info *info) {
    uint32_t runs = 0;
    // A null list leaves runs at 0 and returns below, which is why the second loop can index
    // actions unchecked.
    for (uint32_t i = 0; actions != nullptr && i < count; ++i)
        if (runs_for(actions[i], info)) ++runs;
    if (runs == 0) {
        CH_TRACE(NOTIFY, TRACE, "No event action need to run.");
        return;
    }
    int tty = 0;
    if (ch_pf_create_tty(&tty) != 0) {
        CH_TRACE(NOTIFY, ERROR, "Fail to create TTY on run event action.");
        return;
    }
    auto *entries = static_cast<ch_msg_attachment *>(std::calloc(runs, sizeof(ch_msg_attachment)));
    if (entries == nullptr) {
        CH_TRACE(NOTIFY, ERROR, "Calloc error on MSG attachment.");
        ch_pf_destory_tty(tty);
        return;
    }
    info->attachments = entries;
    info->attachment_count = runs;
    uint32_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!runs_for(actions[i], info)) {
            CH_TRACE(NOTIFY, TRACE, "Skip event action \"%.*s\", could not run on anonymous.",
                     kParamChars, actions[i].param);
            continue;
        }
        // next moves only for actions that run: with an anonymous profile and allowed flags 1, 0,
        // 1, runs is 2 and actions 0 and 2 fill entries 0 and 1.
        run_one_event_action(tty, actions[i], entries[next++], info);
    }
    ch_pf_destory_tty(tty);
}
