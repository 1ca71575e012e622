// One document with every element the parse handles, and its record.
#include "parse_rows.h"

namespace wob::ds::test {

// Holds a long signature document and, as plain text, the record dump that belongs to it.
// golden_document walks through prompts, a prerequisite, two event detections, the ordered
// actions, a script and a postrequisite, and golden_dump lists what the record keeps of them. The
// two must change together, since a new element adds lines to the dump and can also shift indexes
// and totals. Some parts are tied by name: the script body in the later Executables element
// appears in the dump as the text of action[4], whose ExecutableName is the same collect.py.
std::string golden_document() {
    // The doc delimiter is needed because the text itself contains a parenthesis followed by a
    // quote, as in the Regexp attribute of the DataElement, which would end a raw string without
    // one. The XML declaration follows the opening parenthesis directly, since XML allows nothing
    // before it, not even a newline. The carriage return in "conf t" is written as a character
    // reference because XML readers turn a raw one into a newline. The script sits in a CDATA
    // section so that its "<" and "&" can stand unescaped.
    return R"doc(<?xml version="1.0" encoding="UTF-8"?>
<ds:DiagnosticSignatures xmlns:ds="urn:ds">
<ds:SignatureID>00004711</ds:SignatureID>
<ds:SignatureName>Interface flap collector</ds:SignatureName>
<ds:FunctionalityDescription>Collects counters when &lt;links&gt; flap.</ds:FunctionalityDescription>
<ds:Version>1.2</ds:Version>
<ds:DigitalSigner>partner</ds:DigitalSigner>
<ds:Scope>specific-use</ds:Scope>
<ds:IncludesDeviceImpactingAction>yes</ds:IncludesDeviceImpactingAction>
<ds:Prompts>
<ds:Prompt Var="ds_threshold" Type="Integer" Range="1..10,20">Error threshold</ds:Prompt>
<ds:Prompt Var="ds_intf" Regexp="^Gi[0-9/]+$">Interface to watch</ds:Prompt>
</ds:Prompts>
<ds:Prerequisite>
<ds:CommandElement Label="pre">show clock</ds:CommandElement>
</ds:Prerequisite>
<ds:EventMultiDetection Executions="3" Deinstall="yes">
<ds:EventMultiSignature eTag="e1" Type="call-home syslog" SubType="link">
<ds:SyslogPattern Var="ds_port">Interface ([^,]+), changed state to down</ds:SyslogPattern>
<ds:SyslogFacility>LINK</ds:SyslogFacility>
<ds:SyslogMnemonic>UPDOWN</ds:SyslogMnemonic>
<ds:SyslogSequence>$ds_seq</ds:SyslogSequence>
<ds:SyslogTimeStamp>now</ds:SyslogTimeStamp>
<ds:EventSeverity>major</ds:EventSeverity>
</ds:EventMultiSignature>
<ds:EventMultiSignature eTag="e2" Type="diagnostic">
<ds:TimerName>t1</ds:TimerName>
<ds:TimerType>watchdog</ds:TimerType>
<ds:TimerDetail>60</ds:TimerDetail>
<ds:OIRType>insert</ds:OIRType>
<ds:DiagCard>1</ds:DiagCard>
<ds:DiagSubCard>2</ds:DiagSubCard>
<ds:DiagNewFailure>true</ds:DiagNewFailure>
<ds:DiagActionNotfiy>a&amp;b</ds:DiagActionNotfiy>
<ds:DiagTestingType>ondemand</ds:DiagTestingType>
<ds:DiagTestName>loopback</ds:DiagTestName>
<ds:DiagTestId>7</ds:DiagTestId>
<ds:DiagConsecutiveFailure>3</ds:DiagConsecutiveFailure>
<ds:DiagPlatformAction>reset</ds:DiagPlatformAction>
<ds:DiagEventType>failure</ds:DiagEventType>
</ds:EventMultiSignature>
<ds:Correlation><ds:CorrEtag>e1</ds:CorrEtag></ds:Correlation>
<ds:CorrOperation>andnot</ds:CorrOperation>
<ds:CorrEtag>e2</ds:CorrEtag>
<ds:MultiEventOccurs>2</ds:MultiEventOccurs>
<ds:MultiEventPeriod>60.250</ds:MultiEventPeriod>
<ds:MultiEventDelay>2.5</ds:MultiEventDelay>
<ds:MultiEventPeriodStart>0 9 * * 1</ds:MultiEventPeriodStart>
<ds:Action aTag="collect"></ds:Action>
<ds:Command>show interface $ds_port</ds:Command>
<ds:RegexpMatch SaveMatches="all">
<ds:Regexp>([0-9]+) input errors, ([0-9]+) CRC</ds:Regexp>
<ds:RegexpVar Index="1" Operator="gt" Value="$ds_threshold">ds_in_errors</ds:RegexpVar>
<ds:RegexpVar Index="2,5..6" ValueType="string">ds_crc</ds:RegexpVar>
</ds:RegexpMatch>
<ds:CompareValues Operator="ge" Value="5" ValueType="string">$ds_in_errors</ds:CompareValues>
<ds:Maxrun>30</ds:Maxrun>
</ds:EventMultiDetection>
<ds:EventDetection Executions="3">
<ds:EventSignature eTag="s1" Type="Immediate">
<ds:EventSeverity>minor</ds:EventSeverity>
</ds:EventSignature>
</ds:EventDetection>
<ds:ActionOrderedList>
<ds:CallhomeActionElement aTag="collect" EmailTo="ops@example.net" AttachToSR="SR $ds_sr">
<ds:MsgSeverity>critical</ds:MsgSeverity>
<ds:SuppressV1Msg>true</ds:SuppressV1Msg>
<ds:MsgDescription>Flap on $ds_port</ds:MsgDescription>
<ds:DataElement Executions="2" Interval="5" Rerun="false" Label="L1" Regexp="up ([0-9]+)" Operator="lt" Value="10" ValueType="string" Goto="L2" FalseGoto="L3" Expect="#" ControlChars="true" ActionsDone="any" AlertGroupCmdListOp="remove" Destination="syslog">show logging</ds:DataElement>
<ds:FileElement>flash_log.txt</ds:FileElement>
<ds:CommandElement ControlChars="true">conf t&#13;exit</ds:CommandElement>
<ds:MessageElement Destination="termianl">collecting</ds:MessageElement>
</ds:CallhomeActionElement>
<ds:EmailtoActionElement AttachToSR="SR1">
<ds:DestAddr>$ds_mail</ds:DestAddr>
<ds:Subject>Flap $ds_port</ds:Subject>
<ds:MsgSeverity>major</ds:MsgSeverity>
</ds:EmailtoActionElement>
<ds:CmdActionElement aTag="cmds">
<ds:CommandElement>show version</ds:CommandElement>
<ds:RepeatedCommands>
<ds:RepeatedCmdElement>show interface $ds_in_errors</ds:RepeatedCmdElement>
</ds:RepeatedCommands>
</ds:CmdActionElement>
<ds:MsgActionElement>
<ds:MessageElement Destination="SYSLOG">done $ds_signature_id</ds:MessageElement>
</ds:MsgActionElement>
<ds:Executables>
<ds:ExecutableActionElement aTag="run">
<ds:ExecutableType>PYTHON</ds:ExecutableType>
<ds:ExecutableName>collect.py</ds:ExecutableName>
<ds:ReturnControl>Return</ds:ReturnControl>
</ds:ExecutableActionElement>
</ds:Executables>
</ds:ActionOrderedList>
<ds:Executables>
<ds:Name>collect.py</ds:Name>
<![CDATA[print("$ds_port") if a < b & c else None]]>
</ds:Executables>
<ds:Postrequisite>
<ds:PostCommandElement Interval="1">clear counters</ds:PostCommandElement>
</ds:Postrequisite>
<ds:DigitallySigned>c2lnbmF0dXJl</ds:DigitallySigned>
</ds:DiagnosticSignatures>
)doc";
}

