// Runs of parsed signatures' actions against the network-OS stand-in: the
// element flow (labels, done kinds, the regexp choice), command reuse,
// executions and intervals, file reads, output slots, repeated-command
// groups over captured values, refused texts (never reaching the stand-in),
// scripts and requisites, and many runs at once.
#include <gtest/gtest.h>

#include <qel/qel_ppm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ds/msg/action_do.h"
#include "ds/run/action_clone.h"
#include "ds/run/action_run.h"
#include "ds/run/cb_notify.h"
#include "ds/run/pause.h"
#include "ds/run/qualify.h"
#include "ds/run/requisite.h"
#include "nos_standin.h"
#include "trace_capture.h"
#include "vars_fixture.h"

namespace {

using wob::ds::test::el;
using wob::ds::test::vars::parse_signature;
using wob::ds::test::vars::VarsTest;

const std::string kCh = "CallhomeActionElement", kCmd = "CmdActionElement", kExec = "ExecutableActionElement";

// attrs is attribute text that starts with a space, as in " Label=\"C\"".
std::string data(const std::string &cmd, const std::string &attrs = "") { return el("DataElement", cmd, attrs); }
std::string command(const std::string &cmd, const std::string &attrs = "") {
    return el("CommandElement", cmd, attrs);
}
std::string actions(const std::string &inner) { return el("ActionOrderedList", inner); }
// An event signature whose qualifier runs "show q" and captures ds_a with
// the group's attributes (every round with "all").
std::string qualifier(const std::string &pattern, const std::string &group_attrs = "",
                      const std::string &var = el("RegexpVar", "ds_a")) {
    return el("EventSignature",
              el("Command", "show q") + el("RegexpMatch", "", group_attrs) + el("Regexp", pattern) + var,
              " eTag=\"e1\" Type=\"syslog\"");
}

using Slots = std::vector<std::pair<std::string, std::string>>;

// Copies the filled slots only (count, not capacity) into plain strings, so that a whole result
// can be compared at once and a mismatch prints both sides.
Slots slots_of(const ds_action_output_t &out) {
    Slots s;
    for (uint32_t i = 0; i < out.count; ++i) s.emplace_back(out.slots[i].name, out.slots[i].text);
    return s;
}

class RunTest : public VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        nos::install();
        // At 0 percent an Interval costs no time, so rows with Interval="5" end at once; the tests
        // of the pauses set their own percentage.
        ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 0), 0);
    }
    // The script result is put back to 0 because ScriptGetsItsTypeAndExpandedText leaves it at 7.
    void TearDown() override {
        release();
        nos::set_script_result(0);
        nos::uninstall();
        VarsTest::TearDown();
    }
    // Both pointers are cleared so that TearDown can follow a release() made by the test itself.
    // The copy goes first, and the signature is uninstalled before it is freed, so that nothing
    // installed points at freed memory. Tests that never call prepare() come here with a null
    // copy.
    void release() {
        call_home_ds_cb_notify_free(copy_);
        copy_ = nullptr;
        if (info_ != nullptr) {
            wob::ds::test::vars::uninstall(info_);
            call_home_ds_info_free(info_);
        }
        info_ = nullptr;
    }

    // Parses, binds and installs the signature, then makes a run's copy as
    // the clone step does and runs its qualifier when it has one.
    ds_cb_notify_t *prepare(const std::string &body) {
        // Kept in the fixture from the start, so that TearDown frees it whatever fails later.
        info_ = parse_signature("42", body);
        EXPECT_EQ(call_home_ds_content_reparse(info_), 0);
        wob::ds::test::vars::install(info_);
        copy_ = call_home_ds_cb_notify_create();
        std::memcpy(copy_->ds_id, info_->id, sizeof copy_->ds_id);
        ds_event_sig_t *s = &info_->content->event_sigs[0];
        // Both fills come before the update, which ties the copied actions to the copy's own
        // regexp groups. The qualifier runs last, so that its captures land in those groups and
        // reach the copied texts.
        EXPECT_EQ(call_home_ds_event_fill(copy_, s), 0);
        EXPECT_EQ(call_home_ds_action_fill(copy_, s), 0);
        call_home_ds_action_regexp_var_update(&copy_->actions, &copy_->qualify.regexp_groups);
        // The qualifier runs inside prepare() and is expected to pass, so a test has to answer
        // "show q" before it calls prepare().
        if (copy_->flags & DS_CB_HAS_QUALIFIER) {
            uint8_t qualified = 0;
            EXPECT_EQ(call_home_ds_event_qualify_run(copy_, &copy_->qualify, &qualified), 0);
            EXPECT_EQ(qualified, 1);
        }
        return copy_;
    }
    // Walks i steps from the head: action(0) is the first action, action(2) the third. Null when
    // the list is shorter.
    ds_action_t *action(size_t i) {
        auto *a = static_cast<ds_action_t *>(qel_queue_peek_head(&copy_->actions.queue));
        while (a != nullptr && i-- > 0) a = static_cast<ds_action_t *>(qel_queue_get_next(a));
        return a;
    }
    // The commands the stand-in was asked, after the qualifier's.
    static std::vector<std::string> commands() {
        // Scripts are left out by kind and "show q" by its text, so an action under test cannot
        // use "show q" as a command of its own.
        std::vector<std::string> out;
        for (const nos::Request &r : nos::log())
            if (r.kind == nos::Kind::Command && r.text != "show q") out.push_back(r.text);
        return out;
    }
    // A command without an answer gives no output, which is what the rows with "show n" build on.
    static void answer(const std::string &cmd, const std::string &output) { nos::add({cmd, output}); }

    ds_info_t *info_ = nullptr;
    ds_cb_notify_t *copy_ = nullptr;
};

// --- the flow of a message action's element list --------------------------------

