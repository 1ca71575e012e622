// Child processes that re-execute the test program on one case.
#pragma once

#include "child_end.h"
#include "run_record.h"
#include "results.h"

namespace pym {

// One start of a case in a child process.
struct ChildRun {
    pym_run_record_ *parent;  // the folder's record
    pym_test_case_ *tc;
    uint16_t seq;
    uint16_t task;
    int slot;                 // -1: no slot
    const char *segment;      // NULL: no segment
    pym_results_slot *slot_ptr;
    int spawn_count;
};

// Runs the case once in a child process and adds its figures to the suite's
// counters: true when the child asked to be started again.
bool fork_exec_tc(const ChildRun &run);

// What a child's slot or a node's result says of the run.
struct Figures {
    uint32_t executed;
    uint32_t failed;
    uint32_t checkpoints;
    const uint8_t *summary;
    uint32_t summary_len;
};

// Prints how a child ended ("     Process %d requested restart", "FAILED:
// ##### Did a test case in process %d call exit(0)?", ...), and "FAILED"
// after an end that fails its case.
void print_child_end(const ChildEnd &end);
// The same form for a thread of this process that ended inside its case (a
// pthread_exit or a cancel): "FAILED:  ##### The thread of a test case in
// process %d ended inside the case" and "FAILED".
void print_thread_end();

// Counts the case as run once and failed, in the suite and its folder.
void count_failure(const ChildRun &run);

// Adds one end of the case's run in a child process or on its node to the
// suite's counters (the figures count for EndKind::kFigures and
// kTerminateAfterFailures; a summary with
// failures is queued as from src): true when it asks to be started again.
bool count_child_end(const ChildRun &run, EndKind kind, const Figures &figures,
                     const SummarySource &src);

// Runs the case once on its node through the agent there, adding the
// figures it sends: true when the process asked to be started again.
bool run_remote(const ChildRun &run);

// The end of a run in a child process: the closing lines and the slot. The
// run's return code, or -1 when the run returns as the parent's does.
int child_run_end(pym_suite_ *s, pym_test_case_ *target);

}  // namespace pym
