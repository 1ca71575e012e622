// Transfer handles of the HTTP layer: their options, the request, the
// headers, and the callbacks that fill the reply buffer and the trace.
#include "ca_bundle_file.h"
#include "ca_store.h"
#include "http_internal.h"
#include "common/url.h"

#include <wob/ch_trace.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// Used twice: as the limit for connecting and as the limit for the whole transfer. The second
// includes the first, so a slow connect leaves less time for the data.
constexpr long kTimeLimitSec = 30;
// Only these are followed, whatever the URL names (no file://, no ftp://).
constexpr const char *kProtocols = "http,https";

// Sets one option; on refusal traces "fail to set <what>" with libcurl's code.
template <class T>
bool set(CURL *h, CURLoption opt, T value, const char *what) {
    // curl_easy_setopt is variadic and converts nothing, so T must be exactly the type libcurl
    // reads for the option: long for plain numbers, curl_off_t for the _LARGE ones. Hence the 1L
    // and the casts at the calls.
    const CURLcode rc = curl_easy_setopt(h, opt, value);
    if (rc != CURLE_OK)
        CH_TRACE(TRANS, ERROR, "fail to set %s, err code %d, err str %s", what, rc, curl_easy_strerror(rc));
    return rc == CURLE_OK;
}

// Stops at the first refused option and leaves the handle to ch_pf_curl_create, which then frees
// it.
bool set_options(CURL *h, const ch_pf_transport_cfg *cfg) {
    using namespace wob::pf;
    using WriteFn = std::size_t (*)(char *, std::size_t, std::size_t, void *);
    using TraceFn = int (*)(CURL *, curl_infotype, char *, std::size_t, void *);
    // The handle keeps bare pointers to resp_buf and http_err_buf. Both are globals and outlive
    // it, but every handle shares them, which is why transfers run one at a time under the HTTP
    // mutex.
    if (!set(h, CURLOPT_WRITEFUNCTION, static_cast<WriteFn>(ch_pf_curl_resp_cb), "write func") ||
        !set(h, CURLOPT_WRITEDATA, &resp_buf, "write data") ||
        !set(h, CURLOPT_ERRORBUFFER, http_err_buf, "err buf") ||
        !set(h, CURLOPT_CONNECTTIMEOUT, kTimeLimitSec, "connect timeout") ||
        !set(h, CURLOPT_TIMEOUT, kTimeLimitSec, "timeout") ||
        !set(h, CURLOPT_PROTOCOLS_STR, kProtocols, "protocols") ||
        !set(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols, "redirect protocols"))
        return false;
    const CURLcode common = curl_common_options(h);
    if (common != CURLE_OK) {
        CH_TRACE(TRANS, ERROR, "fail to set share, err code %d, err str %s", common, curl_easy_strerror(common));
        return false;
    }
    // An empty host means no proxy, not the one of the environment.
    const bool proxy = cfg != nullptr && cfg->proxy_host[0] != '\0';
    if (proxy) {
        // libcurl reads the host as a C string. A result equal to the field's size means there is
        // no NUL in it, and the read would run on into the next fields.
        const std::size_t n = strnlen(cfg->proxy_host, sizeof cfg->proxy_host);
        if (n == sizeof cfg->proxy_host) {
            CH_TRACE(TRANS, ERROR, "fail to set proxy, host not terminated");
            return false;
        }
        if (!set(h, CURLOPT_PROXY, cfg->proxy_host, "proxy") ||
            !set(h, CURLOPT_PROXYPORT, static_cast<long>(cfg->proxy_port), "proxy port"))
            return false;
    } else if (!set(h, CURLOPT_PROXY, "", "proxy")) {
        return false;
    }
    // libcurl calls the debug function only while VERBOSE is on, so both are set together. Only
    // the value 1 turns them on.
    if (cfg != nullptr && cfg->detail_debug == 1) {
        CH_TRACE(TRANS, TRACE, "http curl debug enable");
        if (!set(h, CURLOPT_VERBOSE, 1L, "verbose") ||
            !set(h, CURLOPT_DEBUGFUNCTION, static_cast<TraceFn>(ch_pf_curl_trace), "debug func"))
            return false;
    }
    return true;
}

}  // namespace

// On success the caller owns *handle and ends it with curl_easy_cleanup; on failure it stays null.
// The call also rewinds the shared reply buffer, so it belongs under the HTTP mutex, after any
// earlier reply has been copied out.
WOB_PF_API int ch_pf_curl_create(CURL **handle, const ch_pf_transport_cfg *cfg) {
    CH_TRACE(TRANS, TRACE, "http curl init");
    if (handle == nullptr) return 26;
    *handle = nullptr;
    // The buffer exists only between ch_pf_curl_init and ch_pf_curl_destroy. Refusing here keeps
    // ch_pf_curl_resp_cb from copying through a null pointer.
    if (resp_buf.buf == nullptr) {
        CH_TRACE(TRANS, ERROR, "http is not inited");
        return 26;
    }
    // Only the position goes back. The old bytes stay, so readers must go by pos or by a
    // terminator written there.
    resp_buf.pos = 0;
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        CH_TRACE(TRANS, ERROR, "failed to do curl init");
        return 26;
    }
    if (!set_options(h, cfg)) {
        curl_easy_cleanup(h);
        return 1;
    }
    *handle = h;
    return 0;
}

