// Remote cases of a test program through the stand-in agent on loopback:
// real runs on the "node", and the agent's script mode for the answers a
// requester must survive.
#include "loopback.h"
#include "program_runner.h"

#include <pym/pym.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

const std::string kProgram = std::string(PYM_TEST_BIN_DIR) + "/remote_prog";

// The agent in a namespace of its own, on a free port.
class Agent {
public:
    explicit Agent(std::vector<std::string> args) : program_(PYM_AGENT_PATH, with_port(std::move(args))) {}
    const std::string &address() const { return program_.first_line(); }

private:
    static std::vector<std::string> with_port(std::vector<std::string> args) {
        args.insert(args.begin(), {"-p", "0"});
        return args;
    }
    pym::test::BackgroundProgram program_;
};

pym::test::ProgramResult run_against(const Agent &agent, std::vector<std::string> args) {
    setenv("PYM_TEST_AGENT", agent.address().c_str(), 1);
    auto r = pym::test::run_program_isolated("remote_prog", args);
    unsetenv("PYM_TEST_AGENT");
    return r;
}

TEST(Remote, RequestReachesTheChild) {
    Agent agent({"-a", kProgram});
    ASSERT_THAT(agent.address(), ::testing::StartsWith("127.0.0.1:"));
    auto r = run_against(agent, {"-D", "k=v", "rm", "fields"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n---- rm:fields:[PROC 1 node=127.0.0.1]\n     SUMMARY: PASSED\n"
                                 "Test case(s) executed:    1\nTest case(s) failed:      0\n"
                                 "Total checkpoints(s):     4\n"));
}

