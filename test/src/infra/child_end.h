// How a test process that ran one case ended, read from its wait status and
// its result slot. Shared by the child runner, the remote runner and the
// stand-in agent, which depends on nothing else of libpym.
#pragma once

#include <pym/pym.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace pym {

enum class EndKind : uint8_t {
    kFigures,     // exited with 0 after filling its slot: the slot's figures count
    kNoSlot,      // exited with 0, and had no slot to fill
    kTerminate,   // asked to end its runs (PYM_EXIT_TERMINATE)
    kTerminateAfterFailures,  // asked to end its runs after failures: the slot's figures count
    kRestart,     // asked to be started again (PYM_EXIT_RESTART)
    kCoreDumped,
    kSignal,      // killed by a signal
    kStopped,
    kExitCode,    // another exit code
    kNoFigures,   // exited with 0 and left its slot unset
    kNothingRan,  // its slot says no test case ran
};

struct ChildEnd {
    EndKind kind;
    int pid;
    int value;  // the exit code (kExitCode) or the signal (kCoreDumped, kSignal)
};

// status as waitpid gave it; slot: the child's slot read after its end, or
// NULL when it had none.
ChildEnd classify_child_end(int status, pid_t pid, const pym_results_slot *slot);

// An end that fails the case it ran.
bool is_failure(EndKind kind);

// The line that tells an end without figures: "Process %d requested
// restart", "Did a test case in process %d call exit(0)?", ...; "" for the
// ends with figures.
void describe_child_end(const ChildEnd &end, char *buf, size_t size);

}  // namespace pym