struct FlowRow {
    const char *name;
    std::string elements;  // of one CALLHOME action
    std::vector<std::pair<std::string, std::string>> outputs;
    // Commands expected in order, including those that gave no output.
    std::vector<std::string> ran;
    // Only outputs that were kept: a command without output and a CommandElement leave no slot.
    Slots slots;
    // Slots reserved before the run: the executions of the DATA elements added up, reached or not.
    // TrueGotoSkips reserves 3 and fills 2; a CommandElement adds none.
    uint32_t capacity;
};

// Lets a failing row print as its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &o, const FlowRow &r) { return o << r.name; }

// A choice that is true for the output "v=1" and false for "v=2": the captured digits are compared
// with 1. It starts with a space so that it can follow other attributes directly.
const std::string kEq1 = " Regexp=\"v=([0-9]+)\" Operator=\"eq\" Value=\"1\"";

// Labels are looked for after the current element only: in GotoBackwardsRunsTheNext the label A
// lies behind, so the list simply goes on and cannot loop. A label that is not found does the
// same. Without an Operator the match alone decides. With one, an empty capture is false even for
// "ge 0". Values compare as integers unless ValueType says string: 9 is less than 10 in
// IntegerCompare, while as strings "9" would sort after "10".
std::vector<FlowRow> flow_rows() {
    // "show c" carries the label and "show b" stands before it, so whether "show b" ran tells if
    // the jump was taken.
    const std::string b = data("show b"), c = data("show c", " Label=\"C\"");
    // Only the output of "show a" differs between rows. "show n" and "show d" get no answer here:
    // "show n" is there to give no output, and "show d" is jumped over.
    const auto abc = [](const std::string &a_out) {
        return std::vector<std::pair<std::string, std::string>>{{"show a", a_out}, {"show b", "B"}, {"show c", "C"}};
    };
    // A choice reads the latest output. In ChoiceOverAnEarlierOutput "show n" gives nothing, so
    // its pattern is tried on "v=1" of "show a" and jumps; with no output at all, the list ends
    // with result 0. A list with no slots ignores choices, yet one slot anywhere is enough for a
    // CommandElement's choice to count. Rerun="false" takes the earlier output past another DATA
    // element, but a CommandElement in between makes the command run again.
    return {
        {"TrueGotoSkips", data("show a", kEq1 + " Goto=\"C\"") + b + c, abc("v=1"), {"show a", "show c"},
         {{"show a", "v=1"}, {"show c", "C"}}, 3},
        {"FalseRunsTheNext", data("show a", kEq1 + " Goto=\"C\"") + b + c, abc("v=2"), {"show a", "show b", "show c"},
         {{"show a", "v=2"}, {"show b", "B"}, {"show c", "C"}}, 3},
        {"FalseGoto", data("show a", kEq1 + " FalseGoto=\"C\"") + b + c, abc("v=2"), {"show a", "show c"},
         {{"show a", "v=2"}, {"show c", "C"}}, 3},
        {"GotoBackwardsRunsTheNext", data("show a", " Label=\"A\"") + data("show b", " Regexp=\"(B)\" Goto=\"A\"") + c,
         abc("x"), {"show a", "show b", "show c"}, {{"show a", "x"}, {"show b", "B"}, {"show c", "C"}}, 3},
        {"UnknownLabelRunsTheNext", data("show a", " Regexp=\"(x)\" Goto=\"Z\"") + b, abc("x"), {"show a", "show b"},
         {{"show a", "x"}, {"show b", "B"}}, 2},
        {"DoneTrueEnds", data("show a", kEq1 + " ActionsDone=\"true\"") + b, abc("v=1"), {"show a"},
         {{"show a", "v=1"}}, 2},
        {"DoneTrueGoesOnWhenFalse", data("show a", kEq1 + " ActionsDone=\"true\"") + b, abc("v=3"),
         {"show a", "show b"}, {{"show a", "v=3"}, {"show b", "B"}}, 2},
        {"DoneFalseEnds", data("show a", kEq1 + " ActionsDone=\"false\"") + b, abc("v=2"), {"show a"},
         {{"show a", "v=2"}}, 2},
        {"DoneAnyEnds", data("show a", " ActionsDone=\"any\"") + b, abc("x"), {"show a"}, {{"show a", "x"}}, 2},
        {"MatchWithoutOperator", data("show a", " Regexp=\"(up)\" Goto=\"C\"") + b + c, abc("is up"),
         {"show a", "show c"}, {{"show a", "is up"}, {"show c", "C"}}, 3},
        {"NoMatchWithoutOperator", data("show a", " Regexp=\"(up)\" Goto=\"C\"") + b + c, abc("down"),
         {"show a", "show b", "show c"}, {{"show a", "down"}, {"show b", "B"}, {"show c", "C"}}, 3},
        {"EmptyCaptureIsFalse", data("show a", " Regexp=\"v=([0-9]*)\" Operator=\"ge\" Value=\"0\" Goto=\"C\"") + b + c,
         abc("v="), {"show a", "show b", "show c"}, {{"show a", "v="}, {"show b", "B"}, {"show c", "C"}}, 3},
        {"StringCompare",
         data("show a", " Regexp=\"s=([a-z]+)\" Operator=\"gt\" Value=\"m\" ValueType=\"string\" Goto=\"C\"") + b + c,
         abc("s=x"), {"show a", "show c"}, {{"show a", "s=x"}, {"show c", "C"}}, 3},
        {"IntegerCompare", data("show a", " Regexp=\"v=([0-9]+)\" Operator=\"lt\" Value=\"10\" Goto=\"C\"") + b + c,
         abc("v=9"), {"show a", "show c"}, {{"show a", "v=9"}, {"show c", "C"}}, 3},
        {"NoOutputYetEndsTheList", data("show n", " Regexp=\"(x)\" Goto=\"C\"") + b + c, abc(""), {"show n"}, {}, 3},
        {"ChoiceOverAnEarlierOutput", data("show a") + data("show n", kEq1 + " Goto=\"C\"") + b + c, abc("v=1"),
         {"show a", "show n", "show c"}, {{"show a", "v=1"}, {"show c", "C"}}, 4},
        {"ReuseWithRerunFalse", data("show a") + data("show a", " Rerun=\"false\""), abc("x"), {"show a"},
         {{"show a", "x"}, {"show a", "x"}}, 2},
        {"DataRerunsByDefault", data("show a") + data("show a"), abc("x"), {"show a", "show a"},
         {{"show a", "x"}, {"show a", "x"}}, 2},
        {"CommandElementStopsReuse", data("show a") + command("show b") + data("show a", " Rerun=\"false\""), abc("x"),
         {"show a", "show b", "show a"}, {{"show a", "x"}, {"show a", "x"}}, 2},
        {"ReusedOutputDrivesTheChoice",
         data("show a") + b + data("show a", " Rerun=\"false\"" + kEq1 + " Goto=\"C\"") + data("show d") + c,
         abc("v=1"), {"show a", "show b", "show c"}, {{"show a", "v=1"}, {"show b", "B"}, {"show a", "v=1"}, {"show c", "C"}},
         5},
        {"ExecutionsThree", data("show a", " Executions=\"3\" Interval=\"2\""), abc("x"),
         {"show a", "show a", "show a"}, {{"show a", "x"}, {"show a", "x"}, {"show a", "x"}}, 3},
        {"NoOutputTriedEveryTime", data("show n", " Executions=\"3\" Interval=\"5\""), abc(""),
         {"show n", "show n", "show n"}, {}, 3},
        {"NegativeExecutionsRunOnce", data("show a", " Executions=\"-2\" Interval=\"-1\""), abc("x"), {"show a"},
         {{"show a", "x"}}, 1},
        {"MessageElementsDoNothing", el("MessageElement", "hello") + b, abc(""), {"show b"}, {{"show b", "B"}}, 1},
        {"ChoiceAfterACommandElement", command("show a", " Regexp=\"(x)\" Goto=\"C\"") + command("show b") + c,
         abc("x"), {"show a", "show c"}, {{"show c", "C"}}, 1},
        {"WithoutSlotsNoChoice", command("show a", " Regexp=\"(x)\" ActionsDone=\"true\"") + command("show b"),
         abc("x"), {"show a", "show b"}, {}, 0},
    };
}

