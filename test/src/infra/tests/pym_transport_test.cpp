// The node transport: address texts, and whole messages over real loopback
// connections whose peer misbehaves.
#include "loopback.h"

#include <pym/pym.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks address texts and message exchange against a peer thread in the same process. Peer
// listens on loopback and hands its one connection to a function; agent() builds on it to read a
// spawn request and answer with a prepared response and, if given, a result. The tests connect,
// call the transport, then check the return code and often whether the descriptor was closed, by
// comparing its identity from before the call. Errors are errno numbers, except -1 when the agent
// refuses.
struct TextRow {
    const char *addr;
    size_t size;
    int rc;
};

class NodeText : public ::testing::TestWithParam<TextRow> {};

TEST_P(NodeText, FitsOrGives28) {
    const TextRow &row = GetParam();
    uint32_t node = 0;
    ASSERT_EQ(pym_od_string_to_node_id(row.addr, &node), 0);
    // Exactly the size under test, with no slack, so that a write past the end can be seen by a
    // memory checker.
    std::vector<char> buf(row.size);
    EXPECT_EQ(pym_od_node_id_to_string(node, buf.data(), buf.size()), row.rc);
    if (row.rc == 0) {
        EXPECT_STREQ(buf.data(), row.addr);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, NodeText,
                         ::testing::Values(TextRow{"1.2.3.4", 8, 0}, TextRow{"1.2.3.4", 7, 28},
                                           TextRow{"255.255.255.255", 16, 0},
                                           TextRow{"255.255.255.255", 15, 28}));

TEST(NodeId, NotDottedGives14) {
    uint32_t node = 0;
    // Three parts are refused, although inet_aton() would accept this short form; 14 is EFAULT.
    EXPECT_EQ(pym_od_string_to_node_id("10.0.0", &node), 14);
    EXPECT_EQ(pym_od_string_to_node_id("host", &node), 14);
    EXPECT_EQ(pym_od_string_to_node_id("10.0.0.1", &node), 0);
    // The id holds the address in network byte order, as inet_addr() returns it.
    EXPECT_EQ(node, inet_addr("10.0.0.1"));
    EXPECT_EQ(pym_od_inherit_transport(), 0);
}

TEST(NodeId, OwnNodeIsAnAddressOfThisHost) {
    EXPECT_EQ(pym_od_get_my_node_id(nullptr), 22);
    uint32_t node = 0;
    const int rc = pym_od_get_my_node_id(&node);
    if (rc == 2) GTEST_SKIP() << "the host name has no IPv4 address here";
    ASSERT_EQ(rc, 0);
    EXPECT_NE(node, 0u);
}

// Tells only that the number is in use, by whatever file; to follow one connection across a close,
// use still_open().
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// What a descriptor names, so that its number taken again by another thread
// after a close does not read as the connection still open.
struct FdId {
    dev_t dev = 0;
    ino_t ino = 0;
};
// Gives zeros when the descriptor is not open, which still_open() reads as closed.
FdId id_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}
bool still_open(int fd, FdId was) {
    const FdId now = id_of(fd);
    // The inode test comes first in meaning: without it, two failed lookups, both all zeros, would
    // compare as the same open file.
    return now.ino != 0 && now.dev == was.dev && now.ino == was.ino;
}

// A listener on an ephemeral loopback port whose one connection is handled
// by a function on a thread of its own.
class Peer {
public:
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    // Returned by value only through guaranteed elision: the thread holds this.
    Peer(Peer &&) = delete;
    // Every Peer must get one connection: its thread blocks in accept4() until then, and the
    // destructor waits for that thread.
    explicit Peer(std::function<void(int)> serve) {
        uint16_t port = 0;
        fd_ = pym::test::loopback_socket(1, &port);
        // The transport takes the port in the upper 16 bits of a 32-bit value: 0x1F90 becomes
        // 0x1F900000.
        port_ = static_cast<uint32_t>(port) << 16;
        // Started last, once fd_ is set, because the thread reads it at once. The function is
        // copied, as the constructor's parameter is gone before the thread ends.
        thread_ = std::thread([this, serve] {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve(c);
            // Closing when the function returns is what shows the client an end of stream, so a
            // function that sends too little makes a cut message.
            if (c >= 0) close(c);
        });
    }
    // The thread must end before the listener is closed, since it may still be using fd_ in
    // accept4().
    ~Peer() {
        join();
        close(fd_);
    }
    void join() {
        // The check lets a test join early and the destructor join again.
        if (thread_.joinable()) thread_.join();
    }
    uint32_t port() const { return port_; }
    // The caller owns the descriptor returned. A failed connect is recorded but does not stop the
    // test, as ASSERT cannot be used in a function that returns a value.
    int connect() const {
        int conn = -1;
        EXPECT_EQ(pym_od_connect_to_node(htonl(INADDR_LOOPBACK), port_, &conn), 0);
        return conn;
    }

private:
    int fd_ = -1;
    uint32_t port_ = 0;
    std::thread thread_;
};

