// The stored configuration document as trace lines show it.
#include "db/nvconfig_trace.h"

#include <algorithm>
#include <string_view>

#include "common/url.h"

namespace {

enum class Destination { none, one, list };

// The elements whose text is a destination that may carry user-info: the
// proxy host and a mail server hold one address, whatever a password in it
// holds (a comma too); a profile's HTTP addresses are a list.
Destination destination_in(std::string_view tag) {
    const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    if (name == "http_proxy_addr" || name == "mail_server") return Destination::one;
    if (name == "profile_http_addr_list") return Destination::list;
    return Destination::none;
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
        const Destination kind = destination_in(doc.substr(open + 1, close - open - 1));
        if (kind == Destination::none) continue;
        const std::size_t end = std::min(doc.find('<', pos), doc.size());
        const std::string_view value = doc.substr(pos, end - pos);
        shown += kind == Destination::list ? wob::common::url_list_for_trace(value) : wob::common::url_for_trace(value);
        pos = end;
    }
    shown.append(doc.substr(pos));
    return shown;
}

}  // namespace wob::db
