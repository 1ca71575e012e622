// The parse driver: the vocabulary, what the reader refuses, the walk and
// stage rules, what a repeated element does, a golden document with every
// handled element, running out of memory anywhere, and parses on many
// threads at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ds/alloc.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"
#include "parse_fixture.h"
#include "parse_rows.h"
#include "record_dump.h"

namespace {

using wob::ds::test::check_row;
using wob::ds::test::document;
using wob::ds::test::parse_fragment;
using wob::ds::test::parse_text;
using wob::ds::test::ParseRow;
using wob::ds::test::ParseTable;

// Drives whole documents through call_home_ds_xml_parse and compares the result code, the trace
// and a dump of the record with what is expected. The row tables, from here and from the
// neighbouring files, share one test body, while the golden document is parsed again and again
// under other conditions: with allocations failing and on eight threads. A parse fills a record
// that the caller creates first and frees last. The limit set by fail_allocations_after outlasts
// the parse it is meant for, so it is lifted before the record is examined.
const std::string kSig = "<ds:EventSignature eTag=\"e1\" Type=\"syslog\"></ds:EventSignature>";

}  // namespace

// What the reader itself refuses, the names the engine refuses, the walk.
std::vector<ParseRow> wob::ds::test::driver_rows() {
    // What happens to an element depends on its exact name: an unknown one is passed over with
    // code 0, even when just the case of the prefix differs, and some names end the parse with
    // 1029, also deep inside other elements. A missing end tag gives 2, but so do comments,
    // empty-element tags and ten nested elements. ds:CommandElement goes by the stage: to prereq
    // in stage 2, to the current action in stage 4, while in stage 3 it finds no queue and fails
    // with 1. The walk ends at a failure, so the name behind the bad scope stays empty.
    return {
    {"NoRegisteredElement", "<ds:Other a=\"1\"><ds:Inner>x</ds:Inner></ds:Other>", 0,
     {"info id= name=\"\" version=\"\" signer=0 scope=0 stage=0 exec_limit=0",
      "content flags=0x0 refs_total=0 tag_refs_total=0 texts=0 actions_prepared=0", "event_sigs count=0"}},
    {"UlvEventSpec", kSig + "<ds:ULVEventSpec>x</ds:ULVEventSpec>", 1029, {}},
    {"AttributeEtag", "<ds:AttributeEtag>x</ds:AttributeEtag>", 1029, {}},
    {"EventPeriod", "<ds:EventPeriod>x</ds:EventPeriod>", 1029, {}},
    {"EventOccurs", "<ds:EventOccurs>x</ds:EventOccurs>", 1029, {}},
    {"EventMaxrun", "<ds:EventMaxrun>x</ds:EventMaxrun>", 1029, {}},
    {"EventRatelimit", "<ds:EventRatelimit>x</ds:EventRatelimit>", 1029, {}},
    {"SyslogPriorityDeepInside", "<a><b><c><ds:SyslogPriority>x</ds:SyslogPriority></c></b></a>", 1029, {}},
    {"Comment", "<!-- a comment --><ds:SignatureID>1</ds:SignatureID>", 2, {}},
    {"EmptyElementTag", "<ds:SignatureID/>", 2, {}},
    {"ProcessingInstruction", "<?pi data?>", 2, {}},
    {"NestedInItsOwnName", "<ds:Prompts><ds:Prompts>x</ds:Prompts></ds:Prompts>", 2, {}},
    {"DeeperThanTen", "<a1><a2><a3><a4><a5><a6><a7><a8><a9><a10>x</a10></a9></a8></a7></a6></a5></a4></a3></a2></a1>",
     2, {}},
    {"NoEndTag", "<ds:SignatureID>1", 2, {}},
    {"DisplaySpellingPassedOver", kSig + "<ds:DiagActionNotify>x</ds:DiagActionNotify>", 0,
     {"sig[0].spec[0] etag=e1 type=syslog subtype=\nsig[0].entry[0]"}},
    {"MisspeltNameHandled", kSig + "<ds:DiagActionNotfiy>x</ds:DiagActionNotfiy>", 0,
     {"sig[0].spec[0].tag[0] ds:DiagActionNotfiy=\"x\"{kind=0,use=0,refs=0} sig=0"}},
    {"PrefixCaseDiffers", "<DS:SignatureID>5</DS:SignatureID><Ds:SignatureName>n</Ds:SignatureName>", 0,
     {"info id= name=\"\""}},
    {"OtherPrefix", "<xx:SignatureID>5</xx:SignatureID>", 0, {"info id= name"}},
    {"CommandAfterPrerequisite", "<ds:Prerequisite><ds:CommandElement>show a</ds:CommandElement></ds:Prerequisite>", 0,
     {"prereq CMD atag=\nprereq.element[0] CMD text=\"show a\"{kind=2,use=1,refs=0}", "stage=2", "flags=0x400"}},
    {"CommandInCmdAction",
     "<ds:ActionOrderedList><ds:CmdActionElement><ds:CommandElement>show b</ds:CommandElement>"
     "</ds:CmdActionElement></ds:ActionOrderedList>",
     0, {"action[0] CMD atag=\naction[0].element[0] CMD text=\"show b\"", "stage=4"}},
    {"CommandInEventDetection", "<ds:EventDetection><ds:CommandElement>show c</ds:CommandElement></ds:EventDetection>", 1,
     {"trace:empty queue. xml stage 3"}},
    {"ChildSeesParent",
     "<ds:EventSignature eTag=\"e1\" Type=\"syslog\"><ds:SyslogFacility>SYS</ds:SyslogFacility></ds:EventSignature>", 0,
     {"sig[0].spec[0].tag[0] ds:SyslogFacility=\"SYS\""}},
    {"SiblingsInOrder", "<ds:SignatureName>first</ds:SignatureName><ds:SignatureName>second</ds:SignatureName>", 0,
     {"name=\"second\""}},
    {"WalkEndsAtFailure", "<ds:Scope>global</ds:Scope><ds:SignatureName>late</ds:SignatureName>", 1, {"name=\"\""}},
    };
}

