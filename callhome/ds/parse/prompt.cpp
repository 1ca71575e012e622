// Prompt variables: values an operator must set before the signature runs.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "common/regex_admission.h"
#include "ds/alloc.h"
#include "ds/model/validate.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/vars/vars.h"

using namespace wob::ds::parse;

namespace {

// Reads one operator prompt from its element and appends it to the content's prompt_vars queue.
// The handler collects the attributes into locals through ds_prompt_var_attribute_parse and
// allocates the record only once they have all passed, so a refused element leaves the content as
// it was. ds_prompts_parse empties that queue, so the prompts kept are those read after it last
// ran.
constexpr uint32_t kPromptMax = 127;
constexpr uint32_t kRangeTextMax = 128;
constexpr uint32_t kRegexpMax = 255;

}  // namespace

// Writes an output only when its attribute is present, so the caller must pass cleared buffers and
// a default type. Other attribute names are ignored. Type and Regexp both write *type, so the
// later of the two in the attribute list decides it.
int ds_prompt_var_attribute_parse(const fh_element *element, char *name, uint32_t *type,
                                  ds_num_range_t *range, char *range_text, char *regexp) {
    for (const fh_attr *a = element->attributes; a != nullptr; a = a->next) {
        if (std::strcmp(a->name, "Var") == 0) {
            if (const int rc = call_home_ds_var_name_validate(a->value); rc != 0) return rc;
            safe_strncpy(name, a->value, DS_VAR_NAME_MAX);
        } else if (std::strcmp(a->name, "Type") == 0) {
            if (value_is(a->value, "integer")) {
                *type = DS_PROMPT_INTEGER;
            } else if (value_is(a->value, "string")) {
                *type = DS_PROMPT_STRING;
            } else {
                CH_TRACE(DS, TRACE, "Could not specify prompt var type attribute as %s", a->value);
                return 1019;
            }
        } else if (std::strcmp(a->name, "Range") == 0) {
            // The range is read from the full attribute; only the text kept beside it is limited
            // to 128 characters.
            if (call_home_ds_num_range_get(a->value, range) != 0) {
                CH_TRACE(DS, TRACE, "Fail to get prompt range from %s", a->value);
                return 1019;
            }
            safe_strncpy(range_text, a->value, kRangeTextMax);
        } else if (std::strcmp(a->name, "Regexp") == 0) {
            // The pattern is checked as it is kept.
            safe_strncpy(regexp, a->value, kRegexpMax);
            if (const int rc = wob::common::verify_admitted_pattern(regexp); rc != 0) return rc;
            *type = DS_PROMPT_REGEXP;
        }
    }
    return 0;
}

DS_PARSE_HANDLER(call_home_ds_prompt_var_parse) {
    ds_info_t *info = info_of(record);
    if (element->content_length > kPromptMax) {
        CH_TRACE(DS, TRACE, "The length(%d) exceed the limit(%d)", length_of(element), kPromptMax);
        return 1018;
    }
    char name[DS_VAR_NAME_MAX + 1] = {};
    uint32_t type = DS_PROMPT_NONE;
    ds_num_range_t range{};
    char range_text[kRangeTextMax + 1] = {};
    char regexp[kRegexpMax + 1] = {};
    if (const int rc = ds_prompt_var_attribute_parse(element, name, &type, &range, range_text, regexp); rc != 0)
        return rc;
    // The buffer starts empty and is filled only from a Var attribute that passed validation, so
    // an empty name here means no Var supplied one.
    if (name[0] == '\0') {
        CH_TRACE(DS, TRACE, "Should specify name for prompt var");
        return 1019;
    }
    auto *p = static_cast<ds_prompt_var_t *>(wob::ds::alloc_zeroed(sizeof(ds_prompt_var_t)));
    if (p == nullptr) {
        CH_TRACE(DS, TRACE, "Calloc error for ds prompt var");
        return 2;
    }
    copy_field(p->prompt, text_of(element));
    p->type = type;
    // Whole arrays are copied here and below, so the local buffers must be at least as large as
    // the record's fields.
    std::memcpy(p->range_text, range_text, sizeof p->range_text);
    p->range = range;
    std::memcpy(p->regexp, regexp, sizeof p->regexp);
    std::memcpy(p->var.name, name, sizeof p->var.name);
    p->var.kind = DS_VAR_PROMPT;
    ds_var_value_set(&p->var, "");
    ds_content_t *c = info->content;
    // Once this succeeds the queue owns p, and only then is the flag raised, so a prompt that was
    // not stored never sets it.
    if (qel_queue_enqueue(&c->prompt_vars, p) == nullptr) {
        std::free(p);
        return 3;
    }
    c->flags |= DS_FLAG_HAS_PROMPTS;
    CH_TRACE(DS, TRACE, "prompt var, info \"%s\", type %d, range_str \"%s\", regexp \"%s\", name %s", p->prompt,
             static_cast<int>(p->type), p->range_text, p->regexp, p->var.name);
    return 0;
}

DS_PARSE_HANDLER(ds_prompts_parse) {
    qel_queue *q = &info_of(record)->content->prompt_vars;
    while (void *p = qel_queue_dequeue(q)) std::free(p);
    return 0;
}
