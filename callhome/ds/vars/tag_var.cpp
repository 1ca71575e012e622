// Expansion, run copies and release of variable-bearing texts.
#include <wob/ch_trace.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/model/info.h"
#include "ds/vars/vars.h"

namespace {

size_t written_length(const ds_tag_var_t *t) {
    return t->written_len > 0 ? strnlen(t->written, t->written_len - 1) : std::strlen(t->written);
}

size_t name_length(const ds_var_ref_t &r) { return strnlen(r.name, sizeof r.name); }

size_t value_length(const ds_var_ref_t &r) { return strnlen(r.value, DS_VAR_VALUE_MAX + 1); }

// One pass over a text's resolved references in text order. Sizes and
// positions come from the values as they are now, so a stale delta can
// never make the copy overrun its buffer; a reference that does not stand
// where the written text has room for it is left as written.
class Substitution {
public:
    explicit Substitution(const ds_tag_var_t *t) : t_(t), len_(written_length(t)) {
        size_ = len_ + 1;
        size_t read = 0;
        for (uint32_t i = 0; i < t->ref_cnt; ++i) {
            const ds_var_ref_t &r = t->refs[i];
            if (!applies(r, read)) continue;
            size_ = size_ + value_length(r) - (name_length(r) + 1);
            if (!ds_text_use_admits(t->use, r.value)) refused_ = true;
            read = r.pos + 1 + name_length(r);
        }
    }

    size_t size() const { return size_; }
    bool refused() const { return refused_; }

    // Writes size() bytes into out. With room, also copies each
    // unresolved regexp reference (at most room) to refs, unbound, at its
    // position in the expanded text; their count is returned.
    uint32_t write(char *out, ds_var_ref_t *refs = nullptr, uint32_t room = 0) const {
        size_t read = 0, w = 0;
        uint32_t found = 0;
        for (uint32_t i = 0; i < t_->ref_cnt; ++i) {
            const ds_var_ref_t &r = t_->refs[i];
            if (r.kind == DS_VAR_REGEXP && !r.resolved && found < room && r.pos >= read &&
                r.pos + 1 + name_length(r) <= len_) {
                ds_var_ref_t &c = refs[found++];
                c.kind = DS_VAR_REGEXP;
                std::memcpy(c.name, r.name, sizeof c.name - 1);
                c.pos = static_cast<uint32_t>(w + (r.pos - read));
            }
            if (!applies(r, read)) continue;
            std::memcpy(out + w, t_->written + read, r.pos - read);
            w += r.pos - read;
            const size_t v = value_length(r);
            std::memcpy(out + w, r.value, v);
            w += v;
            read = r.pos + 1 + name_length(r);
        }
        std::memcpy(out + w, t_->written + read, len_ - read);
        out[w + len_ - read] = '\0';
        return found;
    }

private:
    bool applies(const ds_var_ref_t &r, size_t read) const {
        return r.resolved && r.value != nullptr && r.pos >= read && r.pos + 1 + name_length(r) <= len_;
    }

    const ds_tag_var_t *t_;
    size_t len_;
    size_t size_ = 0;
    bool refused_ = false;
};

}  // namespace

ds_tag_var_t *ds_tag_var_new(uint32_t ref_room) {
    auto *t = static_cast<ds_tag_var_t *>(
        wob::ds::alloc_zeroed(sizeof(ds_tag_var_t) + size_t{ref_room} * sizeof(ds_var_ref_t)));
    if (t != nullptr) t->refs = reinterpret_cast<ds_var_ref_t *>(t + 1);
    return t;
}

bool ds_tag_var_refused(const ds_tag_var_t *text) {
    return text == nullptr || text->refused != 0 || text->expanded == nullptr;
}

