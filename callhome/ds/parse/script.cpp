// Scripts: the SCRIPT action's type, name and return flag, and the CDATA
// section that holds its text. The current script is set by the action and
// by ds:Name, and used up by the section.
#include <wob/ch_trace.h>

#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"

using namespace wob::ds::parse;

namespace {

// Fills in the script that info->cur_script points at. The type, name and return handlers change
// it in place and fail with 1019 when there is none. ds_exec_name_parse points cur_script at a
// script looked up by name in the action list, and ds_exec_cdata_parse attaches the text to it and
// clears the pointer, so each section needs a script chosen before it.
constexpr uint32_t kNameMax = 31;

// with_id changes only the trace wording; the result is the current script or null either way.
ds_script_t *need_script(const ds_info_t *info, bool with_id) {
    if (info->cur_script == nullptr) {
        if (with_id)
            CH_TRACE(DS, TRACE, "ds \"%s\" no script found", info->id);
        else
            CH_TRACE(DS, TRACE, "no script found");
    }
    return info->cur_script;
}

}  // namespace

DS_PARSE_HANDLER(ds_script_type_parse) {
    static constexpr const char *kTypes[] = {"TCL", "PYTHON", "SHELL"};
    ds_script_t *s = need_script(info_of(record), true);
    if (s == nullptr) return 1019;
    const int type = keyword_index(text_of(element), kTypes, false);
    if (type < 0) {
        const Cstr<10> shown(text_of(element));
        CH_TRACE(DS, TRACE, "Script type \"%.10s\" not supported", shown.c_str());
        return 1;
    }
    // The position in kTypes is what gets stored, so reordering that list would change the meaning
    // of the type.
    s->type = static_cast<uint32_t>(type);
    return 0;
}

DS_PARSE_HANDLER(ds_script_name_parse) {
    ds_info_t *info = info_of(record);
    ds_script_t *s = need_script(info, true);
    if (s == nullptr) return 1019;
    if (element->content_length > kNameMax) {
        CH_TRACE(DS, TRACE, "ds \"%s\" the length(%d) exceed the limit(%d)", info->id, length_of(element), kNameMax);
        return 1018;
    }
    copy_field(s->name, text_of(element));
    // Copies the whole field, so info->id must be at least as large as ds_id.
    std::memcpy(s->ds_id, info->id, sizeof s->ds_id);
    return 0;
}

DS_PARSE_HANDLER(ds_script_return_parse) {
    ds_script_t *s = need_script(info_of(record), false);
    if (s == nullptr) return 1019;
    // Only ever sets the flag: any other text is accepted and leaves it unchanged.
    if (prefix_of(text_of(element), "Return", false)) s->return_control = 1;
    return 0;
}

DS_PARSE_HANDLER(ds_exec_name_parse) {
    ds_info_t *info = info_of(record);
    if (element->content_length > kNameMax) {
        CH_TRACE(DS, TRACE, "the length(%d) exceed the limit(%d)", length_of(element), kNameMax);
        return 1019;
    }
    const Cstr<kNameMax> name(text_of(element));
    // A lookup that finds nothing is not an error here. It leaves cur_script null, and the CDATA
    // section that follows then fails with 1019.
    info->cur_script = call_home_ds_action_script_lkup(&info->content->actions, name);
    return 0;
}

DS_PARSE_HANDLER(ds_exec_cdata_parse) {
    ds_info_t *info = info_of(record);
    ds_script_t *s = need_script(info, false);
    if (s == nullptr) return 1019;
    // Cleared before the text is made, so the script is used up even if that fails, and a second
    // section cannot reach it without another ds:Name.
    info->cur_script = nullptr;
    ds_tag_var_t *text =
        ds_tag_var_parse(element->content, element->content_length, DS_TAG_VAR_SCRIPT, info->content, DS_TEXT_SCRIPT);
    if (text == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag var");
        return 1;
    }
    // A script named again by ds:Name may hold a text already: replaced.
    replace_text(&s->text, text);
    return 0;
}
