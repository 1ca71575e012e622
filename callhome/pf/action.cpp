// TTYs, commands and scripts. No network OS stands behind this layer: every
// command or file read yields one fixed text, and scripts run nothing. The
// tests' build of this file (WOB_PF_OPS_HOOK) lets a stand-in take over
// (ops_hook.h); libwob_pf's has no hook.
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include "ops_hook.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {
constexpr std::string_view kFixedOutput = "this is for test. it should be cli result or file content";
#ifdef WOB_PF_OPS_HOOK
// Only the pointer is kept, so the hook object has to outlive its use.
const ch_pf_ops_hook *g_ops_hook = nullptr;

// Pairs with the release store in ch_pf_set_ops_hook: a thread that sees the pointer also sees the
// fields filled in before it was set.
const ch_pf_ops_hook *ops_hook() { return __atomic_load_n(&g_ops_hook, __ATOMIC_ACQUIRE); }
#else
// Always null, so the callers below need no #ifdef and their hook branches are never taken.
constexpr const ch_pf_ops_hook *ops_hook() { return nullptr; }
#endif
}  // namespace

#ifdef WOB_PF_OPS_HOOK
void ch_pf_set_ops_hook(const ch_pf_ops_hook *hook) { __atomic_store_n(&g_ops_hook, hook, __ATOMIC_RELEASE); }
#endif

WOB_PF_API int ch_pf_create_tty(int *tty) {
    if (tty == nullptr) return 1;
    if (const ch_pf_ops_hook *h = ops_hook()) return h->create_tty(tty);
    *tty = 0;
    return 0;
}

WOB_PF_API void ch_pf_destory_tty(int tty) {
    if (const ch_pf_ops_hook *h = ops_hook()) h->destroy_tty(tty);
}

WOB_PF_API void ch_pf_run_event_action(int tty, const ch_event_action *action, ch_pf_action_output **out,
                                       const ch_event *event, uint16_t data_privacy_level) {
    // Nothing is returned, and on a null argument, a wrong type or a failed allocation *out keeps
    // its old value. A caller that wants to tell these from success sets it to null first.
    if (action == nullptr || out == nullptr) return;
    CH_TRACE(API, TRACE, "function enter, action type %d", action->type);
    if (action->type != CH_EVENT_ACTION_CLI && action->type != CH_EVENT_ACTION_FILE) {
        CH_TRACE(API, TRACE, "wrong type, %d", action->type);
        return;
    }
    // Comes after the checks, so a hook only sees CLI and FILE actions and non-null action and
    // out.
    if (const ch_pf_ops_hook *h = ops_hook()) {
        h->run_event_action(tty, action, out, event, data_privacy_level);
        return;
    }
    const std::string_view text = kFixedOutput;
    auto *o = static_cast<ch_pf_action_output *>(std::calloc(1, sizeof(uint32_t) + text.size() + 1));
    if (o == nullptr) {
        CH_TRACE(API, ERROR, "failed to calloc action output");
        return;
    }
    // The length counts the closing NUL, which calloc's zero fill supplies: 57 characters of text
    // give a len of 58.
    o->len = static_cast<uint32_t>(text.size() + 1);
    std::memcpy(o->text, text.data(), text.size());
    *out = o;
}

WOB_PF_API int ch_pf_run_script(int type, const char *script) {
    if (const ch_pf_ops_hook *h = ops_hook()) return h->run_script(type, script);
    return 0;
}
