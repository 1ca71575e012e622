#include "ds/run/requisite.h"

#include <cstdlib>

#include "ds/engine.h"

void call_home_ds_requisite_init(void) { qel_queue_init(&wob::ds::engine().requisites, 0); }

void call_home_ds_requisite_entry_free(ds_requisite_t *req) {
    if (req == nullptr) return;
    call_home_ds_action_entry_free(req->action);
    std::free(req);
}

void call_home_ds_requisite_clean(ds_content_t *content, uint32_t kind) {
    if (content == nullptr) return;
    call_home_ds_action_entry_clean(kind == DS_REQ_PRE ? &content->prereq : &content->postreq);
}
