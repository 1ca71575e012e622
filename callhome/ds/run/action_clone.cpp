// Deep copies of actions, and the choice of the actions a run gets. A copy
// shares no pointer with its source, and a copy that fails part way keeps
// nothing.
#include "ds/run/action_clone.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/model/action.h"
#include "ds/model/event_sig.h"
#include "ds/model/info.h"
#include "ds/run/cb_notify.h"
#include "ds/vars/vars.h"

namespace {

// Copies the actions that apply to an event signature into a run's own list.
// call_home_ds_action_fill walks the content's actions, picks those whose atag the signature
// knows, and clones each through call_home_ds_action_entry_clone; clone_part then copies what the
// action's kind holds, down to queues of elements, repeat groups or a script. Each queue helper
// empties its own destination on failure, so the level above releases only what it took itself.
// call_home_ds_action_script_add instead wraps a copy of a script in a new action at the end of a
// content's list.
int clone_element(ds_action_element_t **out, const ds_action_element_t *src) {
    auto *e = static_cast<ds_action_element_t *>(wob::ds::alloc_zeroed(sizeof(ds_action_element_t)));
    if (e == nullptr) {
        CH_TRACE(DS, ERROR, "fail calloc action element");
        return 2;
    }
    *e = *src;
    // The struct copy above also took the source's queue link and text pointers. They are cleared
    // at once, so that the copy is not chained into the source's queue and a failure below cannot
    // free the source's texts.
    e->link.next = nullptr;
    e->text = e->value = nullptr;
    // A placeholder's copy keeps both texts null; only other elements have texts to clone.
    if (!src->placeholder) {
        int rc = call_home_ds_tag_var_clone(&e->text, src->text);
        if (rc == 0) rc = call_home_ds_tag_var_clone(&e->value, src->value);
        if (rc != 0) {
            // When value fails, text may already be a finished copy, so it has to go before the
            // element does.
            call_home_ds_tag_var_free(e->text);
            std::free(e);
            return rc;
        }
    }
    *out = e;
    return 0;
}

// dst empty on entry; on failure it is empty again.
int clone_elements(qel_queue *dst, const qel_queue *src) {
    qel_queue *s = const_cast<qel_queue *>(src);
    if (qel_queue_size(s) == 0) {
        CH_TRACE(DS, TRACE, "action callhome size zero");
        return 0;
    }
    CH_TRACE(DS, TRACE, "clone element queue");
    for (void *p = qel_queue_peek_head(s); p != nullptr; p = qel_queue_get_next(p)) {
        ds_action_element_t *e = nullptr;
        int rc = clone_element(&e, static_cast<const ds_action_element_t *>(p));
        // Enqueued only after a full clone. If the queue refuses it, e belongs to no list and must
        // be freed here with its texts.
        if (rc == 0 && qel_queue_enqueue(dst, e) == nullptr) {
            ds_action_element_free(e);
            rc = 3;
        }
        if (rc != 0) {
            // Frees the copies queued in earlier passes, so the caller has nothing to undo for
            // this queue.
            ds_action_element_queue_free(dst);
            return rc;
        }
    }
    return 0;
}

// Copies each repeat group with its own element queue, in order. dst must be empty on entry,
// because a failure frees everything on it, not just what this call added.
int clone_repeats(qel_queue *dst, const qel_queue *src) {
    qel_queue *s = const_cast<qel_queue *>(src);
    if (qel_queue_size(s) == 0) {
        CH_TRACE(DS, TRACE, "repeat command queue size zero");
        return 0;
    }
    CH_TRACE(DS, TRACE, "clone repeat command queue");
    for (void *p = qel_queue_peek_head(s); p != nullptr; p = qel_queue_get_next(p)) {
        const auto *g = static_cast<const ds_repeat_cmd_t *>(p);
        auto *c = static_cast<ds_repeat_cmd_t *>(wob::ds::alloc_zeroed(sizeof(ds_repeat_cmd_t)));
        if (c == nullptr) {
            CH_TRACE(DS, ERROR, "calloc failed on repeat command clone");
            ds_repeat_cmd_queue_free(dst);
            return 2;
        }
        // The last byte is left out of the copy and stays zero from the allocation, so the name is
        // terminated whatever the source holds.
        std::memcpy(c->name, g->name, sizeof c->name - 1);
        int rc = clone_elements(&c->elements, &g->elements);
        if (rc != 0) {
            CH_TRACE(DS, ERROR, "fail to clone repeat command element");
        } else if (qel_queue_enqueue(dst, c) == nullptr) {
            CH_TRACE(DS, ERROR, "Fail to enqueue repeat cmd on clone");
            // The elements were cloned in full by now and c is about to be freed, so they are
            // released first. When clone_elements itself fails it has already emptied this queue.
            ds_action_element_queue_free(&c->elements);
            rc = 3;
        }
        if (rc != 0) {
            std::free(c);
            ds_repeat_cmd_queue_free(dst);
            return rc;
        }
    }
    return 0;
}

// Fills the copy's part from the source's; what it took before a failure
// is left for the caller to release with the copy.
int clone_part(ds_action_t *copy, const ds_action_t *src) {
    // In every case the first failure stops the later clones. The zeroed copy then has null
    // pointers and empty queues for what was not reached, which lets the caller clean up a
    // half-filled part.
    int rc = 0;
    switch (src->kind) {
    case DS_ACTION_CALLHOME: {
        const ds_callhome_part_t &s = src->part.callhome;
        ds_callhome_part_t &d = copy->part.callhome;
        d.severity = s.severity;
        d.suppress = s.suppress;
        rc = clone_elements(&d.elements, &s.elements);
        if (rc != 0) CH_TRACE(DS, ERROR, "fail to clone callhome element queue");
        if (rc == 0) rc = call_home_ds_tag_var_clone(&d.email_to, s.email_to);
        if (rc == 0) rc = call_home_ds_tag_var_clone(&d.attach_sr, s.attach_sr);
        if (rc == 0) rc = call_home_ds_tag_var_clone(&d.desc, s.desc);
        break;
    }
    case DS_ACTION_EMAILTO: {
        const ds_emailto_part_t &s = src->part.emailto;
        ds_emailto_part_t &d = copy->part.emailto;
        rc = call_home_ds_tag_var_clone(&d.dest, s.dest);
        if (rc == 0) rc = call_home_ds_tag_var_clone(&d.attach_sr, s.attach_sr);
        if (rc == 0) rc = call_home_ds_tag_var_clone(&d.subject, s.subject);
        d.severity = s.severity;
        if (rc == 0) {
            rc = clone_elements(&d.elements, &s.elements);
            if (rc != 0) CH_TRACE(DS, ERROR, "fail to clone callhome element queue");
        }
        break;
    }
    case DS_ACTION_CMD:
        rc = clone_elements(&copy->part.cmd.elements, &src->part.cmd.elements);
        if (rc != 0) {
            CH_TRACE(DS, ERROR, "fail to clone cmd element queue ");
        } else {
            // Runs only once the plain elements are copied. If it fails, those elements stay in
            // the copy and are released by call_home_ds_action_entry_clone.
            rc = clone_repeats(&copy->part.cmd.repeats, &src->part.cmd.repeats);
            if (rc != 0) CH_TRACE(DS, ERROR, "fail to clone repeat cmd queue ");
        }
        break;
    case DS_ACTION_SCRIPT:
        rc = call_home_ds_script_clone(&copy->part.script, &src->part.script);
        break;
    case DS_ACTION_MSG:
        rc = clone_elements(&copy->part.msg.elements, &src->part.msg.elements);
        if (rc != 0) CH_TRACE(DS, ERROR, "fail to clone ds msg element queue");
        break;
    default:
        CH_TRACE(DS, ERROR, "wrong action type %d", static_cast<int>(src->kind));
        rc = 1;
        break;
    }
    return rc;
}

}  // namespace

