// Text records made and released: a text with references stands on its
// content's text list and in its counters, and each env reference on its
// variable's users list, until it is released.
#include "ds/model/var.h"

#include <cstdlib>

#include "ds/alloc.h"
#include "ds/model/info.h"

namespace {

uint32_t less(uint32_t total, uint32_t n) { return total > n ? total - n : 0; }

void withdraw_counts(ds_content_t *c, const ds_tag_var_t *t) {
    c->refs_total = less(c->refs_total, t->ref_cnt);
    c->refs_bound = less(c->refs_bound, t->bound_cnt);
    if (t->kind != DS_TAG_VAR_EVENT_TAG) return;
    c->tag_refs_total = less(c->tag_refs_total, t->ref_cnt);
    c->tag_refs_bound = less(c->tag_refs_bound, t->bound_cnt);
}

}  // namespace

ds_tag_var_t *ds_tag_var_new(uint32_t ref_room) {
    auto *t = static_cast<ds_tag_var_t *>(
        wob::ds::alloc_zeroed(sizeof(ds_tag_var_t) + size_t{ref_room} * sizeof(ds_var_ref_t)));
    if (t != nullptr) t->refs = reinterpret_cast<ds_var_ref_t *>(t + 1);
    return t;
}

void call_home_ds_tag_var_free(ds_tag_var_t *text) {
    if (text == nullptr) return;
    for (uint32_t i = 0; i < text->ref_cnt; ++i) {
        ds_var_ref_t &r = text->refs[i];
        if (r.kind == DS_VAR_ENV && r.users != nullptr) qel_queue_unqueue(r.users, &r);
    }
    // A text with references stands on its content's text list, and its
    // references in the content's counters: one released before the content
    // leaves both.
    if (text->content != nullptr && text->ref_cnt > 0 &&
        qel_queue_unqueue(&text->content->texts, text) != nullptr)
        withdraw_counts(text->content, text);
    std::free(text->written);
    std::free(text->expanded);
    std::free(text);
}
