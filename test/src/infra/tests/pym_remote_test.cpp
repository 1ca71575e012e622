// Remote cases of a test program against a scripted agent on loopback: what
// the program asks for and how it takes each answer.
#include "loopback.h"
#include "program_runner.h"

#include <pym/pym.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;

struct Answer {
    pym_spawn_response response;
    bool with_result;
    pym_result_indication result;
};

pym_agent_header header(uint8_t type) {
    pym_agent_header h{};
    h.magic = htonl(PYM_AGENT_MAGIC);
    h.version = PYM_AGENT_VERSION;
    h.type = type;
    return h;
}

Answer started(uint8_t status) {
    Answer a{};
    a.response.hdr = header(PYM_AGENT_SPAWN_RESPONSE);
    a.with_result = true;
    a.result.hdr = header(PYM_AGENT_RESULT_INDICATION);
    a.result.status = status;
    return a;
}

// Answers one connection after another from the script, keeping the requests.
class ScriptedAgent {
public:
    explicit ScriptedAgent(std::vector<Answer> script) : script_(std::move(script)) {
        uint16_t port = 0;
        fd_ = pym::test::loopback_socket(4, &port);
        address_ = "127.0.0.1:" + std::to_string(ntohs(port));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedAgent() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    ScriptedAgent(const ScriptedAgent &) = delete;
    ScriptedAgent &operator=(const ScriptedAgent &) = delete;

    const std::string &address() const { return address_; }
    // After the run.
    const std::vector<pym_spawn_request> &requests() {
        thread_.join();
        return requests_;
    }

private:
    void serve() {
        for (const Answer &a : script_) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            pym_spawn_request req{};
            if (recv(c, &req, sizeof req, MSG_WAITALL) == static_cast<ssize_t>(sizeof req))
                requests_.push_back(req);
            send(c, &a.response, sizeof a.response, MSG_NOSIGNAL);
            if (a.with_result) send(c, &a.result, sizeof a.result, MSG_NOSIGNAL);
            close(c);
        }
    }

    std::vector<Answer> script_;
    std::vector<pym_spawn_request> requests_;
    std::string address_;
    int fd_ = -1;
    std::thread thread_;
};

pym::test::ProgramResult run_against(ScriptedAgent &agent, std::vector<std::string> args = {"rm"}) {
    setenv("PYM_TEST_AGENT", agent.address().c_str(), 1);
    auto r = pym::test::run_program("remote_prog", args);
    unsetenv("PYM_TEST_AGENT");
    return r;
}

TEST(Remote, FiguresAndSummaryArrive) {
    Answer a = started(0);
    a.result.executed = htonl(3);
    a.result.failed = htonl(1);
    a.result.checkpoints = htonl(5);
    a.result.elapsed_ms = htobe64(12);
    const uint8_t summary[] = {1, 'p', 5, 'f', ':', '3', ':', 'g', 1, 'c', PYM_SUMMARY_END};
    std::memcpy(a.result.summary, summary, sizeof summary);
    a.result.summary_len = htonl(sizeof summary);
    ScriptedAgent agent({a});
    auto r = run_against(agent, {"-D", "k=v", "-s", "rm"});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\n---- rm:r:[PROC 1 node=127.0.0.1]\n     SUMMARY: FAILED (pass "
                                 "rate=66%)\nTest case(s) executed:    3\nTest case(s) failed:      "
                                 "1\nTotal checkpoints(s):     5\nElapsed time = 12 ms\n"));
    EXPECT_THAT(r.out, HasSubstr("---- p:[PROC 1 node=127.0.0.1]\n     f:3:g()\n     condition(c)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("ran locally")));
    const auto &reqs = agent.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const pym_spawn_request &q = reqs[0];
    EXPECT_EQ(ntohl(q.hdr.magic), PYM_AGENT_MAGIC);
    EXPECT_EQ(q.hdr.type, PYM_AGENT_SPAWN_REQUEST);
    EXPECT_EQ(q.hdr.node, inet_addr("127.0.0.1"));
    EXPECT_EQ(ntohs(q.task), 1);
    EXPECT_EQ(ntohs(q.spawn_count), 1);
    EXPECT_EQ(ntohs(q.node_num), 4);
    EXPECT_EQ(ntohs(q.flags), PYM_AGENT_FLAG_STRICT | PYM_AGENT_FLAG_VARS);
    EXPECT_STREQ(q.program, "remote_prog");
    EXPECT_STREQ(q.vars, "k=v");
    EXPECT_STREQ(q.path, "rm r");
}

TEST(Remote, RefusalNamesTheReason) {
    Answer a{};
    a.response.hdr = header(PYM_AGENT_SPAWN_RESPONSE);
    a.response.status = 5;
    std::memset(a.response.reason, 'x', sizeof a.response.reason);  // no terminator
    ScriptedAgent agent({a});
    auto r = run_against(agent);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.out, HasSubstr("FAILED: spawn_remote_process()\n\n---- rm:r:[PROC 1 "
                                 "node=127.0.0.1]\n     ERROR: Rejected by agent, " +
                                 std::string(sizeof a.response.reason, 'x') + "\n"));
}

TEST(Remote, BadHeaderIsACommunicationError) {
    Answer a{};
    a.response.hdr = header(PYM_AGENT_SPAWN_RESPONSE);
    a.response.hdr.magic = htonl(0x12345678);
    ScriptedAgent agent({a});
    auto r = run_against(agent);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.out, HasSubstr("Received message with wrong magic 0x12345678, expected 0xfeab2c18\n"));
    EXPECT_THAT(r.out, HasSubstr("ERROR: Communication error, 22 - Invalid argument\n"));
}

TEST(Remote, TerminateCountsAndRestartStartsAgain) {
    Answer restart = started(PYM_AGENT_STATUS_RESTART);
    std::snprintf(reinterpret_cast<char *>(&restart.result.failed), 64, "again please");
    Answer term = started(PYM_AGENT_STATUS_TERMINATE);
    std::snprintf(reinterpret_cast<char *>(&term.result.failed), 64, "done");
    ScriptedAgent agent({restart, term});
    auto r = run_against(agent);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[PROC 1 node=127.0.0.1]\n     again please\n"));
    EXPECT_THAT(r.out, HasSubstr("[PROC 1 node=127.0.0.1 spawn=2]\n     done\n"));
    EXPECT_THAT(r.out, HasSubstr("Test case(s) executed:    2\n"));
    const auto &reqs = agent.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(ntohs(reqs[1].spawn_count), 2);
}

TEST(Remote, OversizedSummaryStaysBounded) {
    Answer a = started(0);
    a.result.executed = htonl(1);
    a.result.failed = htonl(1);
    a.result.summary_len = htonl(0xFFFFFFFFu);
    std::memset(a.result.summary, 3, sizeof a.result.summary);  // entries of 3-byte texts
    ScriptedAgent agent({a});
    auto r = run_against(agent);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_THAT(r.out, HasSubstr("---- \x03\x03\x03:[PROC 1 node=127.0.0.1]\n"));
}

}  // namespace
