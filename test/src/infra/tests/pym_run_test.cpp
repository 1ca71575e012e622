// Test programs run as subprocesses: each row gives the program, its
// arguments, the expected exit code and the golden file of its stdout.
#include "program_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pym::test::golden;
using pym::test::normalise;
using pym::test::run_program;
using ::testing::HasSubstr;
using ::testing::Not;

struct Row {
    const char *name;  // test name and golden file
    const char *program;
    std::vector<std::string> args;
    int code;
    const char *golden = nullptr;  // another row's golden file
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class GoldenRun : public ::testing::TestWithParam<Row> {};

TEST_P(GoldenRun, OutputAndCode) {
    const Row &row = GetParam();
    auto r = run_program(row.program, row.args);
    const std::string out = normalise(r.out);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, row.code) << out << r.err;
    EXPECT_EQ(out, golden(row.golden ? row.golden : row.name, out)) << r.err;
}

const std::string long_name = std::string(128, 'n') + "y";

const Row kRows[] = {
    // Selection and the command line.
    {"select_all", "select_prog", {"all"}, 0},
    {"select_all_upper", "select_prog", {"ALL"}, 0, "select_all"},
    {"select_all_prefix", "select_prog", {"a"}, 0, "select_all"},
    {"select_exact_first", "select_prog", {"f1", "leaf"}, 0},
    {"select_prefix", "select_prog", {"f1", "lea"}, 0},
    {"select_invalid_name", "select_prog", {"all", "nosuch"}, 1},
    {"help", "select_prog", {"-h"}, 1},
    {"help_depth", "select_prog", {"-h", "2", "all"}, 1},
    {"help_path", "select_prog", {"-h", "f1"}, 1},
    {"no_path", "select_prog", {}, 1},
    {"invalid_option", "select_prog", {"-z", "all"}, 1},
    {"repeat_zero", "select_prog", {"-q", "-x", "0", "f1", "leaf"}, 0},
    {"repeat_capped", "select_prog", {"-q", "-x", "100001", "f1", "leaf"}, 0},
    {"repeat_two", "select_prog", {"-x", "2", "f1 leaf"}, 0},
    {"perf_over_basic", "select_prog", {"-p", "f1"}, 2},
    {"basic_over_perf", "select_prog", {"-b", "f2"}, 2},
    {"explicit_target", "select_prog", {"f2", "explicit"}, 0},
    {"explicit_in_folder", "select_prog", {"f2"}, 0},
    {"threads_under_one", "select_prog", {"-q", "-T", "0", "f1", "leaf"}, 0},
    // Fixtures, fixture variables and cookies.
    {"fixtures_eight", "fixtures_prog", {"eight"}, 0},
    {"fixtures_third_fails", "fixtures_prog", {"third"}, 3},
    {"fixtures_null_setup", "fixtures_prog", {"nullsetup"}, 0},
    {"fixtures_leftover", "fixtures_prog", {"leftover"}, 3},
    {"fixtures_set_twice", "fixtures_prog", {"twice"}, 3},
    {"fixtures_vars_up", "fixtures_prog", {"vars"}, 3},
    {"fixtures_cookie", "fixtures_prog", {"cookie"}, 3},
    // Verdicts and counters.
    {"folder_fail", "verdicts_prog", {"folder_fail"}, 3},
    {"folder_fail_quiet", "verdicts_prog", {"-q", "folder_fail"}, 3},
    {"expect_failure", "verdicts_prog", {"expect"}, 3},
    {"log_error_passes", "verdicts_prog", {"log_error"}, 0},
    {"pass_early", "verdicts_prog", {"pass_early"}, 0},
    {"checkpoint_then_next", "verdicts_prog", {"next"}, 3},
    {"strict", "verdicts_prog", {"-s", "next"}, 3},
    {"assert_stops_run", "verdicts_prog", {"stop"}, 3},
    {"token_helper", "verdicts_prog", {"token"}, 3},
    {"no_token", "verdicts_prog", {"no_token"}, 0},
    // A failure is never reported as a success: with the catch flag alone,
    // or from a case that ends the program with exit(0) (c never runs).
    {"catch_without_expect", "verdicts_prog", {"catch_alone"}, 3},
    {"exit0_between_cases", "verdicts_prog", {"exits"}, 3},
    // Another exit code says so; a run inside a case leaves the outer one
    // armed; a forked child of a case and a terminate exit as they like.
    {"exit7_in_case", "verdicts_prog", {"exit7"}, 3},
    {"exit0_after_nested_run", "verdicts_prog", {"nested"}, 3},
    {"fork_child_exit0", "verdicts_prog", {"fork"}, 0},
    {"terminate_top_level", "verdicts_prog", {"term"}, 100},  // PYM_EXIT_TERMINATE
    // The main thread's end (after a failure; c never runs), its cancel and
    // a quick_exit are caught as an exit(0) is.
    {"pthread_exit_after_failure", "verdicts_prog", {"pthread_exit"}, 3},
    {"cancel_main_thread", "verdicts_prog", {"cancel"}, 3},
    {"quick_exit0_in_case", "verdicts_prog", {"quick_exit"}, 3},
    // Command-line variables.
    {"vars_pairs", "vars_prog", {"-D", "days=31:color=red", "show"}, 0},
    {"vars_hex", "vars_prog", {"-D", "flag=0xFF00ABCD:delta=-28", "show"}, 0},
    {"vars_first_without_eq", "vars_prog", {"-D", "days:color=red", "show"}, 0},
    {"vars_empty_name", "vars_prog", {"-D", "=5:days=2", "show"}, 0},
    {"vars_long_name", "vars_prog", {"-D", long_name + "=7", "show"}, 0},
    {"vars_two_lists", "vars_prog", {"-D", "days=1", "-D", "color=blue", "show"}, 0},
    {"vars_long_value", "vars_prog", {"inject"}, 0},
    {"vars_mandatory", "vars_prog", {"needs"}, 3},
};

