// A shared-memory root of one benchmark run: sets the tunable "qel.shm.root"
// to "/qelbench.<pid>." (make it before anything opens a segment) and
// removes every /dev/shm entry under that prefix at the end, so the trace
// buffers the library opens on its own never land in the real namespace.
#pragma once

#include <qel/qel_ppm.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qel::bench {

class ShmRoot {
public:
    ShmRoot() : head_("qelbench." + std::to_string(getpid()) + ".") {
        qel_ppm_set_string("qel.shm.root", ("/" + head_).c_str());
    }
    ~ShmRoot() {
        std::error_code ec;
        std::vector<std::filesystem::path> mine;
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec))
            if (e.path().filename().string().rfind(head_, 0) == 0) mine.push_back(e.path());
        for (const auto &p : mine) std::filesystem::remove(p, ec);
    }
    ShmRoot(const ShmRoot &) = delete;
    ShmRoot &operator=(const ShmRoot &) = delete;

private:
    std::string head_;  // the prefix without its slash, as /dev/shm names it
};

// The body of a benchmark program's main: runs the benchmarks that the
// command line selects under a root of their own.
inline int run_with_shm_root(int argc, char **argv) {
    ShmRoot root;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qel::bench