class Flow : public RunTest, public ::testing::WithParamInterface<FlowRow> {};

TEST_P(Flow, Row) {
    const FlowRow &row = GetParam();
    for (const auto &[cmd, output] : row.outputs)
        if (!output.empty()) answer(cmd, output);
    // One CALLHOME action without a qualifier, so the log holds nothing but what the list itself
    // ran.
    prepare(actions(el(kCh, row.elements)));
    ds_action_output_t out{};
    ASSERT_EQ(ds_action_run_and_save_output(copy_, &out, &action(0)->part.callhome.elements), 0);
    EXPECT_EQ(commands(), row.ran);
    EXPECT_EQ(slots_of(out), row.slots);
    EXPECT_EQ(out.capacity, row.capacity);
    EXPECT_EQ(nos::opens(), 1);  // one TTY for the whole list
    EXPECT_EQ(nos::open_ttys(), 0);
    ds_action_output_clean(&out);
    // Cleaning also clears the pointer, so the same structure can be filled again, as FileElements
    // does.
    EXPECT_EQ(out.slots, nullptr);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Elements, Flow, ::testing::ValuesIn(flow_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// Slots beyond what one list may keep fail the action before anything runs;
// the sum cannot wrap.
TEST_F(RunTest, TooManySlots) {
    answer("show a", "x");
    prepare(actions(el(kCh, data("show a") + data("show b"))));
    auto *e = static_cast<ds_action_element_t *>(qel_queue_peek_head(&action(0)->part.callhome.elements));
    // 65535 + 1 is the first sum that is refused. INT32_MAX twice is 4294967294, which a signed
    // 32-bit sum would turn into -2, a value that passes a check against an upper limit.
    for (const auto &[first, second] : {std::pair{65535, 1}, {INT32_MAX, INT32_MAX}}) {
        e->executions = first;
        static_cast<ds_action_element_t *>(qel_queue_get_next(e))->executions = second;
        ds_action_output_t out{};
        EXPECT_EQ(ds_action_run_and_save_output(copy_, &out, &action(0)->part.callhome.elements), 2);
        EXPECT_EQ(out.slots, nullptr);
    }
    // 65534 + 1 = 65535 is one below the sum refused above, and now the first allocation is made
    // to fail: the result is 2 again.
    e->executions = 65534;
    static_cast<ds_action_element_t *>(qel_queue_get_next(e))->executions = 1;
    wob::ds::fail_allocations_after(0);
    ds_action_output_t out{};
    EXPECT_EQ(ds_action_run_and_save_output(copy_, &out, &action(0)->part.callhome.elements), 2);
    // Switched off again at once, since the setting outlasts the call and would hit whatever
    // allocates next.
    wob::ds::fail_allocations_after(-1);
    EXPECT_TRUE(nos::log().empty());
}

// Interval seconds scale with the tunable: at 1 percent, two pauses of
// 2 s are at least 40 ms.
TEST_F(RunTest, IntervalPauses) {
    answer("show a", "x");
    prepare(actions(el(kCh, data("show a", " Executions=\"3\" Interval=\"2\""))));
    // Set after SetUp put in 0, and just for this test: the next SetUp puts 0 back.
    ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 1), 0);
    ds_action_output_t out{};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ds_action_run_and_save_output(copy_, &out, &action(0)->part.callhome.elements), 0);
    // Three executions pause only between them: 2 x 2000 ms x 1 / 100 = 40 ms. Only a lower bound
    // is checked, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(out.count, 3u);
    ds_action_output_clean(&out);
}

