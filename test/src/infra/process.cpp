// Child processes that re-execute the test program on one case, and the end
// of a run in such a child.
#include "process.h"

#include "out_buffer.h"
#include "report.h"
#include "runner.h"
#include "variables.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pym {

namespace {

pthread_mutex_t g_fork_mutex = PTHREAD_MUTEX_INITIALIZER;

// An end that left no figures: a case's exit(0), a thread's end inside a
// case, a child that ran no case.
void add_caught_end(OutBuffer &out, const char *text) {
    out.add("FAILED:  ##### %s\nFAILED\n", text);
}

std::vector<std::string> child_command_line(const ChildRun &run) {
    const pym_suite_ *s = run.tc->suite;
    std::vector<std::string> w{s->program, "-fork_id", std::to_string(run.task)};
    if (run.segment) {
        w.insert(w.end(), {"-shm_results_slot_id", std::to_string(run.slot), "-shm_res",
                           run.segment});
    }
    w.insert(w.end(), {"-spawn_count", std::to_string(run.spawn_count)});
    if (std::string vars = joined_vars(s); !vars.empty()) w.insert(w.end(), {"-D", std::move(vars)});
    if (s->verbosity == 2) w.emplace_back("-d");
    if (s->verbosity == 0) w.emplace_back("-q");
    if (s->strict) w.emplace_back("-s");
    if (run.tc->seq_count > 1) w.insert(w.end(), {"-seq", std::to_string(run.seq)});
    const std::vector<std::string> path = path_words(run.tc);
    w.insert(w.end(), path.begin(), path.end());
    return w;
}

// Async-signal-safe: the child of a threaded process may only exec or _exit.
[[noreturn]] void exec_in_child(char *const *argv) {
    execvp(argv[0], argv);
    const int err = errno;
    char msg[64] = "child execvp failed errno=";
    size_t n = std::strlen(msg);
    char digits[12];
    size_t d = 0;
    unsigned v = static_cast<unsigned>(err);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && d < sizeof digits);
    while (d) msg[n++] = digits[--d];
    msg[n++] = '\n';
    (void)!write(STDOUT_FILENO, msg, n);
    _exit(err);
}

// Forks under the process-wide mutex: the child's pid, or -1 with errno.
pid_t fork_locked(char *const *argv) {
    pthread_mutex_lock(&g_fork_mutex);
    const pid_t pid = fork();
    if (pid == 0) exec_in_child(argv);
    const int err = errno;
    pthread_mutex_unlock(&g_fork_mutex);
    errno = err;
    return pid;
}

// A child that asks to end still reports what failed before: its slot gets
// the figures so far, the cases it leaves counted as they stand. The slot is
// the process's: a thread without a token may ask too.
void fill_slot_before_terminate() {
    pym_suite_ *s = running_child_suite();
    if (!s) return;
    token_set(nullptr);  // adds the checkpoints counted under the token
    settle_running_cases(s);
    results_fill_own_slot(s);
}

}  // namespace

// Each end in one write: the ends of several threads do not interleave.
void print_child_end(const ChildEnd &end) {
    char text[128];
    describe_child_end(end, text, sizeof text);
    OutBuffer out;
    switch (end.kind) {
    case EndKind::kFigures:
    case EndKind::kNoSlot: return;
    case EndKind::kTerminate:
    case EndKind::kTerminateAfterFailures:
    case EndKind::kRestart: out.add("     %s\n", text); break;
    case EndKind::kNoFigures:
    case EndKind::kNothingRan: add_caught_end(out, text); break;
    default: out.add("     ##### %s\nFAILED\n", text); break;
    }
    out.flush();
}

void print_thread_end() {
    char text[128];
    std::snprintf(text, sizeof text, "The thread of a test case in process %d ended inside the case",
                  static_cast<int>(getpid()));
    OutBuffer out;
    add_caught_end(out, text);
    out.flush();
}

bool fork_exec_tc(const ChildRun &run) {
    pym_suite_ *s = run.tc->suite;
    if (s->proc_num != 0) {
        std::printf("   Cannot fork test case from a forked PYM process (not supported)\n");
        return false;
    }
    const std::vector<std::string> words = child_command_line(run);
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    if (s->trace_forks) {
        OutBuffer out;
        out.add("----> EXEC:");
        for (const auto &w : words) out.add("%s ", w.c_str());
        out.add("\n");
        out.flush();
    }
    if (run.slot_ptr) run.slot_ptr->executed = PYM_RESULTS_UNSET;
    // Nothing buffered may reach the child, which would write it again.
    std::fflush(stdout);
    const pid_t pid = fork_locked(argv.data());
    if (pid < 0) {
        const int err = errno;
        std::printf("--> spawn error=%d\n", err);
        std::printf("spawn error\n");
        std::printf("FAILED\n");
        count_failure(run);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::printf("FAILED\n");
            count_failure(run);
            return false;
        }
    }
    pym_results_slot slot{};
    if (run.slot_ptr) std::memcpy(&slot, run.slot_ptr, sizeof slot);
    const ChildEnd end = classify_child_end(status, pid, run.slot_ptr ? &slot : nullptr);
    print_child_end(end);
    return count_child_end(run, end.kind,
                           {slot.executed, slot.failed, slot.checkpoints, slot.summary, slot.summary_len},
                           {run.task, pid, nullptr});
}

void count_failure(const ChildRun &run) {
    pym_suite_ *s = run.tc->suite;
    s->executed.fetch_add(1);
    s->failed.fetch_add(1);
    run.parent->failed.store(true);
}

bool count_child_end(const ChildRun &run, EndKind kind, const Figures &figures,
                     const SummarySource &src) {
    pym_suite_ *s = run.tc->suite;
    switch (kind) {
    case EndKind::kFigures:
    case EndKind::kTerminateAfterFailures:
        s->executed.fetch_add(figures.executed);
        s->failed.fetch_add(figures.failed);
        s->checkpoints.fetch_add(figures.checkpoints);
        if (figures.failed > 0) {
            run.parent->failed.store(true);
            queue_child_report(s, figures.summary, figures.summary_len, src);
        }
        return false;
    case EndKind::kNoSlot:  // without a slot the exit code is all there is
    case EndKind::kTerminate: s->executed.fetch_add(1); return false;
    case EndKind::kRestart: s->executed.fetch_add(1); return true;
    default: count_failure(run); return false;
    }
}

int child_run_end(pym_suite_ *s, pym_test_case_ *target) {
    const uint32_t executed = s->executed.load();
    const uint32_t failed = s->failed.load();
    const uint64_t elapsed = pym_get_time() - s->start_ms;
    if (s->verbosity > 0 || failed > 0) {
        OutBuffer out;
        char where[32];
        std::snprintf(where, sizeof where, "pid=%d", static_cast<int>(getpid()));
        add_child_header(out, target, s->seq, s->proc_num, where);
        add_child_summary(out, executed, failed, s->checkpoints.load(), elapsed);
        out.flush();
    }
    // The parent learns of a lost case from the exit code, not from a slot.
    if (s->lost_target.load()) return PYM_RUN_INVALID_ARGS;
    if (!results_fill_own_slot(s)) return -1;
    return PYM_RUN_SUCCESS;
}

}  // namespace pym

PYM_API int pym_process_exit(int code) {
    if (code != PYM_EXIT_TERMINATE && code != PYM_EXIT_RESTART) return 22;
    try {
        if (code == PYM_EXIT_TERMINATE) pym::fill_slot_before_terminate();
    } catch (...) {
        // The exit code alone tells the parent.
    }
    pym::release_exit_guard();
    std::fflush(stdout);
    std::exit(code);
}
