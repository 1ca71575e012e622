// URLs come from clients: any text must give a trace form in which libcurl,
// reading it as it reads the URL of a transfer, finds no user-info but the
// mark "***@" (after a host and a ':' where one is kept), and that names the
// host libcurl would reach (or, for a text with no scheme or a form with the
// mark, the one after its last '@', as a person reads "user:password@host").
// Whenever libcurl reads a host and no user-info, the form names that host:
// libcurl reads it there, or it stands ahead of the mark. A trace form
// masked again stays as it is. A list's form keeps its commas, and each of
// its pieces is such a trace form. libcurl's
// own texts quote such a URL: their trace form shows no password libcurl
// reads in it, whatever the password holds, nor one a person reads in a text
// with no scheme. libcurl's line naming the user it authenticates as is
// shown whole, and a text in its shape shows no password elsewhere in it.
// libcurl is the judge, not a copy of the mask's own rule.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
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
    bool user_info, own_scheme;
    std::string host, user, password;
    // The user-info is the trace form's mark: a user "***", or a host kept
    // ahead of it, a ':' and "***" ("h:***", "[::1]:***").
    bool mark;
    // The text of the user-info, and the host kept ahead of the mark.
    std::string user_info_text, kept;
};

std::optional<Read> curl_reads(const std::string &text);

// A host alone, as a trace form keeps one ahead of its mark: no '@', and a
// ':' only inside an IPv6 literal libcurl reads.
bool host_alone(const std::string &kept) {
    if (kept.empty() || kept.find('@') != std::string::npos) return false;
    if (kept.find(':') == std::string::npos) return true;
    const std::optional<Read> r = curl_reads("http://" + kept + "/");
    return kept.front() == '[' && kept.back() == ']' && r && !r->user_info && !r->host.empty() &&
           r->host.front() == '[';
}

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
    const bool options = part(CURLUPART_OPTIONS).has_value();
    const bool user_info = user || password || options;
    const std::string user_info_text = user.value_or("") + (password ? ":" + *password : "");
    constexpr std::string_view kTail = ":***";
    const bool kept_mark = password && user_info_text.size() > kTail.size() &&
                           user_info_text.compare(user_info_text.size() - kTail.size(), kTail.size(), kTail) == 0;
    const std::string kept = kept_mark ? user_info_text.substr(0, user_info_text.size() - kTail.size()) : "";
    // The scheme is the text's own when the text begins with it, not one
    // libcurl guessed.
    const std::string scheme = part(CURLUPART_SCHEME).value_or("") + ":/";
    const bool own_scheme = text.size() >= scheme.size() &&
                            std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
                                return std::tolower(static_cast<unsigned char>(a)) ==
                                       std::tolower(static_cast<unsigned char>(b));
                            });
    const bool mark = !options && ((user == "***" && !password) || (kept_mark && host_alone(kept)));
    return Read{user_info, own_scheme, part(CURLUPART_HOST).value_or(""), user.value_or(""),
                password.value_or(""), mark, user_info_text, mark ? kept : ""};
}

// url is what a caller passes as a C string; shown its trace form.
void expect_hidden(const std::string &url, const std::string &shown) {
    const std::optional<Read> after = curl_reads(shown);
    if (!after) return;
    if (after->user_info && !after->mark) std::abort();
    const std::optional<Read> before = curl_reads(url);
    if (!before || before->host == after->host) return;
    // Without a scheme of its own, the host a person reads after the last
    // '@'; where the form marks that it hid more than user-info, that text
    // after what stands before the mark and the host kept ahead of it.
    const std::size_t at = url.rfind('@');
    if ((before->own_scheme && !after->mark) || at == std::string::npos) std::abort();
    const std::size_t ahead = after->mark ? shown.rfind("***@") - (after->user_info_text.size() - 3) : 0;
    const std::optional<Read> person = curl_reads(shown.substr(0, ahead) + url.substr(at + 1));
    if (!person || person->host != after->host) std::abort();
}

