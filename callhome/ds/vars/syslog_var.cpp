// Regexp-variable lookup and the syslog event variables of a run: what the
// triggering syslog message captured, shown in the texts until the run's
// copies are made.
#include <wob/ch_event.h>
#include <wob/ch_regex.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "common/regex_admission.h"
#include "ds/model/event_sig.h"
#include "ds/queue_range.h"
#include "ds/vars/bind.h"
#include "ds/vars/var_ops.h"

using wob::ds::in_queue;

namespace {

// Marks the syslog references named like var in each of its users' texts
// and expands them again.
void set_resolved(ds_var_t *var, uint8_t resolved) {
    for (ds_var_ref_t *r : in_queue<ds_var_ref_t>(&var->users)) {
        ds_tag_var_t *t = r->text;
        for (uint32_t i = 0; i < t->ref_cnt; ++i)
            if (t->refs[i].kind == DS_VAR_SYSLOG && wob::ds::same_var_name(t->refs[i].name, var->name))
                t->refs[i].resolved = resolved;
        call_home_ds_tag_var_fbuf_update(t);
    }
}

// The first syslog event of the run that the event signature's event spec with
// that eTag registered, or null.
const ch_event *event_for(const ds_cb_notify_t *copy, const ds_event_sig_t *s, const char *etag) {
    for (uint32_t i = 0; i < copy->ctx_count && copy->ctx != nullptr; ++i) {
        const ch_em_event_ctx_info &ctx = copy->ctx[i];
        if (std::strncmp(ctx.event.type, "syslog", sizeof ctx.event.type) != 0) continue;
        const ds_event_entry_t *e = call_home_ds_eid_lkup(s, ctx.event_id);
        if (e != nullptr && std::strcmp(e->etag, etag) == 0) return &ctx.event;
    }
    return nullptr;
}

}  // namespace

ds_regexp_var_t *call_home_ds_regexp_group_queue_lkup(const char *name, qel_queue *groups) {
    if (name == nullptr || groups == nullptr) return nullptr;
    for (ds_regexp_group_t *g : in_queue<ds_regexp_group_t>(groups))
        for (uint32_t i = 0; i < g->var_cnt && i < DS_REGEXP_VAR_MAX; ++i)
            if (g->vars[i] != nullptr && wob::ds::same_var_name(g->vars[i]->var.name, name)) return g->vars[i];
    return nullptr;
}

void call_home_ds_syslog_evt_var_update(ds_cb_notify_t *copy, ds_event_sig_t *event_sig) {
    if (copy == nullptr || event_sig == nullptr || event_sig->content == nullptr) return;
    for (ds_syslog_var_t *sv : in_queue<ds_syslog_var_t>(&event_sig->content->syslog_vars)) {
        if (sv->event_sig_idx != static_cast<uint32_t>(event_sig->index)) continue;
        const ch_event *ev = event_for(copy, event_sig, sv->etag);
        if (ev == nullptr) continue;
        CH_TRACE(DS, TRACE, "Update syslog event variable %s with event index %d, etag %s", sv->var.name,
                 event_sig->index, sv->etag);
        char value[DS_VAR_VALUE_MAX + 1] = {};
        const char *msg = ch_get_syslog_msg(ev);
        if (msg == nullptr || wob::common::admit_regex(sv->pattern) != 0 ||
            ch_regex_get_parenthesis_str(msg, sv->pattern, value, DS_VAR_VALUE_MAX) != 0)
            value[0] = '\0';
        ds_var_value_set(&sv->var, value);
        set_resolved(&sv->var, 1);
    }
}

void call_home_ds_syslog_evt_var_unset(ds_content_t *content) {
    if (content == nullptr) return;
    for (ds_syslog_var_t *sv : in_queue<ds_syslog_var_t>(&content->syslog_vars)) set_resolved(&sv->var, 0);
}
