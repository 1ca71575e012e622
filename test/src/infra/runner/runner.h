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

}  // namespace pym
