// The pre- and post-requisite command lists and the start of the ordered
// action list: what the parse stage says the command elements after them
// belong to.
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/parse/element.h"
#include "ds/parse/handlers.h"

using namespace wob::ds::parse;

namespace {

// The requisite action made again: kind CMD with empty lists.
void requisite_reset(ds_action_t *a) {
    call_home_ds_action_entry_clean(a);
    std::memset(a, 0, sizeof *a);
    a->kind = DS_ACTION_CMD;
}

// The ordered action list emptied and given its owner. The current script
// was in one of its actions.
void action_list_prepare(ds_info_t *info) {
    info->cur_script = nullptr;
    call_home_ds_action_clean(&info->content->actions);
    call_home_ds_action_init(info->content);
}

}  // namespace

DS_PARSE_HANDLER(ds_prerequisite_parse) {
    ds_info_t *info = info_of(record);
    info->parse_stage = DS_PARSE_PREREQ;
    info->content->flags |= DS_FLAG_PREREQ;
    requisite_reset(&info->content->prereq);
    return 0;
}

DS_PARSE_HANDLER(ds_postrequisite_parse) {
    ds_info_t *info = info_of(record);
    info->parse_stage = DS_PARSE_POSTREQ;
    info->content->flags |= DS_FLAG_POSTREQ;
    requisite_reset(&info->content->postreq);
    return 0;
}

DS_PARSE_HANDLER(ds_post_action_elem_cmd_parse) {
    ds_info_t *info = info_of(record);
    if (info->parse_stage != DS_PARSE_POSTREQ) {
        CH_TRACE(DS, TRACE, "ds \"%s\" empty queue. xml stage %d", info->id, static_cast<int>(info->parse_stage));
        return 1;
    }
    return ds_act_elem_cmd_common_parse(element, &info->content->postreq.part.cmd.elements, info->content);
}

DS_PARSE_HANDLER(ds_action_list_parse) {
    ds_info_t *info = info_of(record);
    info->parse_stage = DS_PARSE_ACTION;
    action_list_prepare(info);
    return 0;
}

DS_PARSE_HANDLER(ds_executables_parse) {
    ds_info_t *info = info_of(record);
    if (info->content->actions.owner == nullptr) action_list_prepare(info);
    return 0;
}
