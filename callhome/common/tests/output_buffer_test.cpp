// The output buffer: growth arithmetic that callers see, line wrapping, and
// random append sequences against a string model with the invariant checked
// after every step.
#include <wob/ch_output_buffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Drives one buffer through its three ways of appending (formatted, plain and wrapped) and checks
// both the text and the bookkeeping after it. The fixture owns the block: SetUp allocates it and
// TearDown frees it and expects the pointer to be nulled. The calls take the text pointer and the
// struct by address and update them together, so the two must stay paired. The wrap function
// further down is a second statement of the wrapping rules, against which the random test compares
// the real output.
class OutputBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ch_alloc_output_buffer(&text_, &ob_), 0); }
    void TearDown() override {
        ch_free_output_buffer(&text_);
        EXPECT_EQ(text_, nullptr);
    }
    // The free count includes the terminator's byte, so it is at least 1 and the text length is
    // capacity minus free. A failed ASSERT leaves only this helper; the calling test goes on.
    void expect_invariant() {
        ASSERT_GE(ob_.free, 1u);
        ASSERT_EQ(ob_.cursor, text_ + (ob_.capacity - ob_.free));
        ASSERT_EQ(*ob_.cursor, '\0');
        ASSERT_EQ(std::strlen(text_), ob_.capacity - ob_.free);
    }
    char *text_ = nullptr;
    ch_output_buffer ob_{};
};

TEST_F(OutputBuffer, FreshBlock) {
    EXPECT_EQ(ob_.capacity, 1025u);
    EXPECT_EQ(ob_.free, 1025u);
    expect_invariant();
}

TEST_F(OutputBuffer, PrintfGrowth) {
    const std::string s1023(1023, 'a');
    ASSERT_EQ(ch_add_printf_to_buffer(&text_, &ob_, "%s", s1023.c_str()), 0);
    EXPECT_EQ(ob_.capacity, 1025u);
    EXPECT_EQ(ob_.free, 2u);
    expect_invariant();

    // A second block, outside the fixture, so that this growth starts from a fresh 1025 bytes; the
    // test frees it itself.
    char *t2 = nullptr;
    ch_output_buffer ob2{};
    ASSERT_EQ(ch_alloc_output_buffer(&t2, &ob2), 0);
    const std::string s1024(1024, 'b');
    // 1024 characters and a terminator would fill the 1025 bytes exactly, yet the formatted append
    // grows here.
    ASSERT_EQ(ch_add_printf_to_buffer(&t2, &ob2, "%s", s1024.c_str()), 0);
    EXPECT_EQ(ob2.capacity, 1025u + 2176u);  // 1024 + 128 + 1024
    EXPECT_EQ(ob2.free, 1025u + 2176u - 1024u);
    EXPECT_EQ(std::string(t2), s1024);
    ch_free_output_buffer(&t2);
}

TEST_F(OutputBuffer, ConcatGrowthAndEmptyInput) {
    // Null and empty input both succeed and use up no space.
    ASSERT_EQ(ch_concat_string_to_buffer(&text_, &ob_, nullptr), 0);
    ASSERT_EQ(ch_concat_string_to_buffer(&text_, &ob_, ""), 0);
    EXPECT_EQ(ob_.free, 1025u);
    const std::string s1024(1024, 'c');
    ASSERT_EQ(ch_concat_string_to_buffer(&text_, &ob_, s1024.c_str()), 0);
    EXPECT_EQ(ob_.capacity, 1025u);  // free 1025 is larger than 1024
    // The 1024 characters left only the terminator's byte, so one more character grows the block
    // to 2050.
    ASSERT_EQ(ch_concat_string_to_buffer(&text_, &ob_, "d"), 0);
    EXPECT_EQ(ob_.capacity, 1025u + 1u + 1024u);  // free 1 is not larger than 1
    EXPECT_EQ(std::string(text_), s1024 + "d");
    expect_invariant();
}

TEST_F(OutputBuffer, LongTextWithoutBlanksIsCutHard) {
    const std::string s(200, 'x');
    ASSERT_EQ(ch_print_long_buffer(&text_, &ob_, s.c_str()), 0);
    // Wrapping overwrites a character and inserts none: the newline takes the 80th place of a
    // line, and the length stays 200.
    std::string want = s;
    want[79] = '\n';
    want[159] = '\n';
    EXPECT_EQ(std::string(text_), want);
    expect_invariant();
}

