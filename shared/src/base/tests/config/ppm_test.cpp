// Tunables are read from a fixed path once per process, so every case runs in
// a child process with a private mount namespace and a tmpfs over /tmp: the
// real /tmp/qeltest-ppm.conf is never read or written. Refused lines are
// recorded in the error buffer, so /dev/shm is private to the child too.
#include <qel/qel_avl.h>
#include <qel/qel_ppm.h>
#include <qel/qel_trace.h>

#include "test_support.h"
#include "trace_test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// False when this process may not make mount namespaces (asked once, in a
// child). Any other failure shows up in the case itself.
bool can_isolate_tmp() {
    // A successful unshare moves its caller into the new namespace, so the question is put in a
    // child that takes the namespace with it when it exits. The static keeps the answer for the
    // later cases of this process.
    static const bool ok = [] {
        const auto r = qel::test::run_in_child([] {
            if (unshare(CLONE_NEWNS) != 0 && errno == EPERM) _exit(3);
            _exit(0);
        });
        // Only a normal exit with code 3, the EPERM branch above, means no; a child that died in
        // another way still counts as able.
        return !(r.exited && r.exit_code == 3);
    }();
    return ok;
}

// In the child: a private /tmp and /dev/shm of its own.
void isolate_tmp() {
    // The order matters: a new mount namespace starts with copies of the old mounts and their
    // propagation, so the tree is made private before anything is mounted. With a shared root, the
    // two tmpfs mounts would spread back to the machine's own /tmp and /dev/shm. A failed ASSERT
    // only leaves this function, so callers look at HasFatalFailure before they go on to touch
    // /tmp.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
}

// Replaces the content of path and gives it exactly the permission bits in mode. A failed ASSERT
// returns to the caller with the test marked as failed.
void write_file(const char *path, const std::string &text, mode_t mode = 0644) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // open() filters its mode through the umask, fchmod does not: under a umask of 022 a requested
    // 0646 would end as 0644, and the cases about writable files would plant a harmless one.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

void write_conf(const std::string &text, mode_t mode = 0644) {
    write_file(QEL_PPM_FILE, text, mode);
}

// The getter returns 0 for an absent tunable too and hands back the default, so -999 is the mark
// for "absent or a string". A configuration in these tests must therefore not use -999 as a value.
int32_t get_int(const char *name, int32_t def = -999) {
    int32_t v = 0;
    EXPECT_EQ(qel_ppm_get_integer(name, def, &v), 0);
    return v;
}

