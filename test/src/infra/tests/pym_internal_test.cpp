// The parts of libpym that are pure functions of their input, and the data
// sets' lock, tested directly.
#include "cmdline.h"
#include "perf.h"
#include "syncvar.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FigureRow {
    uint64_t count;
    uint64_t ms;
    const char *line;
};

class FigureLine : public ::testing::TestWithParam<FigureRow> {};

TEST_P(FigureLine, Text) {
    char buf[256];
    pym::figure_line(buf, sizeof buf, GetParam().count, "ops", GetParam().ms);
    EXPECT_STREQ(buf, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FigureLine,
    ::testing::Values(FigureRow{1000, 0, "1000 ops in less than 1 ms (over 1000000/sec, 0 usec/op)"},
                      FigureRow{1000, 1, "1000 ops in less than 1 ms (over 1000000/sec, 1 usec/op)"},
                      FigureRow{1000, 2, "1000 ops in 2 ms (500000/sec, 2 usec/op)"},
                      FigureRow{3, 1000, "3 ops in 1000 ms (3/sec, 333333 usec/op)"},
                      FigureRow{0, 0, "0 ops in less than 1 ms (over 0/sec, 0 usec/op)"},
                      FigureRow{0, 100, "0 ops in 100 ms (0/sec, 0 usec/op)"}));

pym::CommandLine parse(std::vector<std::string> args) {
    std::vector<const char *> argv{"prog"};
    for (const auto &a : args) argv.push_back(a.c_str());
    return pym::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

std::vector<std::string> path_of(const pym::CommandLine &cl) {
    return {cl.words.begin() + static_cast<long>(cl.path_begin), cl.words.end()};
}

// A child's full command line has 15 words before its path: a limit on the
// number of words would cut a four-word path.
TEST(CommandLine, NoLimitOnTheNumberOfWords) {
    auto cl = parse({"-fork_id 1 -shm_results_slot_id 2 -shm_res pym_res.1.1 -spawn_count 1",
                     "-D", "a=1", "-d", "-s", "-seq", "2", "all", "f1", "f2", "leaf"});
    EXPECT_EQ(path_of(cl), (std::vector<std::string>{"all", "f1", "f2", "leaf"}));
    EXPECT_EQ(cl.fork_id, 1);
    EXPECT_EQ(cl.slot_index, 2);
    EXPECT_EQ(cl.shm_res, "pym_res.1.1");
    EXPECT_EQ(cl.seq, 2);
    EXPECT_EQ(cl.verbosity, 2);
    EXPECT_TRUE(cl.strict);
    EXPECT_EQ(cl.var_lists, std::vector<std::string>{"a=1"});
}

TEST(CommandLine, WordsSplitAtBlanksAndCut) {
    auto cl = parse({"  all \t" + std::string(300, 'w') + "  "});
    ASSERT_EQ(cl.words.size(), 3u);
    EXPECT_EQ(cl.words[1], "all");
    EXPECT_EQ(cl.words[2], std::string(256, 'w'));
}

struct OptionRow {
    std::vector<std::string> args;
    size_t path_words;
    bool help;
    unsigned depth;
    long long repeat;
    bool invalid;
    bool threads_error;
};

class Options : public ::testing::TestWithParam<OptionRow> {};

TEST_P(Options, Read) {
    const auto &row = GetParam();
    auto cl = parse(row.args);
    EXPECT_EQ(cl.words.size() - cl.path_begin, row.path_words);
    EXPECT_EQ(cl.help, row.help);
    EXPECT_EQ(cl.help_depth, row.depth);
    EXPECT_EQ(cl.repeat, row.repeat);
    EXPECT_EQ(cl.invalid_option, row.invalid);
    EXPECT_EQ(cl.threads_error, row.threads_error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(OptionRow{{"-h", "2", "all"}, 1, true, 2, 1, false, false},
                      OptionRow{{"-h", "0", "all"}, 2, true, 0, 1, false, false},
                      OptionRow{{"-h", "all"}, 1, true, 0, 1, false, false},
                      OptionRow{{"-x", "7", "all"}, 1, false, 0, 7, false, false},
                      OptionRow{{"all", "-x", "7"}, 3, false, 0, 1, false, false},
                      OptionRow{{"-q", "-x"}, 0, false, 0, 1, false, false},
                      OptionRow{{"-T", "-3", "all"}, 1, false, 0, 1, false, true},
                      OptionRow{{"-hh", "all"}, 2, false, 0, 1, true, false},
                      OptionRow{{"-", "all"}, 2, false, 0, 1, true, false}));

struct NodeRow {
    const char *text;
    int rc;
    uint16_t port;
};

class NodeAddr : public ::testing::TestWithParam<NodeRow> {};

TEST_P(NodeAddr, Parse) {
    uint32_t node = 0;
    uint32_t port = 0;
    EXPECT_EQ(pym_od_string_to_node_addr(GetParam().text, &node, &port), GetParam().rc);
    if (GetParam().rc == 0) {
        EXPECT_EQ(node, inet_addr("10.1.2.3"));
        EXPECT_EQ(ntohs(static_cast<uint16_t>(port >> 16)), GetParam().port);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NodeAddr,
                         ::testing::Values(NodeRow{"10.1.2.3", 0, 6154}, NodeRow{"10.1.2.3:7000", 0, 7000},
                                           NodeRow{"10.1.2.3:70000", 22, 0},
                                           NodeRow{"10.1.2.x", 22, 0}, NodeRow{"10.1.2", 14, 0},
                                           // An empty port is no port; zeros in front count for nothing.
                                           NodeRow{"10.1.2.3:", 0, 6154}, NodeRow{"10.1.2.3:0007000", 0, 7000},
                                           NodeRow{"10.1.2.3:000065535", 0, 65535},
                                           NodeRow{"10.1.2.3:00065536", 22, 0},
                                           NodeRow{"10.1.2.3:99999999999999999999", 22, 0},
                                           // The address is what stands before the last colon.
                                           NodeRow{"10.1.2.3:1:2", 14, 0}));

// A child process is given its case as path words and finds it again by
// name without regard to case: a name that the words cannot give back
// exactly is refused where it is created, with a warning.
TEST(CaseNames, RefusedWhenAPathCannotNameThem) {
    pym_suite *s = nullptr;
    ASSERT_EQ(pym_create(&s), 0);
    pym_test_case *mp = pym_create_test_folder(s, nullptr, "mp", "");
    ASSERT_NE(mp, nullptr);
    ASSERT_NE(pym_create_test_case(s, mp, "t", "", [] {}, 1), nullptr);
    ASSERT_NE(pym_create_test_folder(s, mp, "x", ""), nullptr);
    struct Refused {
        pym_test_case *parent;
        std::string name, warning;
    } refused[] = {
        {mp, "T", "equals a sibling's name"},
        {mp, "X", "equals a sibling's name"},
        {mp, "x y", "holds a blank"},
        {mp, "tab\there", "holds a blank"},
        {mp, "", "is empty"},
        {mp, std::string(257, 'n'), "is longer than 256 characters"},
        {nullptr, "ALL", "equals a sibling's name"},
    };
    for (const Refused &r : refused) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(pym_create_test_case(s, r.parent, r.name.c_str(), "", [] {}, 1), nullptr) << r.name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Warning: test case name \"" + r.name + "\" " + r.warning), std::string::npos) << out;
    }
    EXPECT_EQ(qel_queue_size(&mp->children), 2);
    // Names apart in another folder, and 256 characters, are taken.
    EXPECT_NE(pym_create_test_case(s, nullptr, "t", "", [] {}, 1), nullptr);
    EXPECT_NE(pym_create_test_case(s, mp, std::string(256, 'n').c_str(), "", [] {}, 1), nullptr);
    pym_destroy(&s);
}

// Samples stored from several threads at once go through the suite's mutex.
TEST(DataSets, StoredFromThreadsUnderTheSuiteLock) {
    pym_suite *s = nullptr;
    ASSERT_EQ(pym_create(&s), 0);
    ASSERT_EQ(pthread_mutex_init(&s->mutex, nullptr), 0);
    s->mutex_ready = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([s, t] {
            for (int i = 0; i < 50; ++i) {
                pym::Sample sample{};
                sample.count = 1;
                std::string name = "set" + std::to_string(t) + "." + std::to_string(i);
                pym::Sample ref{};
                pym::Sample alt{};
                EXPECT_EQ(pym::pds_store(s, name.c_str(), "ops", sample, &ref, &alt),
                          pym::StoreResult::kStored);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(qel_queue_size(&s->data_sets), 200);
    pym_destroy(&s);
}

// Wake-ups that leave the value where it was (as every change of a busy
// variable short of its target is to the waiter) must not move the deadline:
// a 200 ms wait woken every 50 ms still ends after 200 ms with 110. The
// wake-ups stop after 3 s, so a moving deadline shows as a late end.
TEST(SyncvarDeadline, WakeUpsDoNotMoveIt) {
    using Clock = std::chrono::steady_clock;
    pym_syncvar *sv = pym_syncvar_alloc(0, 1);
    ASSERT_NE(sv, nullptr);
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        const auto end = Clock::now() + std::chrono::seconds(3);
        while (!stop && Clock::now() < end) {
            pthread_mutex_lock(&sv->mutex);
            pthread_cond_broadcast(&sv->cond);
            pthread_mutex_unlock(&sv->mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto start = Clock::now();
    EXPECT_EQ(pym_syncvar_wait(sv, 200), 110);
    const auto took = Clock::now() - start;
    stop = true;
    waker.join();
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    pym_syncvar_free(sv);
}

}  // namespace
