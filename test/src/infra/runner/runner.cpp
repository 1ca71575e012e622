// pym_run: the command line, the selection, the recursive runner and verdicts.
#include "cmdline.h"
#include "out_buffer.h"
#include "process.h"
#include "fixture.h"
#include "perf.h"
#include "report.h"
#include "runner.h"
#include "tree.h"
#include "variables.h"
#include "select.h"

#include <qel/qel_thread.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace pym {

namespace {

void call_body(pym_run_record_ *rec) { rec->tc->body(); }

bool is_concurrent(const pym_test_case_ *tc) {
    return tc->mode != Mode::kPlain || tc->threaded_children;
}

void run_leaf_body(pym_run_record_ *rec) {
    print_case_header(rec);
    token_set(rec);
    rec->phase = kPhaseBody;
    if (run_guarded(rec, call_body, rec)) rec->phase = kPhaseDone;
    token_set(nullptr);
    qel_thread_may_yield();
}

void note_phase(pym_run_record_ *rec) {
    if (rec->phase != kPhaseDone) rec->failed.store(true);
}

// The case's verdict from what it has so far; an expected failure that did
// not come is reported.
bool verdict(pym_run_record_ *rec) {
    const bool failed = rec->failed.load();
    if (!rec->expect_failure.load()) return !failed;
    if (failed || rec->catch_success.load()) return true;
    report_failure(rec, {kUnexpectedSuccess, "FAIL (did not fail as expected)", nullptr, nullptr,
                         0, nullptr});
    return false;
}

void print_passed(pym_run_record_ *rec) {
    OutBuffer out;
    out.add("     PASSED");
    if (rec->catch_success.load())
        out.add(" (unexpected success caught as expected)");
    else if (rec->expect_failure.load())
        out.add(" (failed as expected)");
    const uint32_t n = rec->checkpoints.load();
    if (n >= 2) out.add(" (%d checkpoints)", static_cast<int>(n));
    out.add("\n");
    out.flush();
}

// The suite's own top record is not a test case: it is not counted.
bool counted(const pym_test_case_ *tc) { return tc != &tc->suite->top; }

// Counts a verdict: a pass takes back the failure that the case's start
// counted (and, for a folder, its execution); a failure fails the folder
// above. Under the suite's running_mutex.
void count_verdict(pym_run_record_ *rec, bool passed) {
    pym_test_case_ *tc = rec->tc;
    pym_suite_ *s = tc->suite;
    if (passed && counted(tc)) {
        s->failed.fetch_sub(1);
        if (is_folder(tc)) s->executed.fetch_sub(1);
    } else if (!passed && rec->parent) {
        rec->parent->failed.store(true);
    }
    s->checkpoints.fetch_add(rec->checkpoints.load());
}

// Not inline in run_case: a failed check jumps across its frame, which may
// hold nothing with a destructor.
void start_running(pym_run_record_ *rec) {
    pym_suite_ *s = rec->tc->suite;
    const std::lock_guard<std::mutex> lock(s->running_mutex);
    rec->running_prev = s->running_last;
    if (s->running_last) s->running_last->running_next = rec;
    s->running_last = rec;
}

void unlink_running(pym_run_record_ *rec) {
    pym_suite_ *s = rec->tc->suite;
    if (rec->running_prev) rec->running_prev->running_next = rec->running_next;
    if (rec->running_next)
        rec->running_next->running_prev = rec->running_prev;
    else
        s->running_last = rec->running_prev;
}

// An assert on the thread that called pym_run leaves its cases unfinished,
// their records gone with the frames it jumped over: not read again. Only
// they can be running then, as the thread runs a leaf or a fixture only
// while no thread of a concurrent folder runs.
void drop_running(pym_suite_ *s) {
    const std::lock_guard<std::mutex> lock(s->running_mutex);
    s->running_last = nullptr;
}

// A case that an unwind leaves (a pthread_exit or a cancel of its thread, an
// exception): its record goes with its frame, counted as failed, and the
// thread acts for no record. Its teardown is not run: the thread or the run
// is on its way out.
void drop_unfinished(pym_run_record_ *rec) {
    token_set(nullptr);
    pym_suite_ *s = rec->tc->suite;
    {
        const std::lock_guard<std::mutex> lock(s->running_mutex);
        count_verdict(rec, false);
        unlink_running(rec);
    }
    vars_free(rec);
}

void finish(pym_run_record_ *rec) {
    pym_test_case_ *tc = rec->tc;
    pym_suite_ *s = tc->suite;
    const bool passed = verdict(rec);
    {
        const std::lock_guard<std::mutex> lock(s->running_mutex);
        count_verdict(rec, passed);
        unlink_running(rec);
    }
    if (passed && !is_folder(tc) && s->verbosity > 0) print_passed(rec);
    vars_free(rec);
}

// Setup, then the body or the children, then the teardown.
void run_phases(pym_run_record_ *rec, uint32_t types) {
    pym_test_case_ *tc = rec->tc;
    const bool fixtures = has_fixtures(tc);
    if (fixtures) {
        exec_setup(rec);
        note_phase(rec);
    }
    if (rec->phase == kPhaseDone) {
        if (!is_folder(tc))
            run_leaf_body(rec);
        else if (is_concurrent(tc))
            run_concurrent_children(rec, types);
        else
            run_children(rec, types);
        note_phase(rec);
    }
    if (fixtures) {
        exec_teardown(rec);
        note_phase(rec);
    }
}

// An exit() from a case would end the program with the case's status, 0
// passing a run that did not finish: while the cases run, an exit handler
// ends this process as failed instead, saying how the case exited. In a
// child process the parent tells such an exit by its code or the slot left
// unfilled.
std::atomic<pid_t> g_guarded_process{0};
// The suite a child process runs its case of: a terminate from any of its
// threads fills the slot from it.
std::atomic<pym_suite_ *> g_child_suite{nullptr};

void exit_from_case(int status, void *) {
    if (g_guarded_process.load() != getpid()) return;
    std::fflush(nullptr);
    const int pid = static_cast<int>(getpid());
    const int code = status & 0xff;  // what a parent would read
    print_child_end(code == 0 ? ChildEnd{EndKind::kNoFigures, pid, 0} : ChildEnd{EndKind::kExitCode, pid, code});
    std::fflush(nullptr);
    _exit(PYM_RUN_FAILED);
}

// quick_exit runs only its own handlers, and tells them no status.
void quick_exit_from_case() { exit_from_case(0, nullptr); }

bool register_exit_handlers() {
    const bool on_exit_registered = on_exit(exit_from_case, nullptr) == 0;
    (void)at_quick_exit(quick_exit_from_case);
    return on_exit_registered;
}

// Arms the exit handler, or in a child process names its suite, while the
// cases run; then puts back what was there before (a pym_run inside a case
// leaves the outer run's as it found it), once the cases have returned or an
// exception leaves them. A pthread_exit or a cancel of this thread unwinds
// through here before the C library's exit(0): the handler stays armed for
// that. It is told from an exception by having no exception_ptr (it is no
// C++ exception); uncaught_exceptions() cannot tell it, as a case's handler
// that rethrows it leaves it counted.
class ExitGuard {
public:
    explicit ExitGuard(pym_suite_ *s) : child_(s->proc_num != 0) {
        if (child_) {
            previous_suite_ = g_child_suite.exchange(s);
            return;
        }
        static const bool registered = register_exit_handlers();
        armed_ = registered;
        if (armed_) previous_pid_ = g_guarded_process.exchange(getpid());
    }
    ~ExitGuard() {
        if (child_)
            g_child_suite.store(previous_suite_);
        else if (armed_ && !thread_ending_)
            g_guarded_process.store(previous_pid_);
    }
    ExitGuard(const ExitGuard &) = delete;
    ExitGuard &operator=(const ExitGuard &) = delete;

