// Debug flags, their TTYs and filters, the log sink and the trace entry points.
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "trace_test_util.h"

namespace {

// Sets up the shared memory environment before main. The tests with a buffer near the end of the
// file need it, although nothing here reads the pointer.
[[maybe_unused]] auto *const g_env = qel::test::ShmRootEnvironment::instance();

struct Sent {
    // Both strings are copies, because the pointers and arguments a sink receives need not outlive
    // the call.
    std::string tty;
    std::string text;
};

// Records what reaches the sink; a non-zero result stops the sending.
struct Capture {
    std::vector<Sent> sent;
    // Returned by the sink for every record. Zero lets the sending go on to the next TTY.
    int result = 0;

    // A static member fits the plain function pointer of the registration; the object itself
    // arrives through user.
    static int sink(void *user, const char *tty, const char *format, va_list ap) {
        auto *c = static_cast<Capture *>(user);
        char text[512];
        // Formatting uses up the argument list, so the caller cannot pass the same va_list to
        // another sink call. Text beyond 511 characters is cut.
        std::vsnprintf(text, sizeof text, format, ap);
        // The record is stored before the result is returned, so a send that is stopped by a
        // non-zero result still shows up in sent.
        c->sent.push_back({tty, text});
        return c->result;
    }
};

class TraceFlag : public ::testing::Test {
protected:
    void SetUp() override {
        // The registration keeps the address of cap_, so it has to be undone before the fixture
        // goes away. TearDown does that.
        ASSERT_EQ(0, qel_dt_register_log_callback(Capture::sink, &cap_));
        ASSERT_EQ(0, qel_dt_flag_init(&root_, "root", nullptr, &attr_, 0));
        ASSERT_EQ(0, qel_dt_flag_init(&child_, "child", root_, &attr_, 0));
    }
    void TearDown() override {
        // The root is null when SetUp failed before creating it. Destroying it also destroys the
        // flags below it, so tests need not destroy the flags they hang under the root.
        if (root_ != nullptr) {
            EXPECT_EQ(0, qel_dt_flag_destroy(&root_));
        }
        qel_dt_deregister_log_callback();
    }

    // One record through a flag with a filter value.
    int send(qel_dt_flag *flag, uint32_t type, uint64_t value, const char *text) {
        // Buffer and tracepoint are null, so the record goes to the flag alone. The text is passed
        // as an argument of "%s" and not as the format.
        return _qel_dt_log_filter_adv(flag, nullptr, 0, 0, type, value, nullptr, "%s", text);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        // Joins TTY and text, as in "con:x", so that one comparison checks destination, content,
        // order and number of the records.
        for (const auto &s : cap_.sent) t.push_back(s.tty + ":" + s.text);
        return t;
    }

    // Allows all three filter types, 0x1 | 0x2 | 0x10 = 0x13, so that a test can use any of them
    // on the child.
    qel_dt_flag_attr attr_{QEL_DT_FILTER_U32 | QEL_DT_FILTER_U64 | QEL_DT_FILTER_STRING};
    Capture cap_;
    qel_dt_flag *root_ = nullptr;
    qel_dt_flag *child_ = nullptr;
};

TEST_F(TraceFlag, RootFlagNeverLogsButItsEnabledChildDoes) {
    ASSERT_EQ(0, qel_dt_flag_enable(root_, "con"));
    EXPECT_TRUE(qel_dt_flag_enabled(root_));
    // Enabling the root serves to enable its followers. Sending through the root itself is refused
    // with 22 even while it counts as enabled.
    EXPECT_EQ(22, send(root_, 0, 0, "from root"));
    EXPECT_EQ(0, send(child_, 0, 0, "from child"));
    EXPECT_EQ(std::vector<std::string>{"con:from child"}, texts());
}

TEST_F(TraceFlag, EnableReachesFollowersAndDisableReachesAll) {
    qel_dt_flag *grandchild = nullptr, *independent = nullptr;
    ASSERT_EQ(0, qel_dt_flag_init(&grandchild, "grandchild", child_, nullptr, 0));
    // The option cuts this flag off from an enable on its parent, while the grandchild follows
    // through the child in between.
    ASSERT_EQ(0, qel_dt_flag_init(&independent, "independent", root_, nullptr,
                                  QEL_DT_FLAG_OPT_INDEPENDENT));
    ASSERT_EQ(0, qel_dt_flag_enable(root_, "con"));
    EXPECT_TRUE(qel_dt_flag_enabled(child_));
    EXPECT_TRUE(qel_dt_flag_enabled(grandchild));
    EXPECT_FALSE(qel_dt_flag_enabled(independent));

    // The independent flag is switched on by itself first, so that the disable on the root has
    // something to take away. Unlike an enable, a disable does not stop at the option.
    ASSERT_EQ(0, qel_dt_flag_enable(independent, "con"));
    ASSERT_EQ(0, qel_dt_flag_disable(root_, "con"));
    for (qel_dt_flag *f : {root_, child_, grandchild, independent}) EXPECT_FALSE(qel_dt_flag_enabled(f));
}

TEST_F(TraceFlag, EnablingTwiceKeepsOneTtyThatLogsOnce) {
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "con"));
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "con"));
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "log"));
    // No filter was set, so the value 9 is not compared with anything. The TTYs are served in the
    // order in which they were enabled.
    EXPECT_EQ(0, send(child_, QEL_DT_FILTER_U32, 9, "x"));
    EXPECT_EQ((std::vector<std::string>{"con:x", "log:x"}), texts());
}

