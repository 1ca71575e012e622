// base64 against the openssl tool, round trips, and malformed text.
#include <wob/ch_pf_verify.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "openssl_tool.h"
#include "test_support.h"

namespace {

using namespace wob::pf::test;

// Checks base64_encode and base64_decode against the openssl command and by round trip, then with
// arguments they must refuse, then with malformed text that still decodes. Successful results are
// owned by the caller and come from the C allocator, so the tests hold them in a unique_ptr with
// this deleter.
struct CFree {
    void operator()(void *p) const { std::free(p); }
};

std::string random_bytes(std::size_t n) {
    // The fixed seed yields the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(12345);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

TEST(Base64, EncodesLikeOpensslAndRoundTripsForEveryLengthUpTo1000) {
    qel::test::TempDir dir;
    const std::string data = random_bytes(1000);
    // File n holds the first n bytes, so all three remainders modulo 3, which decide the padding,
    // occur many times.
    for (std::size_t n = 0; n <= 1000; ++n) write_file(file_in(dir, std::to_string(n)), data.substr(0, n));
    // One shell loop encodes all the files, and exit 1 makes the first failure fail the assertion.
    // With -A openssl writes no line breaks, so the files can be compared whole.
    ASSERT_TRUE(run("cd " + dir.path().string() +
                    " && for n in $(seq 0 1000); do openssl base64 -A -in $n -out $n.b64 || exit 1; done"));
    for (int n = 0; n <= 1000; ++n) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
        std::unique_ptr<char, CFree> text(base64_encode(bytes, n));
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(text.get(), read_file(file_in(dir, std::to_string(n) + ".b64"))) << "length " << n;
        if (n == 0) continue;  // "" does not decode
        int len = -1;
        std::unique_ptr<unsigned char, CFree> back(base64_decode(text.get(), &len));
        ASSERT_NE(back, nullptr);
        // The length is asserted before the next line relies on it to read the buffer; the data
        // can contain zero bytes, so no terminator could mark its end.
        ASSERT_EQ(len, n);
        ASSERT_EQ(std::string(reinterpret_cast<char *>(back.get()), len), data.substr(0, n));
    }
}

TEST(Base64, RefusesWhatItCannotEncodeOrDecode) {
    EXPECT_EQ(base64_encode(nullptr, -1), nullptr);
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>("x"), -5), nullptr);
    EXPECT_EQ(base64_encode(nullptr, 3), nullptr);
    // None of these lengths (0, 1, 3, 6 and 9) is a positive multiple of four.
    for (const char *text : {"", "A", "AB=", "QUJDRA", "QUJDRA==="}) {
        // 77 is a marker: finding it afterwards shows that a refused call left the length alone.
        int len = 77;
        EXPECT_EQ(base64_decode(text, &len), nullptr) << text;
        EXPECT_EQ(len, 77) << text;
    }
    int len = 77;
    EXPECT_EQ(base64_decode(nullptr, &len), nullptr);
    EXPECT_EQ(len, 77);
}

TEST(Base64, PadsSetTheLengthAndMalformedTextDecodesSafely) {
    struct Case {
        const char *text;
        int len;
    };
    // The expected length is three per four characters, less one for each '=' among the last two:
    // "QUJDQUI=" gives 6 - 1 = 5, "====" gives 3 - 2 = 1, and the inner '=' of "QU=DQUJD" takes
    // nothing off 6.
    for (const Case c : {Case{"QUJD", 3}, Case{"QUI=", 2}, Case{"QQ==", 1}, Case{"QUJDQUI=", 5},
                         Case{"====", 1}, Case{"A===", 1}, Case{"=AB=", 2}, Case{"@@@@", 3},
                         Case{"\x80\xff\x01~", 3}, Case{"QU=DQUJD", 6}}) {
        int len = -1;
        std::unique_ptr<unsigned char, CFree> out(base64_decode(c.text, &len));
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_EQ(len, c.len) << c.text;
    }
    int len = -1;
    std::unique_ptr<unsigned char, CFree> out(base64_decode("@@@@", &len));
    // Characters outside the alphabet count as zero bits, so four '@' give three zero bytes. The
    // explicit length keeps the string from ending at the first of them.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.get()), 3), std::string(3, '\0'));
}

}  // namespace
