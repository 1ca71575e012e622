/*
 * Generates an RSA key, lays its public numbers out as a binary key record and signs texts with
 * it. The constructor makes the key and copies modulus and exponent out once; record() builds from
 * those copies, while sign() and pem() work on the key itself. Failed key generation or signing
 * throws std::runtime_error.
 */
#include "signing_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <stdexcept>

#include <wob/ch_pf_verify.h>

namespace wob::pf::test {
namespace {

void put16(Bytes &b, std::size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Gives the number big-endian without leading zero bytes, so 65537 becomes 01 00 01. A null bn
// makes OpenSSL allocate the number, hence the BN_free below.
Bytes bn_param(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("rsa param");
    Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return b;
}

}  // namespace

Bytes key_record(const std::vector<KeyEntry> &entries) {
    Bytes r = {0xAE, 0, 0, 0xAB, 0x12, 0x34, 0xCD};
    for (const auto &e : entries) {
        if (e.type == 0xEB) {
            // Pads to a multiple of four counted from the record's first byte, header included.
            // The run is never empty: a size of 277 gets 3 bytes, a size of 280 gets 4.
            const std::size_t cnt = 4 - r.size() % 4;
            r.insert(r.end(), cnt, 0xEB);
            continue;
        }
        r.push_back(e.type);
        put16(r, e.value.size());
        // The key-info length spans the entries that follow: no bytes of its own.
        if (e.type != 3) r.insert(r.end(), e.value.begin(), e.value.end());
    }
    // Taken before the trailer goes on, so the length covers the entries alone. It has two bytes
    // in the header: 311 is stored as 01 37.
    const std::size_t body = r.size() - 7;
    r[1] = static_cast<uint8_t>(body >> 8);
    r[2] = static_cast<uint8_t>(body);
    r.insert(r.end(), {0xBE, 0xEF, 0xCA, 0xFE});
    return r;
}

SigningKey::SigningKey(int bits) : key_(EVP_RSA_gen(static_cast<unsigned>(bits))) {
    if (!key_) throw std::runtime_error("EVP_RSA_gen");
    n_ = bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    e_ = bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E);
}

// Modulus and exponent may take at most 556 bytes together, because the filler size is unsigned.
// With 256 and 3 bytes the filler is 297.
Bytes SigningKey::record() const {
    // Header 7, three entry heads 9, trailer 4.
    const std::size_t filler = 576 - 20 - n_.size() - e_.size();
    return key_record({{4, n_}, {5, e_}, {8, Bytes(filler, 0x5A)}});
}

std::string SigningKey::sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = nullptr;
    std::size_t len = 0;
    // The null output buffer only asks for the signature size. pctx belongs to ctx and is not
    // freed separately.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("EVP_DigestSign");
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char *>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("EVP_DigestSign");
    char *text = base64_encode(sig.data(), static_cast<int>(len));
    std::string out = text;
    std::free(text);
    return out;
}

std::string SigningKey::pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    // data points into the BIO's own memory, so the string has to be copied out while bio still
    // lives.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace wob::pf::test
