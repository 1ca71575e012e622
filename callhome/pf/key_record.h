// The key record: a tagged, length-prefixed byte format holding an RSA public
// key (modulus and exponent) and a few descriptive fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wob::pf {

struct KeyTlvInfo {
    uint32_t seen = 0;  // bit t set once type t was read
    uint16_t body_end = 0;
    uint8_t key_type = 0;
    uint8_t signer_algo = 0;
    uint16_t key_info_len = 0;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    uint8_t key_version = 0;
    std::string prod_name;
    std::vector<uint8_t> key_signature;
};

// The parsed record, or nothing when any part of it is malformed (the
// reasons are traced at ERROR level). Never reads outside rec.
std::optional<KeyTlvInfo> parse_key_tlv_buf(std::span<const uint8_t> rec);

}  // namespace wob::pf
