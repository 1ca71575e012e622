// libpym against GoogleTest: passing checks (the hot path of a test run),
// running many empty test cases (and building their tree, which has no
// peer: GoogleTest registers once per process), and a hand-off between two threads through
// a sync variable against std::latch.
#include <pym/pym.h>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times the pym calls in three groups: checks inside one case, cases inside one folder, and
// hand-offs between two threads. A pym run builds a suite, gives pym_run a hand-made argv whose
// last word is the path of what was built, and destroys the suite. The peer functions repeat the
// same loop with GoogleTest or std::latch, so a change to one side has to be made on the other as
// well. The constants below set both the loop lengths and the item counts, which makes the
// reported rates per check, per case or per round trip.
constexpr int kChecks = 10'000'000;
constexpr int kLeaves = 10'000;
constexpr int kHandoffs = 1000;

// pym_run with -q on a suite built by build(); prints nothing when all pass.
template <typename Build>
void run_quiet(Build build, const char *path) {
    pym_suite *s = nullptr;
    pym_create(&s);
    build(s);
    // Arrays rather than literals, because argv takes pointers to writable char; the count of 3
    // given to pym_run leaves out the closing null.
    char prog[] = "pym_bench", quiet[] = "-q";
    char *argv[] = {prog, quiet, const_cast<char *>(path), nullptr};
    benchmark::DoNotOptimize(pym_run(3, argv, s));
    pym_destroy(&s);
}

void pym_checks() {
    for (int i = 0; i < kChecks; ++i) {
        int v = i;
        // Hides the value of v from the optimizer, which could otherwise prove v == i and drop the
        // comparison.
        benchmark::DoNotOptimize(v);
        pym_check(v == i);
    }
}

// The timed part includes building and destroying the one-case suite, a cost spread over ten
// million checks.
void passing_check_qel(benchmark::State &state) {
    for (auto _ : state)
        run_quiet([](pym_suite *s) { pym_create_test_case(s, nullptr, "checks", "", pym_checks, 1); },
                  "checks");
    state.SetItemsProcessed(state.iterations() * kChecks);
}

// The check is a template parameter, so the lambda can be inlined and the loop stays the same as
// in pym_checks.
template <typename Check>
void gtest_checks(benchmark::State &state, Check check) {
    for (auto _ : state)
        for (int i = 0; i < kChecks; ++i) {
            int v = i;
            benchmark::DoNotOptimize(v);
            check(v, i);
        }
    state.SetItemsProcessed(state.iterations() * kChecks);
}

void passing_check_gtest_true(benchmark::State &state) {
    gtest_checks(state, [](int v, int i) { EXPECT_TRUE(v == i); });
}

// EXPECT_EQ gets both operands and compares them itself, where EXPECT_TRUE gets a finished bool;
// the two are therefore timed apart.
void passing_check_gtest_eq(benchmark::State &state) {
    gtest_checks(state, [](int v, int i) { EXPECT_EQ(v, i); });
}

void empty_body() {}

