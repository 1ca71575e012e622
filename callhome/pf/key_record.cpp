/*
 * Decodes one binary key record into a KeyTlvInfo, or rejects it whole. The frame is checked
 * first: tag, body length, magic, exact size and trailer. Then a single loop walks the body, picks
 * a handler by the type byte and moves on by the number of bytes the handler reports, where 0
 * means failure. The handlers rely on the loop having checked that the value fits, so they must
 * not be called without that check. Results gather in one local object, which is dropped on any
 * error, so callers never see a partly filled record.
 */
#include "key_record.h"

#include <wob/ch_trace.h>

#include <cstddef>

namespace wob::pf {
namespace {

constexpr uint8_t kTag = 0xAE;
constexpr uint32_t kMagic = 0xAB1234CD;
constexpr uint32_t kTrailer = 0xBEEFCAFE;
constexpr std::size_t kHeaderSize = 7;   // tag, body end, magic
constexpr std::size_t kTrailerSize = 4;
// Lies outside the entry types 1 to 8, so the first byte alone tells a pad from an entry.
constexpr uint8_t kPad = 0xEB;
constexpr unsigned kMaxType = 8;

enum : uint8_t {
    kKeyType = 1,
    kSignerAlgo = 2,
    kKeyInfoLen = 3,
    kModulus = 4,
    kPubExp = 5,
    kKeyVersion = 6,
    kProdName = 7,
    kKeySignature = 8,
};

// Numbers in the record are big-endian: the bytes 0x01 0x02 give 258.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One entry of the body: its type, value length and value (not for pads).
struct Tlv {
    uint8_t type;
    std::size_t offset;
    std::size_t len;
    // Points into the caller's record, so it is valid only while that record is; handlers copy
    // what they keep.
    const uint8_t *value;
};

// Returns the bytes consumed, or 0 on failure.
std::size_t check_value_len(const Tlv &t, std::size_t end) {
    // An entry is one type byte, two length bytes and the value. At offset 7 with length 1 it ends
    // at 11, which is accepted if the body ends at 11 or later. An empty value still returns 3, so
    // 0 can only mean failure.
    if (t.offset + 3 + t.len > end) {
        CH_TRACE(DS, ERROR, "value len is not matched, len %d, body %d",
                 static_cast<int>(t.offset + 3 + t.len), static_cast<int>(end));
        CH_TRACE(DS, ERROR, "failed to check len");
        return 0;
    }
    return 3 + t.len;
}

std::size_t key_tlv_handler_key_type(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check key type");
    if (t.len != 1) {
        CH_TRACE(DS, ERROR, "failed to type len, %d, %ld", t.type, static_cast<long>(t.len));
        return 0;
    }
    info.key_type = t.value[0];
    // Three bytes of type and length plus the one-byte value.
    return 4;
}

std::size_t key_tlv_handler_signer_algo(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check signer algo");
    if (t.len != 1) {
        CH_TRACE(DS, ERROR, "failed to sign algo len, %d, %ld", t.type, static_cast<long>(t.len));
        return 0;
    }
    info.signer_algo = t.value[0];
    return 4;
}

// This entry wraps others. Only its three leading bytes are consumed, so the loop reads the
// wrapped entries next: at offset 11 with length 20 it goes on at 14, not at 34. Returning 3 +
// t.len would skip them, and the key with them.
std::size_t key_tlv_handler_key_info_len(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check key info len");
    info.key_info_len = static_cast<uint16_t>(t.len);
    return 3;  // the entries that follow lie inside it
}

// Takes the bytes as they stand, leading zeros included.
std::size_t key_tlv_handler_modulus(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check modulus");
    info.modulus.assign(t.value, t.value + t.len);
    return 3 + t.len;
}

std::size_t key_tlv_handler_pub_exp(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check pub exp");
    info.exponent.assign(t.value, t.value + t.len);
    return 3 + t.len;
}

std::size_t key_tlv_handler_key_version(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check key version");
    if (t.len != 1) {
        CH_TRACE(DS, ERROR, "failed to matched len");
        return 0;
    }
    info.key_version = t.value[0];
    return 4;
}

std::size_t key_tlv_handler_prod_name(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check product name");
    // The length is explicit, so the name needs no terminator and may hold NUL bytes.
    info.prod_name.assign(reinterpret_cast<const char *>(t.value), t.len);
    return 3 + t.len;
}

// Only copies the bytes out; no signature is computed or compared here.
std::size_t key_tlv_handler_key_signature(const Tlv &t, KeyTlvInfo &info) {
    CH_TRACE(DS, TRACE, "check key signature, offset %d, value len %d",
             static_cast<int>(t.offset), static_cast<int>(t.len));
    info.key_signature.assign(t.value, t.value + t.len);
    return 3 + t.len;
}

// A pad runs from its offset up to the next multiple of 4 (4 bytes when the
// offset already is one), within the body.
std::size_t key_tlv_handler_key_record_pad(std::span<const uint8_t> rec, std::size_t offset,
                                           std::size_t end) {
    // Offsets count from the start of the record, header included. Offset 13 gives 3 pad bytes, up
    // to 16; offset 16 gives 4, up to 20.
    const std::size_t cnt = 4 - offset % 4;
    CH_TRACE(DS, TRACE, "check record pad, pad count %d", static_cast<int>(cnt));
    // Checked before the bytes are compared, so the trailer is never read as padding.
    if (offset + cnt > end) {
        CH_TRACE(DS, ERROR, "value len is not matched, len %d, body %d",
                 static_cast<int>(offset + cnt), static_cast<int>(end));
        return 0;
    }
    for (std::size_t i = 0; i < cnt; ++i) {
        if (rec[offset + i] != kPad) {
            CH_TRACE(DS, ERROR, "not matched, %d, %d", static_cast<int>(offset + i), rec[offset + i]);
            return 0;
        }
    }
    CH_TRACE(DS, TRACE, "check record pad, cnt %d", static_cast<int>(cnt));
    return cnt;
}

bool parse_key_tlv_buf_body(std::span<const uint8_t> rec, std::size_t end, KeyTlvInfo &info) {
    std::size_t offset = kHeaderSize;
    CH_TRACE(DS, TRACE, "offset %d, end %d", static_cast<int>(offset), static_cast<int>(end));
    while (offset < end) {
        const uint8_t type = rec[offset];
        std::size_t used = 0;
        if (type == kPad) {
            used = key_tlv_handler_key_record_pad(rec, offset, end);
        } else {
            // offset < end = size - 4, so the length bytes lie inside the record.
            const Tlv t{type, offset, be16(&rec[offset + 1]), &rec[offset + 3]};
            // The limit keeps the shift below within the 32 bits of seen, as a type byte can be as
            // high as 255. A type that comes twice fails the record, so a later entry cannot
            // replace an earlier value.
            if (type <= kMaxType) {
                if (info.seen & (1u << type)) {
                    CH_TRACE(DS, ERROR, "failed to check visited");
                    return false;
                }
                info.seen |= 1u << type;
            }
            // Type 0 passes the limit above and is turned away here; unknown types are errors and
            // are not skipped.
            if (type < kKeyType || type > kMaxType) {
                CH_TRACE(DS, ERROR, "failed to find handler");
                return false;
            }
            // If the value does not fit, used stays 0 and the shared check below ends the parse.
            if (check_value_len(t, end) != 0) {
                switch (type) {
                case kKeyType: used = key_tlv_handler_key_type(t, info); break;
                case kSignerAlgo: used = key_tlv_handler_signer_algo(t, info); break;
                case kKeyInfoLen: used = key_tlv_handler_key_info_len(t, info); break;
                case kModulus: used = key_tlv_handler_modulus(t, info); break;
                case kPubExp: used = key_tlv_handler_pub_exp(t, info); break;
                case kKeyVersion: used = key_tlv_handler_key_version(t, info); break;
                case kProdName: used = key_tlv_handler_prod_name(t, info); break;
                // Only type 8 can get here, because the range check has removed the rest. A new
                // type needs its own case, a higher kMaxType and a name in the enum.
                default: used = key_tlv_handler_key_signature(t, info); break;
                }
            }
        }
        // Besides reporting failure, this keeps the loop from standing still at one offset.
        if (used == 0) {
            CH_TRACE(DS, ERROR, "failed to check");
            return false;
        }
        offset += used;
    }
    return true;
}

}  // namespace

std::optional<KeyTlvInfo> parse_key_tlv_buf(std::span<const uint8_t> rec) {
    KeyTlvInfo info;
    const int size = static_cast<int>(rec.size());
    // The size test comes first: more than 7 bytes makes the tag, the length and the magic
    // readable.
    if (rec.size() <= kHeaderSize || rec[0] != kTag || be32(&rec[3]) != kMagic) {
        CH_TRACE(DS, ERROR, "failed to parse header %d", size);
        return std::nullopt;
    }
    info.body_end = be16(&rec[1]);
    // The stored number is the length of the body, not a position. A value of 20 puts the end at
    // 27 and makes the whole record 31 bytes.
    const std::size_t end = kHeaderSize + info.body_end;
    // The size must match exactly, so extra bytes after the trailer are refused. Testing it first
    // also keeps be32 inside the record.
    if (rec.size() != end + kTrailerSize || be32(&rec[end]) != kTrailer) {
        CH_TRACE(DS, ERROR, "failed to verify end %d", size);
        return std::nullopt;
    }
    if (!parse_key_tlv_buf_body(rec, end, info)) {
        CH_TRACE(DS, ERROR, "failed to pasrse body %d", size);
        return std::nullopt;
    }
    // Only the modulus and the exponent are required. Other fields may be missing and keep their
    // zero or empty defaults; the bits in seen tell a missing field from one that holds zero.
    if (!(info.seen & (1u << kModulus)) || !(info.seen & (1u << kPubExp))) {
        CH_TRACE(DS, ERROR, "failed to verify %d", size);
        return std::nullopt;
    }
    return info;
}

}  // namespace wob::pf