void call_home_ds_tag_var_fbuf_update(ds_tag_var_t *text) {
    if (text == nullptr || text->written == nullptr) return;
    const Substitution s(text);
    auto *buf = static_cast<char *>(wob::ds::realloc_block(text->expanded, s.size()));
    if (buf == nullptr) {
        CH_TRACE(DS, ERROR, "fail on realloc fbuf");
        std::free(text->expanded);
        text->expanded = nullptr;
        text->expanded_len = 0;
        text->refused |= DS_TEXT_REFUSED_VALUE;
        return;
    }
    s.write(buf);
    text->expanded = buf;
    text->expanded_len = static_cast<uint32_t>(s.size());
    text->refused = static_cast<uint8_t>((text->refused & DS_TEXT_REFUSED_SOURCE) |
                                         (s.refused() ? DS_TEXT_REFUSED_VALUE : 0));
}

int call_home_ds_tag_var_clone(ds_tag_var_t **place, const ds_tag_var_t *text) {
    if (place == nullptr) return 2;
    *place = nullptr;
    if (text == nullptr) return 0;
    ds_tag_var_t *copy = ds_tag_var_new(text->regexp_cnt);
    if (copy == nullptr) {
        CH_TRACE(DS, ERROR, "fail to calloc for tag");
        return 2;
    }
    copy->kind = text->kind;
    copy->use = text->use;
    copy->regexp_cnt = text->regexp_cnt;
    copy->ref_cnt = text->regexp_cnt;
    // A qualifier text, or one without regexp reference, keeps only its
    // expanded text; the others get their regexp references, unbound, for
    // the run to bind to what it captures.
    const bool keeps_refs = text->kind != DS_TAG_VAR_QUALIFIER && text->regexp_cnt > 0;

    // The copy starts from the text expanded with the values of now, which is
    // what the text's own expanded text holds after its last update, and is
    // checked again on the way.
    bool refused = text->refused != 0;
    uint32_t kept = 0;
    if (text->written != nullptr) {
        const Substitution s(text);
        copy->expanded = static_cast<char *>(wob::ds::alloc_zeroed(s.size()));
        if (copy->expanded != nullptr) {
            kept = s.write(copy->expanded, copy->refs, keeps_refs ? text->regexp_cnt : 0);
            copy->expanded_len = static_cast<uint32_t>(s.size());
        }
        refused = refused || s.refused();
    } else if (text->expanded != nullptr) {
        copy->expanded = wob::ds::copy_text(text->expanded);
        if (copy->expanded != nullptr)
            copy->expanded_len = static_cast<uint32_t>(std::strlen(copy->expanded) + 1);
    }
    if (copy->expanded == nullptr && (text->written != nullptr || text->expanded != nullptr)) {
        CH_TRACE(DS, ERROR, "fail to calloc for final buffer");
        std::free(copy);
        return 2;
    }
    if (refused) copy->refused = DS_TEXT_REFUSED_SOURCE;

    if (keeps_refs && copy->expanded != nullptr) {
        copy->written = wob::ds::copy_text(copy->expanded);
        if (copy->written == nullptr) {
            CH_TRACE(DS, ERROR, "not enough memory");
            std::free(copy->expanded);
            std::free(copy);
            return 2;
        }
        copy->written_len = copy->expanded_len;
        for (uint32_t k = 0; k < kept; ++k) copy->refs[k].text = copy;
        copy->ref_cnt = kept;
    }
    *place = copy;
    return 0;
}

void call_home_ds_tag_var_free(ds_tag_var_t *text) {
    if (text == nullptr) return;
    for (uint32_t i = 0; i < text->ref_cnt; ++i) {
        ds_var_ref_t &r = text->refs[i];
        if (r.kind == DS_VAR_ENV && r.users != nullptr) qel_queue_unqueue(r.users, &r);
    }
    // A text with references stands on its content's text list; one released
    // before the content must not stay there.
    if (text->content != nullptr && text->ref_cnt > 0) qel_queue_unqueue(&text->content->texts, text);
    std::free(text->written);
    std::free(text->expanded);
    std::free(text);
}