TEST_F(RunTest, PauseScaling) {
    ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 0), 0);
    const auto start = std::chrono::steady_clock::now();
    // Widened before the multiplication, because INT32_MAX * 1000 does not fit an int.
    wob::common::pause(wob::ds::kPausePercent, int64_t{INT32_MAX} * 1000);  // a longest interval, scaled to nothing
    // A negative length returns without waiting.
    wob::common::pause(wob::ds::kPausePercent, -5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 5000), 0);  // held to 1000
    const auto t = std::chrono::steady_clock::now();
    // 2 ms at 1000 percent is 20 ms.
    wob::common::pause(wob::ds::kPausePercent, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(20));
}

// Files are read by the bounded read; an unreadable one leaves an empty
// slot; counts below 0 read nothing; without slots nothing is read.
TEST_F(RunTest, FileElements) {
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X
    // characters.
    char dir[] = "/tmp/ds_run_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log.txt";
    std::ofstream(path) << "line 1\nline 2\n";
    answer("show a", "v=1");
    prepare(actions(el(kCh, el("FileElement", path) + el("FileElement", std::string(dir) + "/none") +
                                el("FileElement", path) + data("show a"))));
    auto *e = static_cast<ds_action_element_t *>(qel_queue_peek_head(&action(0)->part.callhome.elements));
    // Set on the parsed element: the first file is read twice and takes two slots.
    e->executions = 2;
    // The third element, which names the same file again. Its -3 counts as 0 both for the reads
    // and for the slots, unlike Executions="-2" in a signature's text, which ends up as one run of
    // a DATA command.
    static_cast<ds_action_element_t *>(qel_queue_get_next(qel_queue_get_next(e)))->executions = -3;
    ds_action_output_t out{};
    ASSERT_EQ(ds_action_run_and_save_output(copy_, &out, &action(0)->part.callhome.elements), 0);
    // A file's slot is named as if a command had shown it: "more " and the path.
    const std::string more = "more " + path;
    EXPECT_EQ(slots_of(out), (Slots{{more, "line 1\nline 2\n"},
                                    {more, "line 1\nline 2\n"},
                                    {"more " + std::string(dir) + "/none", ""},
                                    {"show a", "v=1"}}));
    // 2 + 1 + 0 + 1: the file that does not exist keeps its slot, with an empty text.
    EXPECT_EQ(out.capacity, 4u);
    ds_action_output_clean(&out);

    // The slot's name is cut to 127 characters.
    std::remove(path.c_str());
    // "more ", the 18 characters of the directory, a slash and 200 letters make 224 characters,
    // well over the 127 kept.
    const std::string long_path = std::string(dir) + "/" + std::string(200, 'p');
    std::ofstream(long_path) << "p";
    release();
    prepare(actions(el(kCh, el("FileElement", long_path))));
    ASSERT_EQ(ds_action_run_and_save_output(copy_, &out, &action(0)->part.callhome.elements), 0);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(std::strlen(out.slots[0].name), 127u);  // the name is cut
    // Only the name is cut: the file itself was still opened by its full path.
    EXPECT_STREQ(out.slots[0].text, "p");
    ds_action_output_clean(&out);
    std::remove(long_path.c_str());
    // rmdir removes only an empty directory, so both files have to be gone by now.
    rmdir(dir);
}

// --- command actions -------------------------------------------------------------

TEST_F(RunTest, CommandActionRunsInOrder) {
    answer("show a", "v=1");
    // The first element's choice is true for "v=1" and asks both for a jump and for the end of the
    // list. A command action follows neither: "show b" and "show c" still run.
    prepare(actions(el(kCmd, data("show a", kEq1 + " Goto=\"C\" ActionsDone=\"true\"") + command("show b") +
                                 data("show c", " Label=\"C\""))));
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show a", "show b", "show c"}));
    // DATA outputs enter the cache, CMD outputs do not.
    ASSERT_EQ(qel_queue_size(&copy_->rcmd), 1);
    // "show c" is a DATA element too, but it had no answer and so no output to keep; that leaves
    // one entry.
    EXPECT_STREQ(static_cast<ds_cb_rcmd_t *>(qel_queue_peek_head(&copy_->rcmd))->cmd, "show a");
}

// "any" needs no output to decide on, and it is the one done kind seen to end a command action's
// list: "show b" is not asked.
TEST_F(RunTest, DoneAnyOnTheFirstElement) {
    prepare(actions(el(kCmd, command("show a", " ActionsDone=\"any\"") + command("show b"))));
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show a"}));
}

