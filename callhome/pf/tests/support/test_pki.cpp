/*
 * Builds two certificate authorities and three server certificates in memory and hands them out as
 * PEM text or as TLS server contexts. The first get() runs the constructor, which makes both
 * authorities before the certificates they sign; later calls share that one object. A failed step
 * that goes through check() throws std::runtime_error.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace wob::pf::test {

namespace {

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

// The key identifier values are computed from the certificates in ctx, so the subject's public key
// must be set first. X509_add_ext stores a copy, which is why ext is freed here.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

// A certificate for cn with key, signed by issuer (itself when null).
X509 *make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, const char *san, long serial) {
    X509 *cert = X509_new();
    check(cert != nullptr, "X509_new");
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // Needs the CN entry above to be in place: a self-signed certificate copies its own finished
    // subject name as the issuer name.
    X509_set_issuer_name(cert, issuer == nullptr ? name : X509_get_subject_name(issuer));
    X509 *signer = issuer == nullptr ? cert : issuer;
    // Must come before the authority identifier: for a self-signed certificate that one is read
    // from the subject key identifier just added to the same certificate.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    // A null san selects the CA form; a server certificate must therefore pass its alternative
    // names.
    if (san == nullptr) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    check(X509_sign(cert, issuer_key == nullptr ? key : issuer_key, EVP_sha256()) > 0, "sign");
    return cert;
}

EVP_PKEY *make_key() {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "keygen");
    return key;
}

std::string pem_of(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "pem");
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace

TestPki::TestPki() {
    // The address is listed as an IP entry because clients match a numeric host against IP
    // entries, not DNS ones.
    constexpr const char *kLoopback = "IP:127.0.0.1,DNS:localhost";
    ca_.key = make_key();
    ca_.cert = make_cert(ca_.key, "wob test CA", nullptr, nullptr, nullptr, 1);
    other_ca_.key = make_key();
    other_ca_.cert = make_cert(other_ca_.key, "wob untrusted CA", nullptr, nullptr, nullptr, 2);
    trusted_.key = make_key();
    trusted_.cert = make_cert(trusted_.key, "127.0.0.1", ca_.cert, ca_.key, kLoopback, 3);
    unknown_.key = make_key();
    // Has the same names as trusted_ and differs in its signer, so a client that rejects it does
    // so over the issuer. other_host_ is the reverse: trusted signer, wrong name.
    unknown_.cert = make_cert(unknown_.key, "127.0.0.1", other_ca_.cert, other_ca_.key, kLoopback, 4);
    other_host_.key = make_key();
    other_host_.cert = make_cert(other_host_.key, "other.example", ca_.cert, ca_.key, "DNS:other.example", 5);
    ca_pem_ = pem_of(ca_.cert);
    untrusted_ca_pem_ = pem_of(other_ca_.cert);
}

std::string TestPki::untrusted_ca_hash() const {
    char hex[16];
    // Eight digits with leading zeros kept, the form OpenSSL uses for file names in a hashed
    // certificate directory.
    std::snprintf(hex, sizeof hex, "%08lx", X509_subject_name_hash(other_ca_.cert));
    return hex;
}

// The local static is initialised once even when several threads call at the same time. If the
// constructor throws, the next call tries again.
const TestPki &TestPki::get() {
    static const TestPki pki;
    return pki;
}

// The caller owns the returned context and frees it with SSL_CTX_free. The context takes its own
// references to certificate and key, so freeing it leaves the shared ones intact.
SSL_CTX *TestPki::new_server_ctx(Tls tls) const {
    const Pair &p = tls == Tls::kUnknownCa ? unknown_ : tls == Tls::kOtherHost ? other_host_ : trusted_;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr && SSL_CTX_use_certificate(ctx, p.cert) == 1 && SSL_CTX_use_PrivateKey(ctx, p.key) == 1,
          "server context");
    return ctx;
}

}  // namespace wob::pf::test
