// The CA file in the working directory.
#pragma once

#include <string>

namespace wob::pf {

inline constexpr const char *kCaFileName = "call_home_ca";

// Its path below the root tunable.
std::string ca_file_path();

// Removes it when this layer trusted it (ca_file_is_created), and clears
// the flag.
void ca_file_remove();

}  // namespace wob::pf