// Returns a copy, so the result does not depend on how long the handed-out pointer lives. A null
// pointer becomes "<null>", because a std::string cannot be built from null.
std::string get_str(const char *name, const char *def = "<default>") {
    const char *v = nullptr;
    EXPECT_EQ(qel_ppm_get_string(name, def, &v), 0);
    return v ? v : "<null>";
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before a child is started.
#define SKIP_WITHOUT_NAMESPACES() \
    if (!can_isolate_tmp()) GTEST_SKIP() << "no mount namespaces (unshare: EPERM)"

// Runs the statements in a child with a private /tmp.
#define EXPECT_IN_ISOLATED_CHILD(...)                       \
    do {                                                    \
        SKIP_WITHOUT_NAMESPACES();                          \
        EXPECT_IN_CHILD({                                   \
            isolate_tmp();                                  \
            if (::testing::Test::HasFatalFailure()) return; \
            __VA_ARGS__;                                    \
        });                                                 \
    } while (0)

// What a tunable holds after the file was read.
struct Holds {
    std::string name;
    std::optional<int32_t> integer;   // set: an integer
    std::optional<std::string> text;  // set: a string; neither: absent
};

// One run of the reader: conf is written as the whole file, holds is asked through the getters,
// and the refusal records are then compared as a complete list. An empty refused list therefore
// demands that no line was refused, and all refused lines of one case must share the reason why.
struct FileCase {
    const char *label;
    std::string conf;
    const char *proc;  // QELTEST_PROC, or null to leave it unset
    std::vector<Holds> holds;
    std::vector<unsigned> refused = {};  // lines the error buffer names, in order
    const char *why = "";                // the reason every refused line gives
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the object's
// raw bytes.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.label; }

// Asks for the name as both kinds, since a getter of the wrong kind reports its default. An
// integer 4, for example, must give 4 from get_int and "<default>" from get_str; an absent name
// must give both defaults.
void expect_holds(const Holds &h) {
    SCOPED_TRACE(h.name);
    const char *name = h.name.c_str();
    if (h.integer) {
        EXPECT_EQ(get_int(name), *h.integer);
        EXPECT_EQ(get_str(name), "<default>");  // the other kind counts as absent
    } else if (h.text) {
        EXPECT_EQ(get_str(name), *h.text);
        EXPECT_EQ(get_int(name), -999);
    } else {
        EXPECT_EQ(get_int(name), -999);
        EXPECT_EQ(get_str(name), "<default>");
    }
}

// The error buffer's records about the file, oldest first.
std::vector<std::string> refusal_records() {
    std::vector<std::string> out;
    for (const std::string &m : qel::test::error_messages())
        if (m.rfind("PPM ", 0) == 0) out.push_back(m);
    return out;
}

std::string refusal_record(unsigned line, const char *why) {
    return std::string("PPM ") + QEL_PPM_FILE + " line " + std::to_string(line) +
           " refused: " + why;
}

Holds as_int(std::string n, int32_t v) { return {std::move(n), v, std::nullopt}; }
Holds as_str(std::string n, std::string v) { return {std::move(n), std::nullopt, std::move(v)}; }
// With neither kind set, expect_holds wants the default from both getters. The empty name is asked
// for this way too, for the line "=6".
Holds absent(std::string n) { return {std::move(n), std::nullopt, std::nullopt}; }

// 26 letters, 10 digits and 4 capitals make 40 characters. Cut to the 31 that a string value
// keeps, it ends in "z01234".
const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
// One n and 69 x make 70 characters, 8 more than a stored name keeps. A look-up by the full name
// still succeeds because the getter cuts its argument to 62 as well; the 61-character prefix must
// stay absent, which pins the cut to exactly 62.
const std::string k70 = "n" + std::string(69, 'x');
// A header of "[" and these 127 characters fills 128 exactly, and a header without its closing
// bracket is accepted. A reader that merely cut the 132-character header line would thus enter
// this section. The string must live as long as the cases, since one of them keeps its c_str() as
// proc.
const std::string k127a(127, 'a');

class PpmFileTest : public ::testing::TestWithParam<FileCase> {};

// The environment and the file are both set up before the first getter call, because that call
// reads the file and later changes would go unseen. The records are compared last, once the
// look-ups have caused the reading. All of it happens in the child, so the setenv does not leak
// into the next case.
TEST_P(PpmFileTest, ReadsTheOverrideFile) {
    const FileCase &c = GetParam();
    EXPECT_IN_ISOLATED_CHILD({
        if (c.proc)
            setenv(QEL_PPM_PROC_ENV, c.proc, 1);
        else
            unsetenv(QEL_PPM_PROC_ENV);
        write_conf(c.conf);
        for (const Holds &h : c.holds) expect_holds(h);
        std::vector<std::string> expected;
        for (unsigned line : c.refused) expected.push_back(refusal_record(line, c.why));
        EXPECT_EQ(refusal_records(), expected);
    });
}

// The out-of-range values are picked so that a reader keeping only the low 32 bits is caught:
// 4294967297 is 2^32 + 1 and would come out as 1, and 0x100000007 as 7, where the tunable must be
// absent. For the line limit, "s = " and 124 v make exactly 128 characters: blanks behind them do
// not count and the line is read, while a setting's text behind them makes the whole line refused.
// Labels become test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PpmGrammar, PpmFileTest,
    ::testing::Values(
        FileCase{"section_for_this_process", "[alpha]\nqel.if.max.bind = 4\n", "alpha",
                 {as_int(QEL_PPM_IF_MAX_BIND, 4)}},
        FileCase{"section_without_proc", "[alpha]\nqel.if.max.bind = 4\n", nullptr,
                 {absent(QEL_PPM_IF_MAX_BIND)}},
        FileCase{"section_for_another_process", "[alpha]\nqel.if.max.bind = 4\n", "beta",
                 {absent(QEL_PPM_IF_MAX_BIND)}},
        FileCase{"empty_section_applies_again",
                 "top = 7\n[alpha]\na.one = 1\n[]\na.two = 2\n", nullptr,
                 {as_int("top", 7), absent("a.one"), as_int("a.two", 2)}},
        FileCase{"section_name_trimmed_and_unclosed",
                 "[  alpha  ]\nx = 1\n[beta]\ny = 1\n[ alpha\nz = 1\n", "alpha",
                 {as_int("x", 1), absent("y"), as_int("z", 1)}},
        FileCase{"c_integers",
                 "hex = 0x20\noct = 010\nneg = -5\nplus = +9\nwide = 0xFFFFFFFF\n", nullptr,
                 {as_int("hex", 32), as_int("oct", 8), as_int("neg", -5), as_int("plus", 9),
                  as_int("wide", -1)}},
        // Decimals span the signed 32 bits; octal and hexadecimal values are
        // bit patterns up to 0xffffffff, as C reads them.
        FileCase{"integers_at_the_edges",
                 "max = 2147483647\nmin = -2147483648\nhigh = 0x80000000\n"
                 "octal = 037777777777\nneg.hex = -0x80000000\nminus.one = -0x1\n",
                 nullptr,
                 {as_int("max", INT32_MAX), as_int("min", INT32_MIN), as_int("high", INT32_MIN),
                  as_int("octal", -1), as_int("neg.hex", INT32_MIN), as_int("minus.one", -1)}},
        FileCase{"integers_out_of_range",
                 std::string(QEL_PPM_DM_THREADS_MAX) + " = 4294967297\n" + QEL_PPM_IF_MAX_BIND +
                     " = 99999999999\nneg = -2147483649\nover = 2147483648\n"
                     "hex = 0x100000000\nlow32 = 0x100000007\noctal = 040000000000\n"
                     "neg.hex = -0x80000001\nhuge = 99999999999999999999\n",
                 nullptr,
                 {absent(QEL_PPM_DM_THREADS_MAX), absent(QEL_PPM_IF_MAX_BIND), absent("neg"),
                  absent("over"), absent("hex"), absent("low32"), absent("octal"),
                  absent("neg.hex"), absent("huge")},
                 {1, 2, 3, 4, 5, 6, 7, 8, 9},
                 "integer out of range"},
        FileCase{"refused_integer_keeps_the_earlier_value",
                 "n = 5\nn = 4294967296\ns = text\ns = -9999999999\n", nullptr,
                 {as_int("n", 5), as_str("s", "text")}, {2, 4}, "integer out of range"},
        FileCase{"not_quite_integers", "mixed = 12abc\nbare = 0x\nspace = 1 2\n", nullptr,
                 {as_str("mixed", "12abc"), as_str("bare", "0x"), as_str("space", "1 2")}},
        FileCase{"empty_value_is_zero", "empty =\nblank =  \t \n", nullptr,
                 {as_int("empty", 0), as_int("blank", 0)}},
        FileCase{"ignored_lines",
                 "1digit = 5\nno equals sign\n_under = 3\n  # hash = 1\n\n \t\r\n=6\n", nullptr,
                 {absent("1digit"), absent("no equals sign"), absent("_under"), absent("# hash"),
                  absent("")}},
        FileCase{"blanks_around_name_and_value",
                 "  \t spaced.name   =   hello world  \r\nurl = a=b\n", nullptr,
                 {as_str("spaced.name", "hello world"), as_str("url", "a=b")}},
        FileCase{"long_string_cut_to_31", "long = " + k40 + "\n", nullptr,
                 {as_str("long", k40.substr(0, 31))}},
        FileCase{"long_name_cut_to_62", k70 + " = 5\n", nullptr,
                 {as_int(k70, 5), as_int(k70.substr(0, 62), 5), absent(k70.substr(0, 61))}},
        FileCase{"later_lines_replace", "dup = 1\ndup = two\nflip = abc\nflip = 3\n", nullptr,
                 {as_str("dup", "two"), as_int("flip", 3)}},
        // What follows the 128th character of a line belongs to that line.
        FileCase{"long_comment_stays_a_comment",
                 "# " + std::string(126, 'x') + "qel.shm.root = /evil\n#" +
                     std::string(127, '-') + "piece.two = 5\n",
                 nullptr, {absent(QEL_PPM_SHM_ROOT), absent("piece.two")}},
        FileCase{"long_setting_line_is_refused_whole",
                 "ok = 1\ns = " + std::string(124, 'v') + "qel.dm.threads.max = 77\nlast = 2\n",
                 nullptr, {as_int("ok", 1), absent("s"), absent(QEL_PPM_DM_THREADS_MAX),
                           as_int("last", 2)},
                 {2}, "longer than 128 characters"},
        // Blanks count among the 128 characters; a comment stays one.
        FileCase{"blank_led_long_lines_are_refused",
                 std::string(128, ' ') + "qel.dm.threads.max = 77\n" + std::string(130, '\t') +
                     "# a comment\n" + std::string(128, ' ') + "[]\nhidden = 1\n[]\nlast = 2\n",
                 nullptr, {absent(QEL_PPM_DM_THREADS_MAX), absent("hidden"), as_int("last", 2)},
                 {1, 3}, "longer than 128 characters"},
        FileCase{"line_of_128_characters_is_whole",
                 "s = " + std::string(124, 'v') + " \t\r\n", nullptr,
                 {as_str("s", std::string(31, 'v'))}},
        // Its first 128 characters would name the section k127a.
        FileCase{"long_section_header_applies_to_no_process",
                 "[" + k127a + "aaa]\nx = 1\n[]\ny = 2\n", k127a.c_str(),
                 {absent("x"), as_int("y", 2)}, {1}, "longer than 128 characters"},
        FileCase{"no_trailing_newline", "last = 11", nullptr, {as_int("last", 11)}}),
    [](const auto &info) { return std::string(info.param.label); });

// The file is most often read first by a buffer's creation, under the
// trace family's own locks; its refused lines still reach the error buffer.
TEST(Ppm, RefusedLinesAreRecordedWhenABufferOpenReadsTheFileFirst) {
    // 4294967296 is 2^32, one more than 32 bits can hold. The records are compared before get_int,
    // so the look-up cannot be what caused the file to be read. In the second child the refusal
    // must stand ahead of the AVL1 record, although the failing AVL call is what set off the
    // reading.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf("x = 4294967296\n");
        qel_dt_buffer *b = nullptr;
        ASSERT_EQ(qel_dt_buffer_init(&b, "ppm.first", 0, 1000), 0);
        EXPECT_EQ(refusal_records(), std::vector<std::string>{refusal_record(1, "integer out of range")});
        EXPECT_EQ(get_int("x"), -999);
        qel_dt_buffer_destroy(&b);
    });
    // The first failure record of the process opens the error buffer, which
    // reads the file.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf("x = 1\ny = 0x1ffffffff\n");
        EXPECT_NE(qel_avl_tree_init(nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(qel::test::error_messages(),
                  (std::vector<std::string>{refusal_record(2, "integer out of range"),
                                            "AVL1 invalid argument \"tree\""}));
    });
}

