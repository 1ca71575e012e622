// pam_kyo through Linux-PAM (pam_wrapper) against the stand-in service, each
// case in a child process with its own /tmp and /var/log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kyo_authd.h>
extern "C" {
#include <libpamtest.h>  // (declares its functions without C linkage)
}
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "pam_harness.h"
#include "test_support.h"

namespace {

using kyo::authd::Options;
using kyo::authd::Reply;
using kyo::authd::Server;
using namespace kyo::test;

// Runs the case in a child with private paths and default SIGPIPE handling.
template <class F>
void in_case_child(F &&body, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto r = qel::test::run_in_child(
        [&] {
            ::signal(SIGPIPE, SIG_DFL);
            std::string err = enter_private_paths();
            // ASSERT_EQ returns from this lambda only, so a failed mount ends the case before
            // body() can touch the machine's real /tmp or /var/log.
            ASSERT_EQ(err, "");
            body();
        },
        timeout);
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads two bytes, low byte first: 0x16 0x00 gives 22. The casts to unsigned char keep a byte of
// 0x80 or more from being sign-extended into the high half. There is no bounds check, so callers
// assert the size first.
std::uint16_t le16(const std::string &s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

using AuthFn = int (*)(const char *, const char *);

// Loads the module directly, without Linux-PAM, and looks up its exported function. The handle is
// never closed, so the pointer stays valid for the rest of the child's life. The result is nullptr
// when either the load or the lookup fails.
AuthFn kyo_authentication_fn() {
    void *h = ::dlopen(module_path(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << ::dlerror();
    return h == nullptr ? nullptr : reinterpret_cast<AuthFn>(::dlsym(h, "kyo_authentication"));
}

// ---- The request on the wire ----

TEST(Request, UserFiveAndPasswordEightAreTwentySixBytes) {
    in_case_child([] {
        Server server(Options{});
        ASSERT_EQ(kyo_authentication_fn()("alice", "pa55word"), 0);
        // The requests reach this process only while stop() drains the record pipe, so requests()
        // has to be read after it.
        server.stop();
        ASSERT_EQ(server.requests().size(), 1u);
        // The total is 4 + (4 + 6) + (4 + 8) = 26 bytes, and the length at offset 2 is 0x16 = 22,
        // the total without the first 4 bytes. "alice" carries one padding byte that its own
        // length of 5 leaves out. The explicit 26 is needed because the literal holds zero bytes,
        // and the break before "alice" keeps its 'a' from being read as another hex digit of \x00.
        const std::string expected("\x01\x00\x16\x00\x02\x00\x05\x00"
                                   "alice\x00"
                                   "\x03\x00\x08\x00"
                                   "pa55word",
                                   26);
        EXPECT_EQ(server.requests()[0], expected);
    });
}

struct Lengths {
    std::size_t user, password;  // given
    // Lengths after the cut at 256 but before padding, which is what the field headers must carry.
    std::size_t sent_user, sent_password;
};

class RequestLengths : public ::testing::TestWithParam<Lengths> {};

TEST_P(RequestLengths, FieldsArePaddedAndCut) {
    const Lengths c = GetParam();
    in_case_child([&] {
        Server server(Options{});
        std::string user(c.user, 'u'), password(c.password, 'p');
        ASSERT_EQ(kyo_authentication_fn()(user.c_str(), password.c_str()), 0);
        server.stop();
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string &r = server.requests()[0];
        // Each field is padded to an even size. For user 3 and password 7 this gives up = 4 and pp
        // = 8, so the request is 12 + 4 + 8 = 24 bytes and its length field says 20.
        std::size_t up = c.sent_user + (c.sent_user & 1), pp = c.sent_password + (c.sent_password & 1);
        // The 12 is the 4-byte message header plus a 4-byte header for each of the two fields. The
        // assertion also guards the fixed offsets read below.
        ASSERT_EQ(r.size(), 12 + up + pp);
        EXPECT_EQ(le16(r, 0), 1);
        EXPECT_EQ(le16(r, 2), r.size() - 4);
        EXPECT_EQ(le16(r, 4), 2);
        EXPECT_EQ(le16(r, 6), c.sent_user);
        EXPECT_EQ(r.substr(8, up), std::string(c.sent_user, 'u') + std::string(up - c.sent_user, '\0'));
        EXPECT_EQ(le16(r, 8 + up), 3);
        EXPECT_EQ(le16(r, 10 + up), c.sent_password);
        EXPECT_EQ(r.substr(12 + up),
                  std::string(c.sent_password, 'p') + std::string(pp - c.sent_password, '\0'));
    });
}

// The cases cover two even lengths, two odd ones, an empty password, the 256 limit beside an odd
// 255, and both fields over the limit. The last sends 12 + 256 + 256 = 524 bytes, so its length of
// 520 also needs the high byte of the length field.
INSTANTIATE_TEST_SUITE_P(Cases, RequestLengths,
                         ::testing::Values(Lengths{4, 6, 4, 6}, Lengths{3, 7, 3, 7},
                                           Lengths{1, 0, 1, 0}, Lengths{256, 255, 256, 255},
                                           Lengths{300, 300, 256, 256}));

TEST(Request, MissingArgumentsFailWithoutConnecting) {
    in_case_child([] {
        Server server(Options{});
        AuthFn auth = kyo_authentication_fn();
        EXPECT_EQ(auth(nullptr, "p"), -1);
        EXPECT_EQ(auth("u", nullptr), -1);
        server.stop();
        EXPECT_TRUE(server.requests().empty());
    });
}

// ---- Scripted service through Linux-PAM ----

struct Script {
    const char *name;
    // One reply for each connection in order; the last one repeats for any further connections.
    std::vector<Reply> replies;
    uid_t listener_uid;
    int expected;
    // Connections the service must see for a single login, retries included.
    std::size_t connections;
};

std::ostream &operator<<(std::ostream &os, const Script &s) { return os << s.name; }

class ServiceScript : public ::testing::TestWithParam<Script> {};

TEST_P(ServiceScript, ResultAndConnections) {
    const Script s = GetParam();
    in_case_child([&] {
        // The debug lines between connect and send let a closing service win
        // the race, so the write meets a closed peer.
        set_debug_switch(true);
        Options o;
        o.script = s.replies;
        o.uid = s.listener_uid;
        // The constructor returns only once the child is listening, so the socket file exists for
        // the chown below.
        Server server(o);
        // Only the check after connecting can tell this listener from root's.
        if (s.listener_uid != 0) {
            ASSERT_EQ(::chown(kSocketPath, 0, 0), 0);
        }
        EXPECT_EQ(login("alice", "secret"), s.expected);
        server.stop();
        EXPECT_EQ(server.requests().size(), s.connections);
        if (s.listener_uid != 0) {
            // An empty record means the client connected and then closed without sending a byte.
            for (const auto &r : server.requests()) EXPECT_EQ(r, "") << "the password left";
        }
    });
}

// A clear refusal is final after one connection, while an unreadable or missing answer is tried
// again up to 8 connections in all. A good answer on the second try still succeeds, hence the 2
// for garbage_then_ok. An answer delayed by 2.5 seconds is waited for on the same connection. A
// listener with the wrong uid is given up at once, without a retry.
const Script kScripts[] = {
    {"ok", {Reply::ok}, 0, PAM_SUCCESS, 1},
    {"split", {Reply::split}, 0, PAM_SUCCESS, 1},
    {"refused", {Reply::refused}, 0, PAM_AUTH_ERR, 1},
    {"garbage", {Reply::garbage}, 0, PAM_AUTH_ERR, 8},
    {"closed", {Reply::closed}, 0, PAM_AUTH_ERR, 8},
    {"garbage_then_ok", {Reply::garbage, Reply::ok}, 0, PAM_SUCCESS, 2},
    {"delayed", {Reply::delayed}, 0, PAM_SUCCESS, 1},
    {"listener_not_root", {Reply::ok}, 65534, PAM_AUTH_ERR, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServiceScript, ::testing::ValuesIn(kScripts),
                         [](const auto &info) { return std::string(info.param.name); });

// What an unprivileged user can leave at the socket's path: each refused
// before connecting, with the reason in the log.
struct Planted {
    const char *name;
    // Leaves the path as the case says, with a root listener somewhere.
    std::unique_ptr<Server> (*plant)();
    // The text that follows the socket path in the log line, up to and including the newline.
    const char *reason;
};

std::ostream &operator<<(std::ostream &os, const Planted &p) { return os << p.name; }

constexpr const char *kElsewhere = "/tmp/root_listener";

// The link leads to a real listener, so a check that followed it would look at the target and not
// at the link. lchown changes the owner of the link itself; chown would have changed the target's.
std::unique_ptr<Server> link_to_root_listener() {
    Options o;
    o.path = kElsewhere;
    auto server = std::make_unique<Server>(o);
    EXPECT_EQ(::symlink(kElsewhere, kSocketPath), 0);
    EXPECT_EQ(::lchown(kSocketPath, 65534, 65534), 0);
    return server;
}

// The listening process does not change its uid here, only the file's owner does, so it is the
// check on the path that has to refuse this one.
std::unique_ptr<Server> socket_of_another_user() {
    auto server = std::make_unique<Server>(Options{});
    EXPECT_EQ(::chown(kSocketPath, 65534, 65534), 0);
    return server;
}

std::unique_ptr<Server> regular_file() {
    Options o;
    o.path = kElsewhere;
    auto server = std::make_unique<Server>(o);
    std::ofstream(kSocketPath) << "not a socket";
    return server;
}

class PlantedPath : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedPath, RefusedBeforeConnecting) {
    const Planted p = GetParam();
    in_case_child([&] {
        set_debug_switch(true);
        // The server must outlive the login: were it gone, an empty request list would prove
        // nothing about the check.
        std::unique_ptr<Server> server = p.plant();
        EXPECT_EQ(login("alice", "secret"), PAM_AUTH_ERR);
        server->stop();
        EXPECT_TRUE(server->requests().empty()) << "the listener was reached";
        const std::string log = read_log();
        // The pieces join into one line, such as "authentication socket /tmp/kyo_auth_socket is a
        // symbolic link" and its newline.
        EXPECT_NE(log.find(std::string("authentication socket ") + kSocketPath + p.reason),
                  std::string::npos)
            << log;
        // A single attempt shows that a bad path is final, unlike a missing listener, which is
        // tried 8 times.
        EXPECT_EQ(count_of(log, "Connecting...\n"), 1u) << log;
    });
}

const Planted kPlanted[] = {
    {"link_to_root_listener", link_to_root_listener, " is a symbolic link\n"},
    {"socket_of_another_user", socket_of_another_user, " not owned by root (uid 65534)\n"},
    {"regular_file", regular_file, " is not a socket\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlantedPath, ::testing::ValuesIn(kPlanted),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Service, NoListenerFailsAfterEightAttempts) {
    in_case_child([] {
        set_debug_switch(true);
        // Nothing was created at the socket path in the fresh /tmp, so each attempt fails in
        // connect and logs its own error line.
        EXPECT_EQ(login("alice", "secret"), PAM_AUTH_ERR);
        std::string log = read_log();
        EXPECT_EQ(count_of(log, "Connecting...\n"), 8u) << log;
        EXPECT_EQ(count_of(log, "connecting stream socket - "), 8u) << log;
    });
}

// A listener whose queue is full and that never accepts, as a service that
// hangs leaves it: the listening socket and the queued connections.
std::vector<int> listener_never_accepting() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
    const auto *sa = reinterpret_cast<const sockaddr *>(&addr);
    std::vector<int> fds{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    EXPECT_EQ(::bind(fds[0], sa, sizeof addr), 0);
    // Linux still queues a connection with a backlog of 0, so the loop below keeps connecting
    // until the kernel turns one away instead of relying on a fixed count.
    EXPECT_EQ(::listen(fds[0], 0), 0);
    for (;;) {
        // The non-blocking flag makes a full queue show up as EAGAIN; a blocking connect would
        // wait here for an accept that never comes.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, sa, sizeof addr) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            ::close(fd);
            return fds;
        }
        fds.push_back(fd);
    }
}

// Two logins at once in two processes, as two users log in: their PAM
// results (-1 for a caller that did not exit).
std::vector<int> logins_in_two_processes() {
    std::vector<pid_t> callers;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        EXPECT_GE(pid, 0);
        // The PAM result travels as the exit status, which has room for 0 to 255. _exit skips the
        // exit handlers and destructors copied from the parent, so the copy does not end the test
        // program a second time.
        if (pid == 0) ::_exit(login("alice", "secret"));
        if (pid > 0) callers.push_back(pid);
    }
    std::vector<int> results;
    // Waiting starts only after both forks, so the logins overlap. It also means that both
    // callers' inherited copies of a Server's stop pipe are closed on return, which the service
    // needs in order to notice a later stop().
    for (pid_t pid : callers) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return results;
}

// Every caller gives up; the bound only catches one that waits for good
// (the child's own timeout ends the case if none comes back).
TEST(Service, FullQueueNeverAcceptedFailsEachCaller) {
    in_case_child(
        [] {
            set_debug_switch(true);
            const std::vector<int> service = listener_never_accepting();
            using clock = std::chrono::steady_clock;
            const auto start = clock::now();
            EXPECT_EQ(logins_in_two_processes(), (std::vector<int>{PAM_AUTH_ERR, PAM_AUTH_ERR}));
            EXPECT_LT(clock::now() - start, std::chrono::seconds(30));
            const std::string log = read_log();
            // Two callers with 8 attempts each make 16 lines.
            EXPECT_EQ(count_of(log, "connecting stream socket - Resource temporarily unavailable\n"),
                      16u)
                << log;
            // The sockets stay open until here so that the queue remains full during both logins.
            for (int fd : service) ::close(fd);
        },
        std::chrono::seconds(45));
}

// A service that trickles its answer a byte at a time, each byte within the
// unit, then closes (the module connects again) or goes silent: each of two
// callers at once fails within its bound of 8 units. The service serves one
// connection at a time and counts the gaps each client stayed through: the
// two calls' 8 units hold 8 of them. The margin is for a loaded machine
// only, and the child's timeout ends calls that hold on.
struct TrickleCase {
    const char *name;
    Reply reply;
};

std::ostream &operator<<(std::ostream &os, const TrickleCase &c) { return os << c.name; }

class Trickle : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(Trickle, EachCallFailsWithinItsBound) {
    const TrickleCase c = GetParam();
    in_case_child(
        [&] {
            Options o;
            // The single entry repeats, so every reconnection meets the same trickle.
            o.script = {c.reply};
            Server server(o);
            for (int result : logins_in_two_processes()) {
                EXPECT_NE(result, PAM_SUCCESS);
                // -1 marks a caller that was killed or crashed, which would otherwise pass as a
                // failed login.
                EXPECT_NE(result, -1);
            }
            server.stop();
            const std::vector<unsigned> &gaps = server.trickle_gaps();
            // The service handles one connection at a time, so the gaps of both callers add up
            // along one time line. With gaps of 950 ms, 8 seconds hold 8 whole ones (7.6 s); the 4
            // on top are the margin, so up to 12 pass.
            EXPECT_LE(std::accumulate(gaps.begin(), gaps.end(), 0u), 8u + 4u);
        },
        std::chrono::seconds(40));
}

INSTANTIATE_TEST_SUITE_P(Cases, Trickle,
                         ::testing::Values(TrickleCase{"close", Reply::trickle},
                                           TrickleCase{"silent", Reply::trickle_silent}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Conversation and user name ----

int conv_fails(int, const pam_message **, pam_response **, void *) { return PAM_CONV_ERR; }

// Reports success yet hands over no response array, so the module has to check the pointer as well
// as the return code.
int conv_null_response(int, const pam_message **, pam_response **resp, void *) {
    *resp = nullptr;
    return PAM_SUCCESS;
}

// The array and the text come from calloc and strdup because under PAM's convention the receiver
// of the responses frees them. The text is a usable password, so only the retcode of 1 can make
// the login fail.
int conv_bad_retcode(int n, const pam_message **, pam_response **resp, void *) {
    *resp = static_cast<pam_response *>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
    (*resp)[0].resp = strdup("secret");
    (*resp)[0].resp_retcode = 1;
    return PAM_SUCCESS;
}

struct ConvCase {
    const char *name;
    const char *user;  // nullptr: pam_get_user asks the conversation
    kyo::test::ConvFn conv;
    int expected;
    const char *log_line;
};

std::ostream &operator<<(std::ostream &os, const ConvCase &c) { return os << c.name; }

class Conversation : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conversation, FailsWithTheCodeAndLine) {
    const ConvCase c = GetParam();
    in_case_child([&] {
        set_debug_switch(true);
        Server server(Options{});
        EXPECT_EQ(login_with(c.user, c.conv), c.expected);
        server.stop();
        // The service would have answered ok, so an empty list shows that the login ended before
        // any connection.
        EXPECT_TRUE(server.requests().empty());
        std::string log = read_log();
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    });
}

// A failed password prompt comes back as PAM_AUTH_ERR whatever the cause, but a failure to get the
// user name keeps the conversation's own code, PAM_CONV_ERR.
const ConvCase kConvCases[] = {
    {"conversation_error", "alice", conv_fails, PAM_AUTH_ERR,
     "Error during conversation: Conversation error (19)\n"},
    {"null_response", "alice", conv_null_response, PAM_AUTH_ERR, "Received NULL response\n"},
    {"nonzero_retcode", "alice", conv_bad_retcode, PAM_AUTH_ERR,
     "Received conversation retcode different than success: 1\n"},
    {"no_user_name", nullptr, conv_fails, PAM_CONV_ERR,
     "Couldn't retrieve username: Conversation error (19)\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Conversation, ::testing::ValuesIn(kConvCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EntryPoints, StubsAnswerAndLog) {
    in_case_child([] {
        set_debug_switch(true);
        EXPECT_EQ(login("alice", "secret"), PAM_AUTH_ERR);  // sets the flag, no service
        pam_testcase tests[] = {
            pam_test(PAMTEST_SETCRED, PAM_SUCCESS),
            pam_test(PAMTEST_ACCOUNT, PAM_SUCCESS),
            pam_test(PAMTEST_OPEN_SESSION, PAM_SUCCESS),
            pam_test(PAMTEST_CLOSE_SESSION, PAM_SUCCESS),
            pam_test(PAMTEST_CHAUTHTOK, PAM_SERVICE_ERR),
        };
        pamtest_conv_data conv{};
        // libpamtest runs the operations in order and returns PAMTEST_ERR_OK only when each one
        // gave the result listed beside it.
        EXPECT_EQ(run_pamtest(kService, "alice", &conv, tests, nullptr), PAMTEST_ERR_OK);
        // One line for each of the five operations. Linux-PAM calls a module's password-change
        // function a second time only if the first call succeeds, and the stub's PAM_SERVICE_ERR
        // ends it after one.
        EXPECT_EQ(count_of(read_log(), "Not implemented!"), 5u);
    });
}

// ---- Debug log ----

TEST(Log, NothingWithoutTheSwitch) {
    in_case_child([] {
        Server server(Options{});
        EXPECT_EQ(login("alice", "secret"), PAM_SUCCESS);
        struct stat st;
        // /var/log is a fresh tmpfs in this child, so a file found here could only come from this
        // login.
        EXPECT_NE(::stat(kLogPath, &st), 0);
    });
}

TEST(Log, ExactLinesPrivateFileNoPassword) {
    in_case_child([] {
        set_debug_switch(true);
        Server server(Options{});
        EXPECT_EQ(login("alice", "s3cr3t-pw"), PAM_SUCCESS);
        // Comparing the whole text, not searching in it, is what shows that the password appears
        // nowhere in the log.
        EXPECT_EQ(read_log(),
                  "Checking authentication for alice\n"
                  "Authentication request for alice\n"
                  "Connecting...\n"
                  "Sending authentication request...\n"
                  "Reading authentication response...\n"
                  "Received authentication response, res: 0\n");
        struct stat st;
        ASSERT_EQ(::stat(kLogPath, &st), 0);
        // The mask keeps the set-id and sticky bits in the comparison, so they must be clear as
        // well.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    });
}

TEST(Log, PlantedLinkIsNotFollowed) {
    in_case_child([] {
        set_debug_switch(true);
        const char *target = "/tmp/planted";
        // The target does not exist, so opening the log through the link would create it, and the
        // stat below would then succeed.
        ASSERT_EQ(::symlink(target, kLogPath), 0);
        Server server(Options{});
        EXPECT_EQ(login("alice", "secret"), PAM_SUCCESS);
        struct stat st;
        EXPECT_NE(::stat(target, &st), 0) << "the link was followed";
        // lstat looks at the link itself: it must still be there, neither removed nor replaced by
        // a real log file. The login above has to succeed all the same.
        ASSERT_EQ(::lstat(kLogPath, &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    });
}

TEST(Log, GoesOnAfterTheSwitchIsRemoved) {
    in_case_child([] {
        set_debug_switch(true);
        Options o;
        // One entry for each login: alice gets ok and bob is refused.
        o.script = {Reply::ok, Reply::refused};
        Server server(o);
        EXPECT_EQ(login("alice", "secret"), PAM_SUCCESS);
        // Both logins run in this same process, so the module's logging, once started, has to
        // carry over to the second one without the switch file.
        set_debug_switch(false);
        EXPECT_EQ(login("bob", "secret"), PAM_AUTH_ERR);
        std::string log = read_log();
        EXPECT_NE(log.find("Checking authentication for bob\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Authentication request for bob\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Received authentication response, res: -2\n"), std::string::npos) << log;
    });
}

// libm's logf shares the exported stream's name: with libm in the host (it
// is: libstdc++ needs it), debug lines must neither crash nor touch it.
TEST(Log, HostWithLibmKeepsBothLogfs) {
    in_case_child([] {
        // RTLD_GLOBAL puts libm's logf where the symbols of later loaded libraries are looked up,
        // which is where the two names could collide.
        ASSERT_NE(::dlopen("libm.so.6", RTLD_NOW | RTLD_GLOBAL), nullptr);
        set_debug_switch(true);
        Server server(Options{});
        EXPECT_EQ(login("alice", "secret"), PAM_SUCCESS);
        // The volatile pointer keeps the compiler from working out the logarithm in advance, so
        // the call really reaches the function that the name resolved to.
        float (*volatile ln)(float) = ::logf;
        EXPECT_NEAR(ln(2.0f), 0.693147f, 1e-6f);
        // RTLD_NOLOAD yields a handle only if the module is already loaded, so this inspects the
        // copy that the login used and not a fresh one with its stream still closed.
        void *module = ::dlopen(module_path(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(module, nullptr);
        // dlsym gives the address of the exported variable, so the stream itself is one
        // dereference further on.
        auto *stream = static_cast<FILE **>(::dlsym(module, "logf"));
        ASSERT_NE(stream, nullptr);
        EXPECT_NE(*stream, nullptr) << "the module's log stream is not open";
        EXPECT_NE(static_cast<void *>(stream), reinterpret_cast<void *>(ln));
    });
}

}  // namespace

int main(int argc, char **argv) {
    // This must run before InitGoogleTest, which removes its own flags from argv: the restarted
    // program needs them all, such as a test filter.
    kyo::test::restart_with_pam_wrapper(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
