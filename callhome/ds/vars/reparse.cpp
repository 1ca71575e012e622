// The reparse before install and the system variables of each signature.
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/engine.h"
#include "ds/model/validate.h"
#include "ds/queue_range.h"
#include "ds/vars/var_ops.h"

using wob::ds::in_queue;

namespace {

int sanity_check(const ds_info_t *info) {
    if (info->content == nullptr) {
        CH_TRACE(DS, ERROR, "ds content is NULL");
        return 1014;
    }
    if (!call_home_ds_id_validate(info->id)) {
        CH_TRACE(DS, ERROR, "error in ds id");
        return 1013;
    }
    if (info->version[0] == '\0') {
        CH_TRACE(DS, ERROR, "ds version is NULL");
        return 1014;
    }
    return 0;
}

void copy_templates(ds_content_t *c) {
    size_t i = 0;
    for (const ds_var_t *t : in_queue<ds_var_t>(&wob::ds::engine().sys_templates)) {
        // Templates beyond the array's size are left out.
        if (i == sizeof c->sys_vars / sizeof c->sys_vars[0]) break;
        ds_var_t &v = c->sys_vars[i++];
        std::memcpy(&v, t, sizeof v);
        // The byte copy brings the template's queue links along; the signature's variable needs
        // its own empty users list for attach_ref to queue on.
        std::memset(&v.link, 0, sizeof v.link);
        qel_queue_init(&v.users, 0);
        // The template's value was made without a content, so it is computed again for this
        // signature: ds_signature_id is empty until then.
        if (v.value_fn != nullptr) v.value_fn(&v, c);
    }
}

}  // namespace

// Returns 0 or an error code; the status is already pending when a check fails.
int call_home_ds_content_reparse(ds_info_t *info) {
    if (info == nullptr) return 1014;
    info->status = DS_STATUS_PENDING;
    if (const int rc = sanity_check(info); rc != 0) {
        CH_TRACE(DS, ERROR, "fail to sanity check, rc %d", rc);
        return rc;
    }
    ds_content_t *c = info->content;
    if (!(c->flags & DS_FLAG_HAS_PROMPTS)) c->flags |= DS_FLAG_PROMPTS_SET;
    // attach_ref sets this flag when it binds the last event-tag reference, which cannot happen
    // where there are none.
    if (c->tag_refs_total == 0) c->flags |= DS_FLAG_EVENT_TAGS_BOUND;
    // Must come before the scan, since find_var looks in the content's sys_vars.
    copy_templates(c);
    if (c->refs_total > 0) {
        for (ds_tag_var_t *t : in_queue<ds_tag_var_t>(&c->texts)) {
            call_home_ds_tag_var_parse(t, t->written, t->written_len);
            call_home_ds_tag_var_fbuf_update(t);
        }
    }
    // Returns ahead of the Tcl check, so a signature with this flag is accepted whatever its
    // content type.
    if (c->flags & DS_FLAG_EVENT_GROUP) {
        CH_TRACE(DS, TRACE, "don't reparse the ds used to change event group");
        return 0;
    }
    if (info->content_type == DS_CONTENT_TCL) {
        CH_TRACE(DS, ERROR, "Purl TCL DS not supported.");
        return 1;
    }
    return 0;
}

void call_home_ds_sys_var_value_update(ds_content_t *content) {
    if (content == nullptr) return;
    for (ds_var_t &v : content->sys_vars) {
        if (v.value_fn == nullptr) continue;
        // Computed into a scratch variable first, so that an unchanged value costs no rebuild of
        // the texts.
        ds_var_t now{};
        std::memcpy(now.name, v.name, sizeof now.name);
        v.value_fn(&now, content);
        if (std::strcmp(now.value, v.value) == 0) continue;
        ds_var_value_set(&v, now.value);
        for (ds_var_ref_t *r : in_queue<ds_var_ref_t>(&v.users)) call_home_ds_tag_var_fbuf_update(r->text);
        CH_TRACE(DS, TRACE, "sys var %s get updated to %s", v.name, v.value);
    }
}