INSTANTIATE_TEST_SUITE_P(Programs, GoldenRun, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Programs that make shared-memory segments, in a private mount namespace
// whose tunables file gives the program (and its re-executed children) the
// same shared-memory root.
class IsolatedRun : public ::testing::TestWithParam<Row> {};

TEST_P(IsolatedRun, OutputAndCode) {
    const Row &row = GetParam();
    auto r = pym::test::run_program_isolated(row.program, row.args);
    const std::string out = normalise(r.out);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, row.code) << out << r.err;
    EXPECT_EQ(out, golden(row.golden ? row.golden : row.name, out)) << r.err;
}

// Thread groups of concurrent folders (notes sorted after the run); every
// concurrent folder has its result segment.
const Row kThreadRows[] = {
    {"threads_tasks", "threads_prog", {"-q", "mt"}, 0},
    {"threads_sequence", "threads_prog", {"mtseq"}, 0},
    {"threads_override_folder", "threads_prog", {"-q", "-T", "2", "plain"}, 0},
    {"threads_override_leaf", "threads_prog", {"-q", "-T", "3", "plain", "a"}, 0},
    {"threads_create_fails", "threads_prog", {"-q", "hook"}, 3},
    {"threads_assert", "threads_prog", {"-q", "failing"}, 3},
    {"threads_perf_only", "threads_prog", {"-p", "mt"}, 2},
    {"threads_result_segment", "threads_prog", {"-q", "seg"}, 0},
    // A case whose thread ends fails, and the run goes on to its summary;
    // helper threads that a case starts and ends pass.
    {"threads_pthread_exit", "threads_prog", {"-q", "texit"}, 3},
    {"threads_cancel", "threads_prog", {"-q", "tcancel"}, 3},
};

INSTANTIATE_TEST_SUITE_P(Threads, IsolatedRun, ::testing::ValuesIn(kThreadRows),
                         [](const auto &info) { return std::string(info.param.name); });

const Row kProcessRows[] = {
    {"mp_pass", "mproc_prog", {"mp", "pass"}, 0},
    {"mp_fail", "mproc_prog", {"mp", "fail"}, 3},
    {"mp_exit0", "mproc_prog", {"mp", "exit0"}, 3},
    {"mp_restart", "mproc_prog", {"mp", "restart"}, 0},
    {"mp_terminate", "mproc_prog", {"mp", "term"}, 0},
    // What failed before a terminate reaches the parent through the slot.
    {"mp_terminate_after_failure", "mproc_prog", {"mpterm", "body"}, 3},
    {"mp_terminate_in_teardown_after_failure", "mproc_prog", {"mpterm", "teardown"}, 3},
    {"mp_terminate_from_thread_after_failure", "mproc_prog", {"mpterm", "thread"}, 3},
    {"mp_terminate_expecting_failure", "mproc_prog", {"mpterm", "expect"}, 3},
    // A case whose thread ended counts too, and leaves no record behind for
    // the count of the cases still running.
    {"mp_terminate_after_thread_end", "mproc_prog", {"mpterm", "tend"}, 3},
    {"mp_killed", "mproc_prog", {"-q", "mp", "kill"}, 3},
    {"mp_segv", "mproc_prog", {"-q", "mp", "segv"}, 3, "mp_killed"},
    {"mp_garbage_slot", "mproc_prog", {"mp", "garbage"}, 3},
    {"mp_truncated", "mproc_prog", {"mp", "many"}, 3},
    {"mp_planted_segment", "mproc_prog", {"-q", "plant"}, 0},
    {"mp_process_flag", "mproc_prog", {"-P", "mtp"}, 0},
    // A child that runs no case, or cannot find its own, fails that case.
    {"mp_nested", "mproc_prog", {"nest"}, 3},
    {"mp_lost_target", "mproc_prog", {"outer"}, 3},
    // Injected variables: none with a blank reaches a child; the set is
    // changed and read across threads (a race shows under the sanitizers).
    {"vars_injected_blank", "mproc_prog", {"-q", "inj"}, 0},
    {"vars_across_threads", "mproc_prog", {"-q", "-D", "base=1", "vrace"}, 0},
};

