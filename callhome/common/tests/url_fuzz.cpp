// URLs come from clients: any text must give a trace form in which libcurl,
// reading it as it reads the URL of a transfer, finds no user-info, and that
// names the host libcurl would reach; a list's form keeps its commas, and
// each of its pieces is such a trace form. libcurl's own texts quote such a
// URL: their trace form shows no password libcurl reads in it, whatever the
// password holds. libcurl is the judge, not a copy of the mask's own rule.
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"

namespace {

struct CurlText {
    void operator()(char *p) const { curl_free(p); }
};

struct Read {
    bool user_info;
    std::string host, user, password;
};

// What libcurl reads from the text as a transfer's URL (the easy interface's
// flags); nullopt when it refuses it.
std::optional<Read> curl_reads(const std::string &text) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) std::abort();
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return std::nullopt;
    const auto part = [&u](CURLUPart what) {
        char *p = nullptr;
        const bool found = curl_url_get(u.get(), what, &p, 0) == CURLUE_OK && p != nullptr;
        const std::unique_ptr<char, CurlText> owned(p);
        return found ? std::optional<std::string>(p) : std::nullopt;
    };
    const std::optional<std::string> user = part(CURLUPART_USER), password = part(CURLUPART_PASSWORD);
    const bool user_info = user || password || part(CURLUPART_OPTIONS);
    return Read{user_info, part(CURLUPART_HOST).value_or(""), user.value_or(""), password.value_or("")};
}

// url is what a caller passes as a C string; shown its trace form.
void expect_hidden(const std::string &url, const std::string &shown) {
    const std::optional<Read> after = curl_reads(shown);
    if (!after) return;
    if (after->user_info) std::abort();
    const std::optional<Read> before = curl_reads(url);
    if (before && before->host != after->host) std::abort();
}

// libcurl's error texts around a URL it refuses or names.
constexpr const char *kTexts[][2] = {
    {"Unsupported proxy scheme for '", "'"},
    {"Unsupported proxy syntax in '", "': Malformed input to a URL function\n"},
    {"Uses proxy env variable http_proxy == \"", "\"\n"},
};

void expect_absent(const std::string &shown, const std::string &mark) {
    if (shown.find(mark) != std::string::npos) std::abort();
}

// The password libcurl reads in url, put in place by a mark that the text
// holds nowhere else, and by the mark with a blank and a quote inside: no
// trace form shows the mark, nor a piece of it between the blank and quote.
void expect_password_hidden(const std::string &url) {
    static const std::string kMark = "Qz9Mark", kWide = "Qz9 'Vw8\"x";
    const std::optional<Read> r = curl_reads(url);
    if (!r || r->password.empty() || url.find("Qz9") != std::string::npos || url.find("Vw8") != std::string::npos)
        return;
    const std::size_t at = url.find(r->user + ":" + r->password);
    if (at == std::string::npos) return;
    const auto with = [&](const std::string &password) {
        std::string out = url;
        out.replace(at + r->user.size() + 1, r->password.size(), password);
        return out;
    };
    const std::string marked = with(kMark);
    const std::optional<Read> check = curl_reads(marked);
    if (!check || check->password != kMark) return;
    expect_absent(wob::common::url_for_trace(marked), kMark);
    expect_absent(wob::common::text_for_trace(marked), kMark);
    const std::string wide = with(kWide);
    for (const auto &t : kTexts) {
        expect_absent(wob::common::text_for_trace(t[0] + marked + t[1]), kMark);
        const std::string shown = wob::common::text_for_trace(t[0] + wide + t[1]);
        for (const char *piece : {"Qz9", "Vw8"}) expect_absent(shown, piece);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    (void)wob::common::url_for_trace(bytes);
    (void)wob::common::url_scheme_is(bytes, "https");
    (void)wob::common::text_for_trace(bytes);
    // Callers hand C strings: libcurl and the trace line stop at a NUL.
    const std::string url(bytes.substr(0, bytes.find('\0')));
    expect_hidden(url, wob::common::url_for_trace(url.c_str()));
    expect_password_hidden(url);
    const std::string list = wob::common::url_list_for_trace(url.c_str());
    if (std::count(list.begin(), list.end(), ',') != std::count(url.begin(), url.end(), ',')) std::abort();
    std::string_view in = url, out = list;
    for (;;) {
        const std::size_t in_comma = in.find(','), out_comma = out.find(',');
        expect_hidden(std::string(in.substr(0, in_comma)), std::string(out.substr(0, out_comma)));
        if (in_comma == std::string_view::npos) break;
        in.remove_prefix(in_comma + 1);
        out.remove_prefix(out_comma + 1);
    }
    return 0;
}
