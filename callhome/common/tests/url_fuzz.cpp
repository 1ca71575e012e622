// URLs come from clients: any text must give a trace form whose authority
// holds no user-info left, without reading out of bounds; a list's form keeps
// its commas, and each of its pieces is a trace form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.h"

namespace {

void expect_no_user_info(std::string_view shown) {
    const std::string_view scheme = wob::common::url_scheme(shown);
    const std::size_t start = scheme.empty() ? 0 : scheme.size() + 3;
    const std::string_view authority = shown.substr(start, shown.find('/', start) - start);
    if (authority.find('@') != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char *>(data), size);
    expect_no_user_info(wob::common::url_for_trace(url));
    (void)wob::common::url_scheme_is(url, "https");
    const std::string list = wob::common::url_list_for_trace(url);
    if (std::count(list.begin(), list.end(), ',') != std::count(url.begin(), url.end(), ',')) std::abort();
    for (std::string_view rest = list;;) {
        const std::size_t comma = rest.find(',');
        expect_no_user_info(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return 0;
}
