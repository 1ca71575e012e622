// The elements of actions (DATA, CMD, FILE and MSG) with their attributes,
// and the repeated-command groups of CMD actions.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>

#include "common/regex_admission.h"
#include "ds/alloc.h"
#include "ds/model/validate.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"

using namespace wob::ds::parse;

namespace {

// Adds elements to the action being parsed: the kind of the action picks the queue, and the
// attributes and the text of the XML element fill a new ds_action_element_t. DATA, FILE and MSG go
// through element_parse, commands through ds_act_elem_cmd_common_parse, which also serves
// prerequisites and repeated groups. A repeated group has a queue of its own, and a placeholder
// with the same name marks its position in the action. An element must follow its action, and a
// repeated command its group, since both attach to the latest one.
constexpr uint32_t kTextMax = 255;

// The element list of an action of that kind: none for a SCRIPT action,
// nor for a MSG action unless the element is a message.
qel_queue *element_list(ds_action_t *a, bool message) {
    // A null result is how an element is refused for its action: a command inside a MSG action,
    // for example, finds no list.
    switch (a->kind) {
    case DS_ACTION_CALLHOME: return &a->part.callhome.elements;
    case DS_ACTION_EMAILTO: return &a->part.emailto.elements;
    case DS_ACTION_CMD: return &a->part.cmd.elements;
    case DS_ACTION_MSG: return message ? &a->part.msg.elements : nullptr;
    default: return nullptr;
    }
}

// The trace is made here, so callers only have to turn null into an error code.
qel_queue *list_or_trace(const ds_info_t *info, ds_action_t *a, bool message) {
    qel_queue *list = element_list(a, message);
    if (list == nullptr) CH_TRACE(DS, TRACE, "ds \"%s\" wrong type %s", info->id, call_home_ds_action_type2str(a->kind));
    return list;
}

ds_action_element_t *element_new(ds_element_type kind) {
    auto *e = static_cast<ds_action_element_t *>(wob::ds::alloc_zeroed(sizeof(ds_action_element_t)));
    if (e == nullptr) return nullptr;
    e->kind = kind;
    // Defaults that the attributes may override afterwards: without attributes a DATA element has
    // one execution and rerun set, a CMD or FILE element one execution and no rerun, a MSG element
    // neither.
    e->executions = kind == DS_ELEMENT_MSG ? 0 : 1;
    e->rerun = kind == DS_ELEMENT_DATA;
    return e;
}

// A regular expression an attribute gives, checked as it is kept.
int pattern_attribute(char (&field)[256], const char *value) {
    // The array reference keeps the size known, so sizeof gives 256 and at most 255 characters are
    // copied. The check then runs on the stored copy, so a pattern that was cut is judged in the
    // form it is kept.
    safe_strncpy(field, value, sizeof field - 1);
    return wob::common::verify_admitted_pattern(field);
}

// A DATA, FILE or MSG element of the current action: made, its attributes
// read (not for FILE), appended, then its text made.
int element_parse(ds_info_t *info, const fh_element *element, ds_element_type kind, uint32_t use) {
    // Returns 1 when no action or no fitting list exists, 2 without memory, 3 when the queue
    // refuses, 1019 when the text fails, or the code of a rejected attribute.
    ds_content_t *c = info->content;
    ds_action_t *a = current_action(c);
    if (a == nullptr) {
        if (kind == DS_ELEMENT_FILE)
            CH_TRACE(DS, TRACE, "ds \"%s\" empty queue.", info->id);
        else if (kind == DS_ELEMENT_DATA)
            CH_TRACE(DS, TRACE, "ds \"%s\", empty queue.", info->id);
        else
            CH_TRACE(DS, TRACE, "ds \"%s\" empty queue. xml stage %d", info->id, static_cast<int>(info->parse_stage));
        return 1;
    }
    qel_queue *list = list_or_trace(info, a, kind == DS_ELEMENT_MSG);
    if (list == nullptr) return 1;
    // Frees the element on every early return below, until release() leaves it to the queue.
    wob::ds::OwnedBy<ds_action_element_t, ds_action_element_free> held(element_new(kind));
    ds_action_element_t *e = held.get();
    if (e == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" fail to calloc", info->id);
        return 2;
    }
    if (kind != DS_ELEMENT_FILE) {
        for (const fh_attr *at = element->attributes; at != nullptr; at = at->next)
            if (const int rc = ds_action_elem_attribute_parse(e, at, c); rc != 0) return rc;
    }
    if (qel_queue_enqueue(list, e) == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" failed to enqueue", info->id);
        return 3;
    }
    e->text = ds_tag_var_parse(element->content, element->content_length, DS_TAG_VAR_ACTION, c, use);
    if (e->text == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag var");
        // The element is already linked and held frees it on return, so it has to leave the list
        // first or the list would keep a dangling pointer.
        qel_queue_unqueue(list, e);
        return 1019;
    }
    // From here on the queue is the only holder of the element.
    held.release();
    return 0;
}