TEST_F(OutputBuffer, LongTextBreaksAtBlanks) {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "word" + std::to_string(i) + " ";
    ASSERT_EQ(ch_print_long_buffer(&text_, &ob_, s.c_str()), 0);
    std::string out(text_);
    ASSERT_EQ(out.size(), s.size());
    // The column restarts at the break, not after the blank: the words
    // carried over lengthen the next line a little.
    int breaks = 0;
    // By the rules in wrap, the 200 characters break at indexes 73 and 157. The second line then
    // holds 83 characters, which is why the bound below is 90 and not 80.
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++breaks) {
        EXPECT_LT(nl - start, 90u);
        EXPECT_EQ(s[nl], ' ');  // the newline replaced a blank
    }
    EXPECT_EQ(breaks, 2);
    expect_invariant();
}

TEST_F(OutputBuffer, BreakMayFallOnAnEarlierLinesBlank) {
    // The blank of "ab cd" is still remembered when the next line reaches 80.
    const std::string s = "ab cd\n" + std::string(100, 'x');
    // The run of x reaches column 80 at index 85, but the remembered blank is index 2. The break
    // goes there, and the 100 x stay on one line.
    ASSERT_EQ(ch_print_long_buffer(&text_, &ob_, s.c_str()), 0);
    EXPECT_EQ(std::string(text_), "ab\ncd\n" + std::string(100, 'x'));
}

TEST_F(OutputBuffer, LongTextGrowsByItsLength) {
    const std::string s(1500, 'y');
    ASSERT_EQ(ch_print_long_buffer(&text_, &ob_, s.c_str()), 0);
    // Wrapped text grows the block by exactly its own length, with no extra: 2525 bytes, less the
    // 1500 used, leaves 1025 free.
    EXPECT_EQ(ob_.capacity, 1025u + 1500u);
    EXPECT_EQ(ob_.free, 1025u);
    expect_invariant();
}

// The wrapping rules applied to a model string.
std::string wrap(std::string s) {
    const size_t n = s.size();
    // A blank equal to n means that none is remembered, since the index never reaches n.
    size_t column = 0, blank = n;
    for (size_t i = 0; i < n; ++i) {
        // A newline restarts the column but keeps the remembered blank.
        if (s[i] == '\n') {
            column = 0;
            continue;
        }
        if (std::strchr(" \t\v\f\r", s[i]) != nullptr) blank = i;
        if (++column < 80) continue;
        column = 0;
        // A blank in column 80 itself is not less than i, so it is replaced below and stays
        // remembered. After 79 x, a blank and 160 y, the check at index 159 only rewrites index
        // 79, and the first cut among the y comes at index 239.
        if (blank < i) {
            s[blank] = '\n';
            blank = n;
        } else {
            s[i] = '\n';
        }
    }
    return s;
}

TEST_F(OutputBuffer, RandomAppendsMatchTheModel) {
    std::mt19937 rng(12345);
    std::string model;
    // The percent sign shows whether appended text is ever read as a format; blanks, tabs and
    // newlines exercise the wrapping. The array's size counts its terminator, hence the minus 2 in
    // the index range.
    const char alphabet[] = "abc \t\n%xyz0123456789";
    for (int step = 0; step < 2000; ++step) {
        // Every fiftieth step, the first included, may add up to 3000 characters and so force
        // large growth; a length of 0 covers empty pieces.
        const size_t len = std::uniform_int_distribution<size_t>(0, step % 50 == 0 ? 3000 : 120)(rng);
        std::string piece;
        for (size_t i = 0; i < len; ++i)
            piece += alphabet[std::uniform_int_distribution<size_t>(0, sizeof alphabet - 2)(rng)];
        switch (rng() % 3) {
        case 0:
            ASSERT_EQ(ch_add_printf_to_buffer(&text_, &ob_, "%s|%d", piece.c_str(), step), 0);
            model += piece + "|" + std::to_string(step);
            break;
        case 1:
            ASSERT_EQ(ch_concat_string_to_buffer(&text_, &ob_, piece.c_str()), 0);
            model += piece;
            break;
        default:
            ASSERT_EQ(ch_print_long_buffer(&text_, &ob_, piece.c_str()), 0);
            // Each call wraps its piece alone, starting at column 0 whatever the buffer already
            // ends with.
            model += wrap(piece);
            break;
        }
        expect_invariant();
        ASSERT_EQ(std::string(text_), model) << "step " << step;
    }
}

}  // namespace
