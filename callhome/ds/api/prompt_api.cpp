// The exported prompt-variable operations: a client's check of one value.
#include <wob/ch_ds.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstring>

#include "ds/mgr/mgr.h"
#include "ds/vars/var_ops.h"

namespace {

constexpr int kBadPromptValue = 1030;

// A record's text field as a terminated string, whatever the client wrote.
template <size_t N>
void field(char (&out)[N + 1], const char (&in)[N]) {
    std::memcpy(out, in, N);
    out[N] = '\0';
}

// What the value should have been, by the variable's type (empty for
// others), cut to the message field.
void explain(const ds_prompt_var_t &var, char *message, size_t size) {
    const char *name = var.var.name;
    int n = 0;
    switch (var.type) {
    case DS_PROMPT_INTEGER:
        n = std::snprintf(message, size, "Prompt variable %s should be an integer in the range of \"%s\"",
                          name, var.range_text);
        break;
    case DS_PROMPT_STRING:
        n = std::snprintf(message, size,
                          "Prompt variable %s should be a string with character count in the range of \"%s\"",
                          name, var.range_text);
        break;
    case DS_PROMPT_REGEXP:
        n = std::snprintf(message, size, "Prompt variable %s should follow the regular expression \"%s\"",
                          name, var.regexp);
        break;
    default:
        break;
    }
    if (n >= static_cast<int>(size)) CH_TRACE(DS, DETAIL, "message cut to %d characters", static_cast<int>(size - 1));
}

}  // namespace

extern "C" {

WOB_API int ch_ds_verify_prompt_var(const char *id, ds_prompt_value_t *record) {
    if (record == nullptr) return 1;
    char name[sizeof record->name + 1];
    char value[sizeof record->value + 1];
    field(name, record->name);
    field(value, record->value);
    ds_prompt_var_t var;
    if (const int rc = call_home_ds_mgr_prompt_var_clone(id, name, &var); rc != 0) return rc;
    std::memset(record->message, 0, sizeof record->message);
    if (call_home_ds_prompt_var_val_verify(&var, value)) return 0;
    explain(var, record->message, sizeof record->message);
    return kBadPromptValue;
}

}  // extern "C"