// Returns a copy the caller owns, or null for a null entry, no memory, or a part that could not be
// cloned; the code behind a failure is only traced.
ds_action_t *call_home_ds_action_entry_clone(const ds_action_t *entry) {
    if (entry == nullptr) return nullptr;
    CH_TRACE(DS, TRACE, "action entry clone, type %s", call_home_ds_action_type2str(entry->kind));
    auto *copy = static_cast<ds_action_t *>(wob::ds::alloc_zeroed(sizeof(ds_action_t)));
    if (copy == nullptr) {
        CH_TRACE(DS, ERROR, "fail to malloc");
        return nullptr;
    }
    // Set before the part is cloned, since the cleanup after a failure depends on the kind to know
    // which part it is releasing.
    copy->kind = entry->kind;
    safe_strncpy(copy->atag, entry->atag, sizeof copy->atag - 1);
    const int rc = clone_part(copy, entry);
    if (rc != 0) {
        CH_TRACE(DS, ERROR, "error id %d", rc);
        if (copy->kind < 5) call_home_ds_action_entry_clean(copy);
        std::free(copy);
        return nullptr;
    }
    return copy;
}

// Gives 1002 when an argument or the content is missing, or when the content has no actions, and
// 1004 when a copy fails. If there are actions but none matches the signature's atags, it returns
// 0 and adds nothing, so 0 does not promise a filled list.
int call_home_ds_action_fill(ds_cb_notify_t *copy, const ds_event_sig_t *event_sig) {
    if (copy == nullptr || event_sig == nullptr || event_sig->content == nullptr) return 1002;
    const ds_content_t *content = event_sig->content;
    qel_queue *actions = const_cast<qel_queue *>(&content->actions.queue);
    CH_TRACE(DS, TRACE, "clone ds \"%s\" action, index %d, count %d",
             content->owner != nullptr ? content->owner->id : "", event_sig->index,
             qel_queue_size(actions));
    if (qel_queue_size(actions) == 0) {
        CH_TRACE(DS, TRACE, "no action event exist");
        return 1002;
    }
    for (void *p = qel_queue_peek_head(actions); p != nullptr; p = qel_queue_get_next(p)) {
        const auto *entry = static_cast<const ds_action_t *>(p);
        if (!call_home_ds_event_atag_lkup(event_sig, entry->atag)) {
            CH_TRACE(DS, TRACE, "index %d, no clone for this action entry %.31s", event_sig->index,
                     entry->atag);
            continue;
        }
        ds_action_t *c = call_home_ds_action_entry_clone(entry);
        if (c == nullptr || qel_queue_enqueue(&copy->actions.queue, c) == nullptr) {
            CH_TRACE(DS, ERROR, "fail to clone action entry");
            call_home_ds_action_entry_free(c);
            // One failed action drops the whole list, including the copies already queued, so a
            // run never gets part of its actions.
            call_home_ds_action_clean(&copy->actions);
            return 1004;
        }
    }
    return 0;
}

