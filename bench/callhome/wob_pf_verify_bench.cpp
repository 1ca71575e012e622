// The signed-file check (base64 text, key record, 4096-bit key) against what
// a user would pick instead: `openssl dgst -sha512 -verify` (one process per
// file: openssl_dgst_process, mostly process start-up) and EVP_DigestVerify in process with the key already built. The floor
// of all three is one SHA-512 of the content and one RSA public operation.
#include <wob/ch_pf_verify.h>
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Times one signature check over 4 KiB and 256 KiB of content along three paths that share a
// single key. A Fixture, built on first use, generates the key and keeps it as an EVP_PKEY, as a
// byte record and as a PEM file in a temporary directory. Each benchmark calls sign before its
// timed loop; that returns content and signature in memory and also writes both to files, which
// only the child process reads.
Bytes bn_param(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return b;
}

// Appends a type byte, a big-endian 16-bit length and the value. A 512-byte modulus gets the
// length bytes 02 00; a value must stay below 65536 bytes to fit.
void tlv(Bytes &r, unsigned char type, const Bytes &v) {
    r.push_back(type);
    r.push_back(static_cast<unsigned char>(v.size() >> 8));
    r.push_back(static_cast<unsigned char>(v.size()));
    r.insert(r.end(), v.begin(), v.end());
}

void write(const fs::path &p, const void *data, std::size_t n) {
    std::ofstream(p, std::ios::binary).write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
}

// One key, and per size a content, its signature and the files the tool reads.
struct Fixture {
    Fixture() {
        ch_set_debug_flag(0);
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/wob_pf_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        key = EVP_RSA_gen(4096);
        // The two zeros after the first byte hold the place of the body length, which is known
        // only once both entries are in.
        record = {0xAE, 0, 0, 0xAB, 0x12, 0x34, 0xCD};
        tlv(record, 4, bn_param(key, OSSL_PKEY_PARAM_RSA_N));
        tlv(record, 5, bn_param(key, OSSL_PKEY_PARAM_RSA_E));
        // 7 is the header length. With a 512-byte modulus and the usual 3-byte exponent the body
        // is (3 + 512) + (3 + 3) = 521, or 0x0209, so record[1] is 2 and record[2] is 9. Take it
        // before the four closing bytes go on, as they are not counted.
        const std::size_t body = record.size() - 7;
        record[1] = static_cast<unsigned char>(body >> 8);
        record[2] = static_cast<unsigned char>(body);
        record.insert(record.end(), {0xBE, 0xEF, 0xCA, 0xFE});
        FILE *f = std::fopen((dir / "pub.pem").c_str(), "w");
        PEM_write_PUBKEY(f, key);
        // Closing flushes the PEM text, which must be on disk before openssl opens it.
        std::fclose(f);
    }
    ~Fixture() {
        EVP_PKEY_free(key);
        fs::remove_all(dir);
    }
    struct Signed {
        std::string content, sig64;
        Bytes sig;
    };
    Signed sign(std::size_t size) {
        Signed s;
        s.content.resize(size);
        for (std::size_t i = 0; i < size; ++i) s.content[i] = static_cast<char>('a' + i % 26);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, key);
        // With a null output this only reports the space needed, 512 bytes here; the second call
        // signs and sets len.
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(s.content.data()), size);
        s.sig.resize(len);
        EVP_DigestSign(ctx, s.sig.data(), &len, reinterpret_cast<const unsigned char *>(s.content.data()), size);
        EVP_MD_CTX_free(ctx);
        char *t = base64_encode(s.sig.data(), static_cast<int>(s.sig.size()));
        s.sig64 = t;
        // The encoded text comes from the C heap and is ours to free once sig64 has its copy.
        std::free(t);
        const std::string n = std::to_string(size);
        // The size in the name keeps the two cases apart; verify_openssl_dgst rebuilds the same
        // names.
        write(dir / ("content" + n), s.content.data(), s.content.size());
        write(dir / ("sig" + n), s.sig.data(), s.sig.size());
        return s;
    }
    fs::path dir;
    EVP_PKEY *key = nullptr;
    Bytes record;
};

// The first call pays for key generation, so it has to come before a timed loop. The directory is
// removed when the static is destroyed at exit.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void verify_qel(benchmark::State &state) {
    auto s = fixture().sign(static_cast<std::size_t>(state.range(0)));
    // The base64 text follows the content with no separator; the two lengths passed below mark the
    // split.
    const std::string buf = s.content + s.sig64;
    const Bytes &rec = fixture().record;
    for (auto _ : state) {
        const int ok = ch_pf_verify_base64_rsa_signature_buffer(
            buf.data(), static_cast<int>(buf.size()), static_cast<int>(s.content.size()),
            static_cast<int>(s.sig64.size()), rec.data(), static_cast<int>(rec.size()));
        if (ok != 1) state.SkipWithError("not verified");
    }
}

void verify_evp(benchmark::State &state) {
    auto s = fixture().sign(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The context is made and freed in each iteration, so its cost is timed; the key is not
        // parsed again.
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha512(), nullptr, fixture().key);
        const int ok = EVP_DigestVerify(ctx, s.sig.data(), s.sig.size(),
                                        reinterpret_cast<const unsigned char *>(s.content.data()), s.content.size());
        EVP_MD_CTX_free(ctx);
        if (ok != 1) state.SkipWithError("not verified");
    }
}

void verify_openssl_dgst(benchmark::State &state) {
    const std::string n = std::to_string(state.range(0));
    // Called for the files it writes; the returned copy is dropped.
    fixture().sign(static_cast<std::size_t>(state.range(0)));
    const fs::path &d = fixture().dir;
    const std::string cmd = "openssl dgst -sha512 -verify " + (d / "pub.pem").string() + " -signature " +
                            (d / ("sig" + n)).string() + " " + (d / ("content" + n)).string() + " >/dev/null";
    // The exit status alone decides. system goes through a shell, so its start-up is timed too.
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("not verified");
}

}  // namespace

BENCHMARK(verify_qel)->Name("verify_4KiB:qel")->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(verify_evp)->Name("verify_4KiB:evp")->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Each iteration starts processes, hence the fixed count of 50. Real time is needed because the
// work runs in a child, outside this process's own CPU time.
BENCHMARK(verify_openssl_dgst)->Name("verify_4KiB:openssl_dgst_process")->Arg(4096)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();
BENCHMARK(verify_qel)->Name("verify_256KiB:qel")->Arg(262144)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(verify_evp)->Name("verify_256KiB:evp")->Arg(262144)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(verify_openssl_dgst)->Name("verify_256KiB:openssl_dgst_process")->Arg(262144)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

BENCHMARK_MAIN();