    void thread_ending() { thread_ending_ = true; }

private:
    bool child_;
    bool armed_ = false;
    bool thread_ending_ = false;
    pid_t previous_pid_ = 0;
    pym_suite_ *previous_suite_ = nullptr;
};

// Runs the top folder repeat times; an assert on this thread jumps back here.
void run_repeats(pym_suite_ *s) {
    if (sigsetjmp(s->jump, 0) != 0) {
        drop_running(s);
        return;
    }
    for (uint32_t r = 1; r <= s->repeat; ++r) {
        s->current_repeat = r;
        if (s->repeat > 1 && s->verbosity != 0)
            std::printf("\n---------------- RUN #%d/%d ----------------\n\n", static_cast<int>(r),
                        static_cast<int>(s->repeat));
        run_case(nullptr, &s->top, s->types, 0, 0);
    }
}

void apply_options(pym_suite_ *s, const CommandLine &cl) {
    if (cl.verbosity >= 0) s->verbosity = cl.verbosity;
    s->types = cl.types;
    s->strict = cl.strict;
    s->process_flag = cl.process_flag;
    s->trace_forks = cl.trace_forks;
    s->proc_num = cl.fork_id;
    s->slot_index = cl.slot_index;
    s->spawn_count = cl.spawn_count;
    s->seq = cl.seq;
    s->node_num = cl.node_num;
    s->thread_override = static_cast<uint16_t>(cl.threads);
    if (!cl.shm_res.empty()) s->shm_res = strdup(cl.shm_res.c_str());
    for (const auto &list : cl.var_lists) parse_nvp_list(s, list.c_str());
    s->repeat = cl.repeat < 1 ? 1 : cl.repeat > 100000 ? 100000 : static_cast<uint32_t>(cl.repeat);
}

// Everything up to the run itself: 1 when the run ends here.
pym_test_case_ *prepare(pym_suite_ *s, const CommandLine &cl, int *code) {
    *code = PYM_RUN_INVALID_ARGS;
    const char *program = s->program;
    if (cl.invalid_option) {
        print_usage(program, "Error: Invalid option");
        return nullptr;
    }
    if (cl.threads_error) print_usage(program, "Error: <threads> must be > 0");
    apply_options(s, cl);
    if (!cl.has_path()) {
        if (cl.help) {
            print_usage(program, nullptr);
        } else {
            print_usage(program, "Select test case pathname");
            print_tree(s, 0);
        }
        return nullptr;
    }
    size_t bad = 0;
    pym_test_case_ *target = select_path(s, cl.words, cl.path_begin, &bad);
    if (!target) {
        char msg[400];
        std::snprintf(msg, sizeof msg, "Invalid test case name: %s", cl.words[bad].c_str());
        print_usage(program, msg);
        return nullptr;
    }
    mark_selection(s, target, s->thread_override);
    if (cl.help) {
        if (target == s->all) s->all->on_path = s->all->target = false;
        print_tree(s, cl.help_depth);
        return nullptr;
    }
    *code = PYM_RUN_SUCCESS;
    return target;
}

int run(pym_suite_ *s, int argc, char **argv) {
    const CommandLine cl = parse_command_line(argc, argv);
    s->program = strdup(cl.words.empty() ? "qel" : cl.words[0].c_str());
    s->pid = getpid();
    s->main_thread = pthread_self();
    if (!s->mutex_ready) {
        int rc = pthread_mutex_init(&s->mutex, nullptr);
        if (rc != 0) {
            std::printf("%s cannot init mutex, rc=%d\n", "pym_run", rc);
            return PYM_RUN_INVALID_ARGS;
        }
        s->mutex_ready = true;
    }
    int code = PYM_RUN_SUCCESS;
    pym_test_case_ *target = prepare(s, cl, &code);
    if (!target) {
        vars_destroy(s);
        return code;
    }
    // Only a number given on the command line replaces the case's own (0
    // is no node number): a remote case sends its number to the agent.
    if (s->node_num != 0) target->node_num = s->node_num;
    s->start_ms = pym_get_time();
    s->executed = 0;
    s->failed = 0;
    s->checkpoints = 0;
    {
        ExitGuard guard(s);
        try {
            run_repeats(s);
        } catch (...) {
            if (!std::current_exception()) guard.thread_ending();
            throw;
        }
    }
    if (s->proc_num != 0) {
        const int child_code = child_run_end(s, target);
        if (child_code >= 0) {
            vars_destroy(s);
            pds_free(s);
            free_failures(s);
            return child_code;
        }
    }
    vars_destroy(s);
    if (s->executed.load() == 0) {
        std::printf("There is no test case matching the test type\n");
        pds_free(s);
        free_failures(s);
        return PYM_RUN_NOTHING_SELECTED;
    }
    print_summary(s);
    pds_free(s);
    free_failures(s);
    if (s->verbosity > 0)
        std::printf("\nElapsed time = %llu ms\n\n",
                    static_cast<unsigned long long>(pym_get_time() - s->start_ms));
    return s->failed.load() > 0 ? PYM_RUN_FAILED : PYM_RUN_SUCCESS;
}

}  // namespace