// Traces and gives the code for an oversized text in one step; the limit is inclusive, so 255
// bytes pass and 256 are refused.
int too_long(const ds_info_t *info, const fh_element *element) {
    CH_TRACE(DS, TRACE, "ds \"%s\" len(%d) exceeds the limit(%d).", info->id, length_of(element), kTextMax);
    return 1018;
}

// The current action for a repeated-command element: a CMD action.
ds_action_t *need_cmd_action(const ds_info_t *info, int *rc) {
    // Sets *rc only when it returns null: 1 for no action at all, 1019 for an action of another
    // kind. Callers start rc at 0 and read it only after a null.
    ds_action_t *a = current_action(info->content);
    if (a == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" empty queue.", info->id);
        *rc = 1;
    } else if (a->kind != DS_ACTION_CMD) {
        CH_TRACE(DS, TRACE, "Repeat cmd only supported in command action");
        *rc = 1019;
        a = nullptr;
    }
    return a;
}

}  // namespace

// Reads one attribute into the element. Only Regexp and Expect can fail, with the code of the
// pattern check; an unknown name is traced and passed over with 0.
int ds_action_elem_attribute_parse(ds_action_element_t *e, const fh_attr *a, ds_content_t *content) {
    const char *n = a->name, *v = a->value;
    if (std::strcmp(n, "Executions") == 0) {
        e->executions = decimal(v);  // the run holds it to its range
    } else if (std::strcmp(n, "Interval") == 0) {
        e->interval = decimal(v);
    } else if (std::strcmp(n, "Rerun") == 0) {
        // Can only clear the flag, and element_new sets it for DATA alone, so the attribute has no
        // effect on other kinds.
        if (value_is(v, "false")) e->rerun = 0;
    } else if (std::strcmp(n, "Label") == 0) {
        safe_strncpy(e->label, v, DS_LABEL_MAX);
    } else if (std::strcmp(n, "Regexp") == 0) {
        return pattern_attribute(e->regexp, v);
    } else if (std::strcmp(n, "Operator") == 0) {
        ds_cmp_oper_parse(v, &e->oper);
    } else if (std::strcmp(n, "Value") == 0) {
        // The value goes through the variable parser, so it is kept as a parsed text and not as
        // plain characters. A failed parse is only traced.
        ds_tag_var_t *t = ds_tag_var_parse(v, static_cast<uint32_t>(std::strlen(v)), DS_TAG_VAR_ACTION, content,
                                           DS_TEXT_PLAIN);
        if (t == nullptr) CH_TRACE(DS, TRACE, "failed on creating tag attr var");
        replace_text(&e->value, t);
    } else if (std::strcmp(n, "ValueType") == 0) {
        // Any other word leaves the type as it was, which is zero in a new element.
        if (std::strcmp(v, "string") == 0) e->value_type = DS_VALUE_STRING;
    } else if (std::strcmp(n, "Goto") == 0) {
        safe_strncpy(e->goto_label, v, DS_LABEL_MAX);
    } else if (std::strcmp(n, "FalseGoto") == 0) {
        safe_strncpy(e->false_goto, v, DS_LABEL_MAX);
    } else if (std::strcmp(n, "Expect") == 0) {
        return pattern_attribute(e->expect, v);
    } else if (std::strcmp(n, "ControlChars") == 0) {
        // Must be read before the command text, because act_elem_cmd_content_parse looks at this
        // flag to decide whether to translate.
        if (value_is(v, "true")) e->ctrl_chars = 1;
    } else if (std::strcmp(n, "ActionsDone") == 0) {
        // Unlike Rerun, this always writes: a word that is none of the three resets the field to
        // DS_DONE_NONE.
        e->done = value_is(v, "any") ? DS_DONE_ANY : value_is(v, "true") ? DS_DONE_TRUE
                                                   : value_is(v, "false") ? DS_DONE_FALSE : DS_DONE_NONE;
    } else if (std::strcmp(n, "AlertGroupCmdListOp") == 0) {
        // Writes both ways, so any word but "remove" clears the flag.
        e->remove = value_is(v, "remove");
    } else if (std::strcmp(n, "Destination") == 0) {
        if (value_is(v, "syslog"))
            e->dest = 1;
        else if (value_is(v, "termianl"))
            e->dest = 0;
    } else {
        CH_TRACE(DS, TRACE, "invalid attribute %s", n);
    }
    return 0;
}

