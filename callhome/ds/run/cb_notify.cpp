#include "ds/run/cb_notify.h"

#include <wob/ch_trace.h>

#include <cstdlib>

#include "ds/alloc.h"
#include "ds/db_view.h"

ds_cb_notify_t *call_home_ds_cb_notify_create(void) {
    auto *copy = static_cast<ds_cb_notify_t *>(wob::ds::alloc_zeroed(sizeof(ds_cb_notify_t)));
    if (copy == nullptr) {
        CH_TRACE(DS, ERROR, "Unable to alloc memory");
        return nullptr;
    }
    copy->notify = static_cast<ch_notify_info *>(wob::ds::alloc_zeroed(sizeof(ch_notify_info)));
    if (copy->notify == nullptr) {
        CH_TRACE(DS, ERROR, "Unable to alloc memory for msg notify info");
        std::free(copy);
        return nullptr;
    }
    qel_queue_init(&copy->actions.queue, 0);
    qel_queue_init(&copy->rcmd, 0);
    qel_queue_init(&copy->qualify.cmp_vals, 0);
    qel_queue_init(&copy->qualify.regexp_groups, 0);
    return copy;
}

void call_home_ds_cb_rcmd_clean(qel_queue *cache) {
    if (cache == nullptr) return;
    while (auto *e = static_cast<ds_cb_rcmd_t *>(qel_queue_dequeue(cache))) {
        std::free(e->output);
        std::free(e);
    }
}

void call_home_ds_cb_notify_free(ds_cb_notify_t *copy) {
    if (copy == nullptr) return;
    ch_clean_notify_info(copy->notify);
    call_home_ds_action_clean(&copy->actions);
    call_home_ds_cb_rcmd_clean(&copy->rcmd);
    call_home_ds_event_qualify_clean(&copy->qualify);
    std::free(copy);
}