TEST_F(TraceFlag, SetFilterOnEnabledTtyChangesNothing) {
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "con"));
    ASSERT_EQ(0, qel_dt_flag_set_filter(child_, 1, QEL_DT_FILTER_U32, 7, "con"));
    // The TTY was enabled without a condition, and this outweighs the filter: 8 still passes
    // although the filter asks for 7.
    EXPECT_EQ(0, send(child_, QEL_DT_FILTER_U32, 8, "other value"));
    EXPECT_EQ(std::vector<std::string>{"con:other value"}, texts());
}

TEST_F(TraceFlag, SetFilterReplacesConditionalRequests) {
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_U32, 1, "con"));
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_U32, 2, "con"));
    // The _or variant adds a request to those present, while this call puts 3 in place of both 1
    // and 2.
    ASSERT_EQ(0, qel_dt_flag_set_filter(child_, 1, QEL_DT_FILTER_U32, 3, "con"));
    for (uint64_t v : {1, 2, 3}) send(child_, QEL_DT_FILTER_U32, v, std::to_string(v).c_str());
    EXPECT_EQ(std::vector<std::string>{"con:3"}, texts());
}

TEST_F(TraceFlag, SetFilterOrAppendsOnceAndRemovalDropsEmptyTty) {
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_STRING,
                                           reinterpret_cast<uint64_t>("eth0"), "con"));
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_STRING,
                                           reinterpret_cast<uint64_t>("eth0"), "con"));
    // This value needs more than 32 bits. Cut to 32 it would be 0, so the match of record "c"
    // shows that the whole value is compared.
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_U64, 1ull << 40, "con"));
    send(child_, QEL_DT_FILTER_STRING, reinterpret_cast<uint64_t>("eth0"), "a");
    send(child_, QEL_DT_FILTER_STRING, reinterpret_cast<uint64_t>("eth1"), "b");
    send(child_, QEL_DT_FILTER_U64, 1ull << 40, "c");
    send(child_, QEL_DT_FILTER_U64, 1, "d");
    send(child_, QEL_DT_FILTER_U32, 1ull << 40, "e");  // a U32 filter compares a U32 only
    EXPECT_EQ((std::vector<std::string>{"con:a", "con:c"}), texts());

    // The string is copied: removal matches by text, not by pointer.
    const std::string eth0 = "eth0";
    ASSERT_EQ(0, qel_dt_flag_set_filter(child_, 0, QEL_DT_FILTER_STRING,
                                        reinterpret_cast<uint64_t>(eth0.c_str()), "con"));
    EXPECT_TRUE(qel_dt_flag_enabled(child_));
    ASSERT_EQ(0, qel_dt_flag_set_filter(child_, 0, QEL_DT_FILTER_U64, 1ull << 40, "con"));
    // One removal for each distinct filter empties the TTY and disables the flag. This also proves
    // that "eth0", requested twice, was stored once: a second copy would have kept the TTY alive.
    EXPECT_FALSE(qel_dt_flag_enabled(child_));
}

TEST_F(TraceFlag, FiltersReachFollowingChildren) {
    qel_dt_flag *independent = nullptr;
    // It gets the same attributes as the child, so the option alone can be the reason why the
    // root's filter does not reach it.
    ASSERT_EQ(0, qel_dt_flag_init(&independent, "independent", root_, &attr_,
                                  QEL_DT_FLAG_OPT_INDEPENDENT));
    ASSERT_EQ(0, qel_dt_flag_set_filter(root_, 1, QEL_DT_FILTER_U32, 5, ""));
    EXPECT_TRUE(qel_dt_flag_enabled(child_));
    EXPECT_FALSE(qel_dt_flag_enabled(independent));
    send(child_, QEL_DT_FILTER_U32, 5, "five");
    send(child_, QEL_DT_FILTER_U32, 6, "six");
    // An empty TTY name is accepted and kept, so the captured text starts directly with the colon.
    EXPECT_EQ(std::vector<std::string>{":five"}, texts());
}

