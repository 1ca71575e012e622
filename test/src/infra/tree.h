// Help: the usage text and the printed tree.
#pragma once

#include "suite.h"

namespace pym {

void print_usage(const char *program, const char *message);
void print_tree(pym_suite_ *s, unsigned depth);

}  // namespace pym
