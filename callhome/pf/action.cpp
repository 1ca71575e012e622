// TTYs, commands and scripts. No network OS stands behind this layer: every
// command or file read yields one fixed text, and scripts run nothing.
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {
constexpr std::string_view kFixedOutput = "this is for test. it should be cli result or file content";
}

WOB_PF_API int ch_pf_create_tty(int *tty) {
    if (tty == nullptr) return 1;
    *tty = 0;
    return 0;
}

WOB_PF_API void ch_pf_destory_tty(int /*tty*/) {}

WOB_PF_API void ch_pf_run_event_action(int /*tty*/, const ch_event_action *action, ch_pf_action_output **out,
                                       const ch_event * /*event*/, uint16_t /*data_privacy_level*/) {
    if (action == nullptr || out == nullptr) return;
    CH_TRACE(API, TRACE, "function enter, action type %d", action->type);
    if (action->type != CH_EVENT_ACTION_CLI && action->type != CH_EVENT_ACTION_FILE) {
        CH_TRACE(API, TRACE, "wrong type, %d", action->type);
        return;
    }
    const std::string_view text = kFixedOutput;
    auto *o = static_cast<ch_pf_action_output *>(std::calloc(1, sizeof(uint32_t) + text.size() + 1));
    if (o == nullptr) {
        CH_TRACE(API, ERROR, "failed to calloc action output");
        return;
    }
    o->len = static_cast<uint32_t>(text.size() + 1);
    std::memcpy(o->text, text.data(), text.size());
    *out = o;
}

WOB_PF_API int ch_pf_run_script(int /*type*/, const char * /*script*/) { return 0; }
