/*
 * Keeps the engine's queue of requisite requests, each with its own clone of the action, so that a
 * request does not use the signature record after it was queued. Adding first looks for a waiting
 * request of the same id and version, which is cancelled or moved instead of being doubled. Taking
 * a request off the queue hands it to the caller, who frees it. The queue must be initialised
 * before the other queue calls, and nothing here locks it.
 */
#include "ds/run/requisite.h"

#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/command_queue.h"
#include "ds/engine.h"
#include "ds/queue_range.h"
#include "ds/run/action_clone.h"
#include "ds/run/action_run.h"
#include "ds/run/cb_notify.h"

void call_home_ds_requisite_init(void) { qel_queue_init(&wob::ds::engine().requisites, 0); }

void call_home_ds_requisite_entry_free(ds_requisite_t *req) {
    if (req == nullptr) return;
    call_home_ds_action_entry_free(req->action);
    std::free(req);
}

void call_home_ds_requisite_clean(ds_content_t *content, uint32_t kind) {
    if (content == nullptr) return;
    // Any kind other than DS_REQ_PRE selects the post-requisite.
    call_home_ds_action_entry_clean(kind == DS_REQ_PRE ? &content->prereq : &content->postreq);
}

namespace {

const char *kind_word(uint32_t kind) { return kind == DS_REQ_PRE ? "pre" : "post"; }

bool same_signature(const ds_requisite_t *r, const ds_info_t *info) {
    // Compares just the 8 and 9 characters that make_request copies.
    return std::strncmp(r->ds_id, info->id, 8) == 0 && std::strncmp(r->version, info->version, 9) == 0;
}

ds_requisite_t *waiting(const ds_info_t *info, uint32_t kind) {
    for (ds_requisite_t *r : wob::ds::in_queue<ds_requisite_t>(&wob::ds::engine().requisites))
        if (r->kind == kind && same_signature(r, info)) return r;
    return nullptr;
}

ds_requisite_t *make_request(const ds_info_t *info, uint32_t kind) {
    CH_TRACE(DS, TRACE, "ds \"%s\", %s-requisite", info->id, kind_word(kind));
    auto *req = static_cast<ds_requisite_t *>(wob::ds::alloc_zeroed(sizeof(ds_requisite_t)));
    if (req == nullptr) {
        CH_TRACE(DS, ERROR, "No memory for requisite entry");
        CH_TRACE(DS, ERROR, "fail to create requisite info");
        return nullptr;
    }
    // The fields have 9 and 10 bytes; the zeroed byte left after each copy ends the string.
    std::memcpy(req->ds_id, info->id, 8);
    std::memcpy(req->version, info->version, 9);
    req->kind = kind;
    const ds_content_t *c = info->content;
    req->action = c == nullptr ? nullptr : call_home_ds_action_entry_clone(kind == DS_REQ_PRE ? &c->prereq : &c->postreq);
    if (req->action == nullptr) {
        CH_TRACE(DS, ERROR, "fail to clone action entry");
        CH_TRACE(DS, ERROR, "fail to fill requisite part, rc %d", 1004);
        CH_TRACE(DS, ERROR, "fail to create requisite info");
        // No action was cloned on this path, so the bare request is all there is to free.
        std::free(req);
        return nullptr;
    }
    return req;
}

}  // namespace

int call_home_ds_requisite_add_and_notify(ds_info_t *info, uint32_t kind) {
    if (info == nullptr || (kind != DS_REQ_PRE && kind != DS_REQ_POST)) return 1;
    qel_queue *q = &wob::ds::engine().requisites;
    if (kind == DS_REQ_POST && info->content != nullptr && (info->content->flags & DS_FLAG_PREREQ) != 0) {
        if (ds_requisite_t *pre = waiting(info, DS_REQ_PRE)) {
            CH_TRACE(DS, TRACE, "found ds \"%s\" counterpart requisite", info->id);
            // Unlinked before it is freed, or the queue would keep a dangling entry.
            qel_queue_unqueue(q, pre);
            call_home_ds_requisite_entry_free(pre);
            return 1025;
        }
    }
    if (ds_requisite_t *same = waiting(info, kind)) {
        CH_TRACE(DS, TRACE, "find existing ds \"%s\" %s-requisite", info->id, kind_word(kind));
        // The moved request keeps the action cloned when it was first queued, even if the record
        // has changed since.
        qel_queue_unqueue(q, same);
        qel_queue_enqueue(q, same);
        return 1024;
    }
    ds_requisite_t *req = make_request(info, kind);
    if (req == nullptr) return 1;
    if (qel_queue_enqueue(q, req) == nullptr) {
        CH_TRACE(DS, ERROR, "fail to enqueue ds requisite entry");
        call_home_ds_requisite_entry_free(req);
        return 3;
    }
    CH_TRACE(DS, TRACE, "Add ds \"%s\"(ver %s) %s-requisite", info->id, info->version, kind_word(kind));
    // The command goes out when the queue grows from empty to one; requests added behind a waiting
    // one send none.
    if (qel_queue_size(q) == 1) call_home_ds_main_cmd_send(DS_MAIN_CMD_REQUISITE, nullptr);
    return 0;
}

ds_requisite_t *call_home_ds_req_get(void) {
    return static_cast<ds_requisite_t *>(qel_queue_dequeue(&wob::ds::engine().requisites));
}

uint32_t call_home_ds_req_queue_size(void) {
    return static_cast<uint32_t>(qel_queue_size(&wob::ds::engine().requisites));
}

