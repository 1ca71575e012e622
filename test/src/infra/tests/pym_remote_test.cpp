// Remote cases of a test program through the stand-in agent on loopback:
// real runs on the "node", and the agent's script mode for the answers a
// requester must survive.
#include "program_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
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
                               "     test/src/infra/tests/programs/remote_prog.c:21:fails()\n"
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

TEST(Remote, ProgramOffTheListIsRejected) {
    Agent agent({"-a", std::string(PYM_TEST_BIN_DIR) + "/select_prog"});
    auto r = run_against(agent, {"rm", "fields"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.out, HasSubstr("FAILED: spawn_remote_process()\n\n---- rm:fields:[PROC 1 "
                                 "node=127.0.0.1]\n     ERROR: Rejected by agent, program not on the "
                                 "allowlist: " + kProgram + "\n"));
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
