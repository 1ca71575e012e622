// How an HTTPS transfer is pointed at the CA file.
#pragma once

#include <curl/curl.h>

namespace wob::pf {

// Makes the CA file the only source of trust anchors for the transfer. The
// file's certificates are parsed once and reused while it stays the same
// file (device, inode, size, times), instead of once per transfer; a file
// that has become open to others since is not named (ERROR) and libcurl's
// default store serves. libcurl's code of the first refused option.
CURLcode ca_store_apply(CURL *handle);

// Drops the parsed certificates.
void ca_store_reset();

}  // namespace wob::pf
