// What an element met twice does: a later value replaces the earlier (a
// replaced text leaves the counters and the text list), a flag stays set,
// a record is appended, a list is emptied, ds:Executables acts once, a
// CDATA section uses the script up.
#include "parse_rows.h"

namespace wob::ds::test {

// Builds the rows in which an element comes twice, each with the dump pieces that show what the
// second one did to the first. The fragments are put together by el, sig and action, because many
// of these elements need a signature or an action to be current before they can act.
// parse_test.cpp runs the rows as the Repetition tests. The rows are grouped by the rule they
// show; those at the end show how a list, the current script and ds:Executables act on each other.
std::vector<ParseRow> repetition_rows() {
    // The action elements are named once because the rows use them in two ways: through action(),
    // with child elements inside, and bare. In the Actions row six bare elements in one list give
    // action[0] to action[5] in document order, the second CmdActionElement getting a record of
    // its own. ds:Executables empties the actions just the first time, and not if a list came
    // before it: the CMD met ahead of it goes and MSG becomes action[0], the second ds:Executables
    // leaves MSG there, and in ExecutablesAfterList the CMD from the list is kept.
    const std::string kCh = "CallhomeActionElement", kEm = "EmailtoActionElement", kCmd = "CmdActionElement",
                      kExec = "ExecutableActionElement";
    // Expected when no text with a reference is left in the record. In the Command row, show $ds_a
    // adds one reference and one listed text; replacing it by show b, which has none, must bring
    // all three numbers back to 0, and so must emptying a list whose elements hold references.
    // ScriptTextThroughName shows the sum when the new text has references too: $ds_a goes and
    // $ds_b $ds_c comes, which makes 2 references in 1 text, not 3 in 2. The ds:Name there makes
    // the script current again, since the first CDATA section has used it up.
    const std::string kTexts0 = "refs_total=0 tag_refs_total=0 texts=0";
    // A newline inside an expected piece ties two dump lines together: prereq CMD atag= followed
    // at once by postreq proves that no element line stands between them, so the list is empty.
    // Values are checked as stored: a period of 2 becomes 2000, a delay of 4 becomes 4000. Similar
    // elements can differ: a second EventSignature opens sig[1], while a second
    // EventMultiSignature adds a spec to sig[0] and the count stays 1. A second CorrEtag changes
    // the current correlation, but a second CorrOperation makes another one. An empty
    // RepeatedCommands still takes the next name, __REP_CMD_1.
    return {
        // Replacing.
        {"SignatureId", el("SignatureID", "1") + el("Prerequisite") + el("SignatureID", "2"), 0, {"id=2 ", "stage=1"}},
        {"SignatureName", el("SignatureName", "a") + el("SignatureName", "b"), 0, {"name=\"b\""}},
        {"Description", el("FunctionalityDescription", "a") + el("FunctionalityDescription", "b"), 0,
         {"functionality \"b\""}},
        {"Version", el("Version", "1") + el("Version", "2"), 0, {"version=\"2\""}},
        {"Signer", el("DigitalSigner", "Zarvo") + el("DigitalSigner", "Third"), 0, {"signer=2"}},
        {"Scope", el("Scope", "library") + el("Scope", "specific"), 0, {"scope=1"}},
        {"Executions", el("EventDetection", "", " Executions=\"3\"") + el("EventDetection", "", " Executions=\"5\""), 0,
         {"exec_limit=5"}},
        {"MultiEventValues",
         sig() + el("MultiEventOccurs", "3") + el("MultiEventOccurs", "4") + el("MultiEventPeriod", "1") +
             el("MultiEventPeriod", "2") + el("MultiEventDelay", "3") + el("MultiEventDelay", "4") +
             el("MultiEventPeriodStart", "0 1 * * *") + el("MultiEventPeriodStart", "5 4 * * *"),
         0, {"occurs=4 period_start=\"5 4 * * *\" period=2000 delay=4000"}},
        {"CorrEtag", sig() + el("Correlation") + el("CorrEtag", "a") + el("CorrEtag", "b"), 0,
         {"sig[0].corr[0] etag=b oper=0", "!sig[0].corr[1]"}},
        {"Command", sig() + el("Command", "show $ds_a") + el("Command", "show b"), 0,
         {"sig[0].cmd \"show b\"{kind=1,use=1,refs=0}", kTexts0}},
        {"Maxrun", sig() + el("Maxrun", "1") + el("Maxrun", "2"), 0, {"maxrun=2"}},
        {"MsgSeverity", action(kCh, el("MsgSeverity", "minor") + el("MsgSeverity", "critical")), 0, {"severity=6"}},
        {"DestAddr", action(kEm, el("DestAddr", "$ds_a@x") + el("DestAddr", "b@y")), 0,
         {"dest=\"b@y\"{kind=2,use=4,refs=0}", "refs_total=1 tag_refs_total=0 texts=1"}},
        {"Subject", action(kEm, el("Subject", "s $ds_a") + el("Subject", "plain")), 0,
         {"subject=\"plain\"{kind=2,use=0,refs=0}", kTexts0}},
        {"MsgDescription", action(kCh, el("MsgDescription", "d $ds_a") + el("MsgDescription", "d2")), 0,
         {"desc=\"d2\"", kTexts0}},
        {"ExecutableTypeAndName",
         action(kExec, el("ExecutableType", "TCL") + el("ExecutableType", "SHELL") + el("ExecutableName", "a") +
                           el("ExecutableName", "b")),
         0, {"SCRIPT atag= type=2 name=b"}},
        {"ScriptTextThroughName",
         action(kExec, el("ExecutableName", "s") + "<![CDATA[$ds_a]]>") + el("Name", "s") + "<![CDATA[$ds_b $ds_c]]>", 0,
         {"text=\"$ds_b $ds_c\"{kind=3,use=2,refs=2}", "refs_total=2 tag_refs_total=0 texts=1"}},
        // A flag stays set.
        {"DeviceImpact", el("IncludesDeviceImpactingAction", "yes") + el("IncludesDeviceImpactingAction", "no"), 0,
         {"flags=0x800"}},
        {"Deinstall",
         el("EventDetection", "", " Executions=\"1\" Deinstall=\"yes\"") + el("EventDetection", "", " Deinstall=\"no\""), 0,
         {"flags=0x20"}},
        {"SuppressV1Msg", action(kCh, el("SuppressV1Msg", "true") + el("SuppressV1Msg", "false")), 0, {"suppress=1"}},
        {"ReturnControl", action(kExec, el("ReturnControl", "Return") + el("ReturnControl", "Continue")), 0, {"return=1"}},
        // One more record.
        {"Prompt", el("Prompt", "a", " Var=\"ds_a\"") + el("Prompt", "b", " Var=\"ds_b\""), 0,
         {"prompt[0] prompt=\"a\"", "prompt[1] prompt=\"b\"", "name=ds_b"}},
        {"EventSignature", sig() + sig(), 0, {"event_sigs count=2", "sig[1] specs=1", "sig[1].entry[0] etag=e1"}},
        {"EventMultiSignature",
         el("EventMultiSignature", "", " eTag=\"m1\"") + el("EventMultiSignature", "", " eTag=\"m2\""), 0,
         {"event_sigs count=1", "sig[0] specs=2 multi=1", "sig[0].spec[1] etag=m2", "sig[0].entry[1] etag=m2",
          "flags=0x2 "}},
        {"Action", sig() + el("Action", "", " aTag=\"a\"") + el("Action", "", " aTag=\"b\""), 0,
         {"sig[0].atag[0] a", "sig[0].atag[1] b"}},
        {"Correlation", sig() + el("Correlation") + el("Correlation"), 0, {"sig[0].corr[1] etag= oper=0 threshold=1"}},
        {"CorrOperation", sig() + el("CorrOperation", "and") + el("CorrOperation", "or"), 0,
         {"sig[0].corr[0] etag= oper=1", "sig[0].corr[1] etag= oper=2"}},
        {"EventSpecTag", sig(el("SyslogFacility", "A") + el("SyslogFacility", "B")), 0,
         {"sig[0].spec[0].tag[0] ds:SyslogFacility=\"A\"", "sig[0].spec[0].tag[1] ds:SyslogFacility=\"B\""}},
        {"SyslogPattern",
         sig(el("SyslogPattern", "a(b)", " Var=\"ds_x\"") + el("SyslogPattern", "c(d)", " Var=\"ds_y\"")), 0,
         {"syslog[0] pattern=\"a(b)\" sig=0 etag=e1 name=ds_x kind=5", "syslog[1] pattern=\"c(d)\"",
          "sig[0].spec[0].tag[1] ds:SyslogPattern=\"c(d)\""}},
        {"RegexpMatch", sig() + el("RegexpMatch") + el("RegexpMatch", "", " SaveMatches=\"2\""), 0,
         {"sig[0].group[0] pattern=\"\" parens=0 rounds=1", "sig[0].group[1] pattern=\"\" parens=0 rounds=2"}},
        {"RegexpVar",
         sig() + el("RegexpMatch") + el("Regexp", "(a)(b)") + el("RegexpVar", "ds_a") + el("RegexpVar", "ds_b", " Index=\"2\""),
         0, {"sig[0].group[0].var[0] name=ds_a", "sig[0].group[0].var[1] name=ds_b kind=4 index=\"2\" idx=2", "vars=2"}},
        {"CompareValues", sig() + el("CompareValues", "1") + el("CompareValues", "2"), 0,
         {"sig[0].cmp[0] value=\"1\"", "sig[0].cmp[1] value=\"2\"", "flags=0x4 "}},
        {"Actions",
         el("ActionOrderedList", el(kCh) + el(kEm) + el(kCmd) + el(kExec) + el("MsgActionElement") + el(kCmd)), 0,
         {"action[0] CALLHOME", "action[1] EMAILTO", "action[2] CMD", "action[3] SCRIPT", "action[4] MSG",
          "action[5] CMD"}},
        {"Elements",
         action(kCh, el("FileElement", "f1") + el("FileElement", "f2") + el("DataElement", "d1") +
                         el("DataElement", "d2") + el("CommandElement", "c1") + el("CommandElement", "c2") +
                         el("MessageElement", "m1") + el("MessageElement", "m2")),
         0,
         {"element[0] FILE text=\"f1\"", "element[1] FILE text=\"f2\"", "element[2] DATA text=\"d1\"",
          "element[3] DATA text=\"d2\"", "element[4] CMD text=\"c1\"", "element[5] CMD text=\"c2\"",
          "element[6] MSG text=\"m1\"", "element[7] MSG text=\"m2\""}},
        {"RepeatedCommands",
         action(kCmd, el("RepeatedCommands", el("RepeatedCmdElement", "r1") + el("RepeatedCmdElement", "r2")) +
                          el("RepeatedCommands")),
         0,
         {"action[0].repeat[0] name=__REP_CMD_0\naction[0].repeat[0].element[0] CMD text=\"r1\"",
          "action[0].repeat[0].element[1] CMD text=\"r2\"", "action[0].repeat[1] name=__REP_CMD_1",
          "action[0].element[1] DATA text=null exec=0 interval=0 rerun=0 label=__REP_CMD_1 "}},
        {"PostCommandElement", el("Postrequisite", el("PostCommandElement", "p1") + el("PostCommandElement", "p2")), 0,
         {"postreq.element[0] CMD text=\"p1\"", "postreq.element[1] CMD text=\"p2\""}},
        // A list emptied.
        {"Prompts", el("Prompt", "a", " Var=\"ds_a\"") + el("Prompts"), 0, {"!prompt[0]"}},
        {"ActionOrderedList",
         action(kCh, el("DataElement", "show $ds_a"), " AttachToSR=\"$ds_b\"") + el("ActionOrderedList"), 0,
         {"!action[0]", kTexts0}},
        {"Prerequisite", el("Prerequisite", el("CommandElement", "show $ds_a")) + el("Prerequisite"), 0,
         {"prereq CMD atag=\npostreq", kTexts0}},
        {"Postrequisite", el("Postrequisite", el("PostCommandElement", "show $ds_a")) + el("Postrequisite"), 0,
         {"postreq CMD atag=\ncur_script", kTexts0}},
        // The list a script was current in is emptied: the script goes with it.
        {"ActionListTakesScript", action(kExec) + el("ActionOrderedList") + "<![CDATA[x]]>", 1019,
         {"trace:no script found"}},
        // Once.
        {"ExecutablesFirstTime",
         el(kCmd) + el("Executables") + el("MsgActionElement") + el("Executables"), 0,
         {"action[0] MSG", "!action[1]", "actions_prepared=1"}},
        {"ExecutablesAfterList", action(kCmd) + el("Executables"), 0, {"action[0] CMD"}},
        // Used up.
        {"Cdata", action(kExec, "<![CDATA[a]]>") + "<![CDATA[b]]>", 1019, {"trace:no script found", "text=\"a\""}},
    };
}

}  // namespace wob::ds::test
