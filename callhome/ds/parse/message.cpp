// The message settings of the current action: severity, destination,
// subject, the v1 suppress flag and the message description.
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <cstdlib>

#include "ds/alloc.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"

using namespace wob::ds::parse;

namespace {

// These limits are inclusive and count the characters of the element as written: a destination of
// 200 passes, 201 is refused.
constexpr uint32_t kDestMax = 200;
constexpr uint32_t kSubjectMax = 127;
constexpr uint32_t kDescriptionMax = 95;

// The current action, or null after the "empty queue" trace (written with
// or without its final point, as each element's trace has it).
ds_action_t *need_action(const ds_info_t *info, bool point) {
    // The tail of the action queue is the newest action, so a message element applies to the
    // action element before it.
    ds_action_t *a = current_action(info->content);
    if (a == nullptr) {
        if (point)
            CH_TRACE(DS, TRACE, "ds \"%s\", empty queue.", info->id);
        else
            CH_TRACE(DS, TRACE, "ds \"%s\", empty queue", info->id);
    }
    return a;
}

// A message text of the action in place of the one in *slot; 1019 when it
// cannot be made.
int set_text(ds_tag_var_t **slot, const fh_element *element, ds_content_t *c, uint32_t use) {
    // The new text is made before the old one is withdrawn, so a failure leaves *slot with what it
    // held.
    ds_tag_var_t *t = ds_tag_var_parse(element->content, element->content_length, DS_TAG_VAR_ACTION, c, use);
    if (t == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag var");
        return 1019;
    }
    replace_text(slot, t);
    return 0;
}

}  // namespace

// Stores the severity in the part that the action's kind selects. Other kinds of action store
// nothing, yet the element is accepted.
DS_PARSE_HANDLER(ds_action_elem_msg_sev_parse) {
    ds_info_t *info = info_of(record);
    // The severity lookup takes a terminated string and the element's text is not one, hence the
    // zeroed copy with one byte more.
    char *name = static_cast<char *>(wob::ds::alloc_zeroed(element->content_length + size_t{1}));
    if (name == nullptr) {
        CH_TRACE(DS, TRACE, "no memory for severity string");
        return 2;
    }
    std::memcpy(name, element->content, element->content_length);
    int rc = 0;
    if (ds_action_t *a = need_action(info, true); a == nullptr)
        rc = 1;
    else if (a->kind == DS_ACTION_CALLHOME)
        a->part.callhome.severity = ch_get_event_severity_from_str(name);
    else if (a->kind == DS_ACTION_EMAILTO)
        a->part.emailto.severity = ch_get_event_severity_from_str(name);
    // All branches above set rc or a severity and fall through to here, so the copy is freed on
    // each path, a missing action included.
    std::free(name);
    return rc;
}

DS_PARSE_HANDLER(ds_action_elem_dest_addr_parse) {
    ds_info_t *info = info_of(record);
    // The length is checked before the action is looked up, so an overlong address gives 1019 even
    // when there is no action.
    if (element->content_length > kDestMax) {
        CH_TRACE(DS, TRACE, "act elem dest addr (%d) exceeds the limit(%d).", length_of(element), kDestMax);
        return 1019;
    }
    ds_action_t *a = need_action(info, true);
    if (a == nullptr) return 1;
    if (a->kind != DS_ACTION_EMAILTO) {
        CH_TRACE(DS, TRACE, "dest addr is only valid for emailto action");
        // On another kind of action the address is traced and passed over, and the parse goes on.
        return 0;
    }
    return set_text(&a->part.emailto.dest, element, info->content, DS_TEXT_EMAIL);
}

// Follows the same steps as the destination address, but the text is parsed as plain rather than
// as an email text.
DS_PARSE_HANDLER(ds_action_elem_subject_parse) {
    ds_info_t *info = info_of(record);
    if (element->content_length > kSubjectMax) {
        CH_TRACE(DS, TRACE, "act elem subject (%d) exceeds the limit(%d).", length_of(element), kSubjectMax);
        return 1019;
    }
    ds_action_t *a = need_action(info, true);
    if (a == nullptr) return 1;
    if (a->kind != DS_ACTION_EMAILTO) {
        CH_TRACE(DS, TRACE, "subject is only valid for emailto action");
        return 0;
    }
    return set_text(&a->part.emailto.subject, element, info->content, DS_TEXT_PLAIN);
}

DS_PARSE_HANDLER(ds_action_elem_suppress_v1_msg_parse) {
    ds_action_t *a = need_action(info_of(record), false);
    if (a == nullptr) return 1;
    if (a->kind != DS_ACTION_CALLHOME) {
        CH_TRACE(DS, TRACE, "v1 suppress is only valid for callhome action");
        // Unlike a misplaced destination or subject, a misplaced suppress element is an error and
        // ends the parse.
        return 1;
    }
    // "true" or a beginning of it, in any case, sets the flag; other text leaves it unchanged and
    // is not an error.
    if (prefix_of(text_of(element), "true", true)) a->part.callhome.suppress = 1;
    return 0;
}

// Sets the description of a callhome action. An overlong text gives 1018, where destination and
// subject give 1019, and any other kind of action is refused with 1.
DS_PARSE_HANDLER(ds_action_elem_msg_description_parse) {
    ds_info_t *info = info_of(record);
    if (element->content_length > kDescriptionMax) {
        CH_TRACE(DS, TRACE, "ds \"%s\" descripton len(%d) exceed the max(%d)", info->id, length_of(element),
                 kDescriptionMax);
        return 1018;
    }
    ds_action_t *a = need_action(info, false);
    if (a == nullptr) return 1;
    if (a->kind != DS_ACTION_CALLHOME) {
        CH_TRACE(DS, TRACE, "msg description only valid for callhome action");
        return 1;
    }
    return set_text(&a->part.callhome.desc, element, info->content, DS_TEXT_PLAIN);
}
