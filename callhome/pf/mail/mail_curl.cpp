// The libcurl handle of one mail: server, envelope, upload source, limits.
#include <wob/ch_pf_http.h>
#include <wob/ch_pf_mail.h>
#include <wob/ch_trace.h>

#include <curl/curl.h>
#include <qel/qel_ppm.h>

#include "common/address_list.h"
#include "http_internal.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kNoMemory = 2;
constexpr long kConnectSec = 30;
constexpr int32_t kStallSecDefault = 60;

// Seconds below one byte a second after which a transfer is given up.
long stall_sec() {
    int32_t sec = kStallSecDefault;
    qel_ppm_get_integer("wob.pf.mail.stall.sec", kStallSecDefault, &sec);
    return sec > 0 ? sec : kStallSecDefault;
}

// Sets one option; a refusal is traced with what was being set.
template <typename T>
bool set(CURL *h, CURLoption opt, T value, const char *what) {
    const CURLcode rc = curl_easy_setopt(h, opt, value);
    if (rc != CURLE_OK) {
        CH_TRACE(TRANS, ERROR, "%s, err code %d, err str %s", what, rc,
                 curl_easy_strerror(rc));
        return false;
    }
    return true;
}

// A mail goes to the recipients the server accepts; libcurl's spelling of
// the option changed in 8.2.
#if LIBCURL_VERSION_NUM >= 0x080200
constexpr CURLoption kRcptAllowFails = CURLOPT_MAIL_RCPT_ALLOWFAILS;
#else
constexpr CURLoption kRcptAllowFails = CURLOPT_MAIL_RCPT_ALLLOWFAILS;
#endif

// The SMTP dialogue as libcurl reports it, read for the servers' answers to
// RCPT: a refused recipient is written at ERROR whatever the debug flag. The
// transfer runs on the calling thread, which keeps the last RCPT sent.
thread_local char t_rcpt[256];

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view first_line(const char *data, size_t size) {
    std::string_view line(data, size);
    const size_t end = line.find_first_of("\r\n");
    return end == std::string_view::npos ? line : line.substr(0, end);
}

void watch_rcpt(curl_infotype type, const char *data, size_t size) {
    if (type == CURLINFO_HEADER_OUT) {
        const std::string_view line = first_line(data, size);
        if (!starts_with(line, "RCPT TO:")) {
            t_rcpt[0] = '\0';
            return;
        }
        std::string_view addr = line.substr(8);
        const size_t open = addr.find('<');
        const size_t close = addr.find('>');
        if (open != std::string_view::npos && close != std::string_view::npos && open < close)
            addr = addr.substr(open + 1, close - open - 1);
        const size_t n = std::min(addr.size(), sizeof t_rcpt - 1);
        std::memcpy(t_rcpt, addr.data(), n);
        t_rcpt[n] = '\0';
        return;
    }
    // The last line of a reply ("550 ..." rather than "550-...") ends it.
    const std::string_view line = first_line(data, size);
    if (type != CURLINFO_HEADER_IN || t_rcpt[0] == '\0' || line.size() < 4 || line[3] == '-')
        return;
    if (line[0] >= '4') CH_TRACE(TRANS, ERROR, "recipient \"%s\" refused: %.*s", t_rcpt,
                                 static_cast<int>(line.size()), line.data());
    t_rcpt[0] = '\0';
}

// The handle's debug function; its data is non-null when the transport
// settings ask for libcurl's own trace too.
int mail_debug(CURL *h, curl_infotype type, char *data, size_t size, void *detail) {
    watch_rcpt(type, data, size);
    if (detail != nullptr) ch_pf_curl_trace(h, type, data, size, nullptr);
    return 0;
}

bool append(curl_slist **list, std::string_view addr) {
    curl_slist *next = curl_slist_append(*list, std::string(addr).c_str());
    if (next == nullptr) return false;
    *list = next;
    return true;
}

}  // namespace

