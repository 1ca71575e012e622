// The signed-file check with keys made at test time: signatures from the
// openssl tool, raw blocks signed without padding, and the key record.
#include <wob/ch_pf_verify.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "key_record.h"
#include "openssl_tool.h"
#include "signing_key.h"
#include "test_support.h"

namespace {

using namespace wob::pf::test;

struct CFree {
    void operator()(void *p) const { std::free(p); }
};

using Entry = KeyEntry;

Bytes bn_param(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return b;
}

// The PEM path is kept next to the numbers because signing runs the openssl tool on that file,
// while records are built from n and e.
struct Key {
    std::string pem;  // private key file
    Bytes n, e;
    // The order matters to KeyRecordTable, which edits entries by index: the pad run sits at index
    // 4, so type 6 is at index 6. The type 3 size counts two 3-byte heads plus modulus and
    // exponent but not the pad between them: 256 + 3 + 6 = 265 for a 2048-bit key.
    std::vector<Entry> entries() const {
        const std::string name = "sample";
        return {{1, {1}}, {2, {3}}, {3, Bytes(n.size() + e.size() + 6)}, {4, n}, {0xEB, {}},
                {5, e}, {6, {2}}, {7, Bytes(name.begin(), name.end())}, {8, Bytes(16, 0x5A)}};
    }
    Bytes record() const { return key_record(entries()); }
};

// Keys are made once for the suite: 4096-bit generation is slow.
class SignedFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new qel::test::TempDir;
        keys_ = new std::map<int, Key>;
        // 744 and 752 bits give blocks of 93 and 94 bytes, which leave room for seven and eight FF
        // bytes in the raw block test.
        for (int bits : {744, 752, 2048, 4096}) {
            Key k;
            k.pem = file_in(*dir_, "k" + std::to_string(bits) + ".pem").string();
            ASSERT_TRUE(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                            std::to_string(bits) + " -out " + k.pem));
            FILE *f = std::fopen(k.pem.c_str(), "r");
            ASSERT_NE(f, nullptr);
            EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
            ASSERT_NE(key, nullptr);
            k.n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
            k.e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
            EVP_PKEY_free(key);
            (*keys_)[bits] = k;
        }
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete dir_;
    }

    static const Key &key(int bits) { return keys_->at(bits); }

    // base64 of `openssl dgst -sha512 -sign` over content.
    static std::string dgst_sign(const Key &k, const std::string &content) {
        write_file(file_in(*dir_, "content"), content);
        // The -A option keeps the base64 on one line, so the length of the text can be passed on
        // directly as the signature size.
        EXPECT_TRUE(run("openssl dgst -sha512 -sign " + k.pem + " -out " + file("sig") + " " +
                        file("content") + " && openssl base64 -A -in " + file("sig") + " -out " +
                        file("sig.b64")));
        return read_file(file_in(*dir_, "sig.b64"));
    }

    // base64 of the raw private-key operation on block (decrypt without padding
    // is the bare private-key power).
    static std::string raw_sign(const Key &k, const Bytes &block) {
        // The block must be as long as the modulus, since without padding the tool does not fill
        // it up. Its leading 00 keeps it below the modulus.
        write_file(file_in(*dir_, "block"), std::string(block.begin(), block.end()));
        EXPECT_TRUE(run("openssl pkeyutl -decrypt -inkey " + k.pem +
                        " -pkeyopt rsa_padding_mode:none -in " + file("block") + " -out " +
                        file("sig")));
        const std::string sig = read_file(file_in(*dir_, "sig"));
        return b64(Bytes(sig.begin(), sig.end()));
    }

    static std::string b64(const Bytes &b) {
        // base64_encode returns memory that has to go back through free(), hence the CFree
        // deleter.
        std::unique_ptr<char, CFree> t(base64_encode(b.data(), static_cast<int>(b.size())));
        return t.get();
    }

    // Lays the buffer out as the check expects it, content first and signature text straight
    // after, so the content's length is also the signature's offset. The result is 1 for a good
    // signature and 0 for a refused one.
    static int check(const std::string &content, const std::string &sig64, const Bytes &rec) {
        const std::string buf = content + sig64;
        return ch_pf_verify_base64_rsa_signature_buffer(
            buf.data(), static_cast<int>(buf.size()), static_cast<int>(content.size()),
            static_cast<int>(sig64.size()), rec.data(), static_cast<int>(rec.size()));
    }

    static std::string file(const char *name) { return file_in(*dir_, name).string(); }

    static inline qel::test::TempDir *dir_ = nullptr;
    static inline std::map<int, Key> *keys_ = nullptr;
};