TEST_F(TraceFlag, RefusedTypes) {
    qel_dt_flag *u32_only = nullptr;
    const qel_dt_flag_attr a{QEL_DT_FILTER_U32};
    ASSERT_EQ(0, qel_dt_flag_init(&u32_only, "u32", root_, &a, 0));
    EXPECT_EQ(22, qel_dt_flag_set_filter(u32_only, 1, QEL_DT_FILTER_U64, 1, "con"));
    EXPECT_EQ(22, qel_dt_flag_set_filter_or(u32_only, QEL_DT_FILTER_STRING, 0, "con"));
    ASSERT_EQ(0, qel_dt_flag_enable(u32_only, "con"));
    // The flag is enabled without a condition, yet a record with a filter type it does not support
    // is an error and not merely skipped. Type 0 carries no filter value and passes.
    EXPECT_EQ(22, send(u32_only, QEL_DT_FILTER_U64, 1, "unsupported"));
    EXPECT_EQ(22, send(u32_only, 0x40, 1, "never a type"));
    EXPECT_EQ(0, send(u32_only, 0, 0, "unfiltered"));
    EXPECT_EQ(std::vector<std::string>{"con:unfiltered"}, texts());
}

TEST_F(TraceFlag, SinkResultStopsTheSending) {
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "first"));
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "second"));
    // With 5 as the sink's result the first TTY still receives the record, the second gets
    // nothing, and the 5 comes back to the caller.
    cap_.result = 5;
    EXPECT_EQ(5, send(child_, 0, 0, "x"));
    EXPECT_EQ(std::vector<std::string>{"first:x"}, texts());
}

// Each TTY formats the same arguments: each must get its own copy of them.
TEST_F(TraceFlag, EveryTtyGetsTheWholeArgumentList) {
    for (const char *t : {"a", "b", "c"}) ASSERT_EQ(0, qel_dt_flag_enable(child_, t));
    // The mix of string, number and string makes a reused argument list show: the second TTY would
    // read from behind the last argument.
    EXPECT_EQ(0, _qel_dt_log_filter_adv(child_, nullptr, 0, 0, 0, 0, nullptr, "%s=%d %s", "x", 42,
                                        "end"));
    EXPECT_EQ((std::vector<std::string>{"a:x=42 end", "b:x=42 end", "c:x=42 end"}), texts());
}

TEST_F(TraceFlag, InitRefusals) {
    qel_dt_flag *f = nullptr;
    const qel_dt_flag_attr bad{0x08};
    // Zeroed memory without a flag's magic number. It is large and aligned so that the check of
    // the parent reads only memory that belongs to the test.
    alignas(8) unsigned char not_a_flag[256] = {};
    EXPECT_EQ(22, qel_dt_flag_init(nullptr, "x", nullptr, nullptr, 0));
    EXPECT_EQ(22, qel_dt_flag_init(&f, "", nullptr, nullptr, 0));
    EXPECT_EQ(22, qel_dt_flag_init(&f, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(22, qel_dt_flag_init(&f, "x", nullptr, nullptr, 2));
    EXPECT_EQ(22, qel_dt_flag_init(&f, "x", reinterpret_cast<qel_dt_flag *>(not_a_flag), nullptr, 0));
    // A filter type that does not exist gives 95, which tells it apart from the 22 for malformed
    // arguments. A name already taken under the same parent gives 17.
    EXPECT_EQ(95, qel_dt_flag_init(&f, "x", nullptr, &bad, 0));
    EXPECT_EQ(17, qel_dt_flag_init(&f, "child", root_, nullptr, 0));
    // Names compare over their stored 63 characters.
    const std::string long_name(80, 'n');
    ASSERT_EQ(0, qel_dt_flag_init(&f, long_name.c_str(), root_, nullptr, 0));
    // The names are 80 and 85 characters long but agree in their first 63, so the second one
    // counts as a duplicate.
    EXPECT_EQ(17, qel_dt_flag_init(&f, (long_name + "other").c_str(), root_, nullptr, 0));
}

TEST_F(TraceFlag, DestroyTakesChildrenAlong) {
    qel_dt_flag *grandchild = nullptr;
    ASSERT_EQ(0, qel_dt_flag_init(&grandchild, "grandchild", child_, nullptr, 0));
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "con"));
    // Destroy clears the pointer it is given, here the copy. child_ keeps its stale value until
    // the init below overwrites it, so nothing may use it in between.
    qel_dt_flag *c = child_;
    ASSERT_EQ(0, qel_dt_flag_destroy(&c));
    EXPECT_EQ(nullptr, c);
    // The parent no longer lists it: a new child of the same name is fine.
    ASSERT_EQ(0, qel_dt_flag_init(&child_, "child", root_, nullptr, 0));
    EXPECT_EQ(22, qel_dt_flag_destroy(nullptr));
}

