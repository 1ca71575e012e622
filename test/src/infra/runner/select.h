// Selection of the case that a run's path names, and the marks it sets.
#pragma once

#include "suite.h"

#include <string>
#include <vector>

namespace pym {

// The case named by words[begin..], matched without regard to case (an equal
// name first, else the first name it begins); NULL with *bad set to the index
// of the word that matched nothing. Marks the path and the target.
pym_test_case_ *select_path(pym_suite_ *s, const std::vector<std::string> &words, size_t begin,
                            size_t *bad);
// Marks the target and what runs below it (the "all" target: every top-level
// entry), and applies a -T override of threads (0: none).
void mark_selection(pym_suite_ *s, pym_test_case_ *target, uint16_t threads);
// Clears the marks of the case and everything below it.
void clear_marks(pym_test_case_ *tc);

}  // namespace pym
