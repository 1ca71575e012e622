/*
 * Ties the variable references in a signature's texts to the variables they name, and unties them.
 * The reference scan detaches a reference, looks its name up and attaches it when found; adding an
 * environment variable attaches without that lookup. An attached reference points into the
 * variable, and the variable's users list leads back to the texts to rebuild when the value
 * changes.
 */
#include "ds/vars/bind.h"

#include <wob/ch_string.h>

#include "ds/engine.h"
#include "ds/model/event_sig.h"
#include "ds/model/info.h"
#include "ds/queue_range.h"

namespace wob::ds {

bool same_var_name(const char *a, const char *b) { return safe_strncasecmp(a, b, DS_VAR_NAME_MAX) == 0; }

ds_var_t *find_var(const ds_content_t *c, const char *name) {
    for (ds_prompt_var_t *p : in_queue<ds_prompt_var_t>(&c->prompt_vars))
        if (same_var_name(p->var.name, name)) return &p->var;
    for (const ds_event_sig_t &s : c->event_sigs)
        for (ds_regexp_group_t *g : in_queue<ds_regexp_group_t>(&s.qualify.regexp_groups))
            for (uint32_t i = 0; i < g->var_cnt && i < DS_REGEXP_VAR_MAX; ++i)
                if (g->vars[i] != nullptr && same_var_name(g->vars[i]->var.name, name)) return &g->vars[i]->var;
    for (const ds_var_t &v : c->sys_vars)
        if (v.name[0] != '\0' && same_var_name(v.name, name)) return const_cast<ds_var_t *>(&v);
    for (ds_var_t *v : in_queue<ds_var_t>(&engine().env_vars))
        if (same_var_name(v->name, name)) return v;
    for (ds_syslog_var_t *s : in_queue<ds_syslog_var_t>(&c->syslog_vars))
        if (same_var_name(s->var.name, name)) return &s->var;
    return nullptr;
}

// The reference must be unresolved on entry, because the counters go up unconditionally: the scan
// detaches first, and the environment walk skips bound references.
void attach_ref(ds_tag_var_t *t, uint32_t i, ds_var_t *var) {
    ds_var_ref_t &r = t->refs[i];
    ds_content_t *c = t->content;
    r.kind = var->kind;
    ++t->bound_cnt;
    if (c != nullptr) {
        ++c->refs_bound;
        if (t->kind == DS_TAG_VAR_EVENT_TAG && ++c->tag_refs_bound >= c->tag_refs_total)
            c->flags |= DS_FLAG_EVENT_TAGS_BOUND;
    }
    // A run's copy gets the captured values; the installed text keeps the
    // reference as written.
    if (var->kind == DS_VAR_REGEXP) {
        ++t->regexp_cnt;
        return;
    }
    r.resolved = var->kind != DS_VAR_SYSLOG;
    // Value and delta are pointers into the variable, so a new value needs only a rebuild of the
    // text, and the variable must not be freed while bound. For $ds_hostname with the value r1 the
    // delta is 2 - 11 - 1 = -10.
    r.value = var->value;
    r.delta = &var->delta;
    // One reference per text joins the users list: if references 0 and 2 name the same variable,
    // only 0 is queued, and a walk of the list meets the text once.
    for (uint32_t j = 0; j < i; ++j)
        if (t->refs[j].users == &var->users) return;
    if (qel_queue_enqueue(&var->users, &r) != nullptr) r.users = &var->users;
}

void detach_ref(ds_tag_var_t *t, uint32_t i) {
    ds_var_ref_t &r = t->refs[i];
    if (r.users != nullptr) qel_queue_unqueue(r.users, &r);
    // A reference that was never bound has counted nothing, so the counters stay.
    if (r.kind != DS_VAR_UNRESOLVED) {
        if (r.kind == DS_VAR_REGEXP && t->regexp_cnt > 0) --t->regexp_cnt;
        if (t->bound_cnt > 0) --t->bound_cnt;
        if (ds_content_t *c = t->content) {
            if (c->refs_bound > 0) --c->refs_bound;
            if (t->kind == DS_TAG_VAR_EVENT_TAG) {
                if (c->tag_refs_bound > 0) --c->tag_refs_bound;
                c->flags &= ~DS_FLAG_EVENT_TAGS_BOUND;
            }
        }
    }
    r.users = nullptr;
    r.value = nullptr;
    r.delta = nullptr;
    r.kind = DS_VAR_UNRESOLVED;
    r.resolved = 0;
}

}  // namespace wob::ds
