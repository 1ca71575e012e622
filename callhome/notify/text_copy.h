// Copies of texts that may fill their field without a NUL.
#pragma once

#include <cstdlib>
#include <cstring>

namespace wob::notify {

// A malloc'ed NUL-terminated copy of at most n bytes of text, or null.
inline char *copy_text(const char *text, size_t n) {
    const size_t len = strnlen(text, n);
    auto *out = static_cast<char *>(std::malloc(len + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

}  // namespace wob::notify