// The cache outlives an action: a later action reuses an earlier one's
// output.
TEST_F(RunTest, ReuseAcrossActions) {
    answer("show a", "x");
    // The cache hangs on the run's copy (rcmd), so both actions share it although they are of
    // different kinds, and it goes away with the copy.
    prepare(actions(el(kCmd, data("show a")) + el(kCh, data("show a", " Rerun=\"false\""))));
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    ds_action_output_t out{};
    ASSERT_EQ(ds_action_run_and_save_output(copy_, &out, &action(1)->part.callhome.elements), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show a"}));
    EXPECT_EQ(slots_of(out), (Slots{{"show a", "x"}}));
    ds_action_output_clean(&out);
}

// Enough distinct commands that the cache's index grows twice: every one of
// them is still found, with its own output.
TEST_F(RunTest, ReuseAcrossActionsOfAManyCommandCache) {
    constexpr int kCommands = 600;
    std::string first, second;
    Slots expected;
    for (int i = 0; i < kCommands; ++i) {
        // Each command has an output of its own, "o17" for "show c17", so a hit on the wrong entry
        // shows up as a wrong text. Names such as "show c1" and "show c10" share a beginning, so
        // only a comparison of the whole name finds the right one.
        const std::string cmd = "show c" + std::to_string(i), out = "o" + std::to_string(i);
        answer(cmd, out);
        first += data(cmd);
        second += data(cmd, " Rerun=\"false\"");
        expected.emplace_back(cmd, out);
    }
    // The first action fills the cache, the second may only read from it.
    prepare(actions(el(kCmd, first) + el(kCh, second)));
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    EXPECT_EQ(qel_queue_size(&copy_->rcmd), kCommands);
    ds_action_output_t out{};
    ASSERT_EQ(ds_action_run_and_save_output(copy_, &out, &action(1)->part.callhome.elements), 0);
    EXPECT_EQ(commands().size(), static_cast<size_t>(kCommands));  // the second action ran nothing
    EXPECT_EQ(slots_of(out), expected);
    ds_action_output_clean(&out);
}

// --- repeated-command groups ------------------------------------------------------

std::string group(const std::string &inner) { return el("RepeatedCommands", inner); }
// One command of a group. It takes part in every round of that group.
std::string repeated(const std::string &cmd) { return el("RepeatedCmdElement", cmd); }

TEST_F(RunTest, GroupRunsOncePerValue) {
    answer("show q", "a=x\na=y\na=z\n");
    // The three matches x, y and z give three rounds, and each round runs the whole group before
    // the next value is taken: "show x", "clear", "show y", "clear" and so on. The commands around
    // the group run once, in their places.
    prepare(qualifier("a=([a-z])", " SaveMatches=\"all\"") +
            actions(el(kCmd, command("show first") + group(repeated("show $ds_a") + repeated("clear")) +
                                 command("show last"))));
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show first", "show x", "clear", "show y", "clear", "show z",
                                                    "clear", "show last"}));
    // The group's list is empty again and the variable unmarked.
    auto *g = static_cast<ds_regexp_group_t *>(qel_queue_peek_head(&copy_->qualify.regexp_groups));
    // The mark is set while a variable is on a group's active list. Both are undone by the end, so
    // that a later group can list the variable again.
    EXPECT_EQ(g->vars[0]->listed, 0);
    auto *rep = static_cast<ds_repeat_cmd_t *>(qel_queue_peek_head(&action(0)->part.cmd.repeats));
    EXPECT_TRUE(qel_queue_empty(&rep->active_vars));
    // The installed signature's text still names the variable.
    auto *orig = static_cast<ds_action_t *>(qel_queue_peek_head(&info_->content->actions.queue));
    // The rounds rewrite the expanded text of the copy's elements, so the signature itself stays
    // fit for the next run.
    auto *orig_rep = static_cast<ds_repeat_cmd_t *>(qel_queue_peek_head(&orig->part.cmd.repeats));
    EXPECT_STREQ(static_cast<ds_action_element_t *>(qel_queue_peek_head(&orig_rep->elements))->text->expanded,
                 "show $ds_a");
}

// Two variables advance together; the shorter list ends the rounds. A
// group without variables runs once, and so does a group run twice.
TEST_F(RunTest, GroupVariablesAdvanceTogether) {
    // ds_a captures 1, 2, 3 and ds_b captures p, q. Round one uses 1 and p, round two 2 and q;
    // round three finds no value for ds_b, so "show 3" is not asked. The values are paired and not
    // combined, which would give six commands.
    answer("show q", "a=1 b=p\na=2 b=q\na=3\n");
    prepare(el("EventSignature",
               el("Command", "show q") + el("RegexpMatch", "", " SaveMatches=\"all\"") + el("Regexp", "a=([0-9])") +
                   el("RegexpVar", "ds_a") + el("RegexpMatch", "", " SaveMatches=\"all\"") +
                   el("Regexp", "b=([a-z])") + el("RegexpVar", "ds_b"),
               " eTag=\"e1\" Type=\"syslog\"") +
            actions(el(kCmd, group(repeated("show $ds_a $ds_b")) + group(repeated("show fixed")))));
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show 1 p", "show 2 q", "show fixed"}));
}

// A multi-value variable that captured nothing: the group does not run.
TEST_F(RunTest, GroupWithoutValuesDoesNotRun) {
    answer("show q", "a=1\n");
    // ds_a passes its "gt 0" test with 1, so the event still qualifies as prepare() expects, while
    // the pattern for ds_b matches nothing.
    prepare(el("EventSignature",
               el("Command", "show q") + el("RegexpMatch", "", " SaveMatches=\"all\"") + el("Regexp", "a=([0-9])") +
                   el("RegexpVar", "ds_a", " Operator=\"gt\" Value=\"0\"") +
                   el("RegexpMatch", "", " SaveMatches=\"all\"") + el("Regexp", "b=([a-z])") + el("RegexpVar", "ds_b"),
               " eTag=\"e1\" Type=\"syslog\"") +
            actions(el(kCmd, group(repeated("show $ds_b")) + command("show after"))));
    // A group without values is no failure: the result is 0 and the list goes on behind it.
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show after"}));
}

TEST_F(RunTest, PlaceholderWithoutGroupStopsTheList) {
    prepare(actions(el(kCmd, group(repeated("show r")) + command("show after"))));
    // A group stands in the action's element list as a placeholder, whose label leads to the
    // group's own entry in repeats.
    auto *p = static_cast<ds_action_element_t *>(qel_queue_peek_head(&action(0)->part.cmd.elements));
    ASSERT_TRUE(p->placeholder);
    // Now the label fits no group. The action ends with 1 before "show after", and its TTY is
    // closed all the same.
    std::strcpy(p->label, "__REP_CMD_9");
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 1);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(nos::open_ttys(), 0);
}

