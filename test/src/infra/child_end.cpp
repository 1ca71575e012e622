/*
 * Turns a child's wait status and result slot into one EndKind, which the other two functions
 * judge and put into words. The status is read first, and the slot settles the kind only for exit
 * code 0 or a requested termination. No state is kept between calls.
 */
#include "child_end.h"

#include <sys/wait.h>

#include <cstdio>

namespace pym {

ChildEnd classify_child_end(int status, pid_t pid, const pym_results_slot *slot) {
    const int p = static_cast<int>(pid);
    // The core flag means something only for a signalled child. On Linux status 139 is 128 + 11:
    // signal 11 with a core dump.
    if (WIFSIGNALED(status))
        return {WCOREDUMP(status) ? EndKind::kCoreDumped : EndKind::kSignal, p, WTERMSIG(status)};
    if (!WIFEXITED(status)) return {EndKind::kStopped, p, 0};
    switch (const int code = WEXITSTATUS(status)) {
    case 0: break;
    case PYM_EXIT_TERMINATE:
        // A terminating child fills its slot; failures there are not lost.
        if (slot && slot->executed != PYM_RESULTS_UNSET && slot->failed > 0)
            return {EndKind::kTerminateAfterFailures, p, code};
        return {EndKind::kTerminate, p, code};
    case PYM_EXIT_RESTART: return {EndKind::kRestart, p, code};
    default: return {EndKind::kExitCode, p, code};
    }
    // Only exit code 0 gets here. The unset mark is tested before 0, as they are different ends:
    // nothing reported, and a report of no case run.
    if (!slot) return {EndKind::kNoSlot, p, 0};
    const uint32_t executed = slot->executed;
    if (executed == PYM_RESULTS_UNSET) return {EndKind::kNoFigures, p, 0};
    if (executed == 0) return {EndKind::kNothingRan, p, 0};
    return {EndKind::kFigures, p, 0};
}

// kFigures is no failure in itself: the slot may still hold failed cases, which the caller has to
// read. A kind not listed counts as a failure.
bool is_failure(EndKind kind) {
    switch (kind) {
    case EndKind::kFigures:
    case EndKind::kNoSlot:
    case EndKind::kTerminate:
    case EndKind::kTerminateAfterFailures:
    case EndKind::kRestart: return false;
    default: return true;
    }
}

// The signal number is not told, only an exit code: pid 812 with value 3 gives "Process 812 direct
// exit() rc=3".
void describe_child_end(const ChildEnd &end, char *buf, size_t size) {
    const int p = end.pid;
    switch (end.kind) {
    case EndKind::kFigures:
    case EndKind::kNoSlot: std::snprintf(buf, size, "%s", ""); break;
    case EndKind::kTerminate:
    case EndKind::kTerminateAfterFailures:
        std::snprintf(buf, size, "Process %d requested termination", p);
        break;
    case EndKind::kRestart: std::snprintf(buf, size, "Process %d requested restart", p); break;
    case EndKind::kCoreDumped: std::snprintf(buf, size, "Process %d core dumped", p); break;
    case EndKind::kSignal: std::snprintf(buf, size, "Process %d terminated by signal", p); break;
    case EndKind::kStopped: std::snprintf(buf, size, "Process %d terminated", p); break;
    case EndKind::kExitCode: std::snprintf(buf, size, "Process %d direct exit() rc=%d", p, end.value); break;
    case EndKind::kNoFigures: std::snprintf(buf, size, "Did a test case in process %d call exit(0)?", p); break;
    case EndKind::kNothingRan: std::snprintf(buf, size, "Process %d ran no test case", p); break;
    }
}

}  // namespace pym
