/*
 * Checks the MD5 routines against published digests and against themselves. Each digest takes
 * init, any number of updates, then finish; the helpers run that sequence with one update or with
 * one per byte and return hex text. Since the way input is cut up must not matter, the tests
 * compare both forms, and also two-part splits at lengths around the block boundaries.
 */
#include <qel/qel_md5.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Each call writes two digits and a terminator, which the next pair overwrites; the last
// terminator lands in out[32], hence 33 bytes.
std::string hex(const uint8_t d[16]) {
    char out[33];
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string md5_whole(const std::string &s) {
    qel_md5_ctx ctx;
    qel_md5_init(&ctx);
    qel_md5_update(&ctx, s.data(), uint32_t(s.size()));
    uint8_t d[16];
    EXPECT_EQ(qel_md5_finish(d, &ctx), 0);
    return hex(d);
}

// Forces the context to carry a partial block between calls. For an empty string no update is made
// at all, whereas md5_whole makes one of length 0.
std::string md5_bytewise(const std::string &s) {
    qel_md5_ctx ctx;
    qel_md5_init(&ctx);
    for (char c : s) qel_md5_update(&ctx, &c, 1);
    uint8_t d[16];
    EXPECT_EQ(qel_md5_finish(d, &ctx), 0);
    return hex(d);
}

struct Vector {
    const char *input;
    const char *digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class Md5Rfc : public ::testing::TestWithParam<Vector> {};

}  // namespace

TEST_P(Md5Rfc, WholeAndBytewiseUpdatesGiveThePublishedDigest) {
    EXPECT_EQ(md5_whole(GetParam().input), GetParam().digest);
    EXPECT_EQ(md5_bytewise(GetParam().input), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Rfc1321, Md5Rfc, ::testing::ValuesIn(kRfc1321));

// Padding adds at least 9 bytes, a marker and the 8-byte length: 55 + 9 = 64 fills one block and
// 119 + 9 = 128 fills two, while 56 and 120 each spill into another.
TEST(Md5, BlockBoundaryLengthsAgreeAcrossSplits) {
    // Padding takes a second block from 56 bytes on; check around 55/56/64.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string s(len, 'x');
        // The pattern repeats every 26 bytes, which doesn't divide 64, so neighbouring blocks
        // differ and a swapped or repeated block would show.
        for (size_t i = 0; i < len; ++i) s[i] = char('a' + i % 26);
        const std::string whole = md5_whole(s);
        // For len 55 the first parts are 1, 18 and 54 bytes long.
        for (size_t split : {size_t(1), len / 3, len - 1}) {
            qel_md5_ctx ctx;
            qel_md5_init(&ctx);
            qel_md5_update(&ctx, s.data(), uint32_t(split));
            qel_md5_update(&ctx, s.data() + split, uint32_t(len - split));
            uint8_t d[16];
            qel_md5_finish(d, &ctx);
            EXPECT_EQ(hex(d), whole) << "len " << len << " split " << split;
        }
        EXPECT_EQ(md5_bytewise(s), whole) << "len " << len;
    }
}

TEST(Md5, FinishZeroesTheContext) {
    qel_md5_ctx ctx;
    qel_md5_init(&ctx);
    qel_md5_update(&ctx, "abc", 3);
    uint8_t d[16];
    ASSERT_EQ(qel_md5_finish(d, &ctx), 0);
    // Viewed as raw bytes so that the check covers the whole struct, whatever its fields are.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(qel_md5_finish(nullptr, &ctx), 22);
    EXPECT_EQ(qel_md5_finish(d, nullptr), 22);
}
