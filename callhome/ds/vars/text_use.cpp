// What a value may hold where it enters a text of each use. A command or a
// script gets words and the punctuation of interface names, addresses and
// paths, but nothing that separates, quotes, redirects or substitutes; a
// file path one name without a directory step; a recipient one address.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ds/vars/vars.h"

namespace {

constexpr uint8_t kCommand = 1, kFile = 2, kMail = 4;

constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) t[c] = kCommand | kFile | kMail;
    }
    for (unsigned char c : std::string_view("_.:/,@+=-")) t[c] |= kCommand;
    for (unsigned char c : std::string_view("_.:@+=,-")) t[c] |= kFile;
    for (unsigned char c : std::string_view("._%+-@")) t[c] |= kMail;
    return t;
}

constexpr std::array<uint8_t, 256> kAllowed = make_table();

}  // namespace

size_t ds_text_use_scan(uint32_t use, const char *value, size_t max, bool *admitted) {
    uint8_t need = 0;
    switch (use) {
    case DS_TEXT_PLAIN:
        break;
    case DS_TEXT_COMMAND:
    case DS_TEXT_SCRIPT:
        need = kCommand;
        break;
    case DS_TEXT_FILE_PATH:
        need = kFile;
        break;
    case DS_TEXT_EMAIL:
        need = kMail;
        break;
    default:
        *admitted = false;
        return value != nullptr ? strnlen(value, max) : 0;
    }
    *admitted = true;
    if (value == nullptr) return 0;
    if (need == 0) return strnlen(value, max);
    // One pass: the allowed bits of every character and'ed together, and
    // whether two points ever follow each other.
    const auto *p = reinterpret_cast<const unsigned char *>(value);
    uint8_t all = need;
    bool dot = false, dots = false;
    size_t n = 0;
    for (; n < max && p[n] != '\0'; ++n) {
        all &= kAllowed[p[n]];
        const bool d = p[n] == '.';
        dots |= dot & d;
        dot = d;
    }
    bool ok = all != 0 && !(need == kCommand && dots);  // no "..": no step up
    if (need == kCommand && n > 0 && value[0] == '-') ok = false;  // no option
    if (need == kFile && n > 0 && n <= 2 && value[0] == '.' && value[n - 1] == '.') ok = false;
    *admitted = ok;
    return n;
}

bool ds_text_use_admits(uint32_t use, const char *value) {
    bool admitted = false;
    ds_text_use_scan(use, value, SIZE_MAX, &admitted);
    return admitted;
}