// A single-valued capture reaches a DATA command through the binding.
TEST_F(RunTest, SingleCaptureInACommand) {
    answer("show q", "port=Gi0/1\n");
    // The pattern stops at the end of the line, so the newline after "Gi0/1" does not get into the
    // command. Without SaveMatches there is one value, and no group is needed to use it.
    prepare(qualifier("port=([^\n]+)") + actions(el(kCmd, command("show interface $ds_a"))));
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show interface Gi0/1"}));
}

// The binding reaches every text of every kind of action; the installed
// texts keep the reference as written.
TEST_F(RunTest, BindingReachesEveryText) {
    answer("show q", "v=p1\n");
    // One action of each of the five kinds, each with $ds_a in every text it carries, so that a
    // text the binding misses keeps its "$ds_a" and fails below.
    prepare(qualifier("v=([a-z0-9]+)") +
            actions(el(kCh, data("show $ds_a") + el("MsgDescription", "d $ds_a"),
                       " EmailTo=\"$ds_a@example.com\" AttachToSR=\"$ds_a\"") +
                    el("EmailtoActionElement", el("DestAddr", "$ds_a@example.com") + el("Subject", "s $ds_a") +
                                                   el("FileElement", "/tmp/$ds_a")) +
                    el(kCmd, command("c $ds_a") + group(repeated("r $ds_a"))) +
                    el(kExec, el("ExecutableType", "TCL") + el("ExecutableName", "s") + "<![CDATA[puts $ds_a]]>") +
                    el("MsgActionElement", el("MessageElement", "m $ds_a"))));
    // The text of a list's first element. The queue call takes a non-const pointer, hence the
    // casts below; nothing is changed through them.
    const auto first = [](qel_queue *q) { return static_cast<ds_action_element_t *>(qel_queue_peek_head(q))->text; };
    const ds_callhome_part_t &ch = action(0)->part.callhome;
    const ds_emailto_part_t &em = action(1)->part.emailto;
    ds_cmd_part_t &cmd = action(2)->part.cmd;
    auto *rep = static_cast<ds_repeat_cmd_t *>(qel_queue_peek_head(&cmd.repeats));
    // Pointers into the run's copy, each with the text expected once the qualifier has captured
    // "p1". A kind of text that is added to an action needs a line here as well.
    const std::vector<std::pair<const ds_tag_var_t *, std::string>> texts = {
        {first(const_cast<qel_queue *>(&ch.elements)), "show p1"},
        {ch.desc, "d p1"},
        {ch.email_to, "p1@example.com"},
        {ch.attach_sr, "p1"},
        {em.dest, "p1@example.com"},
        {em.subject, "s p1"},
        {first(const_cast<qel_queue *>(&em.elements)), "/tmp/p1"},
        {first(&cmd.elements), "c p1"},
        {first(&rep->elements), "r p1"},
        {action(3)->part.script.text, "puts p1"},
        {first(&action(4)->part.msg.elements), "m p1"},
    };
    for (const auto &[t, expanded] : texts) {
        ASSERT_NE(t, nullptr) << expanded;
        EXPECT_STREQ(t->expanded, expanded.c_str());
        // A text can be expanded and still be marked as refused, so the mark is checked apart from
        // the string.
        EXPECT_FALSE(ds_tag_var_refused(t)) << expanded;
    }
    auto *orig = static_cast<ds_action_t *>(qel_queue_peek_head(&info_->content->actions.queue));
    EXPECT_STREQ(orig->part.callhome.desc->expanded, "d $ds_a");
}

// --- refused texts --------------------------------------------------------------------

struct RefusedRow {
    const char *name;
    std::string body;
    std::string qualifier_output;  // of "show q"
    std::string env_value;         // of ds_v
    std::vector<std::string> ran;  // before the refused element
};

std::ostream &operator<<(std::ostream &o, const RefusedRow &r) { return o << r.name; }

// The refused element ends its action, so later elements do not run either. In CaptureInGroup the
// first round asks "show Gi0/1", the second meets "a|reload", and the third value is not reached
// although it is fine by itself. CommandOver127 is about length alone: 5 + 100 + 1 + 30 = 136
// characters. In FilePath the value would lead out of /tmp.
std::vector<RefusedRow> refused_rows() {
    return {
        {"EnvValueInCommand", actions(el(kCmd, command("show ok") + command("show $ds_v") + command("show never"))),
         "", "a;reload", {"show ok"}},
        {"EnvValueInData", actions(el(kCmd, data("show $ds_v") + data("show never"))), "", "a|reload", {}},
        {"CaptureInCommand", qualifier("port=([^\n]+)") + actions(el(kCmd, command("show $ds_a") + command("x"))),
         "port=a;reload\n", "ok", {}},
        {"CaptureInGroup",
         qualifier("port=([^\n]+)", " SaveMatches=\"all\"") +
             actions(el(kCmd, group(repeated("show $ds_a")) + command("show never"))),
         "port=Gi0/1\nport=a|reload\nport=Gi0/2\n", "ok", {"show Gi0/1"}},
        {"CommandOver127", actions(el(kCmd, command("show " + std::string(100, 'c') + " $ds_v"))), "",
         std::string(30, 'v'), {}},
        {"FilePath", actions(el(kCh, el("FileElement", "/tmp/$ds_v") + data("show never"))), "", "../etc/shadow", {}},
        {"Script",
         actions(el(kExec, el("ExecutableType", "SHELL") + el("ExecutableName", "s") + "<![CDATA[echo $ds_v]]>")), "",
         "a;reboot", {}},
    };
}

class Refused : public RunTest, public ::testing::WithParamInterface<RefusedRow> {};