const std::string kContent = "<signature id=\"1\"><event type=\"syslog\"/></signature>\n";

TEST_F(SignedFile, ValidSignatureVerifiesAndAnyFlippedByteFails) {
    for (int bits : {2048, 4096}) {
        SCOPED_TRACE(bits);
        const Key &k = key(bits);
        const std::string sig64 = dgst_sign(k, kContent);
        const Bytes rec = k.record();
        EXPECT_EQ(check(kContent, sig64, rec), 1);

        std::string content = kContent;
        // Flips one bit and keeps the length, so only the digest changes.
        content[10] ^= 1;
        EXPECT_EQ(check(content, sig64, rec), 0);

        std::string sig = sig64;
        // The replacement is another base64 letter, so the text still decodes and the failure
        // comes from the changed number, not from bad encoding.
        sig[20] = sig[20] == 'A' ? 'B' : 'A';
        EXPECT_EQ(check(kContent, sig, rec), 0);

        Key other = k;
        // A byte in the middle keeps the modulus odd and of the same length; the record stays well
        // formed and holds a different key.
        other.n[other.n.size() / 2] ^= 0x10;
        EXPECT_EQ(check(kContent, sig64, other.record()), 0);
        other = k;
        // The tool's default exponent 65537 turns into 65539, still odd and three bytes long.
        other.e.back() ^= 0x02;
        EXPECT_EQ(check(kContent, sig64, other.record()), 0);
    }
}

// Keys built once are kept: a record changed in place, and more records
// than are kept, must still be checked against the key each one holds.
TEST_F(SignedFile, EachCheckUsesTheKeyItsRecordHoldsNow) {
    const Key &k = key(2048);
    const std::string sig64 = dgst_sign(k, kContent);
    Bytes rec = k.record();
    ASSERT_EQ(check(kContent, sig64, rec), 1);
    const std::size_t at = rec.size() / 2;  // inside the modulus
    // The record changes at the same address and with the same size, so a kept key looked up by
    // address alone would wrongly pass here. For this key the offset is 322 / 2 = 161, and the
    // modulus fills offsets 21 to 276.
    rec[at] ^= 0x10;
    EXPECT_EQ(check(kContent, sig64, rec), 0);
    rec[at] ^= 0x10;
    EXPECT_EQ(check(kContent, sig64, rec), 1);

    // Twenty other keys push the good one out, then it comes back.
    for (int i = 0; i < 20; ++i) {
        Key other = k;
        // The mask runs from 1 to 20 and is never zero, so the twenty moduli differ from the good
        // one and from each other.
        other.n[other.n.size() / 3] ^= static_cast<unsigned char>(i + 1);
        EXPECT_EQ(check(kContent, sig64, other.record()), 0) << i;
    }
    EXPECT_EQ(check(kContent, sig64, rec), 1);
}

TEST_F(SignedFile, ConcurrentChecksShareTheirKeys) {
    struct Signed {
        std::string sig64;
        Bytes rec;
    };
    std::vector<Signed> signs;
    // Signing is finished before the first thread starts, because the signing helper reuses its
    // work files.
    for (int bits : {2048, 4096}) signs.push_back({dgst_sign(key(bits), kContent), key(bits).record()});
    // One counter per thread, so no lock is needed; they are read only after the joins.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 20; ++i) {
                // Checks that pass only: a failing one writes an error
                // record, whose time stamp reads the time zone (glibc's own
                // lock, which the thread checker does not see).
                const Signed &s = signs[(t + i) % signs.size()];
                if (check(kContent, s.sig64, s.rec) != 1) ++wrong[t];
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

// A PKCS #1 v1.5 block of the given size: 00 01, FF run, 00, prefix, digest.
Bytes block_of(std::size_t size, const Bytes &prefix, const Bytes &digest, std::size_t tail_extra = 0) {
    Bytes b = {0x00, 0x01};
    b.insert(b.end(), size - 3 - prefix.size() - digest.size() - tail_extra, 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), prefix.begin(), prefix.end());
    b.insert(b.end(), digest.begin(), digest.end());
    b.insert(b.end(), tail_extra, 0x00);
    return b;
}

Bytes sha512(const std::string &s) {
    Bytes d(64);
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha512(), nullptr);
    return d;
}

