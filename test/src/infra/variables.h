// Command-line variables: name=value pairs given with -D or injected, under
// the suite's mutex. A value found stays as it is until vars_destroy.
#pragma once

#include "suite.h"

#include <string>

namespace pym {

inline constexpr size_t kVarNameMax = 128;
inline constexpr size_t kVarValueMax = 256;

void parse_nvp_list(pym_suite_ *s, const char *list);
const char *vars_find(const pym_suite_ *s, const char *name);
// A copy of the joined text of every list taken ("" when none).
std::string joined_vars(const pym_suite_ *s);
void vars_destroy(pym_suite_ *s);

}  // namespace pym