TEST(Ppm, FileIsReadOnceOnTheFirstAccess) {
    // The second content changes x and adds y, so a second reading would show in either: x as 2 or
    // y as 3. After the remove, x gives the default and neither 1 nor 2.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf("x = 1\n");
        EXPECT_EQ(get_int("x"), 1);
        write_conf("x = 2\ny = 3\n");
        EXPECT_EQ(get_int("x"), 1);
        EXPECT_EQ(get_int("y"), -999);
        qel_ppm_remove("x");
        EXPECT_EQ(get_int("x"), -999);  // removing does not go back to the file
    });
}

TEST(Ppm, FileIsReadByTheFirstSetToo) {
    // If the set did not read the file first, the later get of x would do so and put y back from
    // 20 to 2.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf("x = 1\ny = 2\n");
        EXPECT_EQ(qel_ppm_set_integer("y", 20), 0);  // first access: file, then the set
        EXPECT_EQ(get_int("x"), 1);
        EXPECT_EQ(get_int("y"), 20);
    });
}

TEST(Ppm, SetsAfterTheFileOverrideIt) {
    // A set replaces the kind as well as the value: once "nine" is stored, the integer getter
    // falls back to the default 16 it was given, not to the earlier 9 or the file's 4. Names and
    // strings are cut as in the file, to 62 and 31 characters, and the remove by the 70-character
    // name hits the entry kept under 62.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf(std::string(QEL_PPM_IF_MAX_BIND) + " = 4\n");
        EXPECT_EQ(get_int(QEL_PPM_IF_MAX_BIND, QEL_PPM_IF_MAX_BIND_DEFAULT), 4);
        EXPECT_EQ(qel_ppm_set_integer(QEL_PPM_IF_MAX_BIND, 9), 0);
        EXPECT_EQ(get_int(QEL_PPM_IF_MAX_BIND), 9);
        EXPECT_EQ(qel_ppm_set_string(QEL_PPM_IF_MAX_BIND, "nine"), 0);
        EXPECT_EQ(get_str(QEL_PPM_IF_MAX_BIND), "nine");
        EXPECT_EQ(get_int(QEL_PPM_IF_MAX_BIND, 16), 16);
        EXPECT_EQ(qel_ppm_set_string("s", k40.c_str()), 0);
        EXPECT_EQ(get_str("s"), k40.substr(0, 31));
        EXPECT_EQ(qel_ppm_set_integer(k70.c_str(), 3), 0);
        EXPECT_EQ(get_int(k70.substr(0, 62).c_str()), 3);
        qel_ppm_remove(k70.c_str());
        EXPECT_EQ(get_int(k70.substr(0, 62).c_str()), -999);
    });
}

