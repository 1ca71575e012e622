// Mail through a real SMTP sink on loopback, read back with Python's email
// parser. Each case runs in a child with its own layer root (the spool
// directory lies below it), so the mail counter starts afresh.
#include <wob/ch_pf_http.h>
#include <wob/ch_pf_mail.h>

#include <gtest/gtest.h>
#include <qel/qel_ppm.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail_internal.h"
#include "smtp_sink.h"
#include "test_support.h"
#include "trace_capture.h"

namespace {

namespace fs = std::filesystem;
using wob::pf::test::SinkMail;
using wob::pf::test::SinkOptions;
using wob::pf::test::SmtpSink;
using wob::test::TraceCapture;

// A layer root with its working directory, set for the calling process.
class Root {
public:
    // The directory must exist before a mail is sent, because the layer does not create it: a case
    // below removes it and gets 1. The proxy variables are cleared because libcurl reads them and
    // could send the loopback traffic elsewhere.
    Root() {
        fs::create_directories(spool_dir());
        for (const char *v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(v);
    }
    // Called inside each child, so the setting does not reach the parent. ASSERT returns from this
    // function only; the calling case would carry on.
    void use() const { ASSERT_EQ(qel_ppm_set_string("wob.pf.root", dir_.path().c_str()), 0); }
    fs::path spool_dir() const { return dir_ / "software/dapo/QX"; }
    // The number is appended without padding, so spool(1) ends in "call_home_smtp.1".
    fs::path spool(int n) const { return spool_dir() / ("call_home_smtp." + std::to_string(n)); }
    // No spool file left (the CA file may share the directory).
    bool spool_empty() const {
        // rfind with position 0 tests for a prefix. The iterator throws if the directory is gone,
        // so this may be called only while it exists.
        for (const auto &e : fs::directory_iterator(spool_dir()))
            if (e.path().filename().string().rfind("call_home_smtp", 0) == 0) return false;
        return true;
    }

private:
    qel::test::TempDir dir_{"wob_pf_mail"};
};

// The defaults make a valid mail, and a case changes just what it is about. reply_to and cc are
// plain pointers so that a case can tell null from an empty string.
struct Mail {
    std::string to = "ops@example.com";
    std::string from = "device@example.com";
    const char *reply_to = nullptr;
    const char *cc = nullptr;
    std::string subject = "Call home";
    std::string body = "hello\n";
    int tries = 1;
};

// The c_str pointers stay valid for the whole call because m outlives it. reply_to and cc are
// handed on unchanged, null included.
int send(const SmtpSink &sink, const Mail &m) {
    return ch_pf_smtp_send_mail(sink.server().c_str(), m.to.c_str(), m.from.c_str(), m.reply_to,
                                m.cc, m.subject.c_str(), m.body.c_str(), m.tries, 0, nullptr);
}

// Numbered lines make a lost, repeated or swapped piece visible. The loop stops at the first line
// that reaches 3,145,728 bytes, so the body is slightly longer and ends in a line break, which
// lets it be compared unchanged with what the parser reads.
std::string big_body() {
    std::string body;
    for (int i = 0; body.size() < (3u << 20); ++i) body += "line " + std::to_string(i) + " of the report\n";
    return body;
}

class MailTest : public ::testing::Test {
protected:
    Root root_;
};

// body is what the caller passes in; want differs from it where line ends are normalised or a
// missing last one is added.
struct BodyCase {
    const char *name;
    std::string body;
    std::string want;  // as the parser reads it
};

TEST_F(MailTest, BodiesArriveLineByLine) {
    SmtpSink sink;
    ASSERT_TRUE(sink.started());
    const std::string big = big_body();
    // SMTP ends a mail with a line holding a single dot, so lines that start with a dot must be
    // escaped on the way and restored at the other end. "a\n.\n..\n.x\nb" has to come back with
    // its dots intact and a line break added after "b".
    const std::vector<BodyCase> cases = {
        {"crlf and an empty line", "first\r\n\r\nsecond\r\n", "first\nsecond\n"},
        {"dot lines", "a\n.\n..\n.x\nb", "a\n.\n..\n.x\nb\n"},
        {"lone dot last", "end\n.", "end\n.\n"},
        {"empty lines only", "\n\r\n\n", ""},
        {"three MiB", big, big},
    };
    EXPECT_IN_CHILD({
        root_.use();
        for (const auto &c : cases) {
            // A new mail in each round, so only the body differs between the cases.
            Mail m;
            m.body = c.body;
            EXPECT_EQ(send(sink, m), 0) << c.name;
        }
        const auto mails = sink.mails();
        ASSERT_EQ(mails.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            // mails[i] belongs to cases[i] because the mails are sent one after another, each call
            // returning before the next begins.
            EXPECT_EQ(mails[i].body, cases[i].want) << cases[i].name;
            EXPECT_EQ(mails[i].defects, 0) << cases[i].name;
            // Every line of the data ends in CRLF.
            const std::string &raw = mails[i].raw;
            // Looks at the byte before every line feed; p > 0 keeps the index from wrapping when
            // the data starts with one. ASSERT stops at the first bad line, where EXPECT could
            // report many thousands for the large body.
            for (size_t p = raw.find('\n'); p != std::string::npos; p = raw.find('\n', p + 1))
                ASSERT_TRUE(p > 0 && raw[p - 1] == '\r') << cases[i].name << " at " << p;
        }
        EXPECT_TRUE(root_.spool_empty());
    });
}

// Compares the recipients given to the server with the headers in the mail, once with all the
// optional fields and once with none.
TEST_F(MailTest, HeadersAndEnvelope) {
    SmtpSink sink;
    ASSERT_TRUE(sink.started());
    EXPECT_IN_CHILD({
        root_.use();
        Mail full;
        full.to = "a@example.com,,b@example.com,";
        full.reply_to = "desk@example.com";
        full.cc = "c@example.com";
        full.subject = "Device SMP0000001: crash";
        ASSERT_EQ(send(sink, full), 0);
        Mail bare;
        bare.reply_to = "";
        bare.cc = "";
        ASSERT_EQ(send(sink, bare), 0);

        const auto mails = sink.mails();
        ASSERT_EQ(mails.size(), 2u);
        const SinkMail &m = mails[0];
        EXPECT_EQ(m.from, "device@example.com");
        EXPECT_EQ(m.rcpt, (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
        EXPECT_EQ(m.header("From"), "device@example.com");
        EXPECT_EQ(m.header("Reply-To"), "desk@example.com");
        EXPECT_EQ(m.count("To"), 2);
        EXPECT_EQ(m.header("Cc"), "c@example.com");
        EXPECT_EQ(m.header("Subject"), "Device SMP0000001: crash");
        EXPECT_NE(m.date, "bad");
        EXPECT_NE(m.date, "none");
        EXPECT_EQ(m.defects, 0);
        // The first mail of a process shows 0000, then the time with the hour
        // at its end, two digits.
        const std::regex id("<([0-9a-f]{4})[0-9]{14}([0-9]{2})@[^ ]+>");
        std::smatch match;
        const std::string first = m.header("Message-ID");
        ASSERT_TRUE(std::regex_match(first, match, id)) << first;
        EXPECT_EQ(match[1], "0000");
        const std::string second = mails[1].header("Message-ID");
        ASSERT_TRUE(std::regex_match(second, match, id)) << second;
        EXPECT_EQ(match[1], "0001");

        const SinkMail &b = mails[1];
        EXPECT_EQ(b.count("Reply-To"), 0);
        EXPECT_EQ(b.count("Cc"), 0);
        EXPECT_EQ(b.rcpt, (std::vector<std::string>{"ops@example.com"}));
        EXPECT_EQ(b.header("Date").empty(), false);
    });
}

// Bad input is refused with 26 before anything is sent or spooled, not cleaned up and sent anyway.
TEST_F(MailTest, ControlCharactersAndMissingArgumentsSendNothing) {
    SmtpSink sink;
    ASSERT_TRUE(sink.started());
    // Six bad endings on six fields make 36 refused calls, followed by five with a required
    // argument missing. reply_to and cc are null in most of them and are no reason for a refusal
    // themselves.
    EXPECT_IN_CHILD({
        root_.use();
        const std::string server = sink.server();
        for (const char *bad : {"\r\nRCPT TO:<x@evil.example>", "\nBcc: x@evil.example", "\r", "\x01",
                                "\t", "\x7f"}) {
            // The address is valid up to the added ending. A line break in it would otherwise
            // start a new SMTP command or a new header line.
            const std::string s = std::string("x@example.com") + bad;
            const std::string srv = server + bad;
            const char *ok = "x@example.com";
            // From here on each call has one bad field and good values in the rest: server, to,
            // from, reply_to, cc and subject in turn. A 26 therefore points to the check of that
            // one field. The body is not among them, since it may contain line breaks.
            EXPECT_EQ(ch_pf_smtp_send_mail(srv.c_str(), ok, ok, nullptr, nullptr, "s", "b", 1, 0, nullptr), 26);
            EXPECT_EQ(ch_pf_smtp_send_mail(server.c_str(), s.c_str(), ok, nullptr, nullptr, "s", "b", 1, 0, nullptr), 26);
            EXPECT_EQ(ch_pf_smtp_send_mail(server.c_str(), ok, s.c_str(), nullptr, nullptr, "s", "b", 1, 0, nullptr), 26);
            EXPECT_EQ(ch_pf_smtp_send_mail(server.c_str(), ok, ok, s.c_str(), nullptr, "s", "b", 1, 0, nullptr), 26);
            EXPECT_EQ(ch_pf_smtp_send_mail(server.c_str(), ok, ok, nullptr, s.c_str(), "s", "b", 1, 0, nullptr), 26);
            EXPECT_EQ(ch_pf_smtp_send_mail(server.c_str(), ok, ok, nullptr, nullptr, s.c_str(), "b", 1, 0, nullptr), 26);
        }
        const char *a = "x@example.com";
        const char *srv = server.c_str();
        EXPECT_EQ(ch_pf_smtp_send_mail(nullptr, a, a, nullptr, nullptr, "s", "b", 1, 0, nullptr), 26);
        EXPECT_EQ(ch_pf_smtp_send_mail(srv, nullptr, a, nullptr, nullptr, "s", "b", 1, 0, nullptr), 26);
        EXPECT_EQ(ch_pf_smtp_send_mail(srv, a, nullptr, nullptr, nullptr, "s", "b", 1, 0, nullptr), 26);
        EXPECT_EQ(ch_pf_smtp_send_mail(srv, a, a, nullptr, nullptr, nullptr, "b", 1, 0, nullptr), 26);
        EXPECT_EQ(ch_pf_smtp_send_mail(srv, a, a, nullptr, nullptr, "s", nullptr, 1, 0, nullptr), 26);
        EXPECT_TRUE(sink.events().empty());
        EXPECT_TRUE(root_.spool_empty());
    });
}

// Two servers, one that refuses every DATA command and one that refuses only the first, show that
// the tries are counted exactly and that a later try can succeed.
TEST_F(MailTest, TriesAgainstTemporaryFailures) {
    SinkOptions always;
    always.fail_data = "all";
    SmtpSink failing(always);
    SinkOptions once;
    once.fail_data = "1";
    SmtpSink flaky(once);
    ASSERT_TRUE(failing.started() && flaky.started());
    // tries is the total number of attempts, not of repeats: 3 gives three DATA commands. With 0
    // the call returns 34 without contacting the server, so the count stays at 3. The flaky server
    // sees two commands but stores one mail, whose large body must be complete although the first
    // try may have read part of the spool file.
    EXPECT_IN_CHILD({
        root_.use();
        Mail m;
        m.tries = 3;
        EXPECT_EQ(send(failing, m), 34);
        EXPECT_EQ(failing.data_commands(), 3);
        m.tries = 0;
        EXPECT_EQ(send(failing, m), 34);
        EXPECT_EQ(failing.data_commands(), 3);

        // The second try uploads the whole spool file again.
        m.tries = 2;
        m.body = big_body();
        EXPECT_EQ(send(flaky, m), 0);
        EXPECT_EQ(flaky.data_commands(), 2);
        const auto mails = flaky.mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].body, m.body);
        EXPECT_TRUE(root_.spool_empty());
    });
}

TEST_F(MailTest, RecipientAndSpoolFailures) {
    SinkOptions opts;
    // The server refuses this one address and accepts the others, so a mail can be partly
    // deliverable.
    opts.reject_rcpt = {"gone@example.com"};
    SmtpSink sink(opts);
    ASSERT_TRUE(sink.started());
    // The code tells who stopped the mail: 34 when the server refused all recipients, 1 when there
    // was no recipient or no spool file could be made. Two mails get as far as DATA, the partly
    // accepted one and the one with cc alone, so the count stays at 2 through the failures. The
    // spool check has to come before the directory is removed.
    EXPECT_IN_CHILD({
        root_.use();
        Mail m;
        // The mail reaches the recipients the server accepts; each refused
        // one is an error line.
        m.to = "ops@example.com,gone@example.com";
        {
            TraceCapture trace;
            EXPECT_EQ(send(sink, m), 0);
            EXPECT_TRUE(trace.has("CH-TRANS-ERROR",
                                  "recipient \"gone@example.com\" refused: 550 5.1.1 no such mailbox"))
                << trace.text();
        }
        ASSERT_EQ(sink.mails().size(), 1u);
        EXPECT_EQ(sink.mails()[0].rcpt, std::vector<std::string>{"ops@example.com"});
        EXPECT_EQ(sink.mails()[0].count("To"), 2);
        // None accepted: not sent.
        m.to = "gone@example.com";
        EXPECT_EQ(send(sink, m), 34);
        m.to = ",,,";
        EXPECT_EQ(send(sink, m), 1);  // no recipient at all
        m.to = "";
        m.cc = "c@example.com";
        EXPECT_EQ(send(sink, m), 0);  // cc alone is a recipient
        EXPECT_EQ(sink.data_commands(), 2);
        EXPECT_TRUE(root_.spool_empty());
        // A working directory others may write to, or none: no spool file,
        // nothing sent.
        fs::permissions(root_.spool_dir(), fs::perms::all);
        EXPECT_EQ(send(sink, m), 1);
        fs::remove_all(root_.spool_dir());
        EXPECT_EQ(send(sink, m), 1);
        EXPECT_EQ(sink.data_commands(), 2);
    });
}

TEST_F(MailTest, ThreadsSendAtOnceUnderDistinctNumbers) {
    SmtpSink sink;
    ASSERT_TRUE(sink.started());
    // Eight threads with ten mails each make 80, numbered from 0. The highest is 79, which is 4f
    // in hex, hence "0000" and "004f" at the ends of the sorted set. A set drops duplicates, so
    // equal sizes mean that no number, ID or subject was used twice.
    EXPECT_IN_CHILD({
        root_.use();
        ASSERT_EQ(ch_pf_http_init(), 0);  // the layer's share of DNS and TLS sessions
        constexpr int kThreads = 8, kMails = 10;
        std::vector<std::thread> threads;
        std::vector<int> failures(kThreads, 0);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kMails; ++i) {
                    Mail m;
                    m.subject = "thread " + std::to_string(t) + " mail " + std::to_string(i);
                    // The body repeats the subject, so each mail can be checked by itself below:
                    // parts of two mails mixed together would not match.
                    m.body = m.subject + "\n";
                    // Each thread writes only its own element, so no lock is needed before the
                    // joins.
                    if (send(sink, m) != 0) ++failures[t];
                }
            });
        for (auto &th : threads) th.join();
        EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
        const auto mails = sink.mails();
        ASSERT_EQ(mails.size(), size_t(kThreads * kMails));
        std::set<std::string> ids, numbers, subjects;
        for (const auto &m : mails) {
            const std::string id = m.header("Message-ID");
            ids.insert(id);
            // The ID begins with "<", so the four digits of the counter are at positions 1 to 4.
            numbers.insert(id.substr(1, 4));
            subjects.insert(m.header("Subject"));
            EXPECT_EQ(m.body, m.header("Subject") + "\n");
        }
        EXPECT_EQ(ids.size(), mails.size());
        EXPECT_EQ(numbers.size(), mails.size());
        EXPECT_EQ(*numbers.begin(), "0000");
        EXPECT_EQ(*numbers.rbegin(), "004f");
        EXPECT_EQ(subjects.size(), mails.size());
        EXPECT_TRUE(root_.spool_empty());
    });
}

