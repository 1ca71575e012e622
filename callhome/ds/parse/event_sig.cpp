// Event detection and event signatures: the events a signature waits for,
// up to four single ones or one multi event of up to eight specs, and the
// action tags each one triggers.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "ds/alloc.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"

using namespace wob::ds::parse;

namespace {

constexpr const char kCallHomePrefix[] = "call-home ";
// Without the terminating NUL, so 10: the characters strncmp compares and the offset at which the
// rest of the type begins.
constexpr size_t kCallHomePrefixLength = sizeof kCallHomePrefix - 1;

// The trace of an event signature that has no room for one more event spec.
int spec_limit(const ds_info_t *info, const ds_event_sig_t *s) {
    CH_TRACE(DS, TRACE, "ds \"%s\" EventSpec tag number %d within an event signature already reaches its limit(%d)",
             info->id, static_cast<int>(s->spec_cnt), DS_EVENT_SPEC_MAX);
    return 1019;
}

}  // namespace

// Reads the execution limit and the deinstall flag. Attributes with other names are ignored, and
// so is a Deinstall value other than "yes" in any case.
DS_PARSE_HANDLER(ds_event_detect_parse) {
    ds_info_t *info = info_of(record);
    ds_content_t *c = info->content;
    info->parse_stage = DS_PARSE_EVENT;
    for (const fh_attr *a = element->attributes; a != nullptr; a = a->next) {
        if (std::strcmp(a->name, "Executions") == 0)
            // Stored as written; the run holds it to its range.
            info->exec_limit = static_cast<uint32_t>(decimal(a->value));
        else if (std::strcmp(a->name, "Deinstall") == 0 && value_is(a->value, "yes"))
            c->flags |= DS_FLAG_DEINSTALL_AT_LIMIT;
    }
    // Checked after the loop because the two attributes may come in either order. Deinstalling at
    // a limit needs a limit, so Deinstall="yes" with Executions="0" is refused.
    if ((c->flags & DS_FLAG_DEINSTALL_AT_LIMIT) != 0 && info->exec_limit == 0) {
        CH_TRACE(DS, TRACE, "Executions attribute should exist and have a nonzero value.");
        return 1019;
    }
    return 0;
}

// Fills the newest spec of the current signature, so the caller must raise the counts first; with
// no spec in place it returns 1. On failure it leaves the counts alone, and the caller takes them
// back.
int ds_event_signature_common_parse(const fh_element *element, ds_info_t *info) {
    ds_content_t *c = info->content;
    ds_event_sig_t *s = current_event_sig(c);
    ds_event_spec_t *p = s != nullptr ? current_event_spec(s) : nullptr;
    if (p == nullptr) return 1;
    for (const fh_attr *a = element->attributes; a != nullptr; a = a->next) {
        if (std::strcmp(a->name, "eTag") == 0) {
            safe_strncpy(p->etag, a->value, sizeof p->etag - 1);
        } else if (std::strcmp(a->name, "Type") == 0) {
            // The whole value is stored first; the call-home case below overwrites it with what
            // follows the prefix.
            safe_strncpy(p->type, a->value, sizeof p->type - 1);
            if (value_is(a->value, "Executable")) {
                CH_TRACE(DS, TRACE, "ds \"%s\" event spec type is \"Script\", not supported", info->id);
                return 1008;
            }
            // The prefix is compared with regard to case, unlike the two words around it.
            // "call-home syslog" sets the group flag and leaves "syslog" as the type.
            if (std::strncmp(a->value, kCallHomePrefix, kCallHomePrefixLength) == 0) {
                c->flags |= DS_FLAG_EVENT_GROUP;
                safe_strncpy(p->type, a->value + kCallHomePrefixLength, sizeof p->type - 1);
            } else if (value_is(a->value, "Immediate")) {
                c->flags |= DS_FLAG_IMMEDIATE;
                // An immediate event runs once: this replaces any limit stored from an earlier
                // Executions attribute.
                info->exec_limit = 1;
            }
        } else if (std::strcmp(a->name, "SubType") == 0) {
            safe_strncpy(p->subtype, a->value, sizeof p->subtype - 1);
        }
    }
    // The entry is made only after every attribute has been accepted, so a refused type leaves
    // nothing in the queue and the callers have just their counts to undo.
    auto *entry = static_cast<ds_event_entry_t *>(wob::ds::alloc_zeroed(sizeof(ds_event_entry_t)));
    if (entry == nullptr) {
        CH_TRACE(DS, TRACE, "not enough memory");
        return 2;
    }
    std::memcpy(entry->etag, p->etag, sizeof entry->etag);
    if (qel_queue_enqueue(&s->entries, entry) == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" fail to enqueue", info->id);
        // The queue did not take the entry, so it still belongs to this function.
        std::free(entry);
        return 3;
    }
    CH_TRACE(DS, TRACE, "ds \"%s\" event spec count is %d", info->id, static_cast<int>(s->spec_cnt));
    return 0;
}