INSTANTIATE_TEST_SUITE_P(MultiProcess, IsolatedRun, ::testing::ValuesIn(kProcessRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The event checker's failures, logged into the running case.
const Row kEventCheckerRows[] = {
    {"evc_pass", "evc_prog", {"evc", "pass"}, 0},
    {"evc_failures", "evc_prog", {"evc"}, 0},
};

INSTANTIATE_TEST_SUITE_P(EventChecker, IsolatedRun, ::testing::ValuesIn(kEventCheckerRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Groups of 2 and 3 tasks take the slots 0-4 of one segment, task numbers
// from 1 in each group; the threads print in any order.
TEST(MultiProcessSlots, TasksAndSlotsAcrossGroups) {
    auto r = pym::test::run_program_isolated("mproc_prog", {"-q", "-trace-forks", "two"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> lines;
    std::istringstream in(normalise(r.out));
    // The program's path varies with the build tree: compared from -fork_id.
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(" -fork_id");
        if (line.rfind("----> EXEC:", 0) == 0 && at != std::string::npos)
            lines.push_back(line.substr(at));
    }
    std::sort(lines.begin(), lines.end());
    const std::string tail = " -shm_res pym_res.<pid>.1 -spawn_count 1 -q two ";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         " -fork_id 1 -shm_results_slot_id 0" + tail + "a ",
                         " -fork_id 1 -shm_results_slot_id 2" + tail + "b ",
                         " -fork_id 2 -shm_results_slot_id 1" + tail + "a ",
                         " -fork_id 2 -shm_results_slot_id 3" + tail + "b ",
                         " -fork_id 3 -shm_results_slot_id 4" + tail + "b ",
                     }));
    EXPECT_THAT(r.out, Not(HasSubstr("left in /dev/shm")));
}

// The child of a threaded parent whose program cannot be executed says so
// once, with plain writes: nothing the parent had buffered comes out twice.
TEST(MultiProcessExec, FailureReportedOnceByTheChild) {
    auto r = pym::test::run_program_isolated("mproc_prog", {"mp", "pass"}, "/nonexistent/mproc_prog");
    const std::string out = normalise(r.out);
    EXPECT_EQ(r.exit_code, 3) << out << r.err;
    EXPECT_EQ(out, golden("mp_exec_fails", out)) << r.err;
}

// Figures depend on the clock: matched by pattern. The comparisons leave wide
// margins; a run in which the machine stalled one sample past them is tried again.
bool comparisons_hold(const std::string &out) {
    return out.find("is over 10% past the ref throughput") != std::string::npos &&
           out.find("below the ref throughput") == std::string::npos;
}

TEST(PerfRun, FiguresAndComparisons) {
    pym::test::ProgramResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = run_program("perf_prog", {"all"});
        if (comparisons_hold(r.out)) break;
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string &out = r.out;
    // The exact forms are the figure-line test's; a preempted stop may give a
    // few milliseconds here.
    EXPECT_THAT(out, ::testing::ContainsRegex("PERF instant:\n     1000 ops in "));
    EXPECT_THAT(out, HasSubstr("Warning: pym_start_perf() called with null desc\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("PERF :\n     0 none in [^\n]*[ (]0/sec, 0 usec/op\\)\n"));
    EXPECT_THAT(out, HasSubstr("pym_stop_perf: called without an qel_start_perf()\n"));

    EXPECT_THAT(out, ::testing::ContainsRegex(
                         "COMP PERF faster\n"
                         "     REF reference: 1000 ops in [0-9]+ ms \\([0-9]+/sec, [0-9]+ usec/op\\)\n"
                         "     ALT alternative: 3000 ops in [0-9]+ ms \\([0-9]+/sec, [0-9]+ usec/op\\)"
                         " => \\+[0-9]+%\n"
                         "---> ##### ERROR\n"
                         "     Alt throughput \\([0-9]+\\) is over 10% past the ref throughput "
                         "\\([0-9]+\\)\n"
                         "     test/src/infra/pym:pds_check\\(\\)\n"
                         "logged=1\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("COMP PERF slower\n[^\n]*\n[^\n]* => [-+][0-9]+%\n"
                                              "logged=0\n"));
    EXPECT_THAT(out, Not(HasSubstr("below the ref throughput")));

    // No percentage and no limit when the reference did no operation.
    EXPECT_THAT(out, ::testing::ContainsRegex("COMP PERF zero\n"
                                              "     REF reference: 0 ops in [^\n]*\n"
                                              "     ALT alternative: 100 ops in [^\n]*usec/op\\)\n"));
    EXPECT_THAT(out, HasSubstr("Already 2 samples for performance data set zero"));
}

}  // namespace