TEST_F(TraceFlag, PrintState) {
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_U32, 7, "con"));
    // Prints as 8589934592, which comes out right only if all 64 bits are printed; cut to 32 bits
    // it would be 0.
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_U64, 1ull << 33, "con"));
    ASSERT_EQ(0, qel_dt_flag_set_filter_or(child_, QEL_DT_FILTER_STRING,
                                           reinterpret_cast<uint64_t>("eth0"), "con"));
    // Enabling adds a single request without condition. It is printed with type 0x0 and no value.
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "log"));
    // The flag addresses change from run to run, so the expected head is built from the pointers.
    // They are the same in the child, which starts as a copy of this process.
    EXPECT_IN_CHILD(const std::string out = qel::test::capture_stdout([&] { EXPECT_EQ(0, qel_dt_flag_print_state(child_)); });
                    char head[256];
                    std::snprintf(head, sizeof head, "Flag: %p\n", static_cast<void *>(child_));
                    std::snprintf(head + std::strlen(head), sizeof head - std::strlen(head),
                                  "  - Name: child, Magic: 0xabababab (good)\n"
                                  "  - Parent: %p, Child Count: 0, Options: 0x0, Supported Filters: 0x13\n",
                                  static_cast<void *>(root_));
                    EXPECT_EQ(std::string(head) +
                                  "  - Active TTY Count: 2\n"
                                  "    * TTY [1/2] Name: con, Requests: 3\n"
                                  "      ~ Req [1/3] Uncond: 0 Type: 0x1, Value: 7\n"
                                  "      ~ Req [2/3] Uncond: 0 Type: 0x2, Value: 8589934592\n"
                                  "      ~ Req [3/3] Uncond: 0 Type: 0x10, Value: eth0\n"
                                  "    * TTY [2/2] Name: log, Requests: 1\n"
                                  "      ~ Req [1/1] Uncond: 1 Type: 0x0\n",
                              out));
    EXPECT_EQ(22, qel_dt_flag_print_state(nullptr));
}

// ---- The default sink ------------------------------------------------------

int vlog(const char *format, ...) {
    va_list ap;
    // Turns variable arguments into the va_list that the sink function takes.
    va_start(ap, format);
    const int rc = qdt_os_vlog("con", format, ap);
    va_end(ap);
    return rc;
}

// The message is data to syslog: conversions inside an argument are never
// interpreted (a "%n" there would write through a garbage pointer).
TEST(TraceSink, ArgumentTextIsNeverAFormat) {
    EXPECT_EQ(0, vlog("%s", "100%n %s %s %n"));
    EXPECT_EQ(0, vlog("plain %d", 5));
}

// A child with a /dev of its own in a private mount namespace binds the log
// socket itself and reads the datagram that the default sink sends.
TEST(TraceSink, DefaultSinkSendsOneStampedLine) {
    // Tries the unshare in a child first, because it would otherwise move the test program itself
    // into a new namespace. Exit code 3 means that it is not permitted, and the test is skipped
    // instead of failing.
    const auto probe = qel::test::run_in_child([] { _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 3); });
    if (probe.exited && probe.exit_code == 3) GTEST_SKIP() << "no mount namespaces";
    // The order matters. The mounts are made private first, so that the new /dev does not spread
    // to the outer namespace, and the socket is bound before the message is sent. The datagram is
    // then already queued, so MSG_DONTWAIT turns a missing one into a failure at once instead of a
    // hang.
    EXPECT_IN_CHILD({
        ASSERT_EQ(0, unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        ASSERT_EQ(0, mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755")) << std::strerror(errno);
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));

        ASSERT_EQ(0, vlog("plain %d", 5));
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
        ASSERT_GT(n, 0) << std::strerror(errno);
        const std::string msg(buf, static_cast<size_t>(n));
        // "<15>" is LOG_USER | LOG_DEBUG; the line behind the syslog header is
        // "[" + the system default stamp + "] " + the text + a newline.
        EXPECT_EQ(0u, msg.rfind("<15>", 0)) << msg;
        EXPECT_TRUE(std::regex_search(
            msg, std::regex(R"(: \[[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3} )"
                            R"([A-Za-z0-9+-]{0,3}\] plain 5\n$)")))
            << msg;
        close(fd);
    });
}

