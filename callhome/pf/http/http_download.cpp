// One GET of a URL into a buffer of exactly the reply's bytes.
#include "http_internal.h"
#include "http_transfer.h"
#include "common/url.h"

#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

// Works on the shared resp_buf and http_err_buf, so the caller holds the HTTP mutex, as
// ch_pf_download_ca does. On success the caller owns *buf and releases it with free.
WOB_PF_API int ch_pf_curl_download_ca(const char *url, void **buf, int *len, const ch_pf_transport_cfg *cfg) {
    using namespace wob::pf;
    // Cleared before the other checks, so a failed call leaves a null *buf; *len is written only
    // on success.
    if (buf != nullptr) *buf = nullptr;
    if (url == nullptr || buf == nullptr || len == nullptr) return 26;
    CH_TRACE(TRANS, TRACE, "try to download msg, url \"%s\"", wob::common::url_for_trace(url).c_str());
    http_err_buf[0] = '\0';
    HandlePtr h = make_handle(cfg);
    if (!h) return 26;
    const CURLcode req = ch_pf_curl_request_init(h.get(), "GET", url);
    if (req != CURLE_OK) {
        CH_TRACE(TRANS, ERROR, "failed to init request, %d", req);
        return 1;
    }
    const CURLcode rc = perform(h.get());
    h.reset();
    if (rc != CURLE_OK) return 34;
    const std::size_t n = static_cast<std::size_t>(resp_buf.pos);
    // malloc(0) may return null, which would look like lack of memory. An empty reply therefore
    // asks for one byte and succeeds with *len 0.
    void *copy = std::malloc(n == 0 ? 1 : n);
    if (copy == nullptr) {
        CH_TRACE(TRANS, ERROR, "failed to calloc %zu", n);
        return 2;
    }
    std::memcpy(copy, resp_buf.buf, n);
    *buf = copy;
    *len = static_cast<int>(n);
    return 0;
}

// Takes the mutex around the whole download, so it must not be called with the mutex already held.
WOB_PF_API int ch_pf_download_ca(const char *url, void **buf, int *len) {
    CH_TRACE(TRANS, TRACE, "download ca from \"%s\"", wob::common::url_for_trace(url).c_str());
    const ch_pf_transport_cfg cfg = wob::pf::default_transport();
    ch_pf_http_lock();
    const int rc = ch_pf_curl_download_ca(url, buf, len, &cfg);
    ch_pf_http_unlock();
    if (rc != 0) CH_TRACE(TRANS, ERROR, "failed to download, error %d", rc);
    return rc;
}