// Both prefixes are 19 bytes long, so exchanging them moves nothing else in the block.
const Bytes kSha512Prefix = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

TEST_F(SignedFile, RawBlocksPassOnlyInTheExactSha512Form) {
    const Bytes digest = sha512(kContent);
    struct Case {
        const char *name;
        int bits;
        Bytes block;
        int expect;
    };
    // Starts as a valid block and gets one byte changed, so a refusal can only come from the block
    // type.
    Bytes type2 = block_of(256, kSha512Prefix, digest);
    type2[1] = 0x02;
    Bytes sha256_prefix_full_digest = block_of(256, kSha256Prefix, digest);
    // Cuts the digest to 32 bytes, which lengthens the FF run to 202. Unlike the case before it,
    // this one also has a shorter digest to go with the other prefix.
    Bytes sha256 = block_of(256, kSha256Prefix, Bytes(digest.begin(), digest.begin() + 32));
    const std::vector<Case> cases = {
        {"full block", 2048, block_of(256, kSha512Prefix, digest), 1},
        {"eight bytes FF", 752, block_of(94, kSha512Prefix, digest), 1},
        {"seven bytes FF", 744, block_of(93, kSha512Prefix, digest), 0},
        {"SHA-256 prefix", 2048, sha256_prefix_full_digest, 0},
        {"SHA-256 DigestInfo", 2048, sha256, 0},
        {"trailing byte", 2048, block_of(256, kSha512Prefix, digest, 1), 0},
        {"block type 02", 2048, type2, 0},
    };
    for (const auto &c : cases) {
        const Key &k = key(c.bits);
        // The signatures are real private-key results, so the public operation gives back exactly
        // the block built here and the verdict depends on its layout alone.
        EXPECT_EQ(check(kContent, raw_sign(k, c.block), k.record()), c.expect) << c.name;
    }
}

TEST_F(SignedFile, SignatureNotBelowTheModulusFails) {
    const Key &k = key(2048);
    // Has the same value as the modulus but is one byte longer, so it covers the length as well as
    // the value.
    Bytes longer = k.n;
    longer.insert(longer.begin(), 0x00);
    for (const Bytes &sig : {k.n, longer, Bytes(k.n.size(), 0xFF)})
        EXPECT_EQ(check(kContent, b64(sig), k.record()), 0);
    // A short signature is a small number: left-padded, it runs and fails the block check.
    EXPECT_EQ(check(kContent, b64(Bytes{1, 2, 3}), k.record()), 0);
}

TEST_F(SignedFile, SizesOutsideTheBufferAreRefusedBeforeAnyRead) {
    const Key &k = key(2048);
    const std::string sig64 = dgst_sign(k, kContent);
    const std::string buf = kContent + sig64;
    const Bytes rec = k.record();
    const int size = static_cast<int>(buf.size());
    const int off = static_cast<int>(kContent.size());
    const int sig = static_cast<int>(sig64.size());
    const int rsize = static_cast<int>(rec.size());
    // Shows that the unchanged arguments pass, so a refusal below is due to the one value altered
    // in that case.
    ASSERT_EQ(ch_pf_verify_base64_rsa_signature_buffer(buf.data(), size, off, sig, rec.data(), rsize), 1);
    struct Case {
        int buf_size, offset, sig_size, key_size;
    };
    // The cases with 0x7fffffff would overflow an int if offset and size were simply added. Those
    // with off + 1 and size - 1 miss the end of the buffer by a single byte.
    for (const Case c : {Case{-1, off, sig, rsize}, Case{size, -1, sig, rsize}, Case{size, off, -1, rsize},
                         Case{size, off, sig, -1}, Case{size, off + 1, sig, rsize},
                         Case{size, 0x7fffffff, sig, rsize}, Case{size, off, 0x7fffffff, rsize},
                         Case{size - 1, off, sig, rsize}, Case{size, off, sig, rsize - 1}}) {
        EXPECT_EQ(ch_pf_verify_base64_rsa_signature_buffer(buf.data(), c.buf_size, c.offset,
                                                           c.sig_size, rec.data(), c.key_size),
                  0)
            << c.buf_size << " " << c.offset << " " << c.sig_size << " " << c.key_size;
    }
    EXPECT_EQ(ch_pf_verify_base64_rsa_signature_buffer(nullptr, size, off, sig, rec.data(), rsize), 0);
    EXPECT_EQ(ch_pf_verify_base64_rsa_signature_buffer(buf.data(), size, off, sig, nullptr, rsize), 0);
}