// Makes the command text, after the attributes have been read. Without ControlChars the document's
// text is parsed directly; with it, a private copy is translated first, so the document's buffer
// stays unchanged.
int act_elem_cmd_content_parse(ds_content_t *content, ds_action_element_t *e, const fh_element *element) {
    uint32_t len = element->content_length;
    if (e->ctrl_chars == 0) {
        e->text = ds_tag_var_parse(element->content, len, DS_TAG_VAR_ACTION, content, DS_TEXT_COMMAND);
        return e->text != nullptr ? 0 : 1;
    }
    // The one is a size_t so that the sum is not computed in 32 bits, where it could wrap. The
    // extra zeroed byte ends the copy as a string, which the translation needs for its trace and
    // its look-ahead.
    auto *copy = static_cast<char *>(wob::ds::alloc_zeroed(len + size_t{1}));
    if (copy == nullptr) {
        CH_TRACE(DS, TRACE, "Calloc failed on get cmd act buffer");
        return 2;
    }
    std::memcpy(copy, element->content, len);
    // Shortens the copy in place and updates len: the 7 bytes of "a&#13;b" become 3. The parse
    // below must use the new length.
    ds_tag_ctrl_char_xlate(copy, &len);
    e->text = ds_tag_var_parse(copy, len, DS_TAG_VAR_ACTION, content, DS_TEXT_COMMAND);
    std::free(copy);
    return e->text != nullptr ? 0 : 1;
}

// Appends one command to the queue it is given, be it that of an action or of a repeated group.
// Every failure gives 1, and in each case the element is freed and not left in the queue.
int ds_act_elem_cmd_common_parse(const fh_element *element, qel_queue *elements, ds_content_t *content) {
    if (element->content_length > kTextMax) {
        CH_TRACE(DS, TRACE, "act elem len(%d) exceeds the limit(%d).", length_of(element), kTextMax);
        return 1;
    }
    ds_action_element_t *e = element_new(DS_ELEMENT_CMD);
    if (e == nullptr) {
        CH_TRACE(DS, TRACE, "Calloc failed on cmd act element");
        return 1;
    }
    for (const fh_attr *a = element->attributes; a != nullptr; a = a->next) {
        if (ds_action_elem_attribute_parse(e, a, content) != 0) {
            // There is no owning wrapper in this function, so each exit before success has to free
            // the element itself.
            ds_action_element_free(e);
            return 1;
        }
    }
    if (qel_queue_enqueue(elements, e) == nullptr) {
        CH_TRACE(DS, TRACE, "failed to enqueue cmd action element");
        ds_action_element_free(e);
        return 1;
    }
    // Runs after the attribute loop because ControlChars changes how the text is read.
    if (act_elem_cmd_content_parse(content, e, element) != 0) {
        // Unlink first, then free; the other order would leave the queue with a released element.
        qel_queue_unqueue(elements, e);
        ds_action_element_free(e);
        return 1;
    }
    return 0;
}

DS_PARSE_HANDLER(ds_action_elem_file_parse) {
    ds_info_t *info = info_of(record);
    // The length is tested before anything is allocated or queued, so a refusal leaves the action
    // unchanged.
    if (element->content_length > kTextMax) return too_long(info, element);
    return element_parse(info, element, DS_ELEMENT_FILE, DS_TEXT_FILE_PATH);
}

DS_PARSE_HANDLER(ds_action_elem_data_parse) {
    ds_info_t *info = info_of(record);
    if (element->content_length > kTextMax) return too_long(info, element);
    // The text is parsed as a command, although the element is of kind DATA.
    return element_parse(info, element, DS_ELEMENT_DATA, DS_TEXT_COMMAND);
}