TEST(Ppm, DestroyEmptiesTheStoreAndTheFileIsNotReadAgain) {
    // The file still holds x = 1 after the destroy, so the default shows that an emptied store is
    // not filled from it again. A set then starts a new store, and a destroy with nothing left to
    // drop returns 0 too.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf("x = 1\ns = text\n");
        EXPECT_EQ(get_int("x"), 1);
        EXPECT_EQ(qel_ppm_set_integer("y", 2), 0);
        EXPECT_EQ(qel_ppm_destroy(), 0);
        EXPECT_EQ(get_int("x"), -999);
        EXPECT_EQ(get_str("s"), "<default>");
        EXPECT_EQ(get_int("y"), -999);
        EXPECT_EQ(qel_ppm_set_integer("y", 5), 0);  // a new store
        EXPECT_EQ(get_int("y"), 5);
        EXPECT_EQ(qel_ppm_destroy(), 0);
        EXPECT_EQ(qel_ppm_destroy(), 0);
    });
}

TEST(Ppm, DestroyBeforeAnyAccessMeansTheFileIsNeverRead) {
    // A destroy that comes first uses up the one reading, so x stays absent although the file
    // names it.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf("x = 1\n");
        EXPECT_EQ(qel_ppm_destroy(), 0);
        EXPECT_EQ(get_int("x"), -999);
    });
}