namespace {

// The one body behind the Header, Driver, BeforeEventSignature and Repetition tables; a further
// table needs just its own instantiation.
TEST_P(ParseTable, Row) { check_row(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Driver, ParseTable, ::testing::ValuesIn(wob::ds::test::driver_rows()), wob::ds::test::row_name);

// The elements that need a current event signature, met before any.
std::vector<ParseRow> before_event_sig_rows() {
    static const char *const kNames[] = {
        "Action", "Correlation", "CorrEtag", "CorrOperation", "MultiEventOccurs", "MultiEventPeriod",
        "MultiEventDelay", "MultiEventPeriodStart", "EventSeverity", "SyslogPattern", "SyslogSequence",
        "SyslogTimeStamp", "SyslogFacility", "SyslogMnemonic", "OIRType", "TimerName", "TimerType", "TimerDetail",
        "DiagCard", "DiagSubCard", "DiagNewFailure", "DiagActionNotfiy", "DiagTestingType", "DiagTestName",
        "DiagTestId", "DiagConsecutiveFailure", "DiagPlatformAction", "DiagEventType", "CompareValues", "Command",
        "RegexpMatch", "Regexp", "RegexpVar", "Maxrun"};
    std::vector<ParseRow> rows;
    for (const char *n : kNames) {
        const std::string e = n;
        // One fragment serves all the names. The quotes in the trace are empty because no
        // ds:SignatureName came first, and sig[0] specs=0 shows that the failed element left no
        // event spec behind.
        rows.push_back({n, "<ds:" + e + " aTag=\"t\">1</ds:" + e + ">", 1, {"trace:ds \"\" empty queue.", "sig[0] specs=0"}});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(BeforeEventSignature, ParseTable, ::testing::ValuesIn(before_event_sig_rows()),
                         wob::ds::test::row_name);

// Names such as Command and Maxrun are in the table above too; the prefix Repetition keeps the
// tests apart.
INSTANTIATE_TEST_SUITE_P(Repetition, ParseTable, ::testing::ValuesIn(wob::ds::test::repetition_rows()),
                         wob::ds::test::row_name);

TEST(ParseDriver, DocumentsTheReaderRefusesOutright) {
    for (const std::string &text : {std::string("<ds:SignatureID>1</ds:SignatureID>"), std::string(""),
                                   std::string("<?xml version=\"1.0\"?>")}) {
        const auto p = parse_text(text);
        // The declaration must be there, but nothing has to follow it: the bare one gives 0, the
        // other two texts 1019.
        EXPECT_EQ(p.result, text.find("<?xml") == std::string::npos ? 1019u : 0u) << text;
    }
    ds_info_t *info = call_home_ds_info_create();
    EXPECT_EQ(call_home_ds_xml_parse(info, nullptr), 1019u);
    EXPECT_EQ(call_home_ds_xml_parse(nullptr, "<?xml?>"), 1019u);
    call_home_ds_info_free(info);
}

TEST(ParseDriver, TraceShowsTheDocumentAndTheHandlersCode) {
    const auto ok = parse_fragment("<ds:SignatureID>7</ds:SignatureID>");
    EXPECT_NE(ok.trace.find("CH-DS-TRACE: call_home_ds_xml_parse["), std::string::npos);
    EXPECT_NE(ok.trace.find("], xml buffer\n<?xml version=\"1.0\""), std::string::npos);
    // Nine characters are one too many for the id, so the handler's 1018 has to show up in the
    // driver's error line.
    const auto bad = parse_fragment("<ds:SignatureID>123456789</ds:SignatureID>");
    EXPECT_NE(bad.trace.find("CH-DS-ERROR: call_home_ds_xml_parse["), std::string::npos);
    EXPECT_NE(bad.trace.find("], parser buffer ERROR, rc 1018\n"), std::string::npos);
}

// The registration enters the 80 names in id order; the reader's table
// keeps them all.
TEST(ParseDriver, RegistersEightyNamesInIdOrder) {
    struct Seen {
        // Has to stay the first member: the callback gets the table's address and casts it to the
        // whole Seen.
        fh_tag_table table;
        std::vector<std::pair<int32_t, std::string>> rows;
    };
    Seen seen{};
    // Captures nothing and so reaches the rows through the address of the table it is handed.
    seen.table.add = [](fh_tag_table *t, int32_t id, const char *tag, fh_tag_handler h) {
        EXPECT_NE(h, nullptr);
        reinterpret_cast<Seen *>(t)->rows.emplace_back(id, tag);
        return 0;
    };
    ds_xml_tag_register(&seen.table);
    ASSERT_EQ(seen.rows.size(), 80u);
    // Ids start at 1 and have no gap: row 0 has id 1, row 44 id 45 and row 79 id 80.
    for (size_t i = 0; i < seen.rows.size(); ++i) EXPECT_EQ(seen.rows[i].first, static_cast<int32_t>(i + 1));
    EXPECT_EQ(seen.rows.front().second, "<ds:SignatureID>");
    EXPECT_EQ(seen.rows[44].second, "<ds:DiagActionNotfiy>");
    EXPECT_EQ(seen.rows.back().second, "<![CDATA[");
    EXPECT_LT(seen.rows.size(), static_cast<size_t>(FH_MAX_TAGS));
}

// Every handled element in one document, checked field by field. With
// WOB_DS_GOLDEN_OUT naming a file, the dump is written there to be read
// through when the record changes.
TEST(ParseDriver, GoldenDocument) {
    const auto p = parse_text(wob::ds::test::golden_document());
    // Written before the checks, so that the new dump can be had even when they fail.
    if (const char *out = std::getenv("WOB_DS_GOLDEN_OUT")) std::ofstream(out) << p.dump;
    ASSERT_EQ(p.result, 0u) << p.trace;
    EXPECT_EQ(p.audit, "");
    EXPECT_EQ(p.dump, wob::ds::test::golden_dump());
}

// Memory running out at each allocation of the golden parse in turn: the
// parse fails (or the allocation was not needed), the record stays
// consistent and is released wholly.
TEST(ParseDriver, NoMemoryAtEachStep) {
    const std::string text = wob::ds::test::golden_document();
    bool passed_through = false;
    // Each round lets one more allocation succeed than the last, until the parse gets through.
    // 2000 is just a stop: should the golden document come to need more, the check after the loop
    // fails and the bound has to grow.
    for (int after = 0; after < 2000 && !passed_through; ++after) {
        ds_info_t *info = call_home_ds_info_create();
        ASSERT_NE(info, nullptr);
        // Set after the record is made, so that the failure falls inside the parse, and lifted
        // right after it, so that the audit and the dump run with memory to spare.
        wob::ds::fail_allocations_after(after);
        const uint32_t rc = call_home_ds_xml_parse(info, text.c_str());
        wob::ds::fail_allocations_after(-1);
        EXPECT_TRUE(rc == 0 || rc == 1019) << after;
        EXPECT_EQ(wob::ds::test::audit_texts(info), "") << after;
        passed_through = rc == 0;
        if (passed_through) {
            // A code of 0 has to mean a whole record: a failed allocation that went unreported
            // would show as a difference here.
            EXPECT_EQ(wob::ds::test::dump_record(info), wob::ds::test::golden_dump());
        }
        call_home_ds_info_free(info);
    }
    EXPECT_TRUE(passed_through);
}

// Parses of different records on different threads share nothing.
TEST(ParseDriver, ParsesOnManyThreadsAtOnce) {
    const std::string text = wob::ds::test::golden_document();
    const std::string expected = wob::ds::test::golden_dump();
    std::vector<std::thread> threads;
    // One slot for each thread, so no two write the same int; the slots are checked after the
    // threads are joined.
    std::vector<int> good(8, 0);
    for (size_t t = 0; t < good.size(); ++t) {
        // The index t is taken by value because the loop goes on changing it. The rest is taken by
        // reference, which holds because the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                ds_info_t *info = call_home_ds_info_create();
                const bool ok = call_home_ds_xml_parse(info, text.c_str()) == 0 &&
                                wob::ds::test::dump_record(info) == expected;
                good[t] += ok;
                call_home_ds_info_free(info);
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int g : good) EXPECT_EQ(g, 20);
}

// Writes the table documents as seeds of the parse fuzz target when
// WOB_DS_PARSE_CORPUS names a directory.
TEST(ParseDriver, CorpusSeeds) {
    // The directory has to exist already, as an output file stream makes none.
    const char *dir = std::getenv("WOB_DS_PARSE_CORPUS");
    if (dir == nullptr) GTEST_SKIP() << "WOB_DS_PARSE_CORPUS not set";
    int n = 0;
    auto write = [&](const std::string &text) {
        std::ofstream(std::string(dir) + "/seed_" + std::to_string(n++) + ".xml") << text;
    };
    // Rows hold fragments, which document() completes; the golden text is whole already and is
    // written as it is.
    for (const auto &rows : wob::ds::test::all_rows())
        for (const ParseRow &r : rows) write(document(r.fragment));
    write(wob::ds::test::golden_document());
}

}  // namespace
