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

bool ds_text_use_admits(uint32_t use, const char *value) {
    uint8_t need;
    switch (use) {
    case DS_TEXT_PLAIN:
        return true;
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
        return false;
    }
    if (value == nullptr) return true;
    for (const char *p = value; *p != '\0'; ++p)
        if ((kAllowed[static_cast<unsigned char>(*p)] & need) == 0) return false;
    if (need == kCommand) return value[0] != '-' && std::strstr(value, "..") == nullptr;
    if (need == kFile) return std::strcmp(value, ".") != 0 && std::strcmp(value, "..") != 0;
    return true;
}
