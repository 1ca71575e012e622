// Expansion, run copies and release of variable-bearing texts.
#include <wob/ch_trace.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ds/alloc.h"
#include "ds/model/info.h"
#include "ds/vars/vars.h"

namespace {

size_t written_length(const ds_tag_var_t *t) {
    return t->written_len > 0 ? strnlen(t->written, t->written_len - 1) : std::strlen(t->written);
}

// A reference's name field is 16 bytes: its length is the first zero's place
// (16 without one).
size_t name_length(const ds_var_ref_t &r) {
    static_assert(sizeof r.name == 16);
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.name));
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    return zeros == 0 ? sizeof r.name : static_cast<size_t>(__builtin_ctz(zeros));
#else
    return strnlen(r.name, sizeof r.name);
#endif
}

// The pieces of an expansion are short: copied inline with two fixed-size
// moves that overlap, instead of a call each.
inline void copy_piece(char *dst, const char *src, size_t n) {
    if (n > 32) {
        std::memcpy(dst, src, n);
    } else if (n >= 16) {
        __builtin_memcpy(dst, src, 16);
        __builtin_memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        __builtin_memcpy(dst, src, 8);
        __builtin_memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        __builtin_memcpy(dst, src, 4);
        __builtin_memcpy(dst + n - 4, src + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// A text's resolved references in text order, measured and checked once.
// Sizes and positions come from the values as they are now, so a stale
// delta can never make the copy overrun its buffer; a reference that does
// not stand where the written text has room for it is left as written.
class Substitution {
public:
    explicit Substitution(const ds_tag_var_t *t) : t_(t), len_(written_length(t)) {
        pieces_ = t->ref_cnt <= kInline
                      ? inline_
                      : static_cast<Piece *>(wob::ds::alloc_zeroed(sizeof(Piece) * t->ref_cnt));
        if (pieces_ == nullptr) return;
        size_ = len_ + 1;
        size_t read = 0;
        for (uint32_t i = 0; i < t->ref_cnt; ++i) {
            const ds_var_ref_t &r = t->refs[i];
            Piece &p = pieces_[i];
            p.name_len = static_cast<uint8_t>(name_length(r));
            p.apply = r.resolved && r.value != nullptr && r.pos >= read && r.pos + 1 + p.name_len <= len_;
            if (!p.apply) continue;
            const bool was_refused = refused_;
            p.value_len = measure(r.value);
            if (refused_ && !was_refused) refused_ref_ = &r;
            size_ = size_ + p.value_len - (p.name_len + 1u);
            read = r.pos + 1 + p.name_len;
        }
    }
    ~Substitution() {
        if (pieces_ != inline_) std::free(pieces_);
    }
    Substitution(const Substitution &) = delete;
    Substitution &operator=(const Substitution &) = delete;

    // False when there was no room to measure the references.
    bool ok() const { return pieces_ != nullptr; }
    size_t size() const { return size_; }
    bool refused() const { return refused_; }
    // The name of the first reference whose value was refused.
    void refused_name(char (&out)[DS_VAR_NAME_MAX + 1]) const {
        if (refused_ref_ != nullptr) std::memcpy(out, refused_ref_->name, DS_VAR_NAME_MAX);
        out[DS_VAR_NAME_MAX] = '\0';
    }

    // Writes size() bytes into out. With room, also copies each
    // unresolved regexp reference (at most room) to refs, unbound, at its
    // position in the expanded text; their count is returned.
    uint32_t write(char *out, ds_var_ref_t *refs = nullptr, uint32_t room = 0) const {
        size_t read = 0, w = 0;
        uint32_t found = 0;
        for (uint32_t i = 0; i < t_->ref_cnt; ++i) {
            const ds_var_ref_t &r = t_->refs[i];
            const Piece &p = pieces_[i];
            if (found < room && r.kind == DS_VAR_REGEXP && !r.resolved && r.pos >= read &&
                r.pos + 1 + p.name_len <= len_) {
                ds_var_ref_t &c = refs[found++];
                c.kind = DS_VAR_REGEXP;
                std::memcpy(c.name, r.name, sizeof c.name - 1);
                c.pos = static_cast<uint32_t>(w + (r.pos - read));
            }
            if (!p.apply) continue;
            copy_piece(out + w, t_->written + read, r.pos - read);
            w += r.pos - read;
            copy_piece(out + w, r.value, p.value_len);
            w += p.value_len;
            read = r.pos + 1 + p.name_len;
        }
        std::memcpy(out + w, t_->written + read, len_ - read);
        out[w + len_ - read] = '\0';
        return found;
    }

    // The pieces of the expansion in order: each written piece with
    // written true, each value as it stands with written false.
    void each_piece(ds_tag_var_piece_fn fn, void *context) const {
        size_t read = 0;
        for (uint32_t i = 0; i < t_->ref_cnt; ++i) {
            const ds_var_ref_t &r = t_->refs[i];
            const Piece &p = pieces_[i];
            if (!p.apply) continue;
            fn(context, t_->written + read, r.pos - read, true);
            fn(context, r.value, p.value_len, false);
            read = r.pos + 1 + p.name_len;
        }
        fn(context, t_->written + read, len_ - read, true);
    }

private:
    // A text names few variables, often more than once: each value is
    // scanned once per expansion.
    uint32_t measure(const char *value) {
        for (uint32_t i = 0; i < seen_count_; ++i)
            if (seen_[i].value == value) return seen_[i].len;
        bool admitted = true;
        const auto len = static_cast<uint32_t>(ds_text_use_scan(t_->use, value, DS_VAR_VALUE_MAX + 1, &admitted));
        refused_ = refused_ || !admitted;
        if (seen_count_ < kSeen) seen_[seen_count_++] = {value, len};
        return len;
    }

    struct Seen {
        const char *value;
        uint32_t len;
    };
    static constexpr uint32_t kSeen = 8;
    Seen seen_[kSeen];
    uint32_t seen_count_ = 0;

    struct Piece {
        uint32_t value_len;
        uint8_t name_len;
        bool apply;
    };
    static constexpr uint32_t kInline = 64;

    const ds_tag_var_t *t_;
    size_t len_;
    size_t size_ = 0;
    bool refused_ = false;
    const ds_var_ref_t *refused_ref_ = nullptr;
    Piece *pieces_;
    Piece inline_[kInline];
};

}  // namespace

bool ds_tag_var_refused(const ds_tag_var_t *text) {
    return text == nullptr || text->refused != 0 || text->expanded == nullptr;
}

void call_home_ds_tag_var_fbuf_update(ds_tag_var_t *text) {
    if (text == nullptr || text->written == nullptr) return;
    const Substitution s(text);
    auto *buf = s.ok() ? static_cast<char *>(wob::ds::realloc_block(text->expanded, s.size())) : nullptr;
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
    if (s.refused())
        s.refused_name(text->refused_var);
    else if (text->refused == 0)
        text->refused_var[0] = '\0';
}

void ds_tag_var_each_piece(const ds_tag_var_t *text, ds_tag_var_piece_fn fn, void *context) {
    if (text == nullptr) return;
    if (text->written != nullptr) {
        const Substitution s(text);
        if (s.ok()) {
            s.each_piece(fn, context);
            return;
        }
    }
    // Nothing to rebuild from (a run copy, or no room): the expanded text
    // is all written.
    if (text->expanded != nullptr) fn(context, text->expanded, std::strlen(text->expanded), true);
}

namespace {

// A copy the clone has not handed out: its blocks only, no reference is
// linked yet.
void unfinished_copy_free(ds_tag_var_t *copy) {
    std::free(copy->written);
    std::free(copy->expanded);
    std::free(copy);
}

}  // namespace

int call_home_ds_tag_var_clone(ds_tag_var_t **place, const ds_tag_var_t *text) {
    if (place == nullptr) return 2;
    *place = nullptr;
    if (text == nullptr) return 0;
    wob::ds::OwnedBy<ds_tag_var_t, unfinished_copy_free> held(ds_tag_var_new(text->regexp_cnt));
    ds_tag_var_t *copy = held.get();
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
    std::memcpy(copy->refused_var, text->refused_var, sizeof copy->refused_var);
    uint32_t kept = 0;
    if (text->written != nullptr) {
        const Substitution s(text);
        copy->expanded = s.ok() ? static_cast<char *>(wob::ds::alloc_zeroed(s.size())) : nullptr;
        if (copy->expanded != nullptr) {
            kept = s.write(copy->expanded, copy->refs, keeps_refs ? text->regexp_cnt : 0);
            copy->expanded_len = static_cast<uint32_t>(s.size());
        }
        if (s.refused() && !refused) s.refused_name(copy->refused_var);
        refused = refused || s.refused();
    } else if (text->expanded != nullptr) {
        copy->expanded = wob::ds::copy_text(text->expanded);
        if (copy->expanded != nullptr)
            copy->expanded_len = static_cast<uint32_t>(std::strlen(copy->expanded) + 1);
    }
    if (copy->expanded == nullptr && (text->written != nullptr || text->expanded != nullptr)) {
        CH_TRACE(DS, ERROR, "fail to calloc for final buffer");
        return 2;
    }
    if (refused) copy->refused = DS_TEXT_REFUSED_SOURCE;

    if (keeps_refs && copy->expanded != nullptr) {
        copy->written = wob::ds::copy_text(copy->expanded);
        if (copy->written == nullptr) {
            CH_TRACE(DS, ERROR, "not enough memory");
            return 2;
        }
        copy->written_len = copy->expanded_len;
        for (uint32_t k = 0; k < kept; ++k) copy->refs[k].text = copy;
        copy->ref_cnt = kept;
    }
    *place = held.release();
    return 0;
}

