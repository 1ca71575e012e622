/*
 * Runs a command on the platform TTY it is given and returns the output as a string the caller
 * frees, and refreshes the texts that use a regexp variable after its value changed.
 */
#include "ds/run/cli.h"

#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/queue_range.h"

namespace {
constexpr size_t kCommandMax = 127;
}

char *call_home_ds_cli_run(const char *cmd, const char *, uint32_t, int tty) {
    if (cmd == nullptr) return nullptr;
    const size_t n = std::strlen(cmd);
    if (n > kCommandMax) {
        CH_TRACE(DS, ERROR, "cli \"%.127s...\" longer than %d characters, not run", cmd, static_cast<int>(kCommandMax));
        return nullptr;
    }
    ch_event_action request{};
    request.type = CH_EVENT_ACTION_CLI;
    std::memcpy(request.param, cmd, n);
    ch_pf_action_output *out = nullptr;
    // Success is judged by whether an output block came back, not by the call's return code.
    ch_pf_run_event_action(tty, &request, &out, nullptr, 0);
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "fail to run cli \"%s\"", cmd);
        return nullptr;
    }
    // The text moves to the front of the platform's own block (it holds
    // sizeof len + len bytes), which is then the output: no second block.
    const size_t len = out->len > 0 ? strnlen(out->text, out->len) : 0;
    char *text = reinterpret_cast<char *>(out);
    // Source and target overlap, and the move overwrites out->len, which is why len was read
    // before.
    std::memmove(text, out->text, len);
    text[len] = '\0';
    return text;
}

void call_home_ds_regexp_var_interest_content_update(ds_var_t *var) {
    if (var == nullptr || var->name[0] == '\0') return;
    // The difference between the value's length and the name's plus one: a six-character value for
    // a four-character name gives 1.
    var->delta = static_cast<int32_t>(std::strlen(var->value)) - static_cast<int32_t>(std::strlen(var->name)) - 1;
    for (ds_var_ref_t *ref : wob::ds::in_queue<ds_var_ref_t>(&var->users)) call_home_ds_tag_var_fbuf_update(ref->text);
}
