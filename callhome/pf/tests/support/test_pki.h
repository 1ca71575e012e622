// Certificates made at test time for the loopback HTTPS server: a CA the
// tests trust, and three server certificates: one for 127.0.0.1 signed by
// that CA, one for 127.0.0.1 signed by a CA nobody trusts, and one for
// another host ("other.example") signed by the trusted CA.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace wob::pf::test {

enum class Tls {
    kNone,       // plain HTTP
    kTrusted,    // 127.0.0.1, trusted CA
    kUnknownCa,  // 127.0.0.1, a CA the tests do not trust
    kOtherHost,  // "other.example", trusted CA
};

class TestPki {
public:
    // Made on first use (EC P-256 keys, valid from an hour ago for a day).
    static const TestPki &get();

    // The trusted CA certificate in PEM.
    const std::string &ca_pem() const { return ca_pem_; }
    // The CA of kUnknownCa's certificate in PEM, and its subject-name hash
    // (the name of its link in a hashed certificate directory, without ".0").
    const std::string &untrusted_ca_pem() const { return untrusted_ca_pem_; }
    std::string untrusted_ca_hash() const;
    // A new server context presenting the certificate of tls (not kNone).
    SSL_CTX *new_server_ctx(Tls tls) const;

    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

private:
    TestPki();
    struct Pair {
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
    };
    Pair ca_, other_ca_, trusted_, unknown_, other_host_;
    std::string ca_pem_, untrusted_ca_pem_;
};

}  // namespace wob::pf::test