// refs_total counts the $ds_ references of the whole record: one each in SyslogSequence, Command,
// the first RegexpVar value, CompareValues, the first AttachToSR, MsgDescription, DestAddr,
// Subject, the repeated command, the syslog message and the script, which makes 11. Each of these
// texts holds a single reference, so texts is 11 as well; two references in one text would count 2
// and 1. tag_refs_total is the share found in event-spec tags, here just $ds_seq. A reference
// added to the document changes these totals as well as the refs value on its own line.
std::string golden_dump() {
    // Several values don't read as they do in the document. exec_limit is 1 although both
    // detections say 3, because an immediate event type sets it to 1. The period 60.250 becomes 60
    // * 1000 + 250 = 60250, and the delay 2.5 becomes 2005, as the digits after the point are
    // added as a whole number. The index list 2,5..6 keeps only 2, while the prompt range 1..10,20
    // is kept as 1..10 and 20..20. sig[2] and sig[3] are unused slots with their starting values,
    // printed although the count is 2.
    return R"dump(info id=4711 name="Interface flap collector" version="1.2" signer=1 scope=1 stage=5 exec_limit=1 content_type=1
functionality "Collects counters when <links> flap."
content flags=0x1f6a refs_total=11 tag_refs_total=1 texts=11 actions_prepared=1
prompt[0] prompt="Error threshold" type=1 range_text="1..10,20" range=1..10,20..20 regexp="" name=ds_threshold kind=3 value=""
prompt[1] prompt="Interface to watch" type=3 range_text="" range= regexp="^Gi[0-9/]+$" name=ds_intf kind=3 value=""
syslog[0] pattern="Interface ([^,]+), changed state to down" sig=0 etag=e1 name=ds_port kind=5
event_sigs count=2
sig[0] specs=2 multi=1 flags=0x4 occurs=2 period_start="0 9 * * 1" period=60250 delay=2005 maxrun=30
sig[0].spec[0] etag=e1 type=syslog subtype=link
sig[0].spec[0].tag[0] ds:SyslogPattern="Interface ([^,]+), changed state to down"{kind=0,use=0,refs=0} sig=0
sig[0].spec[0].tag[1] ds:SyslogFacility="LINK"{kind=0,use=0,refs=0} sig=0
sig[0].spec[0].tag[2] ds:SyslogMnemonic="UPDOWN"{kind=0,use=0,refs=0} sig=0
sig[0].spec[0].tag[3] ds:SyslogSequence="$ds_seq"{kind=0,use=0,refs=1} sig=0
sig[0].spec[0].tag[4] ds:SyslogTimeStamp="now"{kind=0,use=0,refs=0} sig=0
sig[0].spec[0].tag[5] ds:EventSeverity="major"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1] etag=e2 type=diagnostic subtype=
sig[0].spec[1].tag[0] ds:TimerName="t1"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[1] ds:TimerType="watchdog"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[2] ds:TimerDetail="60"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[3] ds:OIRType="insert"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[4] ds:DiagCard="1"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[5] ds:DiagSubCard="2"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[6] ds:DiagNewFailure="true"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[7] ds:DiagActionNotfiy="a&amp;b"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[8] ds:DiagTestingType="ondemand"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[9] ds:DiagTestName="loopback"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[10] ds:DiagTestId="7"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[11] ds:DiagConsecutiveFailure="3"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[12] ds:DiagPlatformAction="reset"{kind=0,use=0,refs=0} sig=0
sig[0].spec[1].tag[13] ds:DiagEventType="failure"{kind=0,use=0,refs=0} sig=0
sig[0].entry[0] etag=e1
sig[0].entry[1] etag=e2
sig[0].corr[0] etag=e1 oper=0 threshold=1
sig[0].corr[1] etag=e2 oper=3 threshold=1
sig[0].atag[0] collect
sig[0].cmd "show interface $ds_port"{kind=1,use=1,refs=1}
sig[0].cmp[0] value="$ds_in_errors"{kind=1,use=0,refs=1} cmp="5"{kind=1,use=0,refs=0} type=1 oper=6
sig[0].group[0] pattern="([0-9]+) input errors, ([0-9]+) CRC" parens=2 rounds=0 vars=2
sig[0].group[0].var[0] name=ds_in_errors kind=4 index="1" idx=1 single=0 cmp="$ds_threshold"{kind=1,use=0,refs=1} type=0 oper=4
sig[0].group[0].var[1] name=ds_crc kind=4 index="2,5..6" idx=2 single=0 cmp=""{kind=1,use=0,refs=0} type=1 oper=0
sig[1] specs=1 multi=0 flags=0x0 occurs=1 period_start="" period=0 delay=0 maxrun=0
sig[1].spec[0] etag=s1 type=Immediate subtype=
sig[1].spec[0].tag[0] ds:EventSeverity="minor"{kind=0,use=0,refs=0} sig=1
sig[1].entry[0] etag=s1
sig[2] specs=0 multi=0 flags=0x0 occurs=1 period_start="" period=0 delay=0 maxrun=0
sig[3] specs=0 multi=0 flags=0x0 occurs=1 period_start="" period=0 delay=0 maxrun=0
action[0] CALLHOME atag=collect severity=6 suppress=1 email_to="ops@example.net"{kind=2,use=4,refs=0} attach_sr="SR $ds_sr"{kind=2,use=0,refs=1} desc="Flap on $ds_port"{kind=2,use=0,refs=1}
action[0].element[0] DATA text="show logging"{kind=2,use=1,refs=0} exec=2 interval=5 rerun=0 label=L1 regexp="up ([0-9]+)" oper=1 value="10"{kind=2,use=0,refs=0} vtype=1 goto=L2 false_goto=L3 done=3 expect="#" ctrl=1 remove=1 dest=1 placeholder=0
action[0].element[1] FILE text="flash_log.txt"{kind=2,use=3,refs=0} exec=1 interval=0 rerun=0 label= regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=0 placeholder=0
action[0].element[2] CMD text="conf t\x0dexit"{kind=2,use=1,refs=0} exec=1 interval=0 rerun=0 label= regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=1 remove=0 dest=0 placeholder=0
action[0].element[3] MSG text="collecting"{kind=2,use=0,refs=0} exec=0 interval=0 rerun=0 label= regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=0 placeholder=0
action[1] EMAILTO atag= severity=5 dest="$ds_mail"{kind=2,use=4,refs=1} attach_sr="SR1"{kind=2,use=0,refs=0} subject="Flap $ds_port"{kind=2,use=0,refs=1}
action[2] CMD atag=cmds
action[2].element[0] CMD text="show version"{kind=2,use=1,refs=0} exec=1 interval=0 rerun=0 label= regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=0 placeholder=0
action[2].element[1] DATA text=null exec=0 interval=0 rerun=0 label=__REP_CMD_0 regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=0 placeholder=1
action[2].repeat[0] name=__REP_CMD_0
action[2].repeat[0].element[0] CMD text="show interface $ds_in_errors"{kind=2,use=1,refs=1} exec=1 interval=0 rerun=0 label= regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=0 placeholder=0
action[3] MSG atag=
action[3].element[0] MSG text="done $ds_signature_id"{kind=2,use=0,refs=1} exec=0 interval=0 rerun=0 label= regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=1 placeholder=0
action[4] SCRIPT atag=run type=1 name=collect.py ds_id=4711 return=1 text="print("$ds_port") if a < b & c else None"{kind=3,use=2,refs=1}
prereq CMD atag=
prereq.element[0] CMD text="show clock"{kind=2,use=1,refs=0} exec=1 interval=0 rerun=0 label=pre regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=0 placeholder=0
postreq CMD atag=
postreq.element[0] CMD text="clear counters"{kind=2,use=1,refs=0} exec=1 interval=1 rerun=0 label= regexp="" oper=0 value=null vtype=0 goto= false_goto= done=0 expect="" ctrl=0 remove=0 dest=0 placeholder=0
cur_script none
)dump";
}

}  // namespace wob::ds::test
