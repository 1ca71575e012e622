// Child processes that re-execute the test program on one case, and the end
// of a run in such a child.
#include "process.h"

#include "out_buffer.h"
#include "results.h"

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

void path_words(const pym_test_case_ *tc, std::vector<std::string> &words) {
    if (!tc || !tc->name) return;
    path_words(tc->parent, words);
    words.emplace_back(tc->name);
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
    path_words(run.tc, w);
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

void count_failure(pym_suite_ *s, pym_run_record_ *parent) {
    std::printf("FAILED\n");
    s->executed.fetch_add(1);
    s->failed.fetch_add(1);
    parent->failed.store(true);
}

// Adds what a child that exited with 0 reported.
void take_slot(const ChildRun &run, pid_t pid) {
    pym_suite_ *s = run.tc->suite;
    if (!run.slot_ptr) {
        // Without a slot the exit code is all there is.
        s->executed.fetch_add(1);
        return;
    }
    pym_results_slot copy;
    std::memcpy(&copy, run.slot_ptr, sizeof copy);
    if (copy.executed == PYM_RESULTS_UNSET) {
        std::printf("FAILED:  ##### Did a test case in process %d call exit(0)?\n",
                    static_cast<int>(pid));
        count_failure(s, run.parent);
        return;
    }
    if (copy.executed == 0) {
        std::printf("FAILED:  ##### Process %d ran no test case\n", static_cast<int>(pid));
        count_failure(s, run.parent);
        return;
    }
    s->executed.fetch_add(copy.executed);
    s->failed.fetch_add(copy.failed);
    s->checkpoints.fetch_add(copy.checkpoints);
    if (copy.failed > 0) {
        run.parent->failed.store(true);
        queue_child_report(s, copy.summary, copy.summary_len, {run.task, pid, nullptr});
    }
}

}  // namespace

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
        count_failure(s, run.parent);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            count_failure(s, run.parent);
            return false;
        }
    }
    const int p = static_cast<int>(pid);
    if (WIFSIGNALED(status)) {
        if (WCOREDUMP(status))
            std::printf("     ##### Process %d core dumped\n", p);
        else
            std::printf("     ##### Process %d terminated by signal\n", p);
        count_failure(s, run.parent);
        return false;
    }
    if (!WIFEXITED(status)) {
        std::printf("     ##### Process %d terminated\n", p);
        count_failure(s, run.parent);
        return false;
    }
    switch (const int code = WEXITSTATUS(status)) {
    case 0: take_slot(run, pid); return false;
    case PYM_EXIT_TERMINATE:
        std::printf("     Process %d requested termination\n", p);
        s->executed.fetch_add(1);
        return false;
    case PYM_EXIT_RESTART:
        std::printf("     Process %d requested restart\n", p);
        s->executed.fetch_add(1);
        return true;
    default:
        std::printf("     ##### Process %d direct exit() rc=%d\n", p, code);
        count_failure(s, run.parent);
        return false;
    }
}

int child_run_end(pym_suite_ *s, pym_test_case_ *target) {
    const uint32_t executed = s->executed.load();
    const uint32_t failed = s->failed.load();
    const uint64_t elapsed = pym_get_time() - s->start_ms;
    if (s->verbosity > 0 || failed > 0) {
        OutBuffer out;
        char path[2048];
        case_path(target, path, sizeof path, false);
        char seq[32] = "";
        if (s->seq > 0) std::snprintf(seq, sizeof seq, "[SEQ %d]", s->seq);
        out.add("\n%s %s:%s[PROC %d pid=%d]\n", "----", path, seq, s->proc_num,
                static_cast<int>(getpid()));
        if (failed > 0)
            out.add("     SUMMARY: FAILED (pass rate=%d%%)\n",
                    pass_rate(executed, failed));
        else
            out.add("     SUMMARY: PASSED\n");
        add_figure_lines(out, executed, failed, s->checkpoints.load(), elapsed);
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
    std::fflush(stdout);
    std::exit(code);
}
