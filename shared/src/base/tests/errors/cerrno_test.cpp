/*
 * Checks the decoding of packed error codes into text, the validation of the records that name a
 * subsystem's codes, and the command-line printf. A code goes through cerr_strerror or
 * cerr_getstrings, which join a severity, a subsystem name, a condition and the system's errno
 * text. Names come from a published table, so the tests that need it decode in a child process
 * under a root of their own. Codes of subsystem 0 need no table, which lets the thread test decode
 * in the test process and compare per-thread records.
 */
#include <qel/qel_cerrno.h>

#include <cstring>
#include <string>
#include <semaphore>
#include <thread>

#include <qel/qel_mem.h>

#include "shm_root.h"
#include "test_support.h"

namespace {

using qel::test::ShmRoot;

// Expected texts take the errno part from the C library itself, so they hold whatever wording it
// uses. The copy matters because a later strerror call may overwrite the returned buffer.
std::string sys(int e) { return std::strerror(e); }

// Every decode runs in a child: the first one in a process maps the error
// map under this test's root and publishes the library's own table.
class CerrnoTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the root is in place before the body starts its
    // child and goes away only after the body returns.
    ShmRoot root_;
};

struct TextCase {
    // Becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters and digits.
    const char *what;
    cerrno code;
    std::string expected;
};

class CerrStrerror : public CerrnoTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(CerrStrerror, ComposesTheTexts) {
    const TextCase &c = GetParam();
    EXPECT_IN_CHILD(EXPECT_EQ(std::string(cerr_strerror(c.code)), c.expected));
}

// The literals and CERR_MAKE(severity, subsystem, code, errno) describe the same layout.
// 0xa0010216 has severity 5 in its top three bits, subsystem 2 from bit 15, code 1 from bit 9 and
// errno 22 (0x16) in the low nine bits. The message drops what is zero: without code bits only the
// errno text remains, and without errno bits the part after the colon goes.
INSTANTIATE_TEST_SUITE_P(
    Codes, CerrStrerror,
    ::testing::Values(
        TextCase{"PlainErrno", 22, sys(22)}, TextCase{"Zero", 0, sys(0)},
        TextCase{"ErrnoWithoutSystemText", 511, "Unknown Error(511)"},
        TextCase{
            "InfraInvalidArgs", 0xa0010216u,
            "'QEL Cerrno Infra' detected the 'fatal' condition 'Invalid args': Invalid argument"},
        TextCase{"InfraNoHeap", 0xc001060cu,
                 "'QEL Cerrno Infra' detected the 'resource not available' condition 'Could not "
                 "allocate from heap': " +
                     sys(12)},
        TextCase{"CodeBitsZeroIsTheErrnoAlone", 0xa0000010u, sys(16)},
        TextCase{"ErrnoBitsZeroHasThreeParts", 0xa0010200u,
                 "'QEL Cerrno Infra' detected the 'fatal' condition 'Invalid args'"},
        TextCase{
            "SubsystemZero", 0xa0000216u,
            "'Unknown Subsystem(0)' detected the 'fatal' condition 'Unknown Code(1)': " + sys(22)},
        TextCase{
            "UnknownCodeOfAKnownModule", CERR_MAKE(5, 2, 31, 22),
            "'QEL Cerrno Infra' detected the 'fatal' condition 'Unknown Code(31)': " + sys(22)},
        TextCase{"UnpublishedSubsystem", CERR_MAKE(5, 4000, 1, 22),
                 "'Unknown Subsystem(4000)' detected the 'fatal' condition 'Unknown Code(1)': " +
                     sys(22)},
        TextCase{
            "SeveritySuccess", CERR_MAKE(0, 2, 6, 0),
            "'QEL Cerrno Infra' detected the 'success' condition 'Could not lock or unlock mutex'"},
        TextCase{
            "SeverityInformational", CERR_MAKE(1, 2, 4, 0),
            "'QEL Cerrno Infra' detected the 'informational' condition 'Corrupt data structure in "
            "shared memory'"},
        TextCase{"SeverityWarning", CERR_MAKE(2, 2, 2, 0),
                 "'QEL Cerrno Infra' detected the 'warning' condition 'Corrupt data structure'"},
        TextCase{"SeverityThreeIsUnknown", CERR_MAKE(3, 2, 1, 0),
                 "'QEL Cerrno Infra' detected the 'unknown' condition 'Invalid args'"},
        TextCase{"SeverityTryAgain", CERR_MAKE(4, 2, 5, 11),
                 "'QEL Cerrno Infra' detected the 'try again' condition 'Could not allocate from "
                 "shared memory': " +
                     sys(11)},
        TextCase{
            "SeveritySevenIsUnknown", CERR_MAKE(7, 2, 3, 0),
            "'QEL Cerrno Infra' detected the 'unknown' condition 'Could not allocate from heap'"}),
    [](const auto &info) { return std::string(info.param.what); });

