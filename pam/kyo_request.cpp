/*
 * Builds the authentication request in one fixed, zeroed buffer: both fields are written behind a
 * four-byte gap, and the header fills the gap last because its length depends on them.
 */
#include "kyo_request.h"

#include <cstring>

namespace kyo {

namespace {

constexpr std::uint16_t kMessageType = 1;
constexpr std::uint16_t kUserField = 2;
constexpr std::uint16_t kPasswordField = 3;

void put16(std::uint8_t *p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xff);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Appends one field (type, length, text, pad byte) at p; returns its end.
std::uint8_t *put_field(std::uint8_t *p, std::uint16_t type, const char *text) {
    std::size_t n = strnlen(text, kTextMax);
    put16(p, type);
    put16(p + 2, n);
    std::memcpy(p + 4, text, n);
    // The pad byte is already zero and is not counted in the field's length: n = 3 advances 4 + 3
    // + 1 = 8 bytes.
    return p + 4 + n + (n & 1);
}

}  // namespace

Request::Request(const char *user, const char *password) {
    std::uint8_t *end = put_field(bytes_.data() + 4, kUserField, user);
    end = put_field(end, kPasswordField, password);
    size_ = static_cast<std::size_t>(end - bytes_.data());
    put16(bytes_.data(), kMessageType);
    put16(bytes_.data() + 2, size_ - 4);
}

// Unlike a memset just before the object dies, explicit_bzero is not optimized away.
Request::~Request() { explicit_bzero(bytes_.data(), bytes_.size()); }

}  // namespace kyo
