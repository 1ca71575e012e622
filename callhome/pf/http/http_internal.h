// What the HTTP stages share inside libwob_pf: the HTTP mutex, libcurl's
// error text, the locked share of DNS and TLS sessions, the reply callback.
#pragma once

#include <wob/ch_pf_http.h>

#include <cstddef>

namespace wob::pf {

// libcurl's error text of the last failed transfer (under the HTTP mutex).
extern char http_err_buf[CURL_ERROR_SIZE];

// The share every transfer handle of the platform layer joins (DNS cache
// and TLS sessions, behind its own locks); null while the layer is down.
CURLSH *curl_share();

// Options every transfer of the platform layer sets, HTTP and mail: no
// signals (threads, alarm-free name look-ups) and the share. libcurl's code
// of the first refused option.
CURLcode curl_common_options(CURL *handle);

}  // namespace wob::pf

void ch_pf_http_lock();
void ch_pf_http_unlock();
void dump_curl_version();
std::size_t ch_pf_curl_resp_cb(char *data, std::size_t size, std::size_t count, void *userp);
