// URL pieces: the scheme and the user-info that traces must not show.
#include "common/url.h"

#include <algorithm>
#include <cctype>

namespace wob::common {

namespace {

bool scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string_view url_scheme(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(), scheme_char))
        return {};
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

// One user-info removed, when there is one.
std::string drop_user_info(std::string_view url) {
    const std::string_view scheme = url_scheme(url);
    // Without a scheme libcurl reads the authority from the start. A '?' or
    // '#' does not end it here: hiding too much is harmless, too little not.
    const std::size_t start = scheme.empty() ? 0 : scheme.size() + 3;
    const std::size_t end = std::min(url.find('/', start), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    std::string out(url.substr(0, start));
    out.append(url.substr(at + 1));
    return out;
}

}  // namespace

std::string url_for_trace(std::string_view url) {
    // What is left may read as a URL with user-info of its own ("@a://u@h").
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

}  // namespace wob::common