TEST(Ppm, NullArguments) {
    // 22 is EINVAL on Linux. The refused set_string leaves x absent, which is why the last get
    // returns the caller's own null default with result 0. The two removes have no result to
    // check: a null or unknown name must simply be harmless.
    EXPECT_IN_ISOLATED_CHILD({
        int32_t i = 0;
        const char *s = nullptr;
        EXPECT_EQ(qel_ppm_get_integer(nullptr, 1, &i), 22);
        EXPECT_EQ(qel_ppm_get_integer("x", 1, nullptr), 22);
        EXPECT_EQ(qel_ppm_get_string(nullptr, "d", &s), 22);
        EXPECT_EQ(qel_ppm_get_string("x", "d", nullptr), 22);
        EXPECT_EQ(qel_ppm_set_integer(nullptr, 1), 22);
        EXPECT_EQ(qel_ppm_set_string(nullptr, "v"), 22);
        EXPECT_EQ(qel_ppm_set_string("x", nullptr), 22);
        qel_ppm_remove(nullptr);
        qel_ppm_remove("never.set");
        EXPECT_EQ(qel_ppm_get_string("x", nullptr, &s), 0);
        EXPECT_EQ(s, nullptr);  // a null default comes back as given
    });
}

// A handed-out string outlives the set, remove and destroy that follow it.
TEST(Ppm, HandedOutStringsStayValid) {
    // p is taken while "first" is the value and read again after a set, a remove and a destroy.
    // The last comparison is of addresses, not of text: b was set after the destroy and must still
    // be given the copy that p points to, so the texts outlive the store that referred to them.
    EXPECT_IN_ISOLATED_CHILD({
        ASSERT_EQ(qel_ppm_set_string("a", "first"), 0);
        const char *p = nullptr;
        ASSERT_EQ(qel_ppm_get_string("a", "", &p), 0);
        ASSERT_EQ(qel_ppm_set_string("a", "second"), 0);
        EXPECT_STREQ(p, "first");
        qel_ppm_remove("a");
        EXPECT_EQ(qel_ppm_destroy(), 0);
        EXPECT_STREQ(p, "first");

        // One copy per distinct text.
        ASSERT_EQ(qel_ppm_set_string("b", "first"), 0);
        const char *q = nullptr;
        ASSERT_EQ(qel_ppm_get_string("b", "", &q), 0);
        EXPECT_EQ(q, p);
    });
}

