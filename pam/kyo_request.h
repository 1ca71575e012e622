// The request sent to the authentication service: 16-bit little-endian
// fields, each text padded to an even length, texts cut to 256 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kyo {

inline constexpr std::size_t kTextMax = 256;

class Request {
public:
    Request(const char *user, const char *password);
    ~Request();  // wipes the password
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    const std::uint8_t *data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }

private:
    std::array<std::uint8_t, 12 + 2 * (kTextMax + 1)> bytes_{};
    std::size_t size_ = 0;
};

}  // namespace kyo
