// Texts of a signature that may name variables, as the parse makes them.
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/parse/parse.h"
#include "ds/vars/vars.h"

ds_tag_var_t *ds_tag_var_parse(const char *text, uint32_t len, uint32_t kind, ds_content_t *content,
                               uint32_t use) {
    if (text == nullptr || content == nullptr) return nullptr;
    // The text ends at its length or at an earlier NUL (a control character
    // a command spelled as "&#0;"): counted as it is stored.
    const auto stored = static_cast<uint32_t>(strnlen(text, len));
    const uint32_t refs = call_home_ds_tag_var_parse(nullptr, text, stored + 1);
    ds_tag_var_t *t = ds_tag_var_new(refs);
    char *written = t != nullptr ? static_cast<char *>(wob::ds::alloc_zeroed(stored + size_t{1})) : nullptr;
    if (written == nullptr) {
        CH_TRACE(DS, TRACE, "malloc error");
        std::free(t);
        return nullptr;
    }
    std::memcpy(written, text, stored);
    t->content = content;
    t->kind = kind;
    t->use = use;
    t->written = written;
    t->written_len = stored + 1;
    t->ref_cnt = refs;
    if (refs == 0) {
        // Nothing to bind: the text is final as written.
        t->expanded = wob::ds::copy_text(written);
        if (t->expanded == nullptr) {
            CH_TRACE(DS, TRACE, "malloc error");
            call_home_ds_tag_var_free(t);
            return nullptr;
        }
        t->expanded_len = t->written_len;
        return t;
    }
    CH_TRACE(DS, TRACE, "ds tag var original buf\n%s", written);
    if (qel_queue_enqueue(&content->texts, t) == nullptr) {
        CH_TRACE(DS, TRACE, "enqueue var tag failed");
        call_home_ds_tag_var_free(t);
        return nullptr;
    }
    // Counted once listed, so the counters always equal the list's sum.
    content->refs_total += refs;
    if (kind == DS_TAG_VAR_EVENT_TAG) content->tag_refs_total += refs;
    return t;
}