// Readers check every pointer they get while writers replace and drop the
// values; under AddressSanitizer a freed text would be caught here.
TEST(Ppm, ConcurrentGetAndSetOfStrings) {
    // Four writer threads and four reader threads share three names for 20000 rounds each. The
    // sixth text is cut to 31 characters beforehand, so that what is stored equals what the
    // readers compare with; the full 40 characters would come back shorter and count as bad.
    EXPECT_IN_ISOLATED_CHILD({
        const std::array<std::string, 6> texts = {"red", "green", "blue", "cyan",
                                                  "magenta", k40.substr(0, 31)};
        const std::array<const char *, 3> names = {"c.one", "c.two", "c.three"};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference and lives until the joins below.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20000; ++i) {
                    // Each thread walks through all the names in turn, starting at its own offset:
                    // in round 0 thread 2 uses c.three and thread 3 is back at c.one.
                    const char *name = names[(i + t) % names.size()];
                    // Even threads write, odd threads read.
                    if (t % 2 == 0) {
                        // Only thread 0 destroys the store, in rounds 0, 997, 1994 and so on, 21
                        // times in all. Every writer removes in the other rounds divisible by 101
                        // and sets in the remaining ones. As 7 leaves 1 when divided by 6, the
                        // text index equals (i + t) % 6 and steps through the list: round 1 of
                        // thread 2 sets c.one to texts[3], "cyan".
                        if (i % 997 == 0 && t == 0)
                            qel_ppm_destroy();
                        else if (i % 101 == 0)
                            qel_ppm_remove(name);
                        else
                            qel_ppm_set_string(name, texts[(i * 7 + t) % texts.size()].c_str());
                    } else {
                        const char *v = nullptr;
                        // The default is not null, so a null result is as wrong as an error code.
                        // Absence is no fault here: the name may just have been removed, and
                        // "dflt" comes back.
                        if (qel_ppm_get_string(name, "dflt", &v) != 0 || v == nullptr) {
                            ++bad;
                            continue;
                        }
                        const std::string got(v);  // reads the text through
                        // Only a complete text from the list passes; a mixture of two values or a
                        // cut one is not found and is counted.
                        if (got != "dflt" &&
                            std::find(texts.begin(), texts.end(), got) == texts.end())
                            ++bad;
                    }
                }
            });
        }
        for (auto &th : threads) th.join();
        EXPECT_EQ(bad.load(), 0);
    });
}