TEST(Remote, FiguresAndSummaryArrive) {
    Agent agent({"-a", kProgram});
    auto r = run_against(agent, {"-D", "k=v", "-s", "rm", "fail"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    const std::string out = pym::test::normalise(r.out);
    // The figures are the child's own, its folder's verdict included.
    EXPECT_THAT(out, HasSubstr("\n---- rm:fail:[PROC 1 node=127.0.0.1]\n     SUMMARY: FAILED (pass "
                               "rate=0%)\nTest case(s) executed:    2\nTest case(s) failed:      "
                               "2\nTotal checkpoints(s):     1\nElapsed time = <ms> ms\n"));
    EXPECT_THAT(out, HasSubstr("---- SUMMARY OF FAILED TESTS:\n\n---- rm:fail:[PROC 1 node=127.0.0.1]\n"
                               "     test/src/infra/tests/programs/remote_prog.c:28:fails()\n"
                               "     condition(1 == 2)\n"));
    EXPECT_THAT(out, HasSubstr("Test case(s) executed:    3\nTest case(s) failed:      3\n"));
}

TEST(Remote, TerminateCountsAndRestartStartsAgain) {
    Agent agent({"-a", kProgram});
    auto r = run_against(agent, {"rm", "again"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string out = pym::test::normalise(r.out);
    EXPECT_THAT(out, HasSubstr("[PROC 1 node=127.0.0.1]\n     Process <pid> requested restart\n"));
    EXPECT_THAT(out, HasSubstr("[PROC 1 node=127.0.0.1 spawn=2]\n     Process <pid> requested termination\n"));
    EXPECT_THAT(out, HasSubstr("Test case(s) executed:    2\nTest case(s) failed:      0\n"));
}

// The figures of a process that failed, then asked to end, still arrive.
TEST(Remote, TerminateAfterFailureFails) {
    Agent agent({"-a", kProgram});
    auto r = run_against(agent, {"rm", "failterm"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    const std::string out = pym::test::normalise(r.out);
    EXPECT_THAT(out, HasSubstr("---- SUMMARY OF FAILED TESTS:\n\n---- rm:failterm:[PROC 1 node=127.0.0.1]\n"
                               "     test/src/infra/tests/programs/remote_prog.c:28:fails()\n"));
    EXPECT_THAT(out, HasSubstr("\n\nSUMMARY: FAILED"));
}

TEST(Remote, ProgramOffTheListIsRejected) {
    Agent agent({"-a", std::string(PYM_TEST_BIN_DIR) + "/select_prog"});
    auto r = run_against(agent, {"rm", "fields"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.out, HasSubstr("FAILED: spawn_remote_process()\n\n---- rm:fields:[PROC 1 "
                                 "node=127.0.0.1]\n     ERROR: Rejected by agent, program not on the "
                                 "allowlist: " + kProgram + "\n"));
}

// The agent's node and port, as a requester holds them.
struct Node {
    uint32_t addr = 0, port = 0;
};

Node node_of(const Agent &agent) {
    Node n;
    EXPECT_EQ(pym_od_string_to_node_addr(agent.address().c_str(), &n.addr, &n.port), 0);
    return n;
}

// A spawn request of remote_prog, as libpym would send it.
pym_spawn_request request_for(const Node &node, const std::string &path, uint16_t task,
                              const std::string &vars = "") {
    pym_spawn_request req{};
    req.hdr.magic = htonl(PYM_AGENT_MAGIC);
    req.hdr.node = node.addr;
    req.hdr.pid = htonl(static_cast<uint32_t>(getpid()));
    req.hdr.type = PYM_AGENT_SPAWN_REQUEST;
    req.hdr.version = PYM_AGENT_VERSION;
    req.verbosity = 1;
    req.flags = htons(vars.empty() ? 0 : PYM_AGENT_FLAG_VARS);
    req.task = htons(task);
    req.spawn_count = htons(1);
    std::snprintf(req.program, sizeof req.program, "%s", kProgram.c_str());
    std::snprintf(req.vars, sizeof req.vars, "%s", vars.c_str());
    std::snprintf(req.path, sizeof req.path, "%s", path.c_str());
    return req;
}

// Task numbers of a thread group start at 1: a child of task 0 would act as
// the process the user started.
TEST(Remote, TaskZeroIsRefused) {
    Agent agent({"-a", kProgram});
    const Node node = node_of(agent);
    pym_spawn_request req = request_for(node, "rm fields", 0);
    pym_spawn_response resp{};
    int conn = -1;
    const int rc = pym_spawn_remote_process(node.addr, node.port, &req, &resp, &conn);
    EXPECT_EQ(rc, -1);
    EXPECT_THAT(std::string(resp.reason, strnlen(resp.reason, sizeof resp.reason)), HasSubstr("task 0"));
    if (rc == 0) {
        pym_result_indication res{};
        pym_get_remote_process_result(node.addr, conn, &res);
    }
}

// A peer that connects and stops halfway through its request.
int stuck_peer(const Node &node) {
    int fd = -1;
    EXPECT_EQ(pym_od_connect_to_node(node.addr, node.port, &fd), 0);
    const char half[100] = {};
    EXPECT_EQ(send(fd, half, sizeof half, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof half));
    return fd;
}

TEST(Remote, StuckPeerHoldsNoOtherSpawn) {
    Agent agent({"-a", kProgram, "-t", "90"});
    const int stuck = stuck_peer(node_of(agent));
    auto r = run_against(agent, {"-D", "k=v", "rm", "fields"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Served beside it: the stuck peer's wait has not run out.
    char c = 0;
    EXPECT_EQ(recv(stuck, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(stuck);
}

TEST(Remote, StuckPeerIsDroppedWhenItsWaitRunsOut) {
    Agent agent({"-a", kProgram, "-t", "1"});
    const int stuck = stuck_peer(node_of(agent));
    const timeval bound{60, 0};
    setsockopt(stuck, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char c = 0;
    EXPECT_EQ(recv(stuck, &c, 1, 0), 0) << "the agent still holds the connection";
    close(stuck);
}

// A child that runs long (until the test lets it go) holds no other spawn.
TEST(Remote, LongChildHoldsNoOtherSpawn) {
    Agent agent({"-a", kProgram});
    const Node node = node_of(agent);
    uint16_t port = 0;
    const int listener = pym::test::loopback_socket(1, &port);
    pym_spawn_request req = request_for(node, "rm hold", 1, "port=" + std::to_string(ntohs(port)));
    pym_spawn_response resp{};
    int conn = -1;
    ASSERT_EQ(pym_spawn_remote_process(node.addr, node.port, &req, &resp, &conn), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << "the held child did not call";
    const int held = accept(listener, nullptr, nullptr);
    ASSERT_GE(held, 0);

    auto r = run_against(agent, {"-D", "k=v", "rm", "fields"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    EXPECT_EQ(send(held, "x", 1, MSG_NOSIGNAL), 1);
    pym_result_indication res{};
    ASSERT_EQ(pym_get_remote_process_result(node.addr, conn, &res), 0);
    EXPECT_EQ(res.status, 0);
    EXPECT_GE(ntohl(res.executed), 1u);
    EXPECT_EQ(ntohl(res.failed), 0u) << "the held child gave up waiting";
    close(held);
    close(listener);
}

// Answers of the agent's script mode, and what the requester makes of them.
struct ScriptRow {
    const char *script;
    std::vector<std::string> expected;
    int code = 3;
};

void PrintTo(const ScriptRow &r, std::ostream *os) { *os << r.script; }

class Scripted : public ::testing::TestWithParam<ScriptRow> {};

TEST_P(Scripted, HandledSafely) {
    Agent agent({"-S", GetParam().script});
    auto r = run_against(agent, {"rm", "fields"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, GetParam().code) << r.out;
    for (const std::string &e : GetParam().expected) EXPECT_THAT(r.out, HasSubstr(e));
}

const std::string kCommError = "ERROR: Communication error, ";

const ScriptRow kScripts[] = {
    {"bad_magic",
     {"Received message with wrong magic 0x12345678, expected 0xfeab2c18\n", kCommError + "22 - Invalid argument\n"}},
    {"bad_version", {"Received message with wrong version 2, expected 1\n", kCommError + "22 - Invalid argument\n"}},
    {"bad_type", {"Received message with wrong type 9\n", kCommError + "22 - Invalid argument\n"}},
    {"half_response", {"FAILED: spawn_remote_process()\n", kCommError + "104 - Connection reset by peer\n"}},
    {"half_result", {"FAILED: get_remote_process_result()\n", kCommError + "104 - Connection reset by peer\n"}},
    // The reason fills its field without an end: printed to the field's end.
    {"long_reason", {"ERROR: Rejected by agent, " + std::string(259, 'x') + "\n"}},
    // A text in place of the figures, without an end: printed to the message's end.
    {"long_text", {"node=127.0.0.1]\n     " + std::string(1080 - 28, 'y') + "\n"}, 0},
    // A claimed length past the summary: read to the summary's end only.
    {"huge_summary", {"---- \x03\x03\x03:[PROC 1 node=127.0.0.1]\n"}},
};

INSTANTIATE_TEST_SUITE_P(Agent, Scripted, ::testing::ValuesIn(kScripts),
                         [](const auto &info) { return std::string(info.param.script); });

}  // namespace
