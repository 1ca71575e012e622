// Reading the fixed-width text fields of the message records: never past
// their width, whatever they hold.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace wob::msg {

template <size_t N>
std::string_view field(const char (&f)[N]) {
    return {f, strnlen(f, N)};
}

}  // namespace wob::msg
