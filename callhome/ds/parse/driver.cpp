// The vocabulary of signature documents and the parse that walks one.
#include <wob/ch_trace.h>

#include <iterator>

#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"

namespace {

// Ties each element name of a signature document to its handler and runs the XML reader over a
// document with that table. call_home_ds_xml_parse gives the reader the ds_info_t to fill and
// ds_xml_tag_register as the callback that enters the rows. A thread-local flag carries a failed
// registration from the callback back to the parse, since the callback returns nothing. Callers
// see only 0 or 1019; the reader's own code goes to the trace. ds_xml_reader_refuses runs the same
// reader without table or target, just to learn whether it takes the text.
struct Tag {
    const char *name;
    fh_tag_handler handler;
};

// Row i is the element of id i + 1.
constexpr Tag kTags[] = {
    {"<ds:SignatureID>", ds_signature_id_parse},
    {"<ds:SignatureName>", ds_signature_name_parse},
    {"<ds:FunctionalityDescription>", ds_long_desc_parse},
    {"<ds:Version>", ds_version_parse},
    {"<ds:DigitalSigner>", ds_digital_signer_parse},
    {"<ds:Scope>", call_home_ds_scope_parse},
    {"<ds:IncludesDeviceImpactingAction>", ds_remediation_action_parse},
    {"<ds:Prerequisite>", ds_prerequisite_parse},
    {"<ds:Postrequisite>", ds_postrequisite_parse},
    {"<ds:PostCommandElement>", ds_post_action_elem_cmd_parse},
    {"<ds:Prompt>", call_home_ds_prompt_var_parse},
    {"<ds:Prompts>", ds_prompts_parse},
    {"<ds:EventDetection>", ds_event_detect_parse},
    {"<ds:EventSignature>", ds_event_signature_parse},
    {"<ds:ULVEventSpec>", ds_unsupported_tag_parse},
    {"<ds:Action>", ds_event_action_parse},
    {"<ds:EventMultiDetection>", ds_event_detect_parse},
    {"<ds:EventMultiSignature>", ds_event_multi_signature_parse},
    {"<ds:Correlation>", ds_event_correlation_parse},
    {"<ds:CorrEtag>", ds_event_correlation_etag_parse},
    {"<ds:CorrOperation>", ds_event_correlation_oper_parse},
    {"<ds:AttributeEtag>", ds_unsupported_tag_parse},
    {"<ds:MultiEventOccurs>", ds_multi_event_occurs_parse},
    {"<ds:MultiEventPeriod>", ds_multi_event_period_parse},
    {"<ds:MultiEventDelay>", ds_multi_event_delay_parse},
    {"<ds:MultiEventPeriodStart>", ds_multi_event_period_start_parse},
    {"<ds:EventSeverity>", ds_event_spec_tag_parse},
    {"<ds:EventPeriod>", ds_unsupported_tag_parse},
    {"<ds:EventOccurs>", ds_unsupported_tag_parse},
    {"<ds:EventMaxrun>", ds_unsupported_tag_parse},
    {"<ds:EventRatelimit>", ds_unsupported_tag_parse},
    {"<ds:SyslogPattern>", ds_event_spec_syslog_pattern_parse},
    {"<ds:SyslogSequence>", ds_event_spec_tag_parse},
    {"<ds:SyslogTimeStamp>", ds_event_spec_tag_parse},
    {"<ds:SyslogFacility>", ds_event_spec_tag_parse},
    {"<ds:SyslogMnemonic>", ds_event_spec_tag_parse},
    {"<ds:SyslogPriority>", ds_unsupported_tag_parse},
    {"<ds:OIRType>", ds_event_spec_tag_parse},
    {"<ds:TimerName>", ds_event_spec_tag_parse},
    {"<ds:TimerType>", ds_event_spec_tag_parse},
    {"<ds:TimerDetail>", ds_event_spec_tag_parse},
    {"<ds:DiagCard>", ds_event_spec_tag_parse},
    {"<ds:DiagSubCard>", ds_event_spec_tag_parse},
    {"<ds:DiagNewFailure>", ds_event_spec_tag_parse},
    {"<ds:DiagActionNotfiy>", ds_event_spec_tag_parse},
    {"<ds:DiagTestingType>", ds_event_spec_tag_parse},
    {"<ds:DiagTestName>", ds_event_spec_tag_parse},
    {"<ds:DiagTestId>", ds_event_spec_tag_parse},
    {"<ds:DiagConsecutiveFailure>", ds_event_spec_tag_parse},
    {"<ds:DiagPlatformAction>", ds_event_spec_tag_parse},
    {"<ds:DiagEventType>", ds_event_spec_tag_parse},
    {"<ds:CompareValues>", ds_event_qualify_cmp_val_parse},
    {"<ds:Command>", ds_event_qualify_cmd_parse},
    {"<ds:RegexpMatch>", ds_event_qualify_regexp_grp_parse},
    {"<ds:Regexp>", ds_event_qualify_regexp_parse},
    {"<ds:RegexpVar>", ds_event_qualify_regexp_var_parse},
    {"<ds:Maxrun>", ds_event_qualify_maxrun_parse},
    {"<ds:ActionOrderedList>", ds_action_list_parse},
    {"<ds:CallhomeActionElement>", ds_callhome_action_elem_parse},
    {"<ds:CmdActionElement>", ds_cmd_action_elem_parse},
    {"<ds:EmailtoActionElement>", ds_emailto_action_elem_parse},
    {"<ds:ExecutableActionElement>", ds_exec_action_elem_parse},
    {"<ds:MsgActionElement>", ds_msg_action_elem_parse},
    {"<ds:FileElement>", ds_action_elem_file_parse},
    {"<ds:DataElement>", ds_action_elem_data_parse},
    {"<ds:CommandElement>", ds_action_elem_cmd_parse},
    {"<ds:RepeatedCommands>", ds_action_elem_repeat_cmd_grp_parse},
    {"<ds:RepeatedCmdElement>", ds_action_elem_repeat_cmd_parse},
    {"<ds:MessageElement>", ds_action_elem_msg_parse},
    {"<ds:MsgSeverity>", ds_action_elem_msg_sev_parse},
    {"<ds:DestAddr>", ds_action_elem_dest_addr_parse},
    {"<ds:Subject>", ds_action_elem_subject_parse},
    {"<ds:SuppressV1Msg>", ds_action_elem_suppress_v1_msg_parse},
    {"<ds:MsgDescription>", ds_action_elem_msg_description_parse},
    {"<ds:Executables>", ds_executables_parse},
    {"<ds:ExecutableType>", ds_script_type_parse},
    {"<ds:ExecutableName>", ds_script_name_parse},
    {"<ds:ReturnControl>", ds_script_return_parse},
    {"<ds:Name>", ds_exec_name_parse},
    {"<![CDATA[", ds_exec_cdata_parse},
};
// The element ids come from the row positions, so a row added or removed in the middle shifts the
// ids of all rows after it. This count makes such a change a deliberate one.
static_assert(std::size(kTags) == 80);
// Strictly less, because ids start at 1: the last row has id 80, and that id itself must stay
// below FH_MAX_TAGS.
static_assert(std::size(kTags) < FH_MAX_TAGS);

// Set when the reader could not take the table: a parse without its
// handlers must not pass as one of an empty document.
thread_local bool t_register_failed = false;

}  // namespace

