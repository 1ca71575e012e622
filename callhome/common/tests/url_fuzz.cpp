// URLs come from clients: any text must give a trace form whose authority
// holds no user-info left, without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char *>(data), size);
    const std::string shown = wob::common::url_for_trace(url);
    (void)wob::common::url_scheme_is(url, "https");
    const std::string_view scheme = wob::common::url_scheme(shown);
    const std::size_t start = scheme.empty() ? 0 : scheme.size() + 3;
    const std::string_view authority = std::string_view(shown).substr(start, shown.find('/', start) - start);
    if (authority.find('@') != std::string_view::npos) std::abort();
    return 0;
}
