// One POST: the call-home message to a URL, its reply back, and a fresh
// trust bundle when the peer's certificate failed.
#include "http_internal.h"
#include "http_transfer.h"
#include "common/url.h"

#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

// The caller holds the HTTP mutex and, on success, owns *reply, to be released with free. Returns
// 26 for bad arguments or no handle, 1 for a failed setup, 34 for a failed transfer and 2 for lack
// of memory.
WOB_PF_API int ch_pf_curl_send_msg(const char *msg, const char *url, char **reply,
                                   const ch_pf_transport_cfg *cfg, int *curl_code) {
    using namespace wob::pf;
    // Zero is CURLE_OK, so a failure before the transfer is not taken for a certificate problem by
    // ch_pf_send_http.
    if (curl_code != nullptr) *curl_code = 0;
    if (reply != nullptr) *reply = nullptr;
    if (msg == nullptr || url == nullptr || reply == nullptr) return 26;
    CH_TRACE(TRANS, TRACE, "send http msg, url \"%s\"", wob::common::url_for_trace(url).c_str());
    dump_curl_version();
    http_err_buf[0] = '\0';

    HandlePtr h = make_handle(cfg);
    if (!h) return 26;
    const bool tls = wob::common::url_scheme_is(url, "https");
    if (tls) CH_TRACE(TRANS, TRACE, "https msg");
    const int prep = ch_pf_curl_post_prepare(h.get(), msg, url, tls ? 1 : 0);
    if (prep != 0) {
        CH_TRACE(TRANS, ERROR, "failed to prepare POST, %d", prep);
        return 1;
    }
    SlistPtr headers(ch_pf_curl_head_init(), curl_slist_free_all);
    if (!headers) {
        CH_TRACE(TRANS, ERROR, "fail to init msg header");
        return 1;
    }
    const CURLcode set = curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    if (set != CURLE_OK) {
        CH_TRACE(TRANS, ERROR, "fail to set header, err code %d, err str %s", set, curl_easy_strerror(set));
        return 1;
    }
    const CURLcode rc = perform(h.get());
    // The handle refers to the header list, so it goes first.
    h.reset();
    headers.reset();
    if (curl_code != nullptr) *curl_code = rc;
    // Bytes of a longer earlier reply may still follow. After 500 bytes and then a reply of 10,
    // the NUL at index 10 hides the other 490.
    resp_buf.buf[resp_buf.pos] = '\0';
    if (rc != CURLE_OK) return 34;

    // The reply is treated as text: the copy ends at the first NUL, even if pos lies further on.
    const std::size_t len = std::strlen(resp_buf.buf);
    char *copy = static_cast<char *>(std::calloc(len + 1, 1));
    if (copy == nullptr) {
        CH_TRACE(TRANS, ERROR, "failed to calloc %zu", len + 1);
        return 2;
    }
    std::memcpy(copy, resp_buf.buf, len);
    *reply = copy;
    return 0;
}

// Only https URLs qualify. A non-2xx status does not, since perform reports it as
// CURLE_HTTP_RETURNED_ERROR.
WOB_PF_API bool ch_pf_curl_is_cert_issue(const char *url, CURLcode code) {
    CH_TRACE(TRANS, TRACE, "cert issue checking, ret %d, url \"%s\"", code, wob::common::url_for_trace(url).c_str());
    if (url == nullptr || !wob::common::url_scheme_is(url, "https")) return false;
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return true;
        default:
            return false;
    }
}

WOB_PF_API int ch_pf_send_http(const char *msg, const char *url, char **reply, const ch_pf_transport_cfg *cfg) {
    CH_TRACE(TRANS, TRACE, "send msg to \"%s\"", wob::common::url_for_trace(url).c_str());
    int code = 0;
    ch_pf_http_lock();
    const int rc = ch_pf_curl_send_msg(msg, url, reply, cfg, &code);
    // Released before the bundle download, because the mutex is not recursive and
    // ch_pf_download_ca takes it again.
    ch_pf_http_unlock();
    CH_TRACE(TRANS, TRACE, "send http msg, result %d", rc);
    if (rc != 0 && ch_pf_curl_is_cert_issue(url, static_cast<CURLcode>(code))) {
        CH_TRACE(TRANS, TRACE, "auto download the trustpool");
        const int tp = ch_pf_tp_auto_download();
        CH_TRACE(TRANS, TRACE, "auto download ret %d", tp);
    }
    // The result is that of the send, whatever the download gave. The message is not sent again
    // here.
    return rc;
}

WOB_PF_API int ch_pf_send_msg_http(const char *msg, const char *url, char **reply) {
    const ch_pf_transport_cfg cfg = wob::pf::default_transport();
    return ch_pf_send_http(msg, url, reply, &cfg);
}
