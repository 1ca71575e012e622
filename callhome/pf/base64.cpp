/*
 * Turns bytes into padded base64 text and back, handling three bytes and four characters at a
 * time. Both directions return a malloc'ed buffer that the caller frees, or null for refused input
 * or lack of memory. Decoding checks the length of the text but not its characters, which go
 * through a table built at compile time.
 */
#include <wob/ch_pf_verify.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each character; everything outside the alphabet is 0.
constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> t{};
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

WOB_PF_API char *base64_encode(const unsigned char *data, int len) {
    // Null data is accepted with a length of 0, which encodes to an empty string.
    if (len < 0 || (data == nullptr && len > 0)) return nullptr;
    const std::size_t n = static_cast<std::size_t>(len);
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    const std::size_t out_len = (n + 2) / 3 * 4;
    if (out_len > INT_MAX) return nullptr;
    char *out = static_cast<char *>(std::malloc(out_len + 1));
    if (out == nullptr) return nullptr;
    char *o = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // "Man" packs to 0x4D616E, whose six-bit pieces 19, 22, 5 and 46 give "TWFu".
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One byte left gives two characters and two pads ("M" becomes "TQ=="), two bytes give three
    // and one ("Ma" becomes "TWE=").
    if (const std::size_t rest = n - i; rest > 0) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return out;
}

WOB_PF_API unsigned char *base64_decode(const char *text, int *len) {
    if (text == nullptr || len == nullptr) return nullptr;
    const std::size_t n = std::strlen(text);
    // Past this check n is at least 4, so the two last characters can be read below. This return
    // leaves *len as it was, while the later failures set it to 0.
    if (n == 0 || n % 4 != 0) return nullptr;
    std::size_t out_len = n / 4 * 3;
    // "TQ==" yields 3 - 2 = 1 byte and "TWE=" yields 3 - 1 = 2.
    if (text[n - 1] == '=') out_len -= text[n - 2] == '=' ? 2 : 1;
    if (out_len > INT_MAX) {
        *len = 0;
        return nullptr;
    }
    // At least one byte, so an all-pad group still yields a buffer to free.
    auto *out = static_cast<unsigned char *>(std::malloc(out_len == 0 ? 1 : out_len));
    if (out == nullptr) {
        *len = 0;
        return nullptr;
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i += 4) {
        const auto c = [&](std::size_t k) { return uint32_t{kDecode[static_cast<unsigned char>(text[i + k])]}; };
        const uint32_t v = (c(0) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
        const uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v)};
        // The bound drops the bytes that come from padding: "TQ==" unpacks to 4D 00 00, and only
        // 4D is stored.
        for (int k = 0; k < 3 && o < out_len; ++k) out[o++] = bytes[k];
    }
    *len = static_cast<int>(out_len);
    return out;
}