// A plain errno leaves filled at 0 and the three other texts null, so a reader must look at filled
// before using them. 0xa0010816 splits into severity 5, subsystem 2, code 4 and errno 22, which
// sets all four. Passing a null result pointer is refused.
TEST_F(CerrnoTest, GetStringsFillsThePartsOfACode) {
    EXPECT_IN_CHILD({
        cerr_strings *s = nullptr;
        ASSERT_EQ(cerr_getstrings(22, &s), 0u);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->filled, 0u);
        EXPECT_EQ(s->severity, nullptr);
        EXPECT_EQ(s->subsystem, nullptr);
        EXPECT_EQ(s->code, nullptr);
        EXPECT_STREQ(s->err, sys(22).c_str());

        ASSERT_EQ(cerr_getstrings(0xa0010816u, &s), 0u);
        EXPECT_EQ(s->filled, 1u);
        EXPECT_STREQ(s->severity, "fatal");
        EXPECT_STREQ(s->subsystem, "QEL Cerrno Infra");
        EXPECT_STREQ(s->code, "Corrupt data structure in shared memory");
        EXPECT_STREQ(s->err, sys(22).c_str());

        // Subsystem 0 cannot be looked up, but the texts are still set.
        EXPECT_EQ(cerr_getstrings(0xa0000216u, &s), QEL_CERR_INVALID_ARGS);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->filled, 1u);
        EXPECT_STREQ(s->subsystem, "Unknown Subsystem(0)");
        EXPECT_STREQ(s->code, "Unknown Code(1)");

        EXPECT_EQ(cerr_getstrings(22, nullptr), QEL_CERR_INVALID_ARGS);
    });
}

// The caller owns the record a lookup returns and gives it back with qel_named_free. A subsystem
// nobody published and a number above the maximum both give null. The decode after the second
// registration walks the list again, so it shows that the table is still found.
TEST_F(CerrnoTest, LibraryTableIsPublishedAndLookedUp) {
    EXPECT_IN_CHILD({
        qel_cerrno_lookup *rec = qel_get_cerrno_info(QEL_CERRNO_SUBSYS);
        ASSERT_NE(rec, nullptr);
        EXPECT_STREQ(rec->name, "QEL Cerrno Infra");
        ASSERT_EQ(rec->num_codes, 6u);
        EXPECT_EQ(rec->codes[0].code, 1u);
        EXPECT_STREQ(rec->codes[0].text, "Invalid args");
        EXPECT_EQ(rec->codes[5].code, 6u);
        EXPECT_STREQ(rec->codes[5].text, "Could not lock or unlock mutex");
        qel_named_free(rec);
        EXPECT_EQ(qel_get_cerrno_info(77), nullptr);
        EXPECT_EQ(qel_get_cerrno_info(CERR_SUBSYS_MAX + 1), nullptr);

        // Registering the library's module again must not loop the list.
        qel_register_cerrno_module();
        EXPECT_EQ(qel_cerrno_init(), 0u);
        EXPECT_STREQ(cerr_strerror(0xa0010200u),
                     "'QEL Cerrno Infra' detected the 'fatal' condition 'Invalid args'");
    });
}

