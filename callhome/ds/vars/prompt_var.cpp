// Prompt variables: values an operator (or the HA peer) sets per signature,
// each checked against its variable before it is stored.
#include <wob/ch_regex.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/regex_admission.h"
#include "ds/alloc.h"
#include "ds/engine.h"
#include "ha/ha_sync.h"
#include "ds/model/installed.h"
#include "ds/queue_range.h"
#include "ds/vars/bind.h"
#include "ds/vars/var_ops.h"

using wob::ds::in_queue;

namespace {

// Both ends of a range count, and one matching range is enough. With no ranges the answer is
// false, so an integer or string variable without them refuses every value.
bool in_ranges(const ds_num_range_t &r, long long v) {
    for (uint32_t i = 0; i < r.count && i < DS_NUM_RANGE_MAX; ++i)
        if (v >= r.start[i] && v <= r.end[i]) return true;
    return false;
}

// The whole text an optional sign and digits: "5; reload" is no number.
bool whole_integer(const char *text, long long *out) {
    const char *p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') return false;
    for (const char *q = p; *q != '\0'; ++q)
        if (*q < '0' || *q > '9') return false;
    // strtoll reports overflow through errno, so it is cleared first: 99999999999999999999 is all
    // digits but is refused here.
    errno = 0;
    *out = std::strtoll(text, nullptr, 10);
    return errno == 0;
}

void send_value(const char *id, const ds_prompt_var_t *p, bool bulk) {
    ds_prompt_value_t rec{};
    safe_strncpy(rec.name, p->var.name, sizeof rec.name - 1);
    safe_strncpy(rec.value, p->var.value, sizeof rec.value - 1);
    ch_ha_sync_ds_prompt_var(id, &rec, bulk);
}

// The value goes in first because the rebuilds read it through the references' pointers; the peer
// is told last. An event signature is marked changed only when DS_FLAG_PROMPTS_SET was already
// set.
void store(const char *id, ds_prompt_var_t *p, const char *value) {
    ds_var_value_set(&p->var, value);
    for (ds_var_ref_t *r : in_queue<ds_var_ref_t>(&p->var.users)) {
        ds_tag_var_t *t = r->text;
        call_home_ds_tag_var_fbuf_update(t);
        ds_content_t *c = t->content;
        if (c != nullptr && t->kind == DS_TAG_VAR_EVENT_TAG && (c->flags & DS_FLAG_PROMPTS_SET) &&
            t->event_sig_idx < DS_EVENT_SIG_MAX)
            c->event_sigs[t->event_sig_idx].flags |= DS_EVENT_SIG_CHANGED;
    }
    send_value(id, p, false);
}

}  // namespace

bool call_home_ds_prompt_var_val_verify(const ds_prompt_var_t *prompt, const char *value) {
    if (prompt == nullptr || value == nullptr) return false;
    switch (prompt->type) {
    case DS_PROMPT_INTEGER: {
        long long v = 0;
        return whole_integer(value, &v) && in_ranges(prompt->range, v);
    }
    case DS_PROMPT_STRING:
        // The ranges bound the length in bytes here: with a single range of 1 to 8, "abc" passes
        // as 3 and an empty value fails as 0.
        return in_ranges(prompt->range, static_cast<long long>(std::strlen(value)));
    case DS_PROMPT_REGEXP:
        // The pattern must be admitted before the value is matched against it; a refused pattern
        // refuses the value.
        return wob::common::admit_regex(prompt->regexp) == 0 && ch_regex_verify_string(value, prompt->regexp);
    default:
        return true;
    }
}

// Copies one variable to out, which must not be null. Returns 0 when found, 1017 when the
// signature or its content is missing and 1031 when no variable has the name, which is compared
// with its case, unlike in same_var_name.
int call_home_ds_prompt_var_clone(const char *id, const char *name, ds_prompt_var_t *out) {
    const ds_info_t *info = id != nullptr ? call_home_ds_info_lkup(id) : nullptr;
    if (info == nullptr || info->content == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" doesn't exist", id != nullptr ? id : "");
        return 1017;
    }
    for (const ds_prompt_var_t *p : in_queue<ds_prompt_var_t>(&info->content->prompt_vars)) {
        if (name == nullptr || std::strcmp(p->var.name, name) != 0) continue;
        std::memcpy(out, p, sizeof *out);
        // The copied links and users list would refer to the live signature's queues, so the copy
        // gets empty ones.
        std::memset(&out->link, 0, sizeof out->link);
        std::memset(&out->var.link, 0, sizeof out->var.link);
        qel_queue_init(&out->var.users, 0);
        return 0;
    }
    return 1031;
}

// Returns an array the caller frees, or null when memory runs out. The extra zeroed entry ends it:
// its empty name is what call_home_ds_prompt_var_queue_update counts up to, so an empty queue
// gives just that entry.
ds_prompt_var_t *call_home_ds_prompt_var_queue_clone(qel_queue *prompts) {
    const size_t n = static_cast<size_t>(qel_queue_size(prompts));
    auto *array = static_cast<ds_prompt_var_t *>(wob::ds::alloc_zeroed((n + 1) * sizeof(ds_prompt_var_t)));
    if (array == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error");
        return nullptr;
    }
    size_t i = 0;
    for (const ds_prompt_var_t *p : in_queue<ds_prompt_var_t>(prompts)) {
        ds_prompt_var_t &c = array[i++];
        std::memcpy(&c, p, sizeof c);
        std::memset(&c.link, 0, sizeof c.link);
        std::memset(&c.var.link, 0, sizeof c.var.link);
        qel_queue_init(&c.var.users, 0);
    }
    return array;
}

// Returns false when a variable is absent from the array, has its offered value refused, or is
// offered none and holds none. The other variables are stored all the same, and a refused value
// leaves the old one in place.
bool call_home_ds_prompt_var_queue_update(const char *id, qel_queue *prompts, const ds_prompt_var_t *array) {
    if (prompts == nullptr || array == nullptr) return false;
    size_t n = 0;
    while (array[n].var.name[0] != '\0') ++n;
    bool all = true;
    size_t k = 0;
    for (ds_prompt_var_t *p : in_queue<ds_prompt_var_t>(prompts)) {
        const ds_prompt_var_t *found = nullptr;
        // Starts at the variable's own position and wraps, so an array in queue order hits at the
        // first try: with n = 3 and k = 2 the order is 2, 0, 1. With n = 0 the body, and so the
        // division, is not reached.
        for (size_t step = 0; step < n && found == nullptr; ++step) {
            const ds_prompt_var_t &a = array[(k + step) % n];
            if (wob::ds::same_var_name(a.var.name, p->var.name)) found = &a;
        }
        ++k;
        if (found == nullptr) {
            CH_TRACE(DS, ERROR, "prompt var %s not found on update", p->var.name);
            all = false;
        } else if (found->var.value[0] == '\0') {
            if (p->var.value[0] == '\0') all = false;
        } else if (!call_home_ds_prompt_var_val_verify(p, found->var.value)) {
            CH_TRACE(DS, ERROR, "value of prompt var %s refused", p->var.name);
            all = false;
        } else {
            store(id, p, found->var.value);
        }
    }
    return all;
}

void call_home_ds_prompt_var_queue_ha_sync(const ds_info_t *info, bool bulk) {
    if (info == nullptr || info->content == nullptr) return;
    for (const ds_prompt_var_t *p : in_queue<ds_prompt_var_t>(&info->content->prompt_vars)) send_value(info->id, p, bulk);
}
