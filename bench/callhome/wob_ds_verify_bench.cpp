// The signature check of whole signed documents (split, then the platform's
// RSA check with the built-in key record) against what a user would pick
// instead: EVP_DigestVerify in process over the content already cut out,
// with the key already built, and `openssl dgst -sha512 -verify` (one
// process per file). The floor is one SHA-512 of the content and one RSA
// public operation; wob_pf_verify_bench measures the check alone.
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ds/sign/key.h"
#include "ds/sign/signature.h"
#include "signing_key.h"

namespace {

namespace fs = std::filesystem;
using wob::pf::test::SigningKey;

// The same two strings frame the signed content and the full document, so the root tags are byte
// for byte equal in both.
constexpr const char *kRootStart = "<ds:DiagnosticSignatures xmlns:ds=\"urn:ds\">";
constexpr const char *kRootEnd = "</ds:DiagnosticSignatures>";

// One signed sample in the forms the three checks need: the whole document for ours, the bare
// content for the in-process check, and both files for the openssl command.
struct Signed {
    std::string doc, content, sig64;
    std::string content_file, sig_file;
};

struct Fixture {
    Fixture() {
        ch_set_debug_flag(0);
        char tmpl[] = "/tmp/wob_ds_bench.XXXXXX";
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array and not a string literal.
        dir = mkdtemp(tmpl);
    }
    // The fixture is a function static, so the directory and its files last until the process
    // exits.
    ~Fixture() { fs::remove_all(dir); }

    // Makes the key for a size on first use and writes its public half once as PEM for the openssl
    // command. Later calls return the same key, so signatures made earlier still match it.
    const SigningKey &key(int bits) {
        auto &k = keys[bits];
        if (!k) {
            k = std::make_unique<SigningKey>(bits);
            FILE *f = std::fopen(pub(bits).c_str(), "w");
            PEM_write_PUBKEY(f, k->key());
            std::fclose(f);
        }
        return *k;
    }
    std::string pub(int bits) const { return (dir / ("pub" + std::to_string(bits) + ".pem")).string(); }

    // A document of about size bytes: a signature name, then filler text.
    Signed sign(int bits, std::size_t size) {
        const SigningKey &k = key(bits);
        const auto rec = k.record();
        // Installs this key's record as the one our check uses. Each benchmark signs before its
        // loop, so the record fits the document about to be checked even when the previous case
        // used another key size.
        wob::ds::set_signature_key_for_test(rec);
        Signed s;
        std::string body = "<ds:SignatureID>1</ds:SignatureID><ds:FunctionalityDescription>";
        while (body.size() + 200 < size) body += static_cast<char>('a' + body.size() % 26);
        // The filler stops 200 bytes short of size to leave room for the tags. For 4096 the body
        // reaches 3896 bytes, and with this end tag (30) and the root tags (43 and 26) the content
        // is 3995.
        body += "</ds:FunctionalityDescription>";
        // What is signed is the root element without its DigitallySigned child. The XML
        // declaration, that child and the last newline appear only in doc, so the check has to cut
        // them away to get these bytes back.
        s.content = kRootStart + body + kRootEnd;
        s.sig64 = k.sign(s.content);
        s.doc = std::string("<?xml version=\"1.0\"?>\n") + kRootStart + "<ds:DigitallySigned>" + s.sig64 +
                "</ds:DigitallySigned>" + body + kRootEnd + "\n";
        const std::string n = std::to_string(bits) + "_" + std::to_string(size);
        s.content_file = (dir / ("content" + n)).string();
        s.sig_file = (dir / ("sig" + n)).string();
        std::ofstream(s.content_file, std::ios::binary) << s.content;
        std::ofstream(s.sig_file + ".b64") << s.sig64;
        // openssl dgst wants the raw signature, so the base64 text is decoded here; -A reads it as
        // a single line. The stream above is a temporary, closed at the end of its statement, so
        // the file is complete before the command starts.
        std::system(("openssl base64 -d -A -in " + s.sig_file + ".b64 -out " + s.sig_file).c_str());
        return s;
    }

    fs::path dir;
    std::map<int, std::unique_ptr<SigningKey>> keys;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void verify_ds(benchmark::State &state) {
    const Signed s = fixture().sign(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        if (call_home_ds_signature_verify(s.doc.c_str(), 0) != 0) state.SkipWithError("not verified");
    }
}

void verify_evp(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    const Signed s = fixture().sign(bits, static_cast<std::size_t>(state.range(1)));
    // The raw signature comes from the file that sign() had decoded, so no base64 work falls
    // inside the timing.
    std::ifstream in(s.sig_file, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Borrowed from the fixture, which owns the key; it must not be freed here.
    EVP_PKEY *key = fixture().key(bits).key();
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha512(), nullptr, key);
        const int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(raw.data()),
                                        raw.size(),
                                        reinterpret_cast<const unsigned char *>(s.content.data()), s.content.size());
        EVP_MD_CTX_free(ctx);
        // Only 1 means a valid signature. A mismatch gives 0 and other errors may be negative, so
        // a test for non-zero would let errors pass.
        if (ok != 1) state.SkipWithError("not verified");
    }
}

void verify_openssl_dgst(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    const Signed s = fixture().sign(bits, static_cast<std::size_t>(state.range(1)));
    const std::string cmd = "openssl dgst -sha512 -verify " + fixture().pub(bits) + " -signature " + s.sig_file +
                            " " + s.content_file + " >/dev/null";
    for (auto _ : state) {
        // The command exits with 0 only when the signature verifies. Each round pays for a shell,
        // a new process and reading the key, signature and content files.
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("not verified");
    }
}

// Crosses two key sizes with two content sizes, four cases for each benchmark. The order matters:
// range(0) is read as the bits and range(1) as the bytes.
void args(benchmark::internal::Benchmark *b) {
    for (int bits : {2048, 4096})
        for (int size : {4096, 262144}) b->Args({bits, size});
    b->ArgNames({"bits", "bytes"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(verify_ds)->Name("ds_verify:qel")->Apply(args);
BENCHMARK(verify_evp)->Name("ds_verify:evp")->Apply(args);
BENCHMARK(verify_openssl_dgst)->Name("ds_verify:openssl_dgst_process")->Apply(args)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
