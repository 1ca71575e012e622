// Environment variables: set by configuration for every signature.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "ds/alloc.h"
#include "ds/engine.h"
#include "ds/model/config.h"
#include "ds/queue_range.h"
#include "ds/vars/bind.h"
#include "ds/vars/var_ops.h"

using wob::ds::in_queue;

namespace {

qel_queue *env_list() { return &wob::ds::engine().env_vars; }

// Binds the content's unresolved references named like var: whether an
// event-spec tag value changed.
bool bind_in_content(ds_content_t *c, ds_var_t *var) {
    bool tag_changed = false;
    for (ds_tag_var_t *t : in_queue<ds_tag_var_t>(&c->texts)) {
        bool changed = false;
        for (uint32_t i = 0; i < t->ref_cnt; ++i) {
            // References already bound are left alone, so a new environment variable does not take
            // over a name that a prompt, regexp or system variable already answers.
            if (t->refs[i].kind != DS_VAR_UNRESOLVED || !wob::ds::same_var_name(t->refs[i].name, var->name)) continue;
            wob::ds::attach_ref(t, i, var);
            changed = true;
        }
        if (!changed) continue;
        call_home_ds_tag_var_fbuf_update(t);
        tag_changed = tag_changed || t->kind == DS_TAG_VAR_EVENT_TAG;
    }
    return tag_changed;
}

// Contents in order of first sight, each once.
class Contents {
public:
    void add(ds_content_t *c) {
        if (c != nullptr && seen_.insert(c).second) order_.push_back(c);
    }
    const std::vector<ds_content_t *> &all() const { return order_; }

private:
    std::unordered_set<ds_content_t *> seen_;
    std::vector<ds_content_t *> order_;
};

}  // namespace

// Offers a new variable to the installed signatures still waiting for its name. Registration is
// tried only where an event tag changed, and only once DS_FLAG_EVENT_TAGS_BOUND is set: with two
// event-tag references and one bound, the content keeps waiting.
void ds_walk_and_update_var(ds_var_t *var) {
    wob::ds::engine().installed.each([&](void *record) {
        ds_content_t *c = static_cast<ds_info_t *>(record)->content;
        if (c == nullptr || !bind_in_content(c, var)) return;
        if ((c->flags & DS_FLAG_EVENT_TAGS_BOUND) && call_home_is_ds_feature_ready())
            call_home_ds_var_add_event_reg(c);
        else
            CH_TRACE(DS, TRACE,
                     "ds var in event tags aren't all resolved, or ds feature not ready, won't do event register");
    });
}

// The environment list owns the returned variable until call_home_ds_env_var_del frees it. Returns
// null on a null argument or a failed allocation or enqueue.
ds_var_t *call_home_ds_env_var_add(const char *name, const char *value) {
    if (name == nullptr || value == nullptr) return nullptr;
    auto *var = static_cast<ds_var_t *>(wob::ds::alloc_zeroed(sizeof(ds_var_t)));
    if (var == nullptr) {
        CH_TRACE(DS, ERROR, "fail to calloc for env var");
        return nullptr;
    }
    safe_strncpy(var->name, name, DS_VAR_NAME_MAX);
    var->kind = DS_VAR_ENV;
    qel_queue_init(&var->users, 0);
    ds_var_value_set(var, value);
    if (qel_queue_enqueue(env_list(), var) == nullptr) {
        CH_TRACE(DS, ERROR, "fail to enqueue env %s ,%s", name, value);
        std::free(var);
        return nullptr;
    }
    // Walked last: the references bound here keep pointers to the value, so it must be set and the
    // variable must be past the point where a failure frees it.
    ds_walk_and_update_var(var);
    return var;
}

// Returns 0 when the value was stored, 4 when it is unchanged and 1 on a null argument.
int call_home_ds_env_var_update(ds_var_t *var, const char *value) {
    if (var == nullptr || value == nullptr) return 1;
    // Only the first DS_VAR_VALUE_MAX characters are compared, so a longer text that starts with
    // the same ones counts as unchanged.
    if (std::strncmp(var->value, value, DS_VAR_VALUE_MAX) == 0) {
        CH_TRACE(DS, TRACE, "same entry exist");
        return 4;
    }
    ds_var_value_set(var, value);
    const bool ready = call_home_is_ds_feature_ready();
    Contents contents;
    for (ds_var_ref_t *r : in_queue<ds_var_ref_t>(&var->users)) {
        ds_tag_var_t *t = r->text;
        call_home_ds_tag_var_fbuf_update(t);
        if (t->content == nullptr) continue;
        if (t->kind == DS_TAG_VAR_EVENT_TAG && t->event_sig_idx < DS_EVENT_SIG_MAX)
            t->content->event_sigs[t->event_sig_idx].flags |= DS_EVENT_SIG_CHANGED;
        // Collected here and handled after the loop, so a signature with several texts using the
        // variable is re-registered once, with all of them rebuilt. While the feature is not
        // ready, only the value, the texts and the changed marks move.
        if (ready) contents.add(t->content);
    }
    for (ds_content_t *c : contents.all()) call_home_ds_var_update_event_re_reg(c);
    return 0;
}

