// What the POST and the GET do alike: make the handle, run the transfer and
// judge its outcome.
#include "http_transfer.h"

#include "http_internal.h"
#include "common/url.h"

#include <wob/ch_trace.h>

#include <cstring>
#include <string>
#include <string_view>

namespace wob::pf {

HandlePtr make_handle(const ch_pf_transport_cfg *cfg) {
    CURL *h = nullptr;
    const int rc = ch_pf_curl_create(&h, cfg);
    if (rc != 0) {
        CH_TRACE(TRANS, ERROR, "failed to create curl, %d", rc);
        return nullptr;
    }
    return HandlePtr(h);
}

CURLcode perform(CURL *h) {
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // Only a 2xx took the message. A redirect is not followed (it could carry
    // the message to another host), so it is a failure like any other status.
    if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
        (status < 200 || status > 299)) {
        CH_TRACE(TRANS, ERROR, "failed to perform, http status %ld", status);
        return CURLE_HTTP_RETURNED_ERROR;
    }
    if (rc != CURLE_OK) {
        CH_TRACE(TRANS, ERROR, "failed to perform, err code %d, err string \"%s\"", rc, curl_easy_strerror(rc));
        // libcurl names the address it refused, user-info and all.
        const std::string shown =
            wob::common::text_for_trace(std::string_view(http_err_buf, strnlen(http_err_buf, sizeof http_err_buf)));
        ch_pf_http_long_buf_dump(shown.c_str(), static_cast<int>(shown.size()));
    }
    return rc;
}

ch_pf_transport_cfg default_transport() {
    ch_pf_transport_cfg cfg{};
    cfg.detail_debug = ch_is_detail_debug_set() ? 1 : 0;
    return cfg;
}

}  // namespace wob::pf
