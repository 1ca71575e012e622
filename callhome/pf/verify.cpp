/*
 * Checks a base64 RSA signature, embedded in a memory buffer, against a SHA-512 digest of the
 * buffer's data. The sizes are bounded first, then the data is hashed, the signature decoded and
 * the public key fetched, and the digest recovered from the signature is compared with the
 * computed one. Keys are built from TLV records and kept in one process-wide cache, the only state
 * that calls share, under its own mutex. Helpers report failure as an empty optional or a null
 * pointer, which the exported function returns as 0, just like a mismatch.
 */
#include <wob/ch_pf_verify.h>
#include <wob/ch_trace.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "key_record.h"

namespace {

using wob::pf::parse_key_tlv_buf;

constexpr std::size_t kDigestSize = 64;
// With the two leading bytes and the tail of 1 + 19 + 64 = 84 bytes, the smallest block accepted
// is 2 + 8 + 84 = 94 bytes, so a key with a shorter modulus fails every check.
constexpr std::size_t kMinFfRun = 8;
// DER DigestInfo prefix of a SHA-512 digest.
constexpr std::array<uint8_t, 19> kSha512Prefix = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                   0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                   0x03, 0x05, 0x00, 0x04, 0x40};
// What follows the run of 0xFF: 0x00, the prefix and the digest.
constexpr std::size_t kBlockTail = 1 + kSha512Prefix.size() + kDigestSize;

using Digest = std::array<uint8_t, kDigestSize>;

