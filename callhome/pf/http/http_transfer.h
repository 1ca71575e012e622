// Steps the POST and the GET share.
#pragma once

#include <wob/ch_pf_http.h>

#include <memory>

namespace wob::pf {

struct HandleDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using HandlePtr = std::unique_ptr<CURL, HandleDeleter>;

// A handle from ch_pf_curl_create, or null after tracing
// "failed to create curl, %d".
HandlePtr make_handle(const ch_pf_transport_cfg *cfg);

// Runs the transfer. A reply whose status is not 2xx, a redirect included,
// fails it (CURLE_HTTP_RETURNED_ERROR); failures are traced with libcurl's
// error text or the status.
CURLcode perform(CURL *h);

// Settings of the calls that take none: all zero, verbose while DETAIL
// tracing is on.
ch_pf_transport_cfg default_transport();

}  // namespace wob::pf