void empty_leaves_qel(benchmark::State &state) {
    for (auto _ : state) {
        // Building the 10,000 cases is kept off the clock here; build_leaves_qel times that part.
        state.PauseTiming();
        pym_suite *s = nullptr;
        pym_create(&s);
        pym_test_case *folder = pym_create_test_folder(s, nullptr, "leaves", "");
        // Names a child's path word can give back: siblings' differ.
        for (int i = 0; i < kLeaves; ++i)
            pym_create_test_case(s, folder, ("leaf" + std::to_string(i)).c_str(), "", empty_body, 1);
        char prog[] = "pym_bench", quiet[] = "-q", path[] = "leaves";
        char *argv[] = {prog, quiet, path, nullptr};
        state.ResumeTiming();
        benchmark::DoNotOptimize(pym_run(3, argv, s));
        state.PauseTiming();
        pym_destroy(&s);
        // The timer has to run again before the iteration ends, because the benchmark loop stops
        // it itself after the last one.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLeaves);
}

// Building the tree alone: every new name is checked against its siblings'.
void build_leaves_qel(benchmark::State &state) {
    // The names are made once, ahead of the loop, so that formatting them does not count as tree
    // building.
    std::vector<std::string> names;
    for (int i = 0; i < kLeaves; ++i) names.push_back("leaf" + std::to_string(i));
    for (auto _ : state) {
        pym_suite *s = nullptr;
        pym_create(&s);
        pym_test_case *folder = pym_create_test_folder(s, nullptr, "leaves", "");
        for (const std::string &name : names) pym_create_test_case(s, folder, name.c_str(), "", empty_body, 1);
        state.PauseTiming();
        pym_destroy(&s);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLeaves);
}

class EmptyTest : public ::testing::Test {
public:
    void TestBody() override {}
};

// GoogleTest keeps its registry: the tests are registered once, and every
// iteration runs them all without the result printer.
void empty_leaves_gtest(benchmark::State &state) {
    // The benchmark library may call this function several times while it settles the iteration
    // count. The static initializer runs on the first call alone; a second registration would
    // leave 20,000 tests to run instead of 10,000.
    static const bool registered = [] {
        for (int i = 0; i < kLeaves; ++i)
            ::testing::RegisterTest("Leaves", ("leaf" + std::to_string(i)).c_str(), nullptr,
                                    nullptr, __FILE__, __LINE__,
                                    []() -> ::testing::Test * { return new EmptyTest; });
        auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
        // Release gives up ownership of the printer, so it is deleted here; left in place, it
        // would print lines for each of the 10,000 tests.
        delete listeners.Release(listeners.default_result_printer());
        return true;
    }();
    benchmark::DoNotOptimize(registered);
    for (auto _ : state) benchmark::DoNotOptimize(RUN_ALL_TESTS());
    state.SetItemsProcessed(state.iterations() * kLeaves);
}

// kHandoffs round trips: the main thread releases the worker, the worker
// releases the main thread.
void handoff_qel(benchmark::State &state) {
    for (auto _ : state) {
        // Each variable serves for one signal, so an iteration needs 2,000 of them. Allocating and
        // freeing them and starting the thread are timed, as they are in the latch version.
        std::vector<pym_syncvar *> to(kHandoffs), back(kHandoffs);
        for (int i = 0; i < kHandoffs; ++i) {
            to[i] = pym_syncvar_alloc(0, 1);
            back[i] = pym_syncvar_alloc(0, 1);
        }
        std::thread worker([&] {
            for (int i = 0; i < kHandoffs; ++i) {
                pym_syncvar_wait(to[i], 0);
                pym_syncvar_add(back[i], 1);
            }
        });
        // The rounds run in lockstep: after releasing to[5] this thread waits on back[5], and the
        // worker cannot pass to[6] until the next turn of this loop.
        for (int i = 0; i < kHandoffs; ++i) {
            pym_syncvar_add(to[i], 1);
            pym_syncvar_wait(back[i], 0);
        }
        // The worker uses both vectors by reference, so it must have ended before the variables
        // are freed.
        worker.join();
        for (int i = 0; i < kHandoffs; ++i) {
            pym_syncvar_free(to[i]);
            pym_syncvar_free(back[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kHandoffs);
}

void handoff_std_latch(benchmark::State &state) {
    for (auto _ : state) {
        // A latch cannot be reset, hence a new one for each signal; it cannot be copied or moved
        // either, so the vectors hold pointers.
        std::vector<std::unique_ptr<std::latch>> to(kHandoffs), back(kHandoffs);
        for (int i = 0; i < kHandoffs; ++i) {
            to[i] = std::make_unique<std::latch>(1);
            back[i] = std::make_unique<std::latch>(1);
        }
        std::thread worker([&] {
            for (int i = 0; i < kHandoffs; ++i) {
                to[i]->wait();
                back[i]->count_down();
            }
        });
        for (int i = 0; i < kHandoffs; ++i) {
            to[i]->count_down();
            back[i]->wait();
        }
        worker.join();
    }
    state.SetItemsProcessed(state.iterations() * kHandoffs);
}

}  // namespace

// The counts in the names (1e7, 1e4, 1e3) are written by hand and must follow the constants at the
// top.
BENCHMARK(passing_check_qel)->Name("passing_check_1e7:qel")->Unit(benchmark::kMillisecond);
BENCHMARK(passing_check_gtest_true)->Name("passing_check_1e7:gtest_expect_true")->Unit(benchmark::kMillisecond);
BENCHMARK(passing_check_gtest_eq)->Name("passing_check_1e7:gtest_expect_eq")->Unit(benchmark::kMillisecond);
BENCHMARK(empty_leaves_qel)->Name("empty_leaves_1e4:qel")->Unit(benchmark::kMillisecond);
BENCHMARK(empty_leaves_gtest)->Name("empty_leaves_1e4:gtest")->Unit(benchmark::kMillisecond);
BENCHMARK(build_leaves_qel)->Name("build_leaves_1e4:qel")->Unit(benchmark::kMillisecond);
// Wall time, since the measuring thread spends part of each round blocked, which its CPU time
// would not show.
BENCHMARK(handoff_qel)->Name("handoff_1e3:qel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(handoff_std_latch)->Name("handoff_1e3:std_latch")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Both libraries take their own flags out of argv, so what is left after this call is unknown
    // to either and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
