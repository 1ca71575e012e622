/*
 * Checks a bounded string copy that returns its destination and, for any nonzero size, terminates
 * it. A null source copies as an empty string.
 */
#include <qel/qel_string.h>

#include <gtest/gtest.h>

#include <cstring>

TEST(Sstrncpy, CopiesBoundedAndAlwaysTerminates) {
    struct Case {
        const char *src;
        size_t size;
        const char *expect;
    } cases[] = {
        {"abcdef", 4, "abc"}, {"abcdef", 7, "abcdef"}, {"abcdef", 100, "abcdef"},
        {"abcdef", 6, "abcde"}, {"abcdef", 1, ""},      {"", 5, ""},
        {nullptr, 5, ""},
    };
    for (const auto &c : cases) {
        char buf[16];
        // The fill makes stray writes visible: for size 4 the text and terminator take buf[0] to
        // buf[3], and buf[4] onwards must still be 'Z'. Size 100 exceeds the buffer but works
        // because the remainder isn't padded.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(sstrncpy(buf, c.src, c.size), buf);
        EXPECT_STREQ(buf, c.expect) << "size " << c.size;
        // Nothing written past the terminator.
        size_t end = std::strlen(c.expect) + 1;
        for (size_t i = end; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z');
    }
}

TEST(Sstrncpy, SizeZeroWritesNothing) {
    char buf[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(sstrncpy(buf, "abc", 0), buf);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(sstrncpy(nullptr, "abc", 4), nullptr);
}

TEST(Sstrncpy, DoesNotReadPastTheBoundOfAnUnterminatedSource) {
    const char src[3] = {'a', 'b', 'c'};  // no terminator
    char buf[3];
    // Size 3 leaves room for two characters and the terminator, so the copy must stop without
    // looking for the source's end.
    sstrncpy(buf, src, sizeof buf);
    EXPECT_STREQ(buf, "ab");
}