// The value never reaches the stand-in, the action ends with 1001, and the
// trace names the variable, not the value.
TEST_P(Refused, Row) {
    const RefusedRow &row = GetParam();
    // Set before prepare(), which binds the texts to the values of that moment.
    ASSERT_NE(call_home_ds_env_var_add("ds_v", row.env_value.c_str()), nullptr);
    // Rows without a qualifier leave this empty and never ask "show q".
    if (!row.qualifier_output.empty()) answer("show q", row.qualifier_output);
    answer("show ok", "fine");
    prepare(row.body);
    // Starts after prepare(), so that only lines traced by the run itself are looked at.
    wob::test::TraceCapture trace;
    ds_action_t *a = action(0);
    // The CALLHOME row calls the step that fills the slots, to see that a failure hands back none;
    // the other rows go through the whole action list.
    if (a->kind == DS_ACTION_CALLHOME) {
        ds_action_output_t out{};
        EXPECT_EQ(ds_action_run_and_save_output(copy_, &out, &a->part.callhome.elements), 1001);
        EXPECT_EQ(out.slots, nullptr);
    } else {
        EXPECT_EQ(call_home_ds_action_do(copy_), 1001);
    }
    EXPECT_EQ(commands(), row.ran);
    // commands() leaves scripts out, so the log is searched here for anything that is not a
    // command: the refused script must not have been passed on.
    for (const nos::Request &r : nos::log()) EXPECT_EQ(r.kind, nos::Kind::Command) << r.text;
    // Without this flag the loop would also pass when no refusal was traced at all.
    bool named = false;
    for (const wob::test::TraceLine &line : trace.lines()) {
        if (line.message.find("refused") == std::string::npos) continue;
        named = true;
        // Pieces of the values in the table. "vvvvv" stands for the value of 30 letters and is
        // long enough not to match the variable's own name, ds_v.
        for (const char *word : {"reload", "reboot", "shadow", "vvvvv"})
            EXPECT_EQ(line.message.find(word), std::string::npos) << line.message;
    }
    EXPECT_TRUE(named) << trace.text();
    EXPECT_EQ(nos::open_ttys(), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, Refused, ::testing::ValuesIn(refused_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RunTest, RefusedTraceNamesTheVariable) {
    ASSERT_NE(call_home_ds_env_var_add("ds_v", "a;reload"), nullptr);
    prepare(actions(el(kCmd, command("show $ds_v"))));
    wob::test::TraceCapture trace;
    // The same 1001 comes from a single action as from the list.
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 1001);
    EXPECT_NE(trace.text().find("ds var ds_v"), std::string::npos) << trace.text();
}

// --- the action list ------------------------------------------------------------------

// Every action runs whatever the earlier ones gave; the last one's result is
// the list's.
TEST_F(RunTest, ActionListResultIsTheLast) {
    ASSERT_NE(call_home_ds_env_var_add("ds_v", "a;b"), nullptr);
    const std::string bad = el(kCmd, command("show $ds_v")), good = el(kCmd, command("show good"));
    // The first action is refused with 1001, yet the list gives 0: a caller cannot tell from the
    // result that an earlier action failed.
    prepare(actions(bad + good));
    EXPECT_EQ(call_home_ds_action_do(copy_), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show good"}));
    release();
    // The same two actions the other way round now give 1001, although the first one ran well.
    prepare(actions(good + bad));
    EXPECT_EQ(call_home_ds_action_do(copy_), 1001);
    // A null copy and a copy without actions both count as done.
    EXPECT_EQ(call_home_ds_action_do(nullptr), 0);
    auto *empty = call_home_ds_cb_notify_create();
    EXPECT_EQ(call_home_ds_action_do(empty), 0);
    call_home_ds_cb_notify_free(empty);
}

// Each kind goes to its own run: a MSG action sends nothing, an EMAILTO
// action without destination runs none of its commands, a kind outside the
// five is skipped with 0.
TEST_F(RunTest, DispatchByKind) {
    prepare(actions(el("MsgActionElement", el("MessageElement", "hi")) +
                    el("EmailtoActionElement", data("show never")) + el(kCmd, command("show cmd"))));
    EXPECT_EQ(call_home_ds_action_do(copy_), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"show cmd"}));
    wob::test::TraceCapture trace;
    // The third action still holds "show cmd", so the count below would become 2 if an unknown
    // kind ran its elements anyway.
    action(2)->kind = 9;
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(2)), 0);
    // Put back before TearDown frees the copy, so that the kind again fits the part that was
    // filled.
    action(2)->kind = DS_ACTION_CMD;
    EXPECT_TRUE(trace.contains("action type 9 invalid"));
    EXPECT_EQ(commands().size(), 1u);
}

// --- scripts --------------------------------------------------------------------------

TEST_F(RunTest, ScriptGetsItsTypeAndExpandedText) {
    ASSERT_NE(call_home_ds_env_var_add("ds_v", "Gi0/1"), nullptr);
    // The quotes around $ds_v belong to the script and stay: only the reference is replaced,
    // giving print('Gi0/1').
    prepare(actions(el(kExec, el("ExecutableType", "PYTHON") + el("ExecutableName", "s") +
                                  "<![CDATA[print('$ds_v')]]>") +
                    el(kCmd, command("show after"))));
    EXPECT_EQ(call_home_ds_action_do(copy_), 0);
    const std::vector<nos::Request> log = nos::log();
    // One request for the whole script and one for the command of the next action, in list order.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (nos::Request{nos::Kind::Script, "print('Gi0/1')", DS_SCRIPT_PYTHON, -1}));
    EXPECT_EQ(log[1].text, "show after");
    nos::set_script_result(7);
    // The script's own result comes back unchanged as the action's result.
    EXPECT_EQ(call_home_ds_action_entry_do(copy_, action(0)), 7);
    // A script with every field zero has no text to run and gives 1, as does a null pointer.
    ds_script_t none{};
    EXPECT_EQ(call_home_ds_script_run(&none), 1);
    EXPECT_EQ(call_home_ds_script_run(nullptr), 1);
}