void send_all(int fd, const std::vector<char> &bytes) {
    // MSG_NOSIGNAL turns a send to a closed connection into a failed check instead of a SIGPIPE
    // that would end the test program. The ASSERT leaves this function only, not its caller.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

TEST(Transport, WholeMessageBothWays) {
    Peer peer([](int c) {
        std::vector<char> got(672);
        ASSERT_EQ(recv(c, got.data(), got.size(), MSG_WAITALL), 672);
        send_all(c, got);
    });
    const int conn = peer.connect();
    const FdId was = id_of(conn);
    std::vector<char> msg(672);
    // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so lost or shifted
    // bytes show in the comparison.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
    ASSERT_EQ(pym_od_send_msg(conn, msg.data(), msg.size()), 0);
    std::vector<char> back(672);
    ASSERT_EQ(pym_od_receive_msg(conn, back.data(), back.size()), 0);
    EXPECT_EQ(back, msg);
    // After success the connection is still the caller's, and this call closes it.
    pym_od_disconnect_from_node(htonl(INADDR_LOOPBACK), conn);
    EXPECT_FALSE(still_open(conn, was));
}

TEST(Transport, HalfAMessageGives104AndCloses) {
    // Sends 138 of the 276 bytes awaited, then closes. The receive must give 104 (ECONNRESET)
    // rather than a short success, and close the descriptor itself.
    Peer peer([](int c) { send_all(c, std::vector<char>(138, 'h')); });
    const int conn = peer.connect();
    const FdId was = id_of(conn);
    std::vector<char> buf(276);
    EXPECT_EQ(pym_od_receive_msg(conn, buf.data(), buf.size()), 104);
    peer.join();
    EXPECT_FALSE(still_open(conn, was));
}

TEST(Transport, SendToAClosedWayGivesEpipeWithoutSignal) {
    Peer peer([](int) {});
    const int conn = peer.connect();
    const FdId was = id_of(conn);
    // Shutting down this side makes the next send fail at once, whenever the peer's own close
    // arrives.
    ASSERT_EQ(shutdown(conn, SHUT_WR), 0);
    const char byte = 1;
    EXPECT_EQ(pym_od_send_msg(conn, &byte, 1), EPIPE);
    EXPECT_FALSE(still_open(conn, was));
}

TEST(Transport, NobodyListeningIsRefused) {
    // A port held by a socket that does not listen refuses connections.
    uint16_t port = 0;
    const int held = pym::test::loopback_socket(0, &port);
    int conn = -1;
    EXPECT_EQ(pym_od_connect_to_node(htonl(INADDR_LOOPBACK), static_cast<uint32_t>(port) << 16,
                                     &conn),
              ECONNREFUSED);
    // A failed connect leaves no descriptor for the caller to close.
    EXPECT_EQ(conn, -1);
    close(held);
}

// The magic travels in network byte order; version and type are single bytes and need no
// conversion.
pym_agent_header header(uint32_t magic, uint8_t version, uint8_t type) {
    pym_agent_header h{};
    h.magic = htonl(magic);
    h.version = version;
    h.type = type;
    return h;
}

template <typename T>
std::vector<char> bytes_of(const T &msg) {
    // Copies the struct as it lies in memory, so T must be a plain struct whose fields are already
    // in wire order.
    const char *p = reinterpret_cast<const char *>(&msg);
    return std::vector<char>(p, p + sizeof msg);
}

// An agent that reads the request and answers with the response, then
// (when given) the result.
Peer agent(const pym_spawn_response &response, std::vector<char> result = {}) {
    // Response and result are captured by value because the peer's thread uses them after agent()
    // has returned.
    return Peer([response, result](int c) {
        pym_spawn_request req{};
        ASSERT_EQ(recv(c, &req, sizeof req, MSG_WAITALL), static_cast<ssize_t>(sizeof req));
        EXPECT_EQ(ntohl(req.hdr.magic), PYM_AGENT_MAGIC);
        send_all(c, bytes_of(response));
        // Sent without waiting, so the result may already be queued while the client reads the
        // response; the spawn call must take only the response's bytes and leave the rest for the
        // result call.
        if (!result.empty()) send_all(c, result);
    });
}

pym_spawn_request request() {
    pym_spawn_request req{};
    req.hdr = header(PYM_AGENT_MAGIC, PYM_AGENT_VERSION, PYM_AGENT_SPAWN_REQUEST);
    return req;
}

TEST(AgentMessages, StartedThenResultOnTheSameConnection) {
    pym_spawn_response ok{};
    ok.hdr = header(PYM_AGENT_MAGIC, 1, PYM_AGENT_SPAWN_RESPONSE);
    pym_result_indication res{};
    res.hdr = header(PYM_AGENT_MAGIC, 1, PYM_AGENT_RESULT_INDICATION);
    res.executed = htonl(4);
    res.failed = htonl(1);
    Peer peer = agent(ok, bytes_of(res));
    const pym_spawn_request req = request();
    pym_spawn_response resp{};
    int conn = -1;
    ASSERT_EQ(pym_spawn_remote_process(htonl(INADDR_LOOPBACK), peer.port(), &req, &resp, &conn), 0);
    // A successful spawn leaves the connection open, for the result to arrive on.
    ASSERT_TRUE(is_open(conn));
    const FdId was = id_of(conn);
    pym_result_indication got{};
    EXPECT_EQ(pym_get_remote_process_result(htonl(INADDR_LOOPBACK), conn, &got), 0);
    // The counts are handed over in network byte order, so the reader converts them.
    EXPECT_EQ(ntohl(got.executed), 4u);
    EXPECT_EQ(ntohl(got.failed), 1u);
    // Fetching the result closes the connection on success too, so the caller must not close it
    // again.
    EXPECT_FALSE(still_open(conn, was));
}

TEST(AgentMessages, RefusalGivesMinusOne) {
    pym_spawn_response no{};
    no.hdr = header(PYM_AGENT_MAGIC, 1, PYM_AGENT_SPAWN_RESPONSE);
    no.status = 3;
    std::snprintf(no.reason, sizeof no.reason, "not on the list");
    Peer peer = agent(no);
    const pym_spawn_request req = request();
    pym_spawn_response resp{};
    int conn = -1;
    // The status 3 is not passed on as the return code: a refusal is -1, the reason is left in the
    // response, and no descriptor is handed out.
    EXPECT_EQ(pym_spawn_remote_process(htonl(INADDR_LOOPBACK), peer.port(), &req, &resp, &conn), -1);
    EXPECT_EQ(conn, -1);
    EXPECT_STREQ(resp.reason, "not on the list");
}

struct HeaderRow {
    const char *name;
    uint32_t magic;
    uint8_t version;
    uint8_t type;
    // The whole of stdout expected during the call, so an extra line fails the row as well.
    const char *printed;
};

class BadHeader : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(BadHeader, Gives22AndSaysWhy) {
    const HeaderRow &row = GetParam();
    pym_spawn_response bad{};
    bad.hdr = header(row.magic, row.version, row.type);
    Peer peer = agent(bad);
    const pym_spawn_request req = request();
    pym_spawn_response resp{};
    int conn = -1;
    ::testing::internal::CaptureStdout();
    const int rc = pym_spawn_remote_process(htonl(INADDR_LOOPBACK), peer.port(), &req, &resp, &conn);
    std::fflush(stdout);
    // Ends the capture before the code is checked, so that a failure report does not land in the
    // captured text.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.printed);
    EXPECT_EQ(rc, 22);
    EXPECT_EQ(conn, -1);
}

// Each row spoils one field and keeps the others at values the other rows use, so the message
// names the check that refused it. Types are tried at 0 and at 6.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadHeader,
    ::testing::Values(
        HeaderRow{"magic", 0xFFAB2C18u, 1, 2,
                  "Received message with wrong magic 0xffab2c18, expected 0xfeab2c18\n"},
        HeaderRow{"version", PYM_AGENT_MAGIC, 2, 2,
                  "Received message with wrong version 2, expected 1\n"},
        HeaderRow{"type_zero", PYM_AGENT_MAGIC, 1, 0, "Received message with wrong type 0\n"},
        HeaderRow{"type_six", PYM_AGENT_MAGIC, 1, 6, "Received message with wrong type 6\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgentMessages, HalfAResultGives104) {
    pym_spawn_response ok{};
    ok.hdr = header(PYM_AGENT_MAGIC, 1, PYM_AGENT_SPAWN_RESPONSE);
    pym_result_indication res{};
    res.hdr = header(PYM_AGENT_MAGIC, 1, PYM_AGENT_RESULT_INDICATION);
    std::vector<char> half = bytes_of(res);
    half.resize(half.size() / 2);
    Peer peer = agent(ok, half);
    const pym_spawn_request req = request();
    pym_spawn_response resp{};
    int conn = -1;
    // The response is whole, so the spawn succeeds; the cut shows only when the result is read.
    ASSERT_EQ(pym_spawn_remote_process(htonl(INADDR_LOOPBACK), peer.port(), &req, &resp, &conn), 0);
    const FdId was = id_of(conn);
    pym_result_indication got{};
    EXPECT_EQ(pym_get_remote_process_result(htonl(INADDR_LOOPBACK), conn, &got), 104);
    // A failed result read closes the connection just as a complete one does.
    EXPECT_FALSE(still_open(conn, was));
}

}  // namespace
