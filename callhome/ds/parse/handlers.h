// The element handlers of the signature parse and the steps they share.
// A handler gets the reader's document and iterator (unused), the element
// and the record being filled; 0 lets the walk go on, any other code ends
// it. Handlers read the element's tag, text and attributes only.
#pragma once

#include <stdint.h>

#include <wob/fh_xml.h>

#include "ds/model/info.h"

extern "C" {

// Declares (and, followed by a body, defines) the handler name.
#define DS_PARSE_HANDLER(name)                                                                     \
    int name([[maybe_unused]] fh_dom *doc, [[maybe_unused]] fh_iterator *it,                       \
             [[maybe_unused]] fh_element *element, [[maybe_unused]] void *record)

// Header.
DS_PARSE_HANDLER(ds_signature_id_parse);
DS_PARSE_HANDLER(ds_signature_name_parse);
DS_PARSE_HANDLER(ds_long_desc_parse);
DS_PARSE_HANDLER(ds_version_parse);
DS_PARSE_HANDLER(ds_digital_signer_parse);
DS_PARSE_HANDLER(call_home_ds_scope_parse);
DS_PARSE_HANDLER(ds_remediation_action_parse);

// Prompt variables.
DS_PARSE_HANDLER(call_home_ds_prompt_var_parse);
DS_PARSE_HANDLER(ds_prompts_parse);
// The Var, Type, Range and Regexp attributes of a prompt, in document
// order: 0, or the code of the first that fails.
int ds_prompt_var_attribute_parse(const fh_element *element, char *name, uint32_t *type,
                                  ds_num_range_t *range, char *range_text, char *regexp);

// Event detection and event signatures.
DS_PARSE_HANDLER(ds_event_detect_parse);
DS_PARSE_HANDLER(ds_event_signature_parse);
DS_PARSE_HANDLER(ds_event_multi_signature_parse);
DS_PARSE_HANDLER(ds_event_action_parse);
DS_PARSE_HANDLER(ds_unsupported_tag_parse);
// The newest event spec of the current event signature from the eTag, Type
// and SubType attributes, and its event entry: 0, 1008, 2 or 3.
int ds_event_signature_common_parse(const fh_element *element, ds_info_t *info);

// Correlation and multi-event values.
DS_PARSE_HANDLER(ds_event_correlation_parse);
DS_PARSE_HANDLER(ds_event_correlation_etag_parse);
DS_PARSE_HANDLER(ds_event_correlation_oper_parse);
DS_PARSE_HANDLER(ds_multi_event_occurs_parse);
DS_PARSE_HANDLER(ds_multi_event_period_parse);
DS_PARSE_HANDLER(ds_multi_event_delay_parse);
DS_PARSE_HANDLER(ds_multi_event_period_start_parse);

// Event-spec tags.
DS_PARSE_HANDLER(ds_event_spec_tag_parse);
DS_PARSE_HANDLER(ds_event_spec_syslog_pattern_parse);

// Qualifier.
DS_PARSE_HANDLER(ds_event_qualify_cmp_val_parse);
DS_PARSE_HANDLER(ds_event_qualify_cmd_parse);
DS_PARSE_HANDLER(ds_event_qualify_regexp_grp_parse);
DS_PARSE_HANDLER(ds_event_qualify_regexp_parse);
DS_PARSE_HANDLER(ds_event_qualify_regexp_var_parse);
DS_PARSE_HANDLER(ds_event_qualify_maxrun_parse);
// The parenthesis indexes (20, ending at the first 0) that an index text
// names among paren_cnt groups; ranges a..b are passed over: 0 or a code.
int ds_regexp_var_paren_idx_get(const char *text, int32_t *paren_idx, int32_t paren_cnt);

// Requisites and the action list.
DS_PARSE_HANDLER(ds_prerequisite_parse);
DS_PARSE_HANDLER(ds_postrequisite_parse);
DS_PARSE_HANDLER(ds_post_action_elem_cmd_parse);
DS_PARSE_HANDLER(ds_action_list_parse);
DS_PARSE_HANDLER(ds_executables_parse);

// Actions.
DS_PARSE_HANDLER(ds_callhome_action_elem_parse);
DS_PARSE_HANDLER(ds_cmd_action_elem_parse);
DS_PARSE_HANDLER(ds_emailto_action_elem_parse);
DS_PARSE_HANDLER(ds_exec_action_elem_parse);
DS_PARSE_HANDLER(ds_msg_action_elem_parse);
// The action's attributes, then its place at the end of the ordered list:
// 0, or 3 when it cannot be appended.
int ds_action_elem_common_parse(ds_content_t *content, ds_action_t *action, const fh_element *element);

// Elements of actions.
DS_PARSE_HANDLER(ds_action_elem_file_parse);
DS_PARSE_HANDLER(ds_action_elem_data_parse);
DS_PARSE_HANDLER(ds_action_elem_cmd_parse);
DS_PARSE_HANDLER(ds_action_elem_repeat_cmd_grp_parse);
DS_PARSE_HANDLER(ds_action_elem_repeat_cmd_parse);
DS_PARSE_HANDLER(ds_action_elem_msg_parse);
// One attribute of a DATA, CMD or MSG element: 0, or the code that refuses
// the element.
int ds_action_elem_attribute_parse(ds_action_element_t *record, const fh_attr *attr, ds_content_t *content);
// A CMD element appended to elements: 0, or 1 for any failure.
int ds_act_elem_cmd_common_parse(const fh_element *element, qel_queue *elements, ds_content_t *content);
// The command text of a CMD element, its control characters translated
// when the element asks: 0, 1, or 2 without memory.
int act_elem_cmd_content_parse(ds_content_t *content, ds_action_element_t *record, const fh_element *element);
// Replaces each "&#N;" / "&#xN;" reference to an ASCII character in the
// first *len characters of text by its character; *len becomes the length
// of the result.
void ds_tag_ctrl_char_xlate(char *text, uint32_t *len);
// Whether a character reference begins at text: then *used is its length,
// ';' included, and *c its character.
bool ds_one_xml_ctrl_char_extract(const char *text, uint32_t *used, char *c);

// Message settings of the current action.
DS_PARSE_HANDLER(ds_action_elem_msg_sev_parse);
DS_PARSE_HANDLER(ds_action_elem_dest_addr_parse);
DS_PARSE_HANDLER(ds_action_elem_subject_parse);
DS_PARSE_HANDLER(ds_action_elem_suppress_v1_msg_parse);
DS_PARSE_HANDLER(ds_action_elem_msg_description_parse);

// Scripts.
DS_PARSE_HANDLER(ds_script_type_parse);
DS_PARSE_HANDLER(ds_script_name_parse);
DS_PARSE_HANDLER(ds_script_return_parse);
DS_PARSE_HANDLER(ds_exec_name_parse);
DS_PARSE_HANDLER(ds_exec_cdata_parse);

}  // extern "C"