// Each deleter calls the free function that matches its allocator, so the early returns below need
// no clean-up code.
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM *p) const { BN_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); } };
struct CFree { void operator()(void *p) const { std::free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::optional<Digest> sha512(std::span<const uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Digest d{};
    unsigned len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != kDigestSize)
        return std::nullopt;
    return d;
}

Pkey extract_rsa_info(std::span<const uint8_t> key_record) {
    CH_TRACE(DS, TRACE, "extract rsa");
    const auto info = parse_key_tlv_buf(key_record);
    if (!info) {
        CH_TRACE(DS, ERROR, "failed to parse buf");
        return nullptr;
    }
    // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param runs, so n and e
    // have to outlive that call. The bytes are read as big-endian.
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(info->modulus.data(), static_cast<int>(info->modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(info->exponent.data(), static_cast<int>(info->exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

// Keys already built from their records, the latest used first. Building a
// key costs the provider lookups and locks of a fromdata, far more than the
// check itself, and a device checks against a few keys only. A key is
// shared read-only between threads; each holder has its own reference.
class KeyCache {
public:
    // Looks a record up by its full bytes. A miss builds the key outside the lock, so threads
    // whose keys are cached don't wait for it. Two threads missing on the same record may both
    // store it; lookups then stop at the first copy and the other ages out.
    Pkey get(std::span<const uint8_t> record) {
        {
            std::lock_guard lock(mu_);
            for (auto it = keys_.begin(); it != keys_.end(); ++it) {
                if (!std::equal(record.begin(), record.end(), it->record.begin(), it->record.end())) continue;
                // Moves the hit to the front and shifts the entries before it back by one: with A,
                // B, C, a hit on C leaves C, A, B.
                std::rotate(keys_.begin(), it, it + 1);
                return shared(keys_.front().key.get());
            }
        }
        Pkey key = extract_rsa_info(record);
        if (!key) return nullptr;
        // The cache needs a reference of its own. If none can be taken, the caller still gets the
        // key, only uncached.
        Pkey kept = shared(key.get());
        if (!kept) return key;
        std::lock_guard lock(mu_);
        // The last entry is the one unused longest. Dropping it gives up the cache's reference
        // only, so a check still running keeps its key.
        if (keys_.size() == kMaxKeys) keys_.pop_back();
        keys_.insert(keys_.begin(), Entry{{record.begin(), record.end()}, std::move(kept)});
        return key;
    }

private:
    static constexpr std::size_t kMaxKeys = 8;
    struct Entry {
        std::vector<uint8_t> record;
        Pkey key;
    };
    static Pkey shared(EVP_PKEY *key) { return Pkey(EVP_PKEY_up_ref(key) == 1 ? key : nullptr); }

    std::mutex mu_;
    std::vector<Entry> keys_;
};

// Never destroyed: a check may run while the process exits, after
// libcrypto's own cleanup.
KeyCache &key_cache() {
    static KeyCache *const cache = new KeyCache;
    return *cache;
}

// The digest at the end of a PKCS #1 v1.5 SHA-512 signature block:
// 00 01, at least 8 bytes FF, 00, the DigestInfo prefix, 64 digest bytes.
std::optional<Digest> extract_digest(std::span<const uint8_t> block) {
    if (block.size() < 2 + kMinFfRun + kBlockTail || block[0] != 0x00 || block[1] != 0x01)
        return std::nullopt;
    std::size_t i = 2;
    while (i < block.size() && block[i] == 0xFF) ++i;
    // The exact tail length rules out extra bytes after the digest and keeps block[i] in range
    // when the run reaches the end. For a 256-byte modulus the run is 170 bytes, i stops at 172,
    // and 256 - 172 = 84.
    if (i - 2 < kMinFfRun || block.size() - i != kBlockTail || block[i] != 0x00 ||
        std::memcmp(&block[i + 1], kSha512Prefix.data(), kSha512Prefix.size()) != 0)
        return std::nullopt;
    Digest d;
    std::memcpy(d.data(), &block[block.size() - kDigestSize], kDigestSize);
    return d;
}

// Raw public-key operation on the signature, then the block check.
std::optional<Digest> rsa_signature_decrypt(EVP_PKEY *key, std::span<const uint8_t> sig) {
    CH_TRACE(DS, TRACE, "decrypt rsa signature");
    const int size = EVP_PKEY_get_size(key);
    if (size <= 0) return std::nullopt;
    const auto mod_size = static_cast<std::size_t>(size);
    // Has to come before the padding: for a longer signature, mod_size - sig.size() would wrap
    // around and the copy would leave the buffer.
    if (sig.size() > mod_size) {
        CH_TRACE(DS, ERROR, "failed to RSA public decrypto");
        return std::nullopt;
    }
    // The raw operation takes exactly the modulus size: left-pad with zeros.
    std::vector<uint8_t> in(mod_size, 0);
    std::memcpy(in.data() + (mod_size - sig.size()), sig.data(), sig.size());
    std::vector<uint8_t> block(mod_size);
    std::size_t out_len = block.size();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), block.data(), &out_len, in.data(), in.size()) != 1) {
        CH_TRACE(DS, ERROR, "failed to RSA public decrypto");
        return std::nullopt;
    }
    // A short result is the number without its leading zeros.
    if (out_len < mod_size) {
        // A valid block starts with 00, so for a 256-byte modulus the short result has 255 bytes.
        // Moving it up by one and clearing the gap puts 00 01 back where extract_digest expects
        // them. The ranges overlap, hence memmove.
        std::memmove(block.data() + (mod_size - out_len), block.data(), out_len);
        std::memset(block.data(), 0, mod_size - out_len);
    }
    auto digest = extract_digest(block);
    if (!digest) CH_TRACE(DS, ERROR, "failed to extract content");
    return digest;
}

bool verify(const void *buf, int buf_size, int sig_offset, int sig_size,
            const unsigned char *key_record, int key_record_size) {
    CH_TRACE(DS, TRACE, "base64 rsa sign verify, buf size %d, sig size %d, key size %d", buf_size,
             sig_size, key_record_size);
    // Sizes come from outside: nothing is read unless the signature lies
    // within the buffer (computed without overflow).
    if (buf == nullptr || key_record == nullptr || buf_size < 0 || sig_offset < 0 || sig_size < 0 ||
        key_record_size < 0 || sig_size > buf_size || sig_offset > buf_size - sig_size)
        return false;
    // From here the signature lies within the buffer: with 100 bytes and a signature of 40, offset
    // 60 passes and 61 is refused.
    const auto *bytes = static_cast<const uint8_t *>(buf);
    const auto digest = sha512({bytes, static_cast<std::size_t>(buf_size - sig_size)});
    if (!digest) return false;

    // base64_decode is given no length, so the copy carries an extra zero byte as its end. The
    // cast precedes the + 1 because the largest int plus one would overflow.
    std::unique_ptr<char, CFree> sig64(static_cast<char *>(std::calloc(static_cast<std::size_t>(sig_size) + 1, 1)));
    if (!sig64) {
        CH_TRACE(DS, ERROR, "failed to calloc size %d", sig_size + 1);
        CH_TRACE(DS, ERROR, "failed to clone sig64");
        return false;
    }
    std::memcpy(sig64.get(), bytes + sig_offset, static_cast<std::size_t>(sig_size));
    int sig_len = 0;
    std::unique_ptr<unsigned char, CFree> sig(base64_decode(sig64.get(), &sig_len));
    sig64.reset();
    if (!sig) {
        CH_TRACE(DS, ERROR, "failed to base64 decode");
        return false;
    }
    // Holding this reference keeps the key alive even if another thread pushes it out of the cache
    // during the check.
    const Pkey key = key_cache().get({key_record, static_cast<std::size_t>(key_record_size)});
    if (!key) {
        CH_TRACE(DS, ERROR, "failed to extract rsa");
        return false;
    }
    const auto signed_digest = rsa_signature_decrypt(key.get(), {sig.get(), static_cast<std::size_t>(sig_len)});
    if (!signed_digest) {
        CH_TRACE(DS, ERROR, "rsa sign decrypto");
        return false;
    }
    return *signed_digest == *digest;
}

}  // namespace

WOB_PF_API uint8_t ch_pf_verify_base64_rsa_signature_buffer(const void *buf, int buf_size,
                                                            int sig_offset, int sig_size,
                                                            const unsigned char *key_record,
                                                            int key_record_size) {
    try {
        return verify(buf, buf_size, sig_offset, sig_size, key_record, key_record_size) ? 1 : 0;
    } catch (...) {  // no memory for the parsed record
        return 0;
    }
}