DS_PARSE_HANDLER(ds_action_elem_msg_parse) {
    // The length limit of the other elements is not applied to a message.
    return element_parse(info_of(record), element, DS_ELEMENT_MSG, DS_TEXT_PLAIN);
}

DS_PARSE_HANDLER(ds_action_elem_cmd_parse) {
    ds_info_t *info = info_of(record);
    ds_content_t *c = info->content;
    // The stage decides where the command goes: in the prerequisite stage to the content's own
    // prereq action, in the action stage to the latest action of the list. In any other stage
    // there is no target and the result is 1.
    ds_action_t *a = info->parse_stage == DS_PARSE_PREREQ  ? &c->prereq
                     : info->parse_stage == DS_PARSE_ACTION ? current_action(c)
                                                            : nullptr;
    if (a == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" empty queue. xml stage %d", info->id, static_cast<int>(info->parse_stage));
        return 1;
    }
    // False, since this is no message element: a command under a MSG action is refused.
    qel_queue *list = list_or_trace(info, a, false);
    return list == nullptr ? 1 : ds_act_elem_cmd_common_parse(element, list, c);
}

// Opens a repeated group: the group goes to the action's repeats and a placeholder to its
// elements. Either both are queued or neither is.
DS_PARSE_HANDLER(ds_action_elem_repeat_cmd_grp_parse) {
    ds_info_t *info = info_of(record);
    int rc = 0;
    ds_action_t *a = need_cmd_action(info, &rc);
    if (a == nullptr) return rc;
    ds_cmd_part_t &cmd = a->part.cmd;
    auto *g = static_cast<ds_repeat_cmd_t *>(wob::ds::alloc_zeroed(sizeof(ds_repeat_cmd_t)));
    if (g == nullptr) {
        CH_TRACE(DS, TRACE, "Malloc error for repeat cmd");
        return 2;
    }
    // The number is the queue size before the group is added, so the first group is __REP_CMD_0
    // and the second __REP_CMD_1, unique within the action.
    std::snprintf(g->name, sizeof g->name, "%s%d", "__REP_CMD_", qel_queue_size(&cmd.repeats));
    if (qel_queue_enqueue(&cmd.repeats, g) == nullptr) {
        CH_TRACE(DS, TRACE, "Fail to enqueue repeat command");
        std::free(g);
        return 3;
    }
    // The group's place among the elements: a placeholder named after it.
    auto *place = static_cast<ds_action_element_t *>(wob::ds::alloc_zeroed(sizeof(ds_action_element_t)));
    if (place == nullptr || qel_queue_enqueue(&cmd.elements, place) == nullptr) {
        if (place == nullptr)
            CH_TRACE(DS, TRACE, "Malloc error for repeat cmd's fake act element");
        else
            CH_TRACE(DS, TRACE, "Fail to enqueue repeat cmd's fake act element");
        // Reached with or without a placeholder, as freeing null does nothing. The group is then
        // taken back out, so no group remains without its place in the order.
        std::free(place);
        qel_queue_unqueue(&cmd.repeats, g);
        std::free(g);
        return place == nullptr ? 2 : 3;
    }
    // Filled in after the enqueue, which works because nothing can fail from here on.
    place->kind = DS_ELEMENT_DATA;
    place->placeholder = 1;
    // Group and placeholder are tied together by this name alone. The copy takes the full size of
    // the label field, so the name field must be at least as large.
    std::memcpy(place->label, g->name, sizeof place->label);
    return 0;
}

DS_PARSE_HANDLER(ds_action_elem_repeat_cmd_parse) {
    ds_info_t *info = info_of(record);
    int rc = 0;
    ds_action_t *a = need_cmd_action(info, &rc);
    if (a == nullptr) return rc;
    // The latest group is the open one; a repeated command before any group finds an empty queue
    // and gives 1.
    auto *g = tail_of<ds_repeat_cmd_t>(&a->part.cmd.repeats);
    if (g == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" empty repeat command queue.", info->id);
        return 1;
    }
    // The command joins the group's own queue and not the action's elements, where only the
    // placeholder stands for it.
    return ds_act_elem_cmd_common_parse(element, &g->elements, info->content);
}