// Called by the reader with its empty table, not directly by the parse. It has no result of its
// own, so a refused row is reported through t_register_failed.
void ds_xml_tag_register(fh_tag_table *table) {
    if (table == nullptr) return;
    // The loop goes on after a refused row; one failure is enough to fail the parse, and later
    // successes do not clear the flag. The id is i + 1, so the first row has id 1 and not 0.
    for (size_t i = 0; i < std::size(kTags); ++i)
        if (table->add(table, static_cast<int32_t>(i + 1), kTags[i].name, kTags[i].handler) != 0)
            t_register_failed = true;
}

uint32_t call_home_ds_xml_parse(ds_info_t *info, const char *text) {
    // Tested up front because the handlers work on info->content without checking it themselves.
    if (info == nullptr || info->content == nullptr || text == nullptr) return 1019;
    CH_TRACE(DS, TRACE, "xml buffer\n%s", text);
    // The flag outlives a parse on the same thread, so it must be cleared before the reader runs,
    // or an earlier failure would fail this document too.
    t_register_failed = false;
    int rc = fh_process_xml_buffer(info, text, ds_xml_tag_register, 0, "chv2 ds");
    // Replaces only a success: an error from the reader keeps its own code for the trace. Without
    // this line, elements whose handlers are missing from the table could be passed over and the
    // parse would still give 0.
    if (rc == 0 && t_register_failed) rc = 2;
    if (rc == 0) return 0;
    CH_TRACE(DS, ERROR, "parser buffer ERROR, rc %d", rc);
    // Every failure is reduced to this one code, so callers cannot tell a refused document from a
    // failed registration except by the trace.
    return 1019;
}

bool ds_xml_reader_refuses(const char *text) {
    // With no callback none of the handlers here is registered, so no signature is built or
    // changed. The result depends only on whether the reader itself gives an error, and the
    // registration flag is not touched.
    return fh_process_xml_buffer(nullptr, text, nullptr, 0, "chv2 ds") != 0;
}
