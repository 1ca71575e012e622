// The recursive runner.
#pragma once

#include "run_record.h"

namespace pym {

// Runs a case with everything below it (runner.cpp).
void run_case(pym_run_record_ *parent, pym_test_case_ *tc, uint32_t types, uint16_t seq,
              uint16_t task);
// Runs the folder's selected children in order, each its count of times in a
// row (sequence numbers 1..count, 0 for a count of 1).
void run_children(pym_run_record_ *folder, uint32_t types);
// Runs the selected children of a concurrent folder (concurrent.cpp).
void run_concurrent_children(pym_run_record_ *folder, uint32_t types);

// Lets an exit that the framework makes while cases run (a process asking
// its parent to end or restart it) pass as it was made.
void release_exit_guard();

// In a child process while its case runs: its suite; else NULL.
pym_suite_ *running_child_suite();

// Counts the cases still running in the process, on any thread, as ended
// with the verdicts they have so far, for a process that ends in their
// midst: none starts or ends after it.
void settle_running_cases(pym_suite_ *s);

}  // namespace pym