// Opens the next signature slot with one spec in it. With event_sig_cnt at 0 the slot is
// event_sigs[0]; the count then becomes 1, which is how current_event_sig finds that same slot for
// this element and for the ones after it.
DS_PARSE_HANDLER(ds_event_signature_parse) {
    ds_info_t *info = info_of(record);
    ds_content_t *c = info->content;
    if (c->event_sig_cnt >= DS_EVENT_SIG_MAX) {
        CH_TRACE(DS, TRACE, "ds \"%s\" event signature %d already reaches the limit(%d)", info->id,
                 static_cast<int>(c->event_sig_cnt), DS_EVENT_SIG_MAX);
        return 1019;
    }
    // After a multi event set the count back to 1, the signatures after it
    // take slots that hold specs already; the multi event reaches its own
    // limit first, but the slot is held to its size all the same.
    ds_event_sig_t *s = &c->event_sigs[c->event_sig_cnt];
    if (s->spec_cnt >= DS_EVENT_SPEC_MAX) return spec_limit(info, s);
    // Both counts go up before the common parse, which reaches its spec through them. The limit
    // checks stand above, so a refusal there leaves the counts as they were.
    ++c->event_sig_cnt;
    ++s->spec_cnt;
    if (ds_event_signature_common_parse(element, info) != 0) {
        // Any failure of the common parse, 1008 included, puts both counts back and is reported as
        // 1019.
        --s->spec_cnt;
        --c->event_sig_cnt;
        CH_TRACE(DS, TRACE, "ds \"%s\" EventSignature tag parse error", info->id);
        return 1019;
    }
    return 0;
}

// Gathers all specs of a multi event in slot 0. Each element sets the signature count to 1 again
// instead of raising it, and adds one spec: the first makes spec_cnt 1, the second 2, until the
// limit refuses the next.
DS_PARSE_HANDLER(ds_event_multi_signature_parse) {
    ds_info_t *info = info_of(record);
    ds_content_t *c = info->content;
    c->event_sig_cnt = 1;
    c->flags |= DS_FLAG_MULTI_EVENT;
    ds_event_sig_t *s = &c->event_sigs[0];
    if (s->spec_cnt >= DS_EVENT_SPEC_MAX) return spec_limit(info, s);
    ++s->spec_cnt;
    s->multi = 1;
    if (ds_event_signature_common_parse(element, info) != 0) {
        // Just the spec is taken back; the signature count stays at 1 and the multi-event flag
        // stays set.
        --s->spec_cnt;
        CH_TRACE(DS, TRACE, "ds \"%s\" EventMultiSignature tag parse error", info->id);
        return 1019;
    }
    return 0;
}

// Adds an action tag to the current signature, so the element must come after the signature it
// belongs to. Only the first aTag attribute is used, and an element without one is accepted with
// nothing queued.
DS_PARSE_HANDLER(ds_event_action_parse) {
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    const fh_attr *a = element->attributes;
    while (a != nullptr && std::strcmp(a->name, "aTag") != 0) a = a->next;
    if (a == nullptr) return 0;
    auto *tag = static_cast<ds_atag_t *>(wob::ds::alloc_zeroed(sizeof(ds_atag_t)));
    if (tag == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" not enough memory", info->id);
        return 2;
    }
    safe_strncpy(tag->atag, a->value, sizeof tag->atag - 1);
    if (qel_queue_enqueue(&s->atags, tag) == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" fail to enqueue", info->id);
        std::free(tag);
        return 3;
    }
    return 0;
}

// Refuses the element whatever it holds; the nonzero code ends the walk.
DS_PARSE_HANDLER(ds_unsupported_tag_parse) { return 1029; }
