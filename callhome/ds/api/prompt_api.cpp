// The exported prompt-variable operations: a signature's prompt values as
// clients read and set them, the standby's apply of one, and a client's
// check of one value.
#include <wob/ch_ds.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/run.h"
#include "ds/result.h"
#include "ds/vars/var_ops.h"

namespace {

// Tells the client that the value was checked and refused, as opposed to a lookup that failed; the
// record's message then holds the explanation, or stays empty for a type that has none.
constexpr int kBadPromptValue = 1030;

// A record's text field as a terminated string, whatever the client wrote.
template <size_t N>
void field(char (&out)[N + 1], const char (&in)[N]) {
    // The input may fill all N bytes without a terminator, so string functions could run past it.
    // The output has one byte more for the terminator, and a buffer of any other size does not
    // compile.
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
    // snprintf returns the length the whole text would have needed, so a result equal to size
    // already means a cut: with size 100, a text of 100 characters keeps 99. For other types n
    // stays 0 and message is not written, so the caller has to clear it first.
    if (n >= static_cast<int>(size)) CH_TRACE(DS, DETAIL, "message cut to %d characters", static_cast<int>(size - 1));
}

// The manager's copy of a signature's prompt variables, freed with it.
struct PromptCopy {
    ds_prompt_var_t *array = nullptr;
    uint32_t count = 0;
    PromptCopy() = default;
    // Two copies would free the same array, so copying is ruled out.
    PromptCopy(const PromptCopy &) = delete;
    PromptCopy &operator=(const PromptCopy &) = delete;
    ~PromptCopy() { std::free(array); }
    // Exact, case-sensitive match. The result points into this copy and is valid only as long as
    // the copy lives; on an empty copy the loop does not run and the result is null.
    ds_prompt_var_t *find(const char *name) {
        for (uint32_t i = 0; i < count; ++i)
            if (std::strcmp(array[i].var.name, name) == 0) return &array[i];
        return nullptr;
    }
};

}  // namespace

extern "C" {

WOB_API int ch_ds_get_all_prompt_var(const char *id, ds_prompt_value_t **array, uint32_t *count) {
    if (array == nullptr || count == nullptr) return static_cast<int>(wob::ds::kFailed);
    *array = nullptr;
    *count = 0;
    PromptCopy copy;
    if (const uint32_t rc = call_home_ds_mgr_prompt_var_queue_clone(id, &copy.array, &copy.count); rc != 0)
        return static_cast<int>(rc);
    // No variables is a success, with the null array and zero count set above.
    if (copy.count == 0) return 0;
    auto *out = static_cast<ds_prompt_value_t *>(wob::ds::alloc_zeroed(sizeof(ds_prompt_value_t) * copy.count));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error for prompt var");
        return static_cast<int>(wob::ds::kNoMemory);
    }
    // Only name, value and prompt are filled; the message field keeps the zeros of the allocation.
    for (uint32_t i = 0; i < copy.count; ++i) {
        const ds_prompt_var_t &p = copy.array[i];
        safe_strncpy(out[i].name, p.var.name, sizeof out[i].name - 1);
        safe_strncpy(out[i].value, p.var.value, sizeof out[i].value - 1);
        safe_strncpy(out[i].prompt, p.prompt, sizeof out[i].prompt - 1);
    }
    *array = out;
    *count = copy.count;
    return 0;
}

// Works on a copy of the whole set: clones the signature's variables, overwrites the values named
// in array, then hands the full set back to the manager in one update. If a name appears twice in
// array, the later value wins.
WOB_API int ch_ds_set_prompt_var(const char *id, const ds_prompt_value_t *array, int32_t count) {
    if (count == 0) return 0;
    if (count < 0 || array == nullptr) return static_cast<int>(wob::ds::kFailed);
    PromptCopy copy;
    if (const uint32_t rc = call_home_ds_mgr_prompt_var_queue_clone(id, &copy.array, &copy.count); rc != 0)
        return static_cast<int>(rc);
    for (int32_t i = 0; i < count; ++i) {
        char name[sizeof array[i].name + 1];
        char value[sizeof array[i].value + 1];
        field(name, array[i].name);
        field(value, array[i].value);
        ds_prompt_var_t *var = copy.find(name);
        if (var == nullptr) {
            CH_TRACE(DS, ERROR, "Not find prompt var %s", name);
            // An unknown name does not fail the call; the remaining values are still applied.
            continue;
        }
        safe_strncpy(var->var.value, value, DS_VAR_VALUE_MAX);
    }
    // A signature without prompt variables has nothing to set.
    if (copy.count == 0) return 0;
    return static_cast<int>(call_home_ds_mgr_prompt_var_queue_update(id, copy.array));
}

WOB_API void ch_ds_apply_prompt_var(const char *id, const ds_prompt_value_t *record) {
    if (id == nullptr || record == nullptr) return;
    char name[sizeof record->name + 1];
    char value[sizeof record->value + 1];
    field(name, record->name);
    field(value, record->value);
    CH_TRACE(DS, TRACE, "HA sync apply prompt var for ds %s, name %s, value %s", id, name, value);
    // The record itself is passed on because the setter makes its own terminated copies; the local
    // ones serve the trace.
    ch_ds_set_prompt_var(id, record, 1);
}

WOB_API int ch_ds_verify_prompt_var(const char *id, ds_prompt_value_t *record) {
    if (record == nullptr) return 1;
    char name[sizeof record->name + 1];
    char value[sizeof record->value + 1];
    field(name, record->name);
    field(value, record->value);
    ds_prompt_var_t var;
    if (const int rc = call_home_ds_mgr_prompt_var_clone(id, name, &var); rc != 0) return rc;
    // Cleared before the check so that text from an earlier call does not survive a value that is
    // now good. When the lookup above fails, the message is left as the client passed it.
    std::memset(record->message, 0, sizeof record->message);
    if (call_home_ds_prompt_var_val_verify(&var, value)) return 0;
    explain(var, record->message, sizeof record->message);
    return kBadPromptValue;
}

}  // extern "C"