TEST(CerrnoValidate, RefusesIncompleteRecords) {
    static const qel_cerrno_code good[] = {{1, "one"}, {2, "two"}};
    // Static, because the lambdas below name these tables without capturing them, and a capture
    // would keep them from converting to plain function pointers.
    static const qel_cerrno_code null_text[] = {{1, "one"}, {2, nullptr}};
    // Has one entry, so the case that uses it also lowers num_codes to 1; the base count of 2
    // would read past its end.
    static const qel_cerrno_code empty_text[] = {{1, ""}};
    // Valid at the upper edge: subsystem 8191 is the highest accepted, with two codes and version
    // 1.0. It must pass first, or the refusals below would prove nothing.
    const qel_cerrno_info base{0, "Mod", 8191, 2, good, 1, 0};
    EXPECT_EQ(qel_cerrno_validate_info(&base), 0u);
    EXPECT_EQ(qel_cerrno_validate_info(nullptr), QEL_CERR_INVALID_ARGS);

    const struct {
        const char *what;
        void (*change)(qel_cerrno_info &);
    } cases[] = {
        {"subsystem above 8191", [](qel_cerrno_info &i) { i.subsys = 8192; }},
        {"null name", [](qel_cerrno_info &i) { i.name = nullptr; }},
        {"empty name", [](qel_cerrno_info &i) { i.name = ""; }},
        {"no codes", [](qel_cerrno_info &i) { i.num_codes = 0; }},
        {"null table", [](qel_cerrno_info &i) { i.codes = nullptr; }},
        {"version 0.0", [](qel_cerrno_info &i) { i.ver_major = 0; }},
        {"version 0.0 in 16 bits", [](qel_cerrno_info &i) { i.ver_major = 0x10000; }},
        {"null text", [](qel_cerrno_info &i) { i.codes = null_text; }},
        {"empty text", [](qel_cerrno_info &i) { i.codes = empty_text, i.num_codes = 1; }},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, so a refusal comes from that one change and not from an
        // earlier one.
        qel_cerrno_info info = base;
        c.change(info);
        EXPECT_EQ(qel_cerrno_validate_info(&info), QEL_CERR_INVALID_ARGS) << c.what;
    }
    // Version 0.3 passes: only major and minor both zero are refused. The 0x10000 case above
    // counts as 0.0 because its low 16 bits are zero.
    qel_cerrno_info minor_only = base;
    minor_only.ver_major = 0;
    minor_only.ver_minor = 3;
    EXPECT_EQ(qel_cerrno_validate_info(&minor_only), 0u);
}

// Subsystem 0 composes a full message without looking anything up, so this
// runs in the test process itself, where the leak checker sees whether each
// thread's record and message buffer are released when the thread ends.
TEST(CerrnoThreads, EachThreadDecodesIntoItsOwnRecord) {
    const std::string a_expected =
        "'Unknown Subsystem(0)' detected the 'fatal' condition 'Unknown Code(1)': " + sys(22);
    const std::string b_expected =
        "'Unknown Subsystem(0)' detected the 'resource not available' condition 'Unknown "
        "Code(3)': " +
        sys(12);
    cerr_thread_info *a_rec = nullptr;
    cerr_thread_info *b_rec = nullptr;
    std::string a_before, a_after, b_text;
    // Both start at 0 and fix the order: a decodes, b decodes, then a reads its text again. As a
    // is still alive while b gets its record, the two addresses cannot match merely through reuse.
    std::binary_semaphore b_may_run(0), a_may_check(0);

    std::thread a([&] {
        a_rec = cerr_threadspecific();
        const char *text = cerr_strerror(CERR_MAKE(5, 0, 1, 22));
        a_before = text;
        b_may_run.release();
        a_may_check.acquire();
        a_after = text;  // still this thread's, whatever the other decoded
        EXPECT_EQ(cerr_threadspecific(), a_rec);
    });
    std::thread b([&] {
        b_may_run.acquire();
        b_rec = cerr_threadspecific();
        b_text = cerr_strerror(CERR_MAKE(6, 0, 3, 12));
        a_may_check.release();
    });
    a.join();
    b.join();
    // After the joins the pointers serve only as values to compare; the records behind them ended
    // with their threads.
    ASSERT_NE(a_rec, nullptr);
    EXPECT_NE(a_rec, b_rec);
    EXPECT_EQ(a_before, a_expected);
    EXPECT_EQ(a_after, a_expected);
    EXPECT_EQ(b_text, b_expected);

    for (int i = 0; i < 16; ++i) {
        // Codes run from 1 to 16 here, each in a thread that ends before the next starts.
        std::thread t([i] { cerr_strerror(CERR_MAKE(5, 0, 1 + i % 60, 22)); });
        t.join();
    }
}

TEST(CerrnoCli, PrintfWritesToStandardOutput) {
    int n = -1;
    auto r = qel::test::run_in_child([&] {
        n = qel_cli_printf("code %u: %s\n", 22u, "x");
        std::fflush(stdout);
        // The child sets its own copy of n, so the count is checked there: "code 22: x" is 10
        // characters and the newline makes 11.
        if (n != 11) ADD_FAILURE() << n;
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    EXPECT_EQ(r.output, "code 22: x\n");
}

}  // namespace