// Where libcurl reads a host and no user-info in url, its trace form shown
// names that host: libcurl reads it there too, or it stands ahead of the
// mark (judged apart from what follows the mark, which libcurl may refuse as
// a host).
void expect_host_named(const std::string &url, const std::string &shown) {
    const std::optional<Read> before = curl_reads(url);
    if (!before || before->user_info || before->host.empty()) return;
    const std::optional<Read> after = curl_reads(shown);
    if (after && after->host == before->host) return;
    const std::size_t mark = shown.rfind("***@");
    if (mark == std::string::npos) std::abort();
    const std::optional<Read> ahead = curl_reads(shown.substr(0, mark + 4) + "x");
    if (!ahead || !ahead->mark || ahead->kept.empty()) std::abort();
    const std::optional<Read> named = curl_reads("http://" + ahead->kept + "/");
    if (!named || named->host != before->host) std::abort();
}

// A trace form masked again stays as it is.
void expect_stable(const std::string &shown, std::string (*mask)(const char *)) {
    if (mask(shown.c_str()) != shown) std::abort();
}

// libcurl's error texts around a URL it refuses or names.
constexpr const char *kTexts[][2] = {
    {"Unsupported proxy scheme for '", "'"},
    {"Unsupported proxy syntax in '", "': Malformed input to a URL function\n"},
    {"Uses proxy env variable http_proxy == \"", "\"\n"},
};

// Texts in the shape of libcurl's line naming the user it authenticates as,
// with something more in them than a user name.
constexpr const char *kAuthShapes[][2] = {
    {"Server auth using Basic with user 'puser' ", "'\n"},
    {"Proxy auth using Basic with user '", "' "},
    {"Server auth using Basic with user '", "'\n\n"},
    {"Server auth using ", " with user 'puser'\n"},
    {"Server auth using Basic with user 'puser' and ", "\n"},
};

const std::string kMark = "Qz9Mark";

void expect_absent(const std::string &shown, const std::string &mark) {
    if (shown.find(mark) != std::string::npos) std::abort();
}

// The password libcurl reads in url, put in place by a mark that the text
// holds nowhere else, and by the mark with a blank and a quote inside: no
// trace form shows the mark, nor a piece of it between the blank and quote.
void expect_password_hidden(const std::string &url) {
    static const std::string kWide = "Qz9 'Vw8\"x";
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
    for (const auto &t : kAuthShapes) expect_absent(wob::common::text_for_trace(t[0] + marked + t[1]), kMark);
}

// A text with no '@' as the host of user-info a person reads as such, with
// a password that libcurl takes for a port and a path; with a scheme and
// without.
void expect_digit_led_password_hidden(const std::string &tail) {
    if (tail.find('@') != std::string::npos || tail.find("Qz9") != std::string::npos) return;
    for (const char *user : {"puser:12/", "puser:34/x/", "http://puser:12/", "HTTPS:///puser:34?x/"}) {
        const std::string text = user + kMark + "@" + tail;
        expect_absent(wob::common::url_for_trace(text), kMark);
        expect_absent(wob::common::text_for_trace(text), kMark);
        for (const auto &t : kTexts) expect_absent(wob::common::text_for_trace(t[0] + text + t[1]), kMark);
    }
}

// A user name without quote or control character, as libcurl's line names
// it, is shown as it is.
void expect_user_shown(const std::string &user) {
    const auto odd = [](char c) { return c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (std::any_of(user.begin(), user.end(), odd)) return;
    for (const char *t : {"Server auth using Basic with user '", "Proxy auth using AWS_SIGV4 with user '"})
        for (const char *end : {"'", "'\n"}) {
            const std::string line = t + user + end;
            if (wob::common::text_for_trace(line) != line) std::abort();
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
    const std::string shown = wob::common::url_for_trace(url.c_str());
    expect_hidden(url, shown);
    expect_host_named(url, shown);
    expect_stable(shown, wob::common::url_for_trace);
    expect_password_hidden(url);
    expect_digit_led_password_hidden(url);
    expect_user_shown(url);
    const std::string list = wob::common::url_list_for_trace(url.c_str());
    if (std::count(list.begin(), list.end(), ',') != std::count(url.begin(), url.end(), ',')) std::abort();
    expect_stable(list, wob::common::url_list_for_trace);
    std::string_view in = url, out = list;
    for (;;) {
        const std::size_t in_comma = in.find(','), out_comma = out.find(',');
        const std::string piece(in.substr(0, in_comma)), piece_shown(out.substr(0, out_comma));
        expect_hidden(piece, piece_shown);
        expect_host_named(piece, piece_shown);
        if (in_comma == std::string_view::npos) break;
        in.remove_prefix(in_comma + 1);
        out.remove_prefix(out_comma + 1);
    }
    return 0;
}