// Copies into storage the caller provides, which is overwritten without being released, so dst
// must own nothing on entry. A script with no text gives 1026; through clone_part that makes the
// action's clone fail, and with it the whole call_home_ds_action_fill.
int call_home_ds_script_clone(ds_script_t *dst, const ds_script_t *src) {
    if (dst == nullptr) return 1;
    std::memset(dst, 0, sizeof *dst);
    if (src == nullptr) return 1026;
    CH_TRACE(DS, TRACE, "clone script \"%.31s\"", src->name);
    if (src->text == nullptr) {
        CH_TRACE(DS, ERROR, "script not exist");
        return 1026;
    }
    dst->type = src->type;
    dst->return_control = src->return_control;
    safe_strncpy(dst->name, src->name, sizeof dst->name - 1);
    safe_strncpy(dst->ds_id, src->ds_id, sizeof dst->ds_id - 1);
    const int rc = call_home_ds_tag_var_clone(&dst->text, src->text);
    if (rc != 0) {
        CH_TRACE(DS, ERROR, "fail to copy script, rc %d", rc);
        // Clears the type, names and flag already copied, so a failed clone leaves dst as blank as
        // the other failures do.
        std::memset(dst, 0, sizeof *dst);
    }
    return rc;
}

// The content's list gets its own copy, and the caller keeps script. The new action's atag stays
// empty from the zeroed allocation. Returns 2 when the memory or the text copy fails, 3 for a null
// argument or a refused enqueue.
int call_home_ds_action_script_add(ds_content_t *content, const ds_script_t *script) {
    if (content == nullptr || script == nullptr) return 3;
    auto *a = static_cast<ds_action_t *>(wob::ds::alloc_zeroed(sizeof(ds_action_t)));
    if (a == nullptr) return 2;
    a->kind = DS_ACTION_SCRIPT;
    ds_script_t &s = a->part.script;
    s.type = script->type;
    s.return_control = script->return_control;
    safe_strncpy(s.name, script->name, sizeof s.name - 1);
    safe_strncpy(s.ds_id, script->ds_id, sizeof s.ds_id - 1);
    if (call_home_ds_tag_var_clone(&s.text, script->text) != 0) {
        std::free(a);
        return 2;
    }
    if (qel_queue_enqueue(&content->actions.queue, a) == nullptr) {
        // The action now owns a cloned text, so it needs the full release; the plain free above is
        // for the case where no text was made.
        call_home_ds_action_entry_free(a);
        return 3;
    }
    return 0;
}
