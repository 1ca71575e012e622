// The stored configuration document as trace lines show it.
#include "db/nvconfig_trace.h"

#include <algorithm>
#include <string_view>

#include "common/url.h"

namespace {

// The elements whose text is a destination that may carry user-info: the
// proxy host, a mail server, a profile's HTTP addresses (a list).
bool holds_destination(std::string_view tag) {
    const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    return name == "http_proxy_addr" || name == "mail_server" || name == "profile_http_addr_list";
}

}  // namespace

namespace wob::db {

std::string nvconfig_for_trace(const char *text) {
    if (text == nullptr) return {};
    const std::string_view doc(text);
    std::string shown;
    shown.reserve(doc.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = doc.find('<', pos);
        const std::size_t close = open == std::string_view::npos ? open : doc.find('>', open);
        if (close == std::string_view::npos) break;
        shown.append(doc.substr(pos, close + 1 - pos));
        pos = close + 1;
        if (!holds_destination(doc.substr(open + 1, close - open - 1))) continue;
        const std::size_t end = std::min(doc.find('<', pos), doc.size());
        shown += wob::common::url_list_for_trace(doc.substr(pos, end - pos));
        pos = end;
    }
    shown.append(doc.substr(pos));
    return shown;
}

}  // namespace wob::db