void release_exit_guard() { g_guarded_process.store(0); }

pym_suite_ *running_child_suite() { return g_child_suite.load(); }

void settle_running_cases(pym_suite_ *s) {
    // Held until the process ends: no case starts or ends after this count.
    s->running_mutex.lock();
    // Newest first: a case's children are counted before it.
    for (pym_run_record_ *r = s->running_last; r; r = r->running_prev) count_verdict(r, verdict(r));
}

void run_children(pym_run_record_ *folder, uint32_t types) {
    const bool counted = folder->tc->selected;
    for (pym_test_case_ *c = first_child(folder->tc); c; c = next_sibling(c)) {
        if (!c->on_path && !c->selected) continue;
        const uint16_t count = counted ? c->seq_count : 1;
        for (uint16_t i = 1; i <= count; ++i)
            run_case(folder, c, types, count == 1 ? 0 : i, folder->task);
    }
}

void run_case(pym_run_record_ *parent, pym_test_case_ *tc, uint32_t types, uint16_t seq,
              uint16_t task) {
    if (!is_folder(tc) && !(tc->type & types) && !tc->target) return;
    pym_suite_ *s = tc->suite;
    pym_run_record_ rec{};
    rec.parent = parent;
    rec.tc = tc;
    rec.phase = kPhaseDone;
    rec.seq = seq;
    rec.task = task;
    rec.last_setup = -1;
    rec.owner = pthread_self();
    if (counted(tc)) {
        s->executed.fetch_add(1);
        s->failed.fetch_add(1);
    }
    start_running(&rec);
    // The handler holds nothing with a destructor: an assert on the thread
    // that called pym_run may jump across this frame.
    try {
        run_phases(&rec, types);
    } catch (...) {
        drop_unfinished(&rec);
        throw;  // a thread's end must unwind on, or the thread does not end
    }
    finish(&rec);
}

}  // namespace pym

PYM_API int pym_run(int argc, char **argv, pym_suite *suite) {
    if (argc < 1 || !argv || !suite) {
        pym::print_usage(nullptr, nullptr);
        return PYM_RUN_INVALID_ARGS;
    }
    int code = PYM_RUN_INVALID_ARGS;
    try {
        code = pym::run(suite, argc, argv);
    } catch (const std::bad_alloc &) {
        std::printf("pym_run: out of memory\n");
    }
    std::fflush(stdout);
    return code;
}

PYM_API const char *pym_run_code_to_str(int code) {
    switch (code) {
    case PYM_RUN_SUCCESS: return "success";
    case PYM_RUN_INVALID_ARGS: return "invalid arguments";
    case PYM_RUN_NOTHING_SELECTED: return "no test case was selected";
    case PYM_RUN_FAILED: return "at least one test case failed";
    default: return "unknown";
    }
}
