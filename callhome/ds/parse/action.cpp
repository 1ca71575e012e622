// The five kinds of action, appended to the ordered action list in
// document order with their attributes.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <cstdlib>

#include "ds/alloc.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"

using namespace wob::ds::parse;

namespace {

// Makes one action of the ordered list from its opening element. Each handler at the end only
// names a kind; action_parse allocates the action, sets the defaults of that kind, reads the
// attributes over them and appends the action to the content's queue. Once queued, the action
// belongs to the content; until then a failure frees it here. A bad attribute does not stop the
// parse, but lack of memory, an unusable default subject or a refused enqueue does.
constexpr uint32_t kAttachToSrMax = 63;
constexpr char kDefaultSubject[] = "Data from $ds_hostname";

// Gives null when the value cannot be parsed; the callers pass that on to replace_text, so the
// failure stays a trace and the action goes on.
ds_tag_var_t *attribute_text(const char *value, ds_content_t *c, uint32_t use) {
    ds_tag_var_t *t = ds_tag_var_parse(value, static_cast<uint32_t>(std::strlen(value)), DS_TAG_VAR_ACTION, c, use);
    if (t == nullptr) CH_TRACE(DS, TRACE, "failed on creating tag attr var");
    return t;
}

// Attributes of an action are never fatal: what does not fit is traced and
// passed over.
void action_attribute(ds_content_t *c, ds_action_t *action, const fh_attr *a) {
    const bool callhome = action->kind == DS_ACTION_CALLHOME;
    if (std::strcmp(a->name, "aTag") == 0) {
        safe_strncpy(action->atag, a->value, sizeof action->atag - 1);
    } else if (std::strcmp(a->name, "AttachToSR") == 0) {
        // 63 characters are still taken; with 64 the attribute is dropped whole instead of being
        // cut, and the slot stays as it was.
        if (std::strlen(a->value) > kAttachToSrMax) {
            CH_TRACE(DS, TRACE, "AttachToSR attribute (%d) exceeds its limit (%d)",
                     static_cast<int>(std::strlen(a->value)), kAttachToSrMax);
        } else if (!callhome && action->kind != DS_ACTION_EMAILTO) {
            CH_TRACE(DS, TRACE, "only emailto action and callhome action support attribute %s", a->name);
        } else {
            // The kind picks the member of part that holds the slot, so it must be checked before
            // this line. The reference lets one replace_text call serve both kinds.
            ds_tag_var_t *&slot = callhome ? action->part.callhome.attach_sr : action->part.emailto.attach_sr;
            replace_text(&slot, attribute_text(a->value, c, DS_TEXT_PLAIN));
        }
    } else if (std::strcmp(a->name, "EmailTo") == 0) {
        if (!callhome)
            CH_TRACE(DS, TRACE, "EmailTo attribute is only valid for callhome action");
        else
            replace_text(&action->part.callhome.email_to, attribute_text(a->value, c, DS_TEXT_EMAIL));
    } else {
        CH_TRACE(DS, TRACE, "Invalid DS action attribute %s", a->name);
    }
}

// Returns 0 with the action queued, 2 without memory, 1019 when the default subject fails, or the
// code of the common parse.
int action_parse(ds_info_t *info, const fh_element *element, ds_action_type kind) {
    ds_content_t *c = info->content;
    auto *a = static_cast<ds_action_t *>(wob::ds::alloc_zeroed(sizeof(ds_action_t)));
    if (a == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" fail to calloc", info->id);
        return 2;
    }
    a->kind = kind;
    switch (kind) {
    case DS_ACTION_CALLHOME:
        a->part.callhome.severity = CH_SEV_NORMAL;
        break;
    case DS_ACTION_EMAILTO:
        a->part.emailto.severity = CH_SEV_NORMAL;
        // The length leaves out the terminating null of the array. The subject is parsed like one
        // from a document, so its $ds_hostname is handled as a variable.
        a->part.emailto.subject =
            ds_tag_var_parse(kDefaultSubject, sizeof kDefaultSubject - 1, DS_TAG_VAR_ACTION, c, DS_TEXT_PLAIN);
        if (a->part.emailto.subject == nullptr) {
            CH_TRACE(DS, TRACE, "failed on creating tag var");
            // A plain free is enough: the action is not queued yet and its only text is the null
            // subject.
            std::free(a);
            return 1019;
        }
        break;
    case DS_ACTION_SCRIPT:
        // The script is the current one until a CDATA section takes it.
        info->content_type = DS_CONTENT_MIXED;
        info->cur_script = &a->part.script;
        break;
    default:
        break;
    }
    if (const int rc = ds_action_elem_common_parse(c, a, element); rc != 0) {
        // Must come before the free, or cur_script would point into a released action. The
        // comparison leaves alone a script that belongs to another action.
        if (info->cur_script == &a->part.script) info->cur_script = nullptr;
        call_home_ds_action_entry_free(a);
        return rc;
    }
    // Set only after the enqueue, so the flag tells of a call-home action that is really in the
    // list.
    if (kind == DS_ACTION_CALLHOME) c->flags |= DS_FLAG_CALLHOME_ACTION;
    return 0;
}

}  // namespace

// The enqueue is the last step and the only one that can fail, so on a nonzero result the action
// is in no queue and the caller still has to free it.
int ds_action_elem_common_parse(ds_content_t *content, ds_action_t *action, const fh_element *element) {
    for (const fh_attr *a = element->attributes; a != nullptr; a = a->next) action_attribute(content, action, a);
    if (qel_queue_enqueue(&content->actions.queue, action) == nullptr) {
        CH_TRACE(DS, TRACE, "failed on enqueue");
        return 3;
    }
    return 0;
}

// The handlers differ only in the kind they pass; defaults and error codes come from action_parse.
DS_PARSE_HANDLER(ds_callhome_action_elem_parse) { return action_parse(info_of(record), element, DS_ACTION_CALLHOME); }
DS_PARSE_HANDLER(ds_cmd_action_elem_parse) { return action_parse(info_of(record), element, DS_ACTION_CMD); }
DS_PARSE_HANDLER(ds_emailto_action_elem_parse) { return action_parse(info_of(record), element, DS_ACTION_EMAILTO); }
DS_PARSE_HANDLER(ds_exec_action_elem_parse) { return action_parse(info_of(record), element, DS_ACTION_SCRIPT); }
DS_PARSE_HANDLER(ds_msg_action_elem_parse) { return action_parse(info_of(record), element, DS_ACTION_MSG); }
