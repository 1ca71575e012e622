// Reading the parts of a URL this layer cares about, without a full parse.
#pragma once

#include <string>
#include <string_view>

namespace wob::pf {

// The scheme before "://" (as written), or empty when there is none.
std::string_view url_scheme(std::string_view url);

// True when the URL's scheme is the given one, compared without case.
bool url_scheme_is(std::string_view url, std::string_view scheme);

// The URL with its user-info ("user:password@") removed, for trace lines.
std::string url_for_trace(std::string_view url);

// url_for_trace of a C string that may be null (then "").
std::string url_for_trace(const char *url);

}  // namespace wob::pf