TEST_F(MailTest, LinkAtTheSpoolNameIsReplacedNotFollowed) {
    SmtpSink sink;
    ASSERT_TRUE(sink.started());
    // A directory outside the layer root, where nothing may be created or changed.
    qel::test::TempDir other;
    const fs::path target = other / "precious";
    std::ofstream(target) << "keep";
    // The links sit at the names the first two mails of a fresh process will use. One points to an
    // existing file, the other to nothing: opening the first through its link would overwrite
    // "keep", the second would create "missing". Both mails must still go out, and the links must
    // be gone afterwards.
    EXPECT_IN_CHILD({
        root_.use();
        fs::create_symlink(target, root_.spool(1));
        fs::create_symlink(other / "missing", root_.spool(2));
        Mail m;
        m.body = "overwrite?\n";
        EXPECT_EQ(send(sink, m), 0);
        EXPECT_EQ(send(sink, m), 0);
        EXPECT_EQ(sink.mails().size(), 2u);
        std::ifstream in(target);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "keep");
        EXPECT_FALSE(fs::exists(other / "missing"));
        EXPECT_TRUE(root_.spool_empty());
    });
}

// A server that stops answering must cost a limited time, both for a small mail and for one of 3
// MiB, and must leave no spool file behind.
TEST_F(MailTest, StalledServerIsGivenUp) {
    SinkOptions opts;
    opts.stall = true;
    SmtpSink sink(opts);
    ASSERT_TRUE(sink.started());
    // The limit is set to one second to keep the case short. The watcher starts before the first
    // send, because the file it looks for exists only while that send is waiting.
    EXPECT_IN_CHILD({
        root_.use();
        ASSERT_EQ(qel_ppm_set_integer("wob.pf.mail.stall.sec", 1), 0);
        Mail small;
        // While the server hangs, the spool file is private to this process.
        std::thread watch([&] {
            // Zeroed, so that if the file never appears the mode is 0 and the checks below fail
            // instead of reading leftover memory.
            struct stat st{};
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // lstat reports a link as a link, where stat would describe its target. The deadline
            // keeps a missing file from hanging the join.
            while (lstat(root_.spool(1).c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // Read and write for the owner and nothing for anyone else, since the file holds the
            // whole mail.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        });
        EXPECT_EQ(send(sink, small), 34);
        watch.join();
        Mail big;
        big.body = big_body();
        EXPECT_EQ(send(sink, big), 34);
        EXPECT_EQ(sink.data_commands(), 2);
        EXPECT_TRUE(root_.spool_empty());
    });
}

// Needs no layer root, as the stages here write only into the buffer they are given.
TEST(MailStages, LinesThatDoNotFitAreNotCut) {
    char buf[32];
    char *pos = buf;
    size_t left = sizeof buf;
    // The From line comes first and takes 6 + 13 + 2 = 21 of the 32 bytes. The To line needs 39
    // and only 11 are left, so the call returns 2 and writes no part of it.
    EXPECT_EQ(ch_pf_smtp_mail_fill_header(&pos, &left, "a-rather-long-address@example.com",
                                          "f@example.com", nullptr, nullptr, "s"),
              2);
    // What was written is whole lines only.
    EXPECT_EQ(std::string(buf, pos), "From: f@example.com\r\n");
    // Both are moved on by a call, so both must be reset before the buffer is used again.
    pos = buf;
    left = sizeof buf;
    // The empty line that ends the headers takes 2 bytes and "short" with its CRLF 7, which leaves
    // 23. The next line needs 35 and is left out whole.
    EXPECT_EQ(ch_pf_smtp_mail_fill_body(&pos, &left, "short\nthis line is longer than the room\n"), 2);
    EXPECT_EQ(std::string(buf, pos), "\r\nshort\r\n");
    char name[8];
    // Eight bytes cannot hold the path. The result is 0 and not a shortened name, which could
    // point to another file.
    EXPECT_EQ(wob::pf::compose_filename(name, sizeof name, 1), 0u);
}

// The exported stages read the counter (the Message-ID of a mail composed
// now) or take the next number (spool file names), as one mail in turn.
TEST_F(MailTest, StagesReadOrTakeTheMailCounter) {
    // Composing and filling in an ID only read the counter, so both show 0000. Making a file name
    // takes a number: the first call gives 1, and preparing the file gives 2 and overwrites the
    // name passed in. The next ID then reads 0002. The prepared file is handed over positioned at
    // its start, ready for reading, and closing and removing it is left to the caller.
    EXPECT_IN_CHILD({
        root_.use();
        char *text = nullptr;
        ASSERT_EQ(ch_pf_smtp_compose_mail("a@example.com", "f@example.com", nullptr, nullptr, "s",
                                          "body\n", &text),
                  0);
        const std::string mail = text;
        std::free(text);
        EXPECT_NE(mail.find("\r\nMessage-ID: <0000"), std::string::npos) << mail;
        char pos_buf[256];
        char *pos = pos_buf;
        size_t left = sizeof pos_buf;
        ASSERT_EQ(ch_pf_smtp_mail_fill_id(&pos, &left), 0);
        EXPECT_EQ(std::string(pos_buf).rfind("Message-ID: <0000", 0), 0u) << pos_buf;

        char name[PATH_MAX];
        ASSERT_GT(ch_pf_smtp_compose_filename(name), 0u);
        EXPECT_EQ(fs::path(name), root_.spool(1));
        FILE *file = nullptr;
        ASSERT_EQ(ch_pf_smtp_file_prepare(name, &file, "spooled"), 0);
        EXPECT_EQ(fs::path(name), root_.spool(2));
        char got[16] = {};
        EXPECT_EQ(std::fread(got, 1, sizeof got - 1, file), 7u);
        EXPECT_STREQ(got, "spooled");
        std::fclose(file);
        fs::remove(name);
        pos = pos_buf;
        left = sizeof pos_buf;
        ASSERT_EQ(ch_pf_smtp_mail_fill_id(&pos, &left), 0);
        EXPECT_EQ(std::string(pos_buf).rfind("Message-ID: <0002", 0), 0u) << pos_buf;
    });
}

}  // namespace
