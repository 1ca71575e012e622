// Show texts of the engine: what the client API's show requests print. Every
// function appends to the caller's growable buffer (text, ob) as the
// buffer's functions do; a growth that fails leaves the text cut there and
// the show goes on.
//
// REQUIRES: the signature mutex; the configuration and download-statistics
// shows the all-lock (they read profiles). The call_home_ds_mgr_ shows take
// their lock themselves and REQUIRE that the caller holds none.
#pragma once

#include <stdint.h>

#include <wob/ch_output_buffer.h>

#include "ds/model/action.h"
#include "ds/model/event_sig.h"
#include "ds/model/info.h"
#include "ds/model/script.h"

extern "C" {

// "none", "integer", "string", "regexp", else "UNKNOWN".
const char *call_home_ds_prompt_type2str(uint32_t type);

// Tables of the engine.
void call_home_ds_config_show(char **text, ch_output_buffer *ob);
void call_home_ds_statistics_list_show(char **text, ch_output_buffer *ob);
void call_home_ds_dnld_statistics_show(char **text, ch_output_buffer *ob);
void call_home_ds_failure_list_show(char **text, ch_output_buffer *ob);
void call_home_ds_register_list_show(char **text, ch_output_buffer *ob);
// Debugging dump of every installed record.
void call_home_ds_info_list_show(char **text, ch_output_buffer *ob);

// One signature by id ("Can't find DS: <id>" when not installed).
void call_home_ds_var_show(char **text, ch_output_buffer *ob, const char *id);
void call_home_ds_prompt_show(char **text, ch_output_buffer *ob, const char *id);
void call_home_ds_actions_show(char **text, ch_output_buffer *ob, const char *id);
void call_home_ds_events_show(char **text, ch_output_buffer *ob, const char *id);
void call_home_ds_content_show(char **text, ch_output_buffer *ob, const char *id);
// kind 1 pre-requisite, any other the post-requisite.
void call_home_ds_requisite_show(char **text, ch_output_buffer *ob, const char *id, uint32_t kind);

// Parts of a signature's show text.
void call_home_ds_content_action_show(char **text, ch_output_buffer *ob, const ds_content_t *content);
void call_home_ds_action_entry_show(char **text, ch_output_buffer *ob, const ds_action_t *entry);
// Only when the first action is a SCRIPT: the TCL banner and its script.
void call_home_ds_pure_tcl_show(char **text, ch_output_buffer *ob, const ds_content_t *content);
void call_home_ds_requisite_content_show(char **text, ch_output_buffer *ob, const ds_content_t *content,
                                         uint32_t kind);
void call_home_ds_content_event_show(char **text, ch_output_buffer *ob, const ds_content_t *content);
// The specs of one event signature, each line after levels indentations.
void call_home_ds_event_spec_show(char **text, ch_output_buffer *ob, const ds_event_sig_t *event_sig,
                                  uint32_t levels);
// Scripts; without a text nothing is shown.
void call_home_ds_script_show(char **text, ch_output_buffer *ob, const ds_script_t *script);
void call_home_ds_script_attr_show(char **text, ch_output_buffer *ob, uint32_t steps, const ds_script_t *script);
void call_home_ds_script_detail_show(char **text, ch_output_buffer *ob, const ds_script_t *script);
void call_home_ds_script_data_show(char **text, ch_output_buffer *ob, const ds_script_t *script);

// Debugging listings.
void call_home_ds_info_action_show(char **text, ch_output_buffer *ob, const ds_action_list_t *list);
void call_home_ds_info_action_entry_show(char **text, ch_output_buffer *ob, const ds_action_t *entry);
void call_home_ds_info_prereq_show(char **text, ch_output_buffer *ob, const ds_action_t *action);
void call_home_ds_info_postreq_show(char **text, ch_output_buffer *ob, const ds_action_t *action);
void call_home_ds_info_event_show(char **text, ch_output_buffer *ob, const ds_content_t *content);

// Locked shows: a new buffer in *out (free it; null when it could not be
// made), the lock, the show, the unlock.
void call_home_ds_mgr_statistics_show(char **out);
void call_home_ds_mgr_dnld_statistics_show(char **out); // all-lock
void call_home_ds_mgr_register_show(char **out);
void call_home_ds_mgr_var_show(char **out, const char *id);
void call_home_ds_mgr_requisite_show(char **out, const char *id, uint32_t kind);
void call_home_ds_mgr_prompt_show(char **out, const char *id);
void call_home_ds_mgr_actions_show(char **out, const char *id);
void call_home_ds_mgr_events_show(char **out, const char *id);
void call_home_ds_mgr_content_show(char **out, const char *id);
void call_home_ds_mgr_info_show(char **out);
void call_home_ds_mgr_config_show(char **out); // all-lock
void call_home_ds_mgr_failure_show(char **out);

}  // extern "C"