// Files that another user could have planted or changed are not trusted.
struct Refused {
    const char *label;
    // Runs in the child after isolate_tmp, so what it plants lands in the private /tmp and
    // vanishes with the child's namespace.
    void (*plant)();
    // False only for the missing file: having no override file is the ordinary state and must stay
    // silent.
    bool message;  // one "qel: ignoring" line expected on stderr
};

void PrintTo(const Refused &c, std::ostream *os) { *os << c.label; }

// A valid setting, so x would read as 1 if the file were accepted. Getting the default then shows
// that the file was refused for what it is, not for its content.
const char kConf[] = "x = 1\n";

// The target is a regular file with mode 0644 and the caller's ownership, which leaves the link
// itself as the only ground for refusal.
void plant_symlink() {
    write_file("/tmp/real.conf", kConf);
    ASSERT_EQ(symlink("/tmp/real.conf", QEL_PPM_FILE), 0);
}
// 0664 adds only the group's write bit to the accepted 0644, and 0646 below only that of others,
// so each bit is tested alone.
void plant_group_writable() { write_conf(kConf, 0664); }
void plant_world_writable() { write_conf(kConf, 0646); }
void plant_foreign_owner() {
    // Written first and given away afterwards. The mode stays 0644, so only the owner differs from
    // a file that is read.
    write_conf(kConf);
    ASSERT_EQ(chown(QEL_PPM_FILE, 12345, 12345), 0) << std::strerror(errno);
}
// The mode grants no write bit to group or others, so the refusal rests on the file type.
void plant_directory() { ASSERT_EQ(mkdir(QEL_PPM_FILE, 0755), 0); }
// Opening a FIFO for reading waits for a writer unless the open is non-blocking, and nothing here
// ever writes to it.
void plant_fifo() { ASSERT_EQ(mkfifo(QEL_PPM_FILE, 0644), 0); }  // must not block the reader
void plant_nothing() {}

class PpmRefusedFileTest : public ::testing::TestWithParam<Refused> {};

TEST_P(PpmRefusedFileTest, IsIgnored) {
    SKIP_WITHOUT_NAMESPACES();
    const Refused &c = GetParam();
    // The function pointer identifies the case. Without root the chown would fail in the child and
    // show up as a test failure instead of a skip.
    if (c.plant == plant_foreign_owner && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    // The child is started directly, not through the macro, because its captured output is needed
    // below to count the messages.
    const auto r = qel::test::run_in_child([&] {
        isolate_tmp();
        // An ASSERT that fails inside a helper ends only that helper. Without this check the plant
        // function would go on to write into the real /tmp.
        if (::testing::Test::HasFatalFailure()) return;
        c.plant();
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(get_int("x"), -999);
        EXPECT_EQ(get_int("x"), -999);  // and it is not tried again
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    const std::string line = std::string("qel: ignoring ") + QEL_PPM_FILE + ": ";
    size_t count = 0;
    // Counts every occurrence, moving one character past the last hit each time. The child looked
    // x up twice, so a count of 1 shows that the second look-up did not report the file again.
    for (size_t at = r.output.find(line); at != std::string::npos; at = r.output.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, c.message ? 1u : 0u) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    PpmFiles, PpmRefusedFileTest,
    ::testing::Values(Refused{"symlink", plant_symlink, true},
                      Refused{"group_writable", plant_group_writable, true},
                      Refused{"world_writable", plant_world_writable, true},
                      Refused{"foreign_owner", plant_foreign_owner, true},
                      Refused{"directory", plant_directory, true},
                      Refused{"fifo", plant_fifo, true},
                      Refused{"missing", plant_nothing, false}),
    [](const auto &info) { return std::string(info.param.label); });

// The same content, safely owned and not writable by others, is read.
TEST(Ppm, TrustedFileIsRead) {
    // 0600 is narrower than the 0644 of the other cases. With the same content as the refused
    // files, x must now be 1, so their default came from the refusal.
    EXPECT_IN_ISOLATED_CHILD({
        write_conf(kConf, 0600);
        EXPECT_EQ(get_int("x"), 1);
    });
}

}  // namespace
