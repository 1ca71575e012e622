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

// Counts the cases still running on rec's chain, rec and the folders above
// it, as ended with the verdicts they have so far, for a run that ends in
// their midst.
void settle_running_cases(pym_run_record_ *rec);

}  // namespace pym
