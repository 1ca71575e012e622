// Preparation and release of event signatures and qualifiers, and the
// lookups a run makes in them.
#include "ds/model/event_sig.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "ds/active.h"
#include "ds/engine.h"
#include "ds/model/info.h"
#include "ds/text_table.h"

namespace {

// The release callback frees only what an entry owns, and the entry itself is freed here, so a
// callback must not free its argument. The entry is already off the queue when the callback runs.
template <typename T, typename F>
void free_queue(qel_queue *q, F &&release) {
    while (auto *e = static_cast<T *>(qel_queue_dequeue(q))) {
        release(e);
        std::free(e);
    }
}

void free_regexp_group(ds_regexp_group_t *g) {
    // Goes through all ten slots and not just var_cnt of them, so a variable stored before the
    // count was raised is freed too. Empty slots may lie between used ones.
    for (uint32_t i = 0; i < DS_REGEXP_VAR_MAX; ++i) {
        if (g->vars[i] == nullptr) continue;
        call_home_ds_tag_var_free(g->vars[i]->cmp_value);
        std::free(g->vars[i]);
        g->vars[i] = nullptr;
    }
    g->var_cnt = 0;
}

}  // namespace

// Must run before anything is queued in the content, and before call_home_ds_event_clean, which
// takes entries from the queues set up here. All four signatures are prepared whether or not they
// will be used.
void call_home_ds_event_init(ds_content_t *content) {
    if (content == nullptr) return;
    for (int i = 0; i < DS_EVENT_SIG_MAX; ++i) {
        ds_event_sig_t &es = content->event_sigs[i];
        es.content = content;
        es.index = i;
        for (ds_event_spec_t &spec : es.specs) qel_queue_init(&spec.tags, 0);
        qel_queue_init(&es.entries, 0);
        qel_queue_init(&es.multi_spec.corr_queue, 0);
        es.multi_spec.occurs = 1;
        qel_queue_init(&es.qualify.cmp_vals, 0);
        qel_queue_init(&es.qualify.regexp_groups, 0);
        qel_queue_init(&es.atags, 0);
    }
}

void call_home_ds_cmp_val_free(ds_cmp_val_t *cv) {
    if (cv == nullptr) return;
    call_home_ds_tag_var_free(cv->value);
    call_home_ds_tag_var_free(cv->cmp_value);
    std::free(cv);
}

void call_home_ds_event_tag_free(ds_event_tag_t *tag) {
    if (tag == nullptr) return;
    call_home_ds_tag_var_free(tag->value);
    std::free(tag);
}

void call_home_ds_event_qualify_clean(ds_event_qualify_t *qualify) {
    if (qualify == nullptr) return;
    call_home_ds_tag_var_free(qualify->cmd);
    // Cleared so that the qualifier can be filled or cleaned again without meeting the freed
    // command.
    qualify->cmd = nullptr;
    while (auto *c = static_cast<ds_cmp_val_t *>(qel_queue_dequeue(&qualify->cmp_vals)))
        call_home_ds_cmp_val_free(c);
    // The helper empties each group's variables, then the queue loop frees the group itself.
    free_queue<ds_regexp_group_t>(&qualify->regexp_groups, free_regexp_group);
}

void call_home_ds_event_clean(ds_content_t *content) {
    if (content == nullptr) return;
    wob::ds::ActiveList &active = wob::ds::engine().active;
    // All four and all their specs, whatever the counts say, so nothing a
    // repeated or failed element left beyond them stays behind.
    for (ds_event_sig_t &es : content->event_sigs) {
        for (ds_event_spec_t &spec : es.specs)
            while (auto *t = static_cast<ds_event_tag_t *>(qel_queue_dequeue(&spec.tags)))
                call_home_ds_event_tag_free(t);
        es.spec_cnt = 0;
        free_queue<ds_event_entry_t>(&es.entries, [&](ds_event_entry_t *e) {
            // The active record is part of the entry, so it must leave the engine's list before
            // free_queue frees the entry; the list would otherwise keep a pointer into freed
            // memory. Finding one here is traced as an error, since the event should have been
            // unregistered earlier.
            if (active.holds(&e->active)) {
                CH_TRACE(DS, ERROR, "eid %u of a released ds was still active", e->active.event_id);
                active.remove(&e->active);
            }
        });
        free_queue<ds_corr_entry_t>(&es.multi_spec.corr_queue, [](ds_corr_entry_t *) {});
        free_queue<ds_atag_t>(&es.atags, [](ds_atag_t *) {});
        call_home_ds_event_qualify_clean(&es.qualify);
    }
}

// An entry that is not registered holds the id 0, so a search for 0 finds the first such entry and
// not an event.
ds_event_entry_t *call_home_ds_eid_lkup(const ds_event_sig_t *event_sig, uint32_t event_id) {
    if (event_sig == nullptr) return nullptr;
    // The queue calls take a non-const queue, hence the cast; the walk itself changes nothing.
    for (void *e = qel_queue_peek_head(const_cast<qel_queue *>(&event_sig->entries)); e != nullptr;
         e = qel_queue_get_next(e)) {
        auto *entry = static_cast<ds_event_entry_t *>(e);
        if (entry->active.event_id == event_id) return entry;
    }
    return nullptr;
}

bool call_home_ds_event_atag_lkup(const ds_event_sig_t *event_sig, const char *atag) {
    if (event_sig == nullptr) return false;
    qel_queue *tags = const_cast<qel_queue *>(&event_sig->atags);
    // Tested before the null check, because a signature without tags admits every action, also one
    // without a tag. With the single tag "a1" in the list, "a1" passes while "a2" and null do not.
    if (qel_queue_size(tags) == 0) return true;
    if (atag == nullptr) return false;
    for (void *e = qel_queue_peek_head(tags); e != nullptr; e = qel_queue_get_next(e))
        if (safe_strncmp(static_cast<ds_atag_t *>(e)->atag, atag, 31) == 0) return true;
    return false;
}

const char *call_home_ds_event_format2str(int32_t format) {
    // The order follows ds_event_format, whose values index the table.
    static constexpr const char *kText[] = {"META", "TCL", "SCRIPT"};
    return wob::ds::table_text(kText, format);
}
