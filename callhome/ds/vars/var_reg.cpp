// Event registrations after variable changes, through the calls the
// engine's start hands over.
#include <wob/ch_trace.h>

#include "ds/vars/var_ops.h"

namespace {

// Null until a link is handed over. The release store and acquire load pair up, so a thread that
// sees the pointer also sees the table filled in before it.
const ds_vars_event_link_t *g_link = nullptr;

const ds_vars_event_link_t *link() { return __atomic_load_n(&g_link, __ATOMIC_ACQUIRE); }

}  // namespace

void call_home_ds_vars_set_event_link(const ds_vars_event_link_t *link) {
    __atomic_store_n(&g_link, link, __ATOMIC_RELEASE);
}

int call_home_ds_var_add_event_reg(ds_content_t *content) {
    if (content == nullptr || content->owner == nullptr) return 1014;
    const ds_vars_event_link_t *l = link();
    // Without a link the result is 1, which is traced as a failure just like a non-zero code from
    // reg.
    const int rc = l != nullptr ? l->reg(content->owner) : 1;
    if (rc != 0) CH_TRACE(DS, ERROR, "failed to register DS %s", content->owner->id);
    return rc;
}

void call_home_ds_var_update_event_re_reg(ds_content_t *content) {
    if (content == nullptr) return;
    // Loaded once, so the test and the call use the same table even if the link is changed in
    // between.
    if (const ds_vars_event_link_t *l = link()) l->re_reg(content);
}

void call_home_ds_var_event_unreg(ds_content_t *content) {
    if (content == nullptr || content->owner == nullptr) return;
    if (const ds_vars_event_link_t *l = link()) l->unreg(content->owner);
}