TEST(TraceSink, RegistrationNeedsASink) {
    EXPECT_EQ(22, qel_dt_register_log_callback(nullptr, nullptr));
    // Deregistering succeeds even though the registration just before it was refused.
    EXPECT_EQ(0, qel_dt_deregister_log_callback());
}

// ---- Entry points with a buffer ------------------------------------------

uint64_t written(qel_dt_buffer *buf) {
    qel_dt_buffer_attr a{};
    EXPECT_EQ(0, qel_dt_buffer_get_attr(buf, &a));
    // The count is read through the public attribute call, so the tests below can compare it
    // before and after a record.
    return a.written;
}

TEST_F(TraceFlag, Adv2HonoursTheBufferLevelUnlessAFlagIsGiven) {
    qel::test::TestBuffer b("flag.levels");
    ASSERT_EQ(0, b.rc());
    ASSERT_EQ(0, qel_dt_buffer_set_level(b.get(), QEL_DT_LEVEL_WARNING));
    int32_t id = QEL_DT_TP_INIT;
    // DEBUG lies above the buffer's WARNING level. The record is left out, but the call still
    // returns 0, so only the written count shows the difference.
    EXPECT_EQ(0, _qel_dt_log_filter_adv2(nullptr, b.get(), 0, 0, 0, 0, &id, QEL_DT_LEVEL_DEBUG,
                                         "debug %d", 1));
    EXPECT_EQ(0u, written(b.get()));
    EXPECT_EQ(0, _qel_dt_log_filter_adv2(nullptr, b.get(), 0, 0, 0, 0, &id, QEL_DT_LEVEL_ERROR,
                                         "debug %d", 2));
    EXPECT_EQ(1u, written(b.get()));

    ASSERT_EQ(0, qel_dt_flag_enable(child_, "con"));
    // With a flag given the buffer's level is not applied: the DEBUG record that was left out
    // before is now written, and it also goes to the flag's TTY.
    EXPECT_EQ(0, _qel_dt_log_filter_adv2(child_, b.get(), 0, 0, 0, 0, &id, QEL_DT_LEVEL_DEBUG,
                                         "debug %d", 3));
    EXPECT_EQ(2u, written(b.get()));
    // Just the third record is here, because the first two calls had no flag to send through.
    EXPECT_EQ(std::vector<std::string>{"con:debug 3"}, texts());

    // No flag and no buffer: nothing at all.
    EXPECT_EQ(0, _qel_dt_log_filter_adv2(nullptr, nullptr, 0, 0, 0, 0, &id, QEL_DT_LEVEL_ERROR,
                                         "debug %d", 4));
}

TEST_F(TraceFlag, BufferFailureIsReturnedWithoutTheFlag) {
    qel::test::TestBuffer b("flag.refused");
    ASSERT_EQ(0, b.rc());
    ASSERT_EQ(0, qel_dt_flag_enable(child_, "con"));
    int32_t id = QEL_DT_TP_INIT;
    // The buffer does not accept a "%f" conversion. Its refusal is remembered in id, and the
    // second call with that id gives the same 22.
    EXPECT_EQ(22, _qel_dt_log_filter_adv(child_, b.get(), 0, 0, 0, 0, &id, "%f", 1.5));
    EXPECT_EQ(QEL_DT_TP_REFUSED, id);
    EXPECT_EQ(22, _qel_dt_log_filter_adv(child_, b.get(), 0, 0, 0, 0, &id, "%f", 1.5));
    // The buffer comes first and its failure ends the call, so the enabled flag sends nothing.
    EXPECT_TRUE(cap_.sent.empty());

    // A fresh id is needed, since the first one stays marked as refused.
    int32_t ok = QEL_DT_TP_INIT;
    EXPECT_EQ(0, _qel_dt_log_filter_adv(child_, b.get(), 0, 0, 0, 0, &ok, "both %s", "ways"));
    EXPECT_EQ(1u, written(b.get()));
    EXPECT_EQ(std::vector<std::string>{"con:both ways"}, texts());
}

}  // namespace
