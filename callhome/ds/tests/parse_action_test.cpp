// Actions, their elements and attributes, repeated-command groups, message
// settings, requisites, scripts, and control characters in commands.
#include <gtest/gtest.h>

#include <string>

#include "ds/parse/handlers.h"
#include "parse_rows.h"

namespace wob::ds::test {

// Checks how Callhome XML turns into actions, and how character references inside commands are
// decoded. The table pairs an XML fragment with the result code expected from parsing it and with
// pieces of text expected from the parsed state or, after trace:, from the messages. Rows build
// their input with action() and el(), then run through the ParseTable suite. Order within a
// fragment matters, because elements attach to an action opened earlier and script text goes to
// the current script. The two ControlChars tests skip XML parsing and call the decoder directly,
// first for a single reference and then for a whole buffer.
std::vector<ParseRow> action_rows() {
    // These tag names decide which kind of action a row opens. The expected texts show the
    // pairing: kCh gives CALLHOME, kEm EMAILTO, kCmd CMD, kExec SCRIPT and kMsg MSG. The kind then
    // decides which children are accepted: a CommandElement under kCh is stored, while under kMsg
    // it ends with code 1. Passing a name to action() also prepares the action list, so
    // CallhomeStart expects actions_prepared=1, whereas bare el(kMsg) + el(kCh) still creates both
    // actions but expects actions_prepared=0.
    const std::string kCh = "CallhomeActionElement", kEm = "EmailtoActionElement", kCmd = "CmdActionElement",
                      kExec = "ExecutableActionElement", kMsg = "MsgActionElement";
    // The longest element text that is accepted and the first length that is refused. Both sides
    // are needed to pin the limit: 255 characters are stored with code 0, and 256 are refused. The
    // refusal code depends on the element, 1018 for DATA and FILE but 1 for CMD. Other limits are
    // tested the same way with strings built in place: 200 and 201 for DestAddr, 127 and 128 for
    // Subject, 95 and 96 for MsgDescription. The parentheses matter, since braces would be read as
    // a list of characters.
    const std::string k255(255, 'x'), k256(256, 'x');
    // Code 0 does not mean that everything was kept: a 64-character AttachToSR leaves null and a
    // trace, yet parsing succeeds. Reference totals must follow the stored text. A new EMAILTO
    // action starts with one reference in its default subject, so Subject expects refs_total=1,
    // not 2, and a plain subject brings it to 0. Script rows depend on the current script: CDATA
    // fills it and clears the selection, so a second CDATA gives 1019. In NameFindsScript, Name
    // selects script one again, although two was opened last, and the text lands in action[0].
    return {
        // Actions and their attributes.
        {"CallhomeStart", action(kCh), 0,
         {"action[0] CALLHOME atag= severity=1 suppress=0 email_to=null attach_sr=null desc=null", "flags=0x100 ",
          "stage=4", "actions_prepared=1"}},
        {"CallhomeAttributes",
         action(kCh, "", " aTag=\"t1\" EmailTo=\"$ds_to\" AttachToSR=\"SR-1\" Color=\"red\""), 0,
         {"atag=t1 severity=1 suppress=0 email_to=\"$ds_to\"{kind=2,use=4,refs=1} attach_sr=\"SR-1\"{kind=2,use=0,refs=0}",
          "trace:Invalid DS action attribute Color"}},
        {"AttachToSr63", action(kEm, "", " AttachToSR=\"" + std::string(63, 's') + "\""), 0, {"attach_sr=\"sss"}},
        {"AttachToSr64", action(kEm, "", " AttachToSR=\"" + std::string(64, 's') + "\""), 0,
         {"attach_sr=null", "trace:AttachToSR attribute (64) exceeds its limit (63)"}},
        {"AttachToSrOnCmd", action(kCmd, "", " AttachToSR=\"s\""), 0,
         {"trace:only emailto action and callhome action support attribute AttachToSR"}},
        {"EmailToOnEmailto", action(kEm, "", " EmailTo=\"a@b\""), 0,
         {"dest=null", "trace:EmailTo attribute is only valid for callhome action"}},
        {"EmailtoStart", action(kEm), 0,
         {"action[0] EMAILTO atag= severity=1 dest=null attach_sr=null subject=\"Data from "
          "$ds_hostname\"{kind=2,use=0,refs=1}",
          "refs_total=1 tag_refs_total=0 texts=1", "flags=0x0 "}},
        {"CmdStart", action(kCmd, "", " aTag=\"c\""), 0, {"action[0] CMD atag=c\nprereq"}},
        {"ScriptStart", action(kExec), 0,
         {"action[0] SCRIPT atag= type=0 name= ds_id= return=0 text=null", "content_type=1", "cur_script action[0]"}},
        {"MsgStart", action(kMsg), 0, {"action[0] MSG atag=\n"}},
        {"ActionsWithoutList", el(kMsg) + el(kCh), 0, {"action[0] MSG", "action[1] CALLHOME", "actions_prepared=0"}},
        // Element attributes.
        {"DataStart", action(kCh, el("DataElement", "show a")), 0,
         {"element[0] DATA text=\"show a\"{kind=2,use=1,refs=0} exec=1 interval=0 rerun=1 label= regexp=\"\" oper=0 "
          "value=null vtype=0 goto= false_goto= done=0 expect=\"\" ctrl=0 remove=0 dest=0 placeholder=0"}},
        {"DataAttributes",
         action(kCmd, el("DataElement", "show b",
                         " Executions=\"3\" Interval=\"10\" Rerun=\"FALSE\" Label=\"" + std::string(20, 'l') +
                             "\" Regexp=\"up ([0-9]+)\" Operator=\"gt\" Value=\"$ds_v\" ValueType=\"string\" Goto=\"g\" "
                             "FalseGoto=\"f\" Expect=\"#$\" ControlChars=\"TRUE\" ActionsDone=\"Any\" "
                             "AlertGroupCmdListOp=\"Remove\" Destination=\"syslog\" Weight=\"3\"")),
         0,
         {"DATA text=\"show b\"{kind=2,use=1,refs=0} exec=3 interval=10 rerun=0 label=" + std::string(16, 'l') +
              " regexp=\"up ([0-9]+)\" oper=4 value=\"$ds_v\"{kind=2,use=0,refs=1} vtype=1 goto=g false_goto=f done=3 "
              "expect=\"#$\" ctrl=1 remove=1 dest=1 placeholder=0",
          "trace:invalid attribute Weight"}},
        {"DataExecutionsBelowOne", action(kCmd, el("DataElement", "a", " Executions=\"-2\" Interval=\"-1\"")), 0,
         {"exec=-2 interval=-1 "}},
        {"DataRerunOther", action(kCmd, el("DataElement", "a", " Rerun=\"no\"")), 0, {"rerun=1 "}},
        {"DataDoneValues",
         action(kCmd, el("DataElement", "a", " ActionsDone=\"true\"") + el("DataElement", "b", " ActionsDone=\"FALSE\"") +
                          el("DataElement", "c", " ActionsDone=\"maybe\"")),
         0, {"element[0] DATA text=\"a\"", " done=1 ", " done=2 ", "element[2] DATA text=\"c\""}},
        {"DataBadRegexp", action(kCmd, el("DataElement", "a", " Regexp=\"(\"")), 24, {"!element[0]", "refs_total=0"}},
        {"DataBadExpect", action(kCmd, el("DataElement", "a", " Value=\"$ds_x\" Expect=\"[\"")), 24,
         {"!element[0]", "refs_total=0 tag_refs_total=0 texts=0"}},
        {"DestinationTermianl", action(kMsg, el("MessageElement", "a", " Destination=\"termianl\"")), 0, {" dest=0 "}},
        {"DestinationTerminal", action(kMsg, el("MessageElement", "a", " Destination=\"terminal\"")), 0, {" dest=0 "}},
        {"DestinationSyslog", action(kMsg, el("MessageElement", "a", " Destination=\"SYSLOG\"")), 0, {" dest=1 "}},
        {"DestinationSyslogThenTerminal",
         action(kMsg, el("MessageElement", "a", " Destination=\"syslog\"") + el("MessageElement", "b")), 0,
         {"element[0] MSG text=\"a\"", "element[1] MSG text=\"b\"{kind=2,use=0,refs=0} exec=0 interval=0 rerun=0"}},
        // DATA and FILE elements.
        {"DataBeforeAction", el("DataElement", "a"), 1, {"trace:ds \"\", empty queue."}},
        {"FileBeforeAction", el("FileElement", "a"), 1, {"trace:ds \"\" empty queue."}},
        {"Data255", action(kCh, el("DataElement", k255)), 0, {"DATA text=\"xxx"}},
        {"Data256", action(kCh, el("DataElement", k256)), 1018, {"trace:ds \"\" len(256) exceeds the limit(255)."}},
        {"File256", action(kCh, el("FileElement", k256)), 1018, {}},
        {"FileStart", action(kEm, el("FileElement", "log_$ds_n.txt", " Executions=\"5\"")), 0,
         {"element[0] FILE text=\"log_$ds_n.txt\"{kind=2,use=3,refs=1} exec=1 interval=0 rerun=0"}},
        {"DataInScript", action(kExec, el("DataElement", "a")), 1, {"trace:ds \"\" wrong type SCRIPT"}},
        {"DataInMsg", action(kMsg, el("DataElement", "a")), 1, {"trace:ds \"\" wrong type MSG"}},
        {"FileInMsg", action(kMsg, el("FileElement", "a")), 1, {}},
        // MSG elements.
        {"MessageBeforeAction", el("MessageElement", "a"), 1, {"trace:ds \"\" empty queue. xml stage 0"}},
        {"MessageInCmd", action(kCmd, el("MessageElement", "m", " Label=\"x\"")), 0,
         {"element[0] MSG text=\"m\"{kind=2,use=0,refs=0} exec=0 interval=0 rerun=0 label=x "}},
        {"MessageInScript", action(kExec, el("MessageElement", "m")), 1, {"trace:wrong type SCRIPT"}},
        // CMD elements.
        {"CommandInCallhome", action(kCh, el("CommandElement", "show c")), 0,
         {"action[0].element[0] CMD text=\"show c\"{kind=2,use=1,refs=0} exec=1 interval=0 rerun=0"}},
        {"CommandInMsg", action(kMsg, el("CommandElement", "show c")), 1, {"trace:ds \"\" wrong type MSG"}},
        {"CommandBeforeAction", el("ActionOrderedList", el("CommandElement", "show c")), 1,
         {"trace:ds \"\" empty queue. xml stage 4"}},
        {"Command255", action(kCmd, el("CommandElement", k255)), 0, {"CMD text=\"xxx"}},
        {"Command256", action(kCmd, el("CommandElement", k256)), 1, {"trace:act elem len(256) exceeds the limit(255)."}},
        {"CommandBadRegexp", action(kCmd, el("CommandElement", "a", " Regexp=\"[\"")), 1, {"!element[0]"}},
        {"CommandControlChars", action(kCmd, el("CommandElement", "a&#13;b", " ControlChars=\"true\"")), 0,
         {"CMD text=\"a\\x0db\"{kind=2,use=1,refs=0}", "trace:original cmd \"a&#13;b\", cmd len 7, buf_len 8",
          "trace:translated cmd \"a\rb\", len 3"}},
        {"CommandControlCharsAbove127", action(kCmd, el("CommandElement", "a&#200;b", " ControlChars=\"true\"")), 0,
         {"CMD text=\"a&#200;b\"", "trace:DS only support standard ASCII control codes now"}},
        {"CommandControlCharsOff", action(kCmd, el("CommandElement", "a&#13;b")), 0, {"CMD text=\"a&#13;b\""}},
        {"CommandControlCharNul", action(kCmd, el("CommandElement", "ab&#0;$ds_x", " ControlChars=\"true\"")), 0,
         {"CMD text=\"ab\"{kind=2,use=1,refs=0}", "refs_total=0"}},
        {"PostCommandOutsideStage", el("PostCommandElement", "p"), 1, {"trace:ds \"\" empty queue. xml stage 0"}},
        {"PostCommandAfterActions", el("Postrequisite") + el("ActionOrderedList") + el("PostCommandElement", "p"), 1,
         {"trace:empty queue. xml stage 4"}},
        {"Requisites",
         el("Prerequisite", el("CommandElement", "pre $ds_a", " Interval=\"2\"")) +
             el("Postrequisite", el("PostCommandElement", "post")),
         0,
         {"prereq CMD atag=\nprereq.element[0] CMD text=\"pre $ds_a\"{kind=2,use=1,refs=1} exec=1 interval=2",
          "postreq CMD atag=\npostreq.element[0] CMD text=\"post\"", "flags=0x1400 ", "stage=5"}},
        // Repeated commands.
        {"RepeatGroupsAtTheirPlaces",
         action(kCmd, el("CommandElement", "c0") + el("RepeatedCommands") + el("CommandElement", "c1") +
                          el("RepeatedCommands")),
         0,
         {"action[0].element[0] CMD text=\"c0\"",
          "action[0].element[1] DATA text=null exec=0 interval=0 rerun=0 label=__REP_CMD_0 regexp=\"\" oper=0 value=null "
          "vtype=0 goto= false_goto= done=0 expect=\"\" ctrl=0 remove=0 dest=0 placeholder=1",
          "action[0].element[2] CMD text=\"c1\"", "action[0].element[3] DATA text=null exec=0 interval=0 rerun=0 "
                                                  "label=__REP_CMD_1",
          "action[0].repeat[0] name=__REP_CMD_0", "action[0].repeat[1] name=__REP_CMD_1"}},
        {"RepeatBeforeAction", el("RepeatedCommands"), 1, {"trace:ds \"\" empty queue."}},
        {"RepeatInCallhome", action(kCh, el("RepeatedCommands")), 1019,
         {"trace:Repeat cmd only supported in command action"}},
        {"RepeatCmdInCallhome", action(kCh, el("RepeatedCmdElement", "r")), 1019,
         {"trace:Repeat cmd only supported in command action"}},
        {"RepeatCmdWithoutGroup", action(kCmd, el("RepeatedCmdElement", "r")), 1,
         {"trace:ds \"\" empty repeat command queue."}},
        {"RepeatCmdBeforeAction", el("RepeatedCmdElement", "r"), 1, {}},
        {"RepeatCmdInGroup",
         action(kCmd, el("RepeatedCommands", el("RepeatedCmdElement", "show $ds_in", " Label=\"r\""))), 0,
         {"action[0].repeat[0].element[0] CMD text=\"show $ds_in\"{kind=2,use=1,refs=1} exec=1 interval=0 rerun=0 "
          "label=r "}},
        // Message settings.
        {"SeverityMajor", action(kCh, el("MsgSeverity", "major")), 0, {"severity=5 "}},
        {"SeverityCaseCounts", action(kEm, el("MsgSeverity", "Major")), 0, {"severity=1 "}},
        {"SeverityOnCmd", action(kCmd, el("MsgSeverity", "fatal")), 0, {"action[0] CMD"}},
        {"SeverityBeforeAction", el("MsgSeverity", "major"), 1, {"trace:ds \"\", empty queue."}},
        {"DestAddr", action(kEm, el("DestAddr", "ops@example.net")), 0,
         {"dest=\"ops@example.net\"{kind=2,use=4,refs=0}"}},
        {"DestAddr200", action(kEm, el("DestAddr", std::string(200, 'a'))), 0, {"dest=\"aaa"}},
        {"DestAddr201", action(kEm, el("DestAddr", std::string(201, 'a'))), 1019,
         {"trace:act elem dest addr (201) exceeds the limit(200)."}},
        {"DestAddrOnCallhome", action(kCh, el("DestAddr", "a@b")), 0, {"trace:dest addr is only valid for emailto action"}},
        {"DestAddrBeforeAction", el("DestAddr", "a@b"), 1, {}},
        {"Subject", action(kEm, el("Subject", "Link $ds_port down")), 0,
         {"subject=\"Link $ds_port down\"{kind=2,use=0,refs=1}", "refs_total=1 tag_refs_total=0 texts=1"}},
        {"SubjectWithoutReference", action(kEm, el("Subject", "plain")), 0, {"refs_total=0 tag_refs_total=0 texts=0"}},
        {"Subject127", action(kEm, el("Subject", std::string(127, 's'))), 0, {"subject=\"sss"}},
        {"Subject128", action(kEm, el("Subject", std::string(128, 's'))), 1019,
         {"trace:act elem subject (128) exceeds the limit(127)."}},
        {"SubjectOnCallhome", action(kCh, el("Subject", "s")), 0, {"trace:subject is only valid for emailto action"}},
        {"SuppressTrue", action(kCh, el("SuppressV1Msg", "TRUE")), 0, {"suppress=1 "}},
        {"SuppressTr", action(kCh, el("SuppressV1Msg", "tr")), 0, {"suppress=1 "}},
        {"SuppressNo", action(kCh, el("SuppressV1Msg", "no")), 0, {"suppress=0 "}},
        {"SuppressOnEmailto", action(kEm, el("SuppressV1Msg", "true")), 1,
         {"trace:v1 suppress is only valid for callhome action"}},
        {"SuppressBeforeAction", el("SuppressV1Msg", "true"), 1, {"trace:ds \"\", empty queue\n"}},
        {"Description", action(kCh, el("MsgDescription", "Port $ds_port")), 0,
         {"desc=\"Port $ds_port\"{kind=2,use=0,refs=1}"}},
        {"Description95", action(kCh, el("MsgDescription", std::string(95, 'd'))), 0, {"desc=\"ddd"}},
        {"Description96", action(kCh, el("MsgDescription", std::string(96, 'd'))), 1018,
         {"trace:ds \"\" descripton len(96) exceed the max(95)"}},
        {"DescriptionOnEmailto", action(kEm, el("MsgDescription", "d")), 1,
         {"trace:msg description only valid for callhome action"}},
        // Scripts.
        {"Script",
         action(kExec, el("ExecutableType", "PYTHON") + el("ExecutableName", std::string(31, 'n')) +
                           el("ReturnControl", "Return") + "<![CDATA[print('$ds_a') & <x>]]>") +
             el("SignatureID", "9"),
         0,
         {"SCRIPT atag= type=1 name=" + std::string(31, 'n') + " ds_id= return=1 "
                                                               "text=\"print('$ds_a') & <x>\"{kind=3,use=2,refs=1}",
          "content_type=1", "cur_script none"}},
        {"ScriptIdAtName", el("SignatureID", "77") + action(kExec, el("ExecutableName", "s")), 0, {"name=s ds_id=77 "}},
        {"ScriptName32", action(kExec, el("ExecutableName", std::string(32, 'n'))), 1018,
         {"trace:ds \"\" the length(32) exceed the limit(31)"}},
        {"ScriptTypePrefix", action(kExec, el("ExecutableType", "SH")), 0, {"type=2 "}},
        {"ScriptTypeCaseCounts", action(kExec, el("ExecutableType", "python")), 1,
         {"trace:Script type \"python\" not supported"}},
        {"ScriptReturnOther", action(kExec, el("ReturnControl", "return")), 0, {"return=0 "}},
        {"ScriptTypeWithoutScript", el("ExecutableType", "TCL"), 1019, {"trace:ds \"\" no script found"}},
        {"ScriptNameWithoutScript", el("ExecutableName", "s"), 1019, {"trace:ds \"\" no script found"}},
        {"ScriptReturnWithoutScript", el("ReturnControl", "Return"), 1019, {"trace:no script found"}},
        {"SecondCdata", action(kExec, "<![CDATA[a]]><![CDATA[b]]>"), 1019, {"trace:no script found"}},
        {"NameFindsScript",
         el("ActionOrderedList", el(kExec, el("ExecutableName", "one")) + el(kExec, el("ExecutableName", "two"))) +
             el("Name", "one") + "<![CDATA[first]]>",
         0, {"action[0] SCRIPT atag= type=0 name=one ds_id= return=0 text=\"first\"", "action[1] SCRIPT atag= type=0 "
                                                                                   "name=two ds_id= return=0 text=null"}},
        {"NameFindsNothing", action(kExec, el("ExecutableName", "one")) + el("Name", "none") + "<![CDATA[x]]>", 1019,
         {"trace:no script found"}},
        {"NameClearsScript", action(kExec) + el("Name", "none"), 0, {"cur_script none"}},
        {"Name32", el("Name", std::string(32, 'n')), 1019, {"trace:the length(32) exceed the limit(31)"}},
        {"CdataWithoutScript", "<![CDATA[x]]>", 1019, {"trace:no script found"}},
    };
}

namespace {

// ValuesIn copies the rows, so the temporary vector need not outlive this line. GoogleTest
// requires the names produced through row_name to be unique within the suite and to use only
// letters, digits and underscores, so a new row needs a name that keeps to this. The Action prefix
// keeps these cases apart from other instantiations of the same suite.
INSTANTIATE_TEST_SUITE_P(Action, ParseTable, ::testing::ValuesIn(action_rows()), row_name);

// Decodes one reference at the very start of the text. Decimal and hexadecimal forms are both
// covered, and so is the upper bound: 127 is accepted, while 128 is refused in either notation.
TEST(ControlChars, ReferencesToAsciiCharacters) {
    const struct {
        const char *text;
        // False covers the malformed shapes: no digits, no closing semicolon, a space between
        // digits, a missing hash sign, and a capital X as the hexadecimal mark, although
        // hexadecimal digits may be in either case. The long run of nines does not fit in 32 bits
        // and must be refused rather than wrap round to a small, acceptable value.
        bool found;
        // Length of the reference from the ampersand through the semicolon, which tells a caller
        // where the remaining text begins. For &#9;rest it is 4, because the letters after the
        // semicolon are not counted.
        uint32_t used;
        // The decoded character. &#x1b; gives 27, from 1 * 16 + 11. &#1A; has no x, so its
        // expected 20 comes from 1 * 10 + 10: the letter counts as ten but the base stays ten.
        // Rows that expect refusal hold 0 here only as a filler.
        char c;
    } kCases[] = {{"&#13;", true, 5, '\r'},   {"&#x1b;", true, 6, '\x1b'}, {"&#x1B;", true, 6, '\x1b'},
                  {"&#9;rest", true, 4, '\t'}, {"&#127;", true, 6, '\x7f'}, {"&#128;", false, 0, 0},
                  {"&#x80;", false, 0, 0},     {"&#;", false, 0, 0},       {"&#x;", false, 0, 0},
                  {"&#13", false, 0, 0},       {"&#1 3;", false, 0, 0},    {"&#X1b;", false, 0, 0},
                  {"&13;", false, 0, 0},       {"&#1A;", true, 5, 20},     {"&#99999999999999999;", false, 0, 0}};
    for (const auto &k : kCases) {
        // Both outputs start afresh for each row, so a value left by an earlier row cannot make a
        // later check pass.
        uint32_t used = 0;
        char c = 0;
        EXPECT_EQ(ds_one_xml_ctrl_char_extract(k.text, &used, &c), k.found) << k.text;
        // A refused reference promises nothing about the two outputs, so they are compared only
        // where success is expected.
        if (!k.found) continue;
        EXPECT_EQ(used, k.used) << k.text;
        EXPECT_EQ(c, k.c) << k.text;
    }
}

// Rewrites all references in a buffer, where the result is never longer than the input. One that
// cannot be decoded stays as it was and does not stop the scan: &#200; is kept, yet the &#10;
// after it becomes a newline. Decoding is not limited to control codes, since &#x41; becomes the
// letter A, while &#x42 without its semicolon is left alone. Named entities such as &amp; and a
// bare &# at the end also pass through unchanged, and an empty buffer stays empty.
TEST(ControlChars, TranslationInPlace) {
    const struct {
        std::string in, out;
    } kCases[] = {{"a&#13;b", "a\rb"}, {"&#9;&#9;", "\t\t"}, {"&#200;&#10;", "&#200;\n"}, {"plain", "plain"},
                  {"&amp;&#", "&amp;&#"}, {"&#x41;&#x42", "A&#x42"}, {"", ""}};
    for (const auto &k : kCases) {
        // The translation writes into its buffer, so it works on a copy and leaves the const table
        // intact for the comparison and the failure message.
        std::string buf = k.in;
        // Carries the input length into the call and the translated length out of it. For a&#13;b
        // it goes in as 7 and comes back as 3.
        auto len = static_cast<uint32_t>(buf.size());
        ds_tag_ctrl_char_xlate(buf.data(), &len);
        // The call cannot change the size that buf itself records, which is still 7 in that
        // example, so comparing buf directly would include leftover characters. Building a string
        // from exactly len characters checks the content and the returned length together.
        EXPECT_EQ(std::string(buf.c_str(), len), k.out) << k.in;
    }
}

}  // namespace
}  // namespace wob::ds::test