WOB_PF_API curl_slist *ch_pf_smtp_curl_receiver_create(const char *to, const char *cc) {
    curl_slist *list = nullptr;
    try {
        bool appended = true;
        wob::common::for_each_address(to == nullptr ? "" : to, wob::common::EmptyPiece::kSkip,
                                      [&](std::string_view piece) {
                                          CH_TRACE(TRANS, TRACE, "append %.*s",
                                                   static_cast<int>(piece.size()), piece.data());
                                          return appended = append(&list, piece);
                                      });
        if (!appended) {
            CH_TRACE(TRANS, ERROR, "fail to append email to receiver");
            curl_slist_free_all(list);
            return nullptr;
        }
        if (cc != nullptr && *cc != '\0' && !append(&list, cc)) {
            CH_TRACE(TRANS, ERROR, "fail to append email cc receiver");
            curl_slist_free_all(list);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        CH_TRACE(TRANS, ERROR, "fail to calloc");
        curl_slist_free_all(list);
        return nullptr;
    }
    return list;
}

WOB_PF_API int ch_pf_smtp_create_curl(void **handle, FILE *file, const char *server,
                                      const char *to, const char *from, const char * /*reply_to*/,
                                      const char *cc, curl_slist **rcpt,
                                      const ch_pf_transport_cfg *cfg) {
    CH_TRACE(TRANS, TRACE, "create for curl parameter");
    if (handle == nullptr || rcpt == nullptr || file == nullptr || server == nullptr ||
        from == nullptr)
        return kError;
    *handle = nullptr;
    *rcpt = nullptr;
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        CH_TRACE(TRANS, ERROR, "failed to init");
        return kNoMemory;
    }
    curl_slist *list = nullptr;
    std::string url;
    try {
        url = std::string("smtp://") + server;
    } catch (const std::bad_alloc &) {
        curl_easy_cleanup(h);
        return kNoMemory;
    }
    // Mail only ever speaks SMTP. A server that stops reading, or stops
    // answering (the QUIT at the end included), is given up after the stall
    // time.
    const long stall = stall_sec();
    const CURLcode common = wob::pf::curl_common_options(h);
    if (common != CURLE_OK)
        CH_TRACE(TRANS, ERROR, "fail to set share, err code %d, err str %s", common,
                 curl_easy_strerror(common));
    bool ok = common == CURLE_OK && set(h, CURLOPT_URL, url.c_str(), "fail to set url") &&
              set(h, CURLOPT_PROTOCOLS_STR, "smtp", "fail to set protocols") &&
              set(h, CURLOPT_CONNECTTIMEOUT, kConnectSec, "fail to set connect timeout") &&
              set(h, CURLOPT_LOW_SPEED_LIMIT, 1L, "fail to set low speed limit") &&
              set(h, CURLOPT_LOW_SPEED_TIME, stall, "fail to set low speed time") &&
              set(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall, "fail to set response timeout") &&
              set(h, CURLOPT_MAIL_FROM, from, "fail to set from");
    if (ok) {
        list = ch_pf_smtp_curl_receiver_create(to, cc);
        if (list == nullptr) {
            CH_TRACE(TRANS, ERROR, "fail to create receiver list");
            ok = false;
        }
    }
    ok = ok && set(h, CURLOPT_MAIL_RCPT, list, "fail to set rcpt") &&
         set(h, kRcptAllowFails, 1L, "fail to allow rcpt failures") &&
         set(h, CURLOPT_READDATA, file, "fail to set read data") &&
         // The attempts rewind the file; the handle carries it to them.
         set(h, CURLOPT_PRIVATE, file, "fail to set private") &&
         set(h, CURLOPT_UPLOAD, 1L, "fail to upload");
    // The dialogue is always watched for refused recipients; libcurl's own
    // trace is written only when the settings ask for it.
    void *detail = cfg != nullptr && cfg->detail_debug == 1 ? h : nullptr;
    using TraceFn = int (*)(CURL *, curl_infotype, char *, size_t, void *);
    ok = ok && set(h, CURLOPT_VERBOSE, 1L, "fail to set verbose") &&
         set(h, CURLOPT_DEBUGFUNCTION, static_cast<TraceFn>(mail_debug), "fail to set debug func") &&
         set(h, CURLOPT_DEBUGDATA, detail, "fail to set debug data");
    if (!ok) {
        curl_slist_free_all(list);
        curl_easy_cleanup(h);
        return kError;
    }
    *handle = h;
    *rcpt = list;
    return kOk;
}