// Only the signatures whose event tags named the variable lose flag 0x80
// and their registrations; the others stay registered.
void call_home_ds_env_var_del(ds_var_t *var) {
    if (var == nullptr) return;
    Contents unregister;
    while (auto *r = static_cast<ds_var_ref_t *>(qel_queue_dequeue(&var->users))) {
        // The dequeue already took this reference off the list; clearing users keeps detach_ref
        // from unqueuing it a second time.
        r->users = nullptr;
        ds_tag_var_t *t = r->text;
        // The list held one reference for the whole text, so the others of the same name are found
        // here; they must let go of the value before the variable is freed.
        for (uint32_t i = 0; i < t->ref_cnt; ++i)
            if (t->refs[i].kind == DS_VAR_ENV && wob::ds::same_var_name(t->refs[i].name, var->name))
                wob::ds::detach_ref(t, i);
        call_home_ds_tag_var_fbuf_update(t);
        if (t->kind == DS_TAG_VAR_EVENT_TAG) unregister.add(t->content);
    }
    for (ds_content_t *c : unregister.all()) call_home_ds_var_event_unreg(c);
    qel_queue_unqueue(env_list(), var);
    std::free(var);
}

ds_var_t *call_home_ds_env_var_lkup(const char *name) {
    if (name == nullptr) return nullptr;
    for (ds_var_t *v : in_queue<ds_var_t>(env_list()))
        if (wob::ds::same_var_name(v->name, name)) return v;
    return nullptr;
}

uint32_t call_home_ds_env_var_cnt_get(void) { return static_cast<uint32_t>(qel_queue_size(env_list())); }

// Copies the names and values into two flat tables that the caller frees. Entry i starts at i
// times the maximum length plus one, so with 15-character names the third name is at offset 32.
// Returns 0, also with null tables and a count of 0 when no variable is set; 1 on a null argument;
// 2 when memory runs out.
int call_home_ds_env_all_get(char **names, char **values, uint32_t *count) {
    if (names == nullptr || values == nullptr || count == nullptr) return 1;
    *names = *values = nullptr;
    *count = 0;
    const uint32_t n = call_home_ds_env_var_cnt_get();
    if (n == 0) {
        CH_TRACE(DS, TRACE, "no env var configured.");
        return 0;
    }
    auto *name_table = static_cast<char *>(wob::ds::alloc_zeroed(size_t{n} * (DS_VAR_NAME_MAX + 1)));
    if (name_table == nullptr) CH_TRACE(DS, ERROR, "env name table calloc error");
    auto *value_table = static_cast<char *>(wob::ds::alloc_zeroed(size_t{n} * (DS_VAR_VALUE_MAX + 1)));
    if (value_table == nullptr) CH_TRACE(DS, ERROR, "env value table calloc error");
    if (name_table == nullptr || value_table == nullptr) {
        std::free(name_table);
        std::free(value_table);
        return 2;
    }
    uint32_t i = 0;
    for (const ds_var_t *v : in_queue<ds_var_t>(env_list())) {
        safe_strncpy(name_table + size_t{i} * (DS_VAR_NAME_MAX + 1), v->name, DS_VAR_NAME_MAX);
        safe_strncpy(value_table + size_t{i} * (DS_VAR_VALUE_MAX + 1), v->value, DS_VAR_VALUE_MAX);
        ++i;
    }
    *names = name_table;
    *values = value_table;
    *count = n;
    return 0;
}

// Each deletion unqueues the head, which is what ends the loop. Returns 4 when there was nothing
// to remove.
int call_home_ds_env_all_unset(void) {
    if (qel_queue_empty(env_list())) {
        CH_TRACE(DS, TRACE, "no env var configured");
        return 4;
    }
    while (auto *v = static_cast<ds_var_t *>(qel_queue_peek_head(env_list()))) call_home_ds_env_var_del(v);
    return 0;
}