TEST_F(SignedFile, KeyRecordFieldsAreReadBack) {
    const Key &k = key(2048);
    const Bytes rec = k.record();
    const auto info = wob::pf::parse_key_tlv_buf(rec);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->modulus, k.n);
    EXPECT_EQ(info->exponent, k.e);
    EXPECT_EQ(info->key_type, 1);
    EXPECT_EQ(info->signer_algo, 3);
    EXPECT_EQ(info->key_info_len, k.n.size() + k.e.size() + 6);
    EXPECT_EQ(info->key_version, 2);
    EXPECT_EQ(info->prod_name, "sample");
    EXPECT_EQ(info->key_signature, Bytes(16, 0x5A));
    // One bit for each type from 1 to 8: 0x1FE has bits 1 to 8 set and bit 0 clear. The pad run
    // leaves no bit.
    EXPECT_EQ(info->seen, 0x1FEu);
    // Counted from the start of the body: the 7 header bytes and 4 trailer bytes are left out, so
    // a record of 322 bytes gives 311.
    EXPECT_EQ(info->body_end, rec.size() - 11);
}

TEST_F(SignedFile, KeyRecordTable) {
    const Key &k = key(2048);
    const auto base = k.entries();
    // Edits a copy of the entries and builds the record anew, so the header length fits and only
    // the entry itself is at fault.
    auto with = [&](auto edit) {
        auto e = base;
        edit(e);
        return key_record(e);
    };
    // Edits the finished bytes and leaves the header length as it was, which is how the cases with
    // a byte too many or too few get a mismatch.
    auto raw = [&](auto edit) {
        Bytes r = k.record();
        edit(r);
        return r;
    };
    struct Case {
        const char *name;
        Bytes rec;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"as made", k.record(), true},
        {"only modulus and exponent", key_record({{4, k.n}, {5, k.e}}), true},
        {"two pad runs", with([](auto &e) { e.insert(e.begin() + 2, Entry{0xEB, {}}); }), true},
        {"pad at a multiple of four", key_record({{0xEB, {}}, {0xEB, {}}, {4, k.n}, {5, k.e}}), true},
        {"one byte longer", raw([](Bytes &r) { r.push_back(0); }), false},
        {"one byte shorter", raw([](Bytes &r) { r.pop_back(); }), false},
        {"wrong tag", raw([](Bytes &r) { r[0] = 0xAF; }), false},
        {"wrong magic", raw([](Bytes &r) { r[6] = 0xCE; }), false},
        {"wrong trailer", raw([](Bytes &r) { r.back() = 0xFF; }), false},
        {"only a header", Bytes{0xAE, 0, 0, 0xAB, 0x12, 0x34, 0xCD}, false},
        {"empty", Bytes{}, false},
        {"two moduli", with([&](auto &e) { e.push_back(Entry{4, k.n}); }), false},
        {"no exponent", key_record({{4, k.n}}), false},
        {"no modulus", key_record({{5, k.e}}), false},
        {"type 9", with([](auto &e) { e.push_back(Entry{9, {1}}); }), false},
        {"type 0", with([](auto &e) { e.push_back(Entry{0, {}}); }), false},
        {"key type of length 2", with([](auto &e) { e[0].value = {1, 1}; }), false},
        {"signer algo of length 2", with([](auto &e) { e[1].value = {1, 1}; }), false},
        {"key version of length 2", with([](auto &e) { e[6].value = {1, 1}; }), false},
        // The last entry claims one byte more than the body holds.
        {"TLV past the body", raw([](Bytes &r) {
             // Steps back over the trailer, the 16 value bytes and the 2 length bytes to the high
             // length byte of the last entry. In a 322-byte record that is offset 300; a length of
             // 17 then runs from 302 to 319, while the body ends at 318.
             const std::size_t at = r.size() - 4 - 16 - 2;
             r[at + 1] = 17;
         }), false},
        // The pad at offset 8 (a multiple of four) needs four bytes 0xEB.
        {"short pad run", raw([&](Bytes &r) {
             Bytes p = key_record({{0xEB, {}}, {0xEB, {}}, {4, k.n}, {5, k.e}});
             // The first pad run is the single byte at offset 7 and the second fills 8 to 11, so
             // this breaks the third byte of a four-byte run.
             p[10] = 0x04;
             r = p;
         }), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wob::pf::parse_key_tlv_buf(c.rec).has_value(), c.ok) << c.name;
}

}  // namespace
