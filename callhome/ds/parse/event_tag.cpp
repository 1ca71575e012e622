// Event-spec tags: what an event must carry to match a spec (syslog
// pattern and fields, severity, timer, inventory and diagnostic values).
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "common/regex_admission.h"
#include "ds/alloc.h"
#include "ds/model/validate.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"
#include "ds/vars/vars.h"

using namespace wob::ds::parse;

namespace {

constexpr uint32_t kPatternMax = 255;

// The entity of one of the five characters the reader decodes, or null.
const char *entity_of(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\'': return "&apos;";
    case '"': return "&quot;";
    default: return nullptr;
    }
}

// The text with those characters written as their entities (free it), or
// null without memory.
char *escaped(std::string_view text, uint32_t *len) {
    size_t n = text.size();
    for (char c : text)
        if (const char *e = entity_of(c)) n += std::strlen(e) - 1;
    auto *out = static_cast<char *>(wob::ds::alloc_zeroed(n + 1));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (char c : text) {
        const char *e = entity_of(c);
        if (e == nullptr) {
            *w++ = c;
            continue;
        }
        const size_t m = std::strlen(e);
        std::memcpy(w, e, m);
        w += m;
    }
    *len = static_cast<uint32_t>(n);
    return out;
}

// The element as a tag of the current event spec of s, its value escaped.
int append_tag(ds_info_t *info, ds_event_sig_t *s, const fh_element *element) {
    ds_event_spec_t *p = current_event_spec(s);
    if (p == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" empty queue.", info->id);
        return 1;
    }
    wob::ds::OwnedBy<ds_event_tag_t, call_home_ds_event_tag_free> held(
        static_cast<ds_event_tag_t *>(wob::ds::alloc_zeroed(sizeof(ds_event_tag_t))));
    ds_event_tag_t *tag = held.get();
    uint32_t len = 0;
    const wob::ds::Owned<char> value(tag != nullptr ? escaped(text_of(element), &len) : nullptr);
    if (value == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" not enough memory", info->id);
        return 2;
    }
    // The element name without its angle brackets.
    const std::string_view name(element->tag);
    copy_field(tag->name, name.substr(1, name.size() >= 2 ? name.size() - 2 : 0));
    tag->value = ds_tag_var_parse(value.get(), len, DS_TAG_VAR_EVENT_TAG, info->content, DS_TEXT_PLAIN);
    if (tag->value == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag var");
        return 1019;
    }
    tag->value->event_sig_idx = static_cast<uint32_t>(s->index);
    if (qel_queue_enqueue(&p->tags, tag) == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" fail to enqueue an event spec entry", info->id);
        return 3;
    }
    held.release();
    CH_TRACE(DS, TRACE, "ds \"%s\" tag \"%s\", value \"%s\"", info->id, tag->name, tag->value->written);
    return 0;
}

}  // namespace

DS_PARSE_HANDLER(ds_event_spec_tag_parse) {
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    return s == nullptr ? 1 : append_tag(info, s, element);
}

DS_PARSE_HANDLER(ds_event_spec_syslog_pattern_parse) {
    ds_info_t *info = info_of(record);
    ds_content_t *c = info->content;
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    if (element->content_length > kPatternMax) return 1018;
    const Cstr<kPatternMax> pattern(text_of(element));
    if (const int rc = wob::common::verify_admitted_pattern(pattern); rc != 0) return rc;
    const fh_attr *a = element->attributes;
    if (a == nullptr) return append_tag(info, s, element);
    // Only the first attribute counts: Var names a variable that receives
    // what the pattern's group captures from the triggering message.
    if (std::strcmp(a->name, "Var") != 0) {
        CH_TRACE(DS, TRACE, "%s isn't a valid attribute for syslog pattern", a->name);
        return 1019;
    }
    if (const int rc = call_home_ds_var_name_validate(a->value); rc != 0) return rc;
    ds_event_spec_t *p = current_event_spec(s);
    auto *var = static_cast<ds_syslog_var_t *>(wob::ds::alloc_zeroed(sizeof(ds_syslog_var_t)));
    if (var == nullptr) {
        CH_TRACE(DS, TRACE, "not enough memory");
        return 2;
    }
    std::memcpy(var->pattern, pattern.c_str(), element->content_length + size_t{1});
    var->event_sig_idx = static_cast<uint32_t>(s->index);
    if (p != nullptr) std::memcpy(var->etag, p->etag, sizeof var->etag);
    safe_strncpy(var->var.name, a->value, DS_VAR_NAME_MAX);
    var->var.kind = DS_VAR_SYSLOG;
    ds_var_value_set(&var->var, "");
    if (qel_queue_enqueue(&c->syslog_vars, var) == nullptr) {
        CH_TRACE(DS, TRACE, "enqueue syslog event var failed");
        std::free(var);
        return 3;
    }
    const int rc = append_tag(info, s, element);
    if (rc != 0) {
        qel_queue_unqueue(&c->syslog_vars, var);
        std::free(var);
    }
    return rc;
}