// --- requisites -----------------------------------------------------------------------

// A requisite runs on an empty copy, without qualifier: its elements in
// order, its group once even where it names a captured variable.
TEST_F(RunTest, RequisiteRun) {
    answer("show q", "a=1\na=2\n");
    // Installed by hand and not through prepare(): call_home_ds_requisite_do makes its own copy,
    // and the fixture's copy_ stays null.
    info_ = parse_signature("42", qualifier("a=([0-9])", " SaveMatches=\"all\"") +
                                      el("Prerequisite", command("pre 1") + command("pre 2")) +
                                      actions(el(kCmd, command("pre 1") + group(repeated("pre $ds_a")) +
                                                           command("pre 2", " Regexp=\"(x)\" ActionsDone=\"true\"") +
                                                           command("pre 3"))));
    ASSERT_EQ(call_home_ds_content_reparse(info_), 0);
    wob::ds::test::vars::install(info_);
    // The requisite is an action of the installed signature itself, handed over as it stands.
    EXPECT_EQ(call_home_ds_requisite_do(&info_->content->prereq), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"pre 1", "pre 2"}));
    EXPECT_EQ(call_home_ds_requisite_do(static_cast<ds_action_t *>(qel_queue_peek_head(&info_->content->actions.queue))),
              0);
    // The log goes on from the first call, so the first two entries are repeated here. No
    // qualifier ran, so ds_a has no values: the group runs once and "pre $ds_a" goes out as
    // written. "pre 3" runs because ActionsDone="true" on "pre 2" does not end the list.
    EXPECT_EQ(commands(), (std::vector<std::string>{"pre 1", "pre 2", "pre 1", "pre $ds_a", "pre 2", "pre 3"}));
    // One TTY for each of the two calls.
    EXPECT_EQ(nos::opens(), 2);
    EXPECT_EQ(call_home_ds_requisite_do(nullptr), 1);
    wob::ds::fail_allocations_after(0);
    // With the first allocation failing the result is 1, the same as for a null requisite, and not
    // the 2 that the slot run gives.
    EXPECT_EQ(call_home_ds_requisite_do(&info_->content->prereq), 1);
    wob::ds::fail_allocations_after(-1);
}

// --- many runs at once ----------------------------------------------------------------

// Copies are made one at a time (the clone step holds the all-lock); their
// runs go on together, each with its own cache, captures and outputs.
TEST_F(RunTest, ManyRunsAtOnce) {
    wob::test::name_time_zone();
    answer("show q", "a=1\na=2\n");
    answer("show a", "x");
    // The first action runs one command for each captured value, the second fills two slots from a
    // single run of "show a".
    info_ = parse_signature("42", qualifier("a=([0-9])", " SaveMatches=\"all\"") +
                                      actions(el(kCmd, group(repeated("show $ds_a"))) +
                                              el(kCh, data("show a") + data("show a", " Rerun=\"false\""))));
    ASSERT_EQ(call_home_ds_content_reparse(info_), 0);
    wob::ds::test::vars::install(info_);
    std::mutex clone_lock;
    std::vector<std::thread> threads;
    // Starts at -1, so a thread that never stored a result is noticed. Each thread writes only its
    // own entry, and the entries are read after the joins, so no lock is needed.
    std::vector<int> results(8, -1);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                // A new copy for every round: captures and cache start empty, so nothing can be
                // reused from the round before.
                ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
                {
                    std::lock_guard<std::mutex> lock(clone_lock);
                    ds_event_sig_t *s = &info_->content->event_sigs[0];
                    call_home_ds_event_fill(copy, s);
                    call_home_ds_action_fill(copy, s);
                    call_home_ds_action_regexp_var_update(&copy->actions, &copy->qualify.regexp_groups);
                }
                uint8_t qualified = 0;
                // The copy's two actions, in the order in which the signature lists them.
                auto *cmd = static_cast<ds_action_t *>(qel_queue_peek_head(&copy->actions.queue));
                auto *ch = static_cast<ds_action_t *>(qel_queue_get_next(cmd));
                int rc = call_home_ds_event_qualify_run(copy, &copy->qualify, &qualified);
                // The first failure stays in rc and the later steps are skipped.
                rc = rc != 0 ? rc : call_home_ds_action_entry_do(copy, cmd);
                ds_action_output_t out{};
                rc = rc != 0 ? rc : ds_action_run_and_save_output(copy, &out, &ch->part.callhome.elements);
                // 99 marks a run in which each step gave 0 but the number of slots was wrong.
                if (rc == 0 && out.count != 2) rc = 99;
                // Also reached after a failed step, when out is still all zero.
                ds_action_output_clean(&out);
                call_home_ds_cb_notify_free(copy);
                // Stored at the first failure, with which the thread ends, or after the tenth
                // round; a thread that gets through leaves 0.
                if (rc != 0 || round == 9) results[t] = rc;
                if (rc != 0) return;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(8, 0));
    size_t ones = 0, twos = 0, as = 0;
    for (const std::string &c : commands()) {
        // Each comparison adds 1 or 0.
        ones += c == "show 1";
        twos += c == "show 2";
        as += c == "show a";
    }
    // 8 threads x 10 rounds = 80 runs, each asking "show 1" once and "show 2" once. Captures mixed
    // up between runs would shift the two counts.
    EXPECT_EQ(ones, 80u);
    EXPECT_EQ(twos, 80u);
    EXPECT_EQ(as, 80u);  // once per run: the second element reused it
    EXPECT_EQ(nos::open_ttys(), 0);
}

}  // namespace