// Sets only the method word and the address; a body is added by ch_pf_curl_post_prepare. libcurl
// copies both strings, so they need not outlive the call.
WOB_PF_API CURLcode ch_pf_curl_request_init(CURL *handle, const char *method, const char *url) {
    CH_TRACE(TRANS, TRACE, "request \"%s\", url \"%s\"", method == nullptr ? "" : method,
             wob::common::url_for_trace(url).c_str());
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
    if (rc != CURLE_OK) {
        CH_TRACE(TRANS, ERROR, "fail to set customer request, err code %d, err str %s", rc, curl_easy_strerror(rc));
        return rc;
    }
    rc = curl_easy_setopt(handle, CURLOPT_URL, url);
    if (rc != CURLE_OK)
        CH_TRACE(TRANS, ERROR, "fail to set url, err code %d, err str %s", rc, curl_easy_strerror(rc));
    return rc;
}

// libcurl does not copy the message given as POSTFIELDS, so msg must stay valid and unchanged
// until the transfer ends. It must not be null either, because its length is measured here.
// Returns 0 when ready and 1 when an option was refused.
WOB_PF_API int ch_pf_curl_post_prepare(CURL *handle, const char *msg, const char *url, int tls) {
    CH_TRACE(TRANS, TRACE, "prepare post \"%s\"", wob::common::url_for_trace(url).c_str());
    if (ch_pf_curl_request_init(handle, "POST", url) != CURLE_OK) return 1;
    if (!set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(msg)), "msg") ||
        !set(handle, CURLOPT_POSTFIELDS, msg, "msg"))
        return 1;
    if (tls == 0) return 0;
    CH_TRACE(TRANS, TRACE, "https related setting");
    // While the flag is 0 the handle keeps libcurl's own default trust settings. The peer checks
    // below are switched on in both cases.
    if (__atomic_load_n(&ca_file_is_created, __ATOMIC_ACQUIRE) != 0) {
        CH_TRACE(TRANS, TRACE, "set ca info, \"%s\"", wob::pf::ca_file_path().c_str());
        const CURLcode rc = wob::pf::ca_store_apply(handle);
        if (rc != CURLE_OK) {
            CH_TRACE(TRANS, ERROR, "fail to set ca info, err code %d, err str %s", rc, curl_easy_strerror(rc));
            return 1;
        }
    }
    // VERIFYPEER checks the certificate chain, and VERIFYHOST with 2 demands that the certificate
    // names the host in the URL. Each covers what the other does not.
    if (!set(handle, CURLOPT_SSL_VERIFYPEER, 1L, "ssl verify") ||
        !set(handle, CURLOPT_SSL_VERIFYHOST, 2L, "host verify"))
        return 1;
    return 0;
}

// The caller owns the list and frees it with curl_slist_free_all, but only after the transfer,
// since libcurl uses the list without copying it.
WOB_PF_API struct curl_slist *ch_pf_curl_head_init(void) {
    CH_TRACE(TRANS, TRACE, "init msg header");
    static constexpr struct {
        const char *line;
        const char *what;
    } kHeaders[] = {
        {"Accept: */*", "accept"},
        {"Content-Type: text/xml", "content"},
        {"SOAPAction: \"urn:kmpr\"", "soap"},
        {"charsets: utf-8", "charset"},
    };
    curl_slist *list = nullptr;
    for (const auto &h : kHeaders) {
        // A failed append returns null and leaves the old list intact. Keeping the result apart
        // from list means the headers added so far can still be freed.
        curl_slist *next = curl_slist_append(list, h.line);
        if (next == nullptr) {
            CH_TRACE(TRANS, ERROR, "fail to append %s", h.what);
            curl_slist_free_all(list);
            return nullptr;
        }
        list = next;
    }
    return list;
}

// libcurl calls this once for each piece of the body, so one reply may arrive over many calls,
// with pos carrying the place between them. Any return value other than the size offered makes
// libcurl end the transfer with a write error.
std::size_t ch_pf_curl_resp_cb(char *data, std::size_t size, std::size_t count, void *userp) {
    auto *rb = static_cast<ch_pf_resp_buf *>(userp);
    const std::size_t n = size * count;
    CH_TRACE(TRANS, TRACE, "response received, position %d", rb->pos);
    const std::size_t end = static_cast<std::size_t>(rb->pos) + n;
    // The piece is taken whole or not at all: with pos 1000 and 500 new bytes, end is 1500 and
    // must not exceed the limit. A reply that is too long thus fails the transfer instead of being
    // cut short.
    if (end > CH_PF_HTTP_RESP_MAX) {
        CH_TRACE(TRANS, ERROR, "size is too small, %zu, %d", end, CH_PF_HTTP_RESP_BUF_SIZE);
        return 0;
    }
    std::memcpy(rb->buf + rb->pos, data, n);
    rb->pos = static_cast<int32_t>(end);
    return n;
}

WOB_PF_API int ch_pf_curl_trace(CURL *, curl_infotype type, char *data, size_t size, void *) {
    const char *label = nullptr;
    switch (type) {
        case CURLINFO_TEXT: label = "== Info"; break;
        case CURLINFO_DATA_IN: label = "<= Recv data"; break;
        case CURLINFO_SSL_DATA_IN: label = "<= Recv SSL data"; break;
        // Headers and all outgoing data end here, so the message being sent never appears in this
        // trace.
        default: return 0;
    }
    CH_TRACE(TRANS, TRACE, "http data, type \"%s\"", label);
    // The dump takes an int length, so a larger size is clamped before the cast, which could
    // otherwise turn it negative.
    const std::size_t n = size > INT32_MAX ? INT32_MAX : size;
    if (type != CURLINFO_TEXT) {
        ch_pf_http_long_buf_dump(data, static_cast<int>(n));
        return 0;
    }
    // libcurl's own lines name the addresses it uses, user-info and all. No
    // exception may reach libcurl's frames: what cannot be masked is not shown.
    try {
        const std::string shown = wob::common::text_for_trace(std::string_view(data, n));
        ch_pf_http_long_buf_dump(shown.c_str(), static_cast<int>(shown.size()));
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
