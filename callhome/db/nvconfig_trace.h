// The stored configuration document (written and read by the service, its
// signature part by the engine) as trace lines show it.
#pragma once

#include <string>

namespace wob::db {

// The document with its proxy, mail servers and HTTP addresses shown without
// their user-info, the rest as it stands. Null gives "".
std::string nvconfig_for_trace(const char *text);

}  // namespace wob::db
