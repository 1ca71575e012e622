// Signing keys made at test time: an RSA key, its 576-byte key record for
// the signed-file check, and signatures over texts as a signer makes them
// (SHA-512, PKCS #1 v1.5, base64).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wob::pf::test {

using Bytes = std::vector<uint8_t>;

// One body entry of a key record: a TLV, or a pad run (type 0xEB, no value);
// for type 3 only the value's size is written.
struct KeyEntry {
    uint8_t type;
    Bytes value;
};

// Header, the entries, trailer; the body length in the header.
Bytes key_record(const std::vector<KeyEntry> &entries);

class SigningKey {
public:
    explicit SigningKey(int bits);

    const Bytes &modulus() const { return n_; }
    const Bytes &exponent() const { return e_; }
    // Modulus (type 4), exponent (type 5), a filler (type 8) up to 576 bytes.
    Bytes record() const;
    // base64 of the signature over data.
    std::string sign(std::string_view data) const;
    // The private key as PEM, for the openssl tool.
    std::string pem() const;
    EVP_PKEY *key() const { return key_.get(); }

private:
    struct Free {
        void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
    Bytes n_, e_;
};

}  // namespace wob::pf::test
