// The system variables every signature sees: its own id and the host name
// as its messages may show it.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/db_view.h"
#include "ds/engine.h"
#include "ds/model/config.h"
#include "ds/model/info.h"
#include "ds/vars/vars.h"

namespace {

void free_templates(qel_queue *q) {
    while (void *v = qel_queue_dequeue(q)) std::free(v);
}

int add_template(const char *name, ds_var_value_fn fn) {
    auto *var = static_cast<ds_var_t *>(wob::ds::alloc_zeroed(sizeof(ds_var_t)));
    if (var == nullptr) return 2;
    safe_strncpy(var->name, name, DS_VAR_NAME_MAX);
    var->kind = DS_VAR_SYSTEM;
    var->value_fn = fn;
    fn(var, nullptr);
    if (qel_queue_enqueue(&wob::ds::engine().sys_templates, var) == nullptr) {
        std::free(var);
        return 3;
    }
    return 0;
}

}  // namespace

void ds_var_value_set(ds_var_t *var, const char *value) {
    if (var == nullptr) return;
    safe_strncpy(var->value, value, DS_VAR_VALUE_MAX);
    var->delta = static_cast<int32_t>(std::strlen(var->value)) -
                 static_cast<int32_t>(strnlen(var->name, sizeof var->name)) - 1;
}

void ds_sys_var_signature_id_get(ds_var_t *var, const ds_content_t *content) {
    char id[sizeof(ds_info_t::id)] = {};
    if (content != nullptr && content->owner != nullptr)
        safe_strncpy(id, content->owner->id, sizeof id - 1);
    ds_var_value_set(var, id);
}

// Messages hide the host name where the data privacy level or an anonymous
// signature profile asks for it, and so does this value, which reaches
// signature messages too.
void ds_sys_var_hostname_get(ds_var_t *var, const ds_content_t *) {
    const ch_profile *profile = ch_get_profile(call_home_ds_profile_get());
    char name[256];
    ch_get_scrubbed_system_name(name, ch_get_data_privacy_level(),
                                profile != nullptr && ch_get_profile_anonymous(profile) != 0, 0);
    ds_var_value_set(var, name);
}

void call_home_ds_sys_var_templates_create(void) {
    qel_queue *q = &wob::ds::engine().sys_templates;
    free_templates(q);
    qel_queue_init(q, 0);
    static constexpr struct {
        const char *name;
        ds_var_value_fn fn;
    } kTemplates[] = {{"ds_signature_id", ds_sys_var_signature_id_get},
                      {"ds_hostname", ds_sys_var_hostname_get}};
    for (const auto &t : kTemplates) {
        const int rc = add_template(t.name, t.fn);
        if (rc != 0) CH_TRACE(DS, ERROR, "fail to add system default var, rc %d", rc);
    }
}
