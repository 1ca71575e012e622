// URL pieces: the scheme and the user-info that traces must not show.
#include "common/url.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace wob::common {

namespace {

bool scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string_view url_scheme(std::string_view url) {
    // libcurl takes a scheme only where a '/' follows its ':' ("http:u:p@h"
    // is a user "http" at h), and takes one to three slashes after it.
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size() || url[colon + 1] != '/')
        return {};
    const std::string_view scheme = url.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(), scheme_char)) return {};
    return scheme;
}

bool url_scheme_is(std::string_view url, std::string_view scheme) {
    const std::string_view s = url_scheme(url);
    return s.size() == scheme.size() &&
           std::equal(s.begin(), s.end(), scheme.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

namespace {

// An authority whose port is not a number: a password holding a '/', '?' or
// '#' ("http://u:p/w@h/") ends the authority early and reads as one.
bool bad_port(std::string_view authority) {
    std::size_t host_end = 0;
    if (!authority.empty() && authority.front() == '[') {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return true;
        ++host_end;
        if (host_end < authority.size() && authority[host_end] != ':') return true;
    }
    const std::size_t colon = authority.find(':', host_end);
    if (colon == std::string_view::npos) return false;
    const std::string_view port = authority.substr(colon + 1);
    return !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Where libcurl starts reading the authority: after the scheme and every
// slash that follows it, or at the start when there is no scheme.
std::size_t authority_start(std::string_view url) {
    const std::string_view scheme = url_scheme(url);
    if (!scheme.empty()) return std::min(url.find_first_not_of('/', scheme.size() + 1), url.size());
    // No scheme libcurl reads, but one meant (" http://u:p@h", "h_ttp:/u:p@h"):
    // libcurl refuses the URL, the trace lines show it first. The authority
    // is the one after the slashes that end the would-be scheme, unless the
    // text before them reads as user-info itself.
    const std::size_t slash = url.find_first_of("/?#");
    if (slash == std::string_view::npos || url[slash] != '/') return 0;
    const std::string_view before = url.substr(0, slash);
    if (before.find('@') != std::string_view::npos || bad_port(before)) return 0;
    const std::size_t after = std::min(url.find_first_not_of('/', slash), url.size());
    return after - slash >= 2 || (slash > 0 && url[slash - 1] == ':') ? after : 0;
}

// An IPv6 literal as libcurl reads one, a zone after a '%' included.
bool ipv6_literal(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    std::string_view address = text.substr(1, text.size() - 2);
    if (const std::size_t zone = address.find('%'); zone != std::string_view::npos) {
        std::string_view name = address.substr(zone + 1);
        // "%25" is the '%' as a URL writes it; the zone names an interface.
        if (name.size() > 2 && name.substr(0, 2) == "25") name.remove_prefix(2);
        if (name.empty() || name.size() >= IFNAMSIZ) return false;
        address = address.substr(0, zone);
    }
    char copy[INET6_ADDRSTRLEN];
    if (address.size() >= sizeof copy) return false;
    address.copy(copy, address.size());
    copy[address.size()] = '\0';
    in6_addr parsed;
    return inet_pton(AF_INET6, copy, &parsed) == 1;
}

// Where the host libcurl reads at the start of the text ends: after an IPv6
// literal, else at the first ':'.
std::size_t host_end(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close != std::string_view::npos && ipv6_literal(text.substr(0, close + 1))) return close + 1;
    }
    return std::min(text.find(':'), text.size());
}

// Stands where a trace form hid more than the user-info libcurl reads, part
// of the host, port or path it reads: what follows is not the whole
// destination.
constexpr std::string_view kHidden = "***@";

// An authority that may end inside a password holding a '/', '?' or '#':
// libcurl reads what stands before it as a host and port ("u:12/pw@h") or
// refuses it ("u:p/w@h", "[u/w@h").
bool may_end_in_password(std::string_view authority) {
    return authority.find(':', host_end(authority)) != std::string_view::npos || bad_port(authority);
}

// The host libcurl reads in an authority that may end inside a password, kept
// ahead of the mark so that the line still says where it went: the text
// before the first ':', or the IPv6 literal, without a user name libcurl
// reads before it ("u@h:12/pw@k" keeps h). None where libcurl reads a password
// in the authority: it may begin a longer one ("u:p@ss/w@h").
std::string_view host_ahead(std::string_view authority) {
    if (authority.find('@', authority.find(':')) != std::string_view::npos) return {};
    const std::string_view host = authority.substr(authority.rfind('@') + 1);
    return host.substr(0, host_end(host));
}

// What a trace form shows in place of what it hid: the mark alone, or after
// a host kept ahead of it and a ':'.
bool is_mark(std::string_view hidden) {
    if (hidden.size() < kHidden.size() || hidden.substr(hidden.size() - kHidden.size()) != kHidden) return false;
    std::string_view host = hidden.substr(0, hidden.size() - kHidden.size());
    if (host.empty()) return true;
    if (host.back() != ':') return false;
    host.remove_suffix(1);
    return !host.empty() && host_ahead(host) == host;
}

// One user-info removed, when there is one.
std::string drop_user_info(std::string_view url) {
    const std::size_t start = authority_start(url);
    // libcurl ends the authority at the first '/', '?' or '#', and takes the
    // user-info to its first '@'; up to the last one hides as much or more.
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    // A person who wrote "user:password@host" meant a password, even where
    // the authority ends inside it; without a scheme, read or meant, all
    // before an '@' may be one. Then all up to the last '@' goes.
    const bool to_last = start == 0 || may_end_in_password(authority);
    const std::size_t at = (to_last ? url : url.substr(0, end)).rfind('@');
    // A trace form masked again keeps its mark.
    if (at == std::string_view::npos || at < start || is_mark(url.substr(start, at + 1 - start)))
        return std::string(url);
    std::string shown(url.substr(0, start));
    if (at > end) {
        const std::string_view host = host_ahead(authority);
        if (!host.empty()) (shown += host) += ':';
        shown += kHidden;
    }
    return shown.append(url.substr(at + 1));
}

}  // namespace

std::string url_for_trace(std::string_view url) {
    // What is left may read as a URL with user-info of its own ("@a://u@h",
    // "h://u@/v@k").
    std::string shown = drop_user_info(url);
    for (std::string next; (next = drop_user_info(shown)) != shown;) shown = std::move(next);
    return shown;
}

std::string url_for_trace(const char *url) { return url == nullptr ? std::string() : url_for_trace(std::string_view(url)); }

std::string url_list_for_trace(std::string_view list) {
    std::string shown;
    for (;;) {
        const std::size_t comma = list.find(',');
        shown += url_for_trace(list.substr(0, comma));
        if (comma == std::string_view::npos) return shown;
        shown += ',';
        list.remove_prefix(comma + 1);
    }
}

std::string url_list_for_trace(const char *list) {
    return list == nullptr ? std::string() : url_list_for_trace(std::string_view(list));
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Each piece between blanks in url_for_trace's form; the blanks stay.
std::string words_for_trace(std::string_view text) {
    std::string shown;
    std::size_t i = 0;
    while (i < text.size()) {
        if (blank(text[i])) {
            shown += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !blank(text[end])) ++end;
        shown += url_for_trace(text.substr(i, end - i));
        i = end;
    }
    return shown;
}

bool take(std::string_view &text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// libcurl's line naming the user it authenticates as ("Server auth using
// Basic with user '%s'\n"): the quoted span is a user name alone, '@' and all
// ("ops@example.org"). Only that line whole: one word as the method, no quote
// or control character in the span and nothing after it, so that no other
// text can pass what it quotes off as a user name.
bool auth_user_line(std::string_view text) {
    if (!take(text, "Server auth using ") && !take(text, "Proxy auth using ")) return false;
    const auto word_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    const std::size_t method = std::find_if_not(text.begin(), text.end(), word_char) - text.begin();
    text.remove_prefix(method);
    if (method == 0 || !take(text, " with user '")) return false;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.back() != '\'') return false;
    text.remove_suffix(1);
    return std::none_of(text.begin(), text.end(), [](char c) {
        return c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

}  // namespace

std::string text_for_trace(std::string_view text) {
    if (auth_user_line(text)) return std::string(text);
    // libcurl quotes the address it names ("Unsupported proxy syntax in
    // '%s'"), blanks and quotes of a refused one included: from the first
    // quote to the last of its kind is one address. Any other address stands
    // between blanks, in it too. The quotes are masked apart from it, so that
    // its mark is not read as part of a user-info beginning at the quote.
    const std::size_t open = text.find_first_of("'\"");
    const std::size_t close = open == std::string_view::npos ? open : text.rfind(text[open]);
    if (close == open) return words_for_trace(text);
    const std::string quoted = url_for_trace(text.substr(open + 1, close - open - 1));
    return words_for_trace(text.substr(0, open + 1)) + words_for_trace(quoted) + words_for_trace(text.substr(close));
}

}  // namespace wob::common
