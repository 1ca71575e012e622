// Opening a segment that exists, as every process does with the segments
// it shares: the plain open (with its length and without), the safe open
// with create, a trace buffer's open and its init, beside what a user
// would write instead (shm_open, fstat and mmap by hand) and Boost.Interprocess.
// The init and the make-and-remove cases run beside 0 and 500 other
// segments under the root, since what looks through /dev/shm pays for them.
#include <qel/qel_shm.h>
#include <qel/qel_trace.h>

#include <benchmark/benchmark.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_shm_root.h"

namespace {

constexpr uint32_t kLength = 4096;
const char *const kSeg = "bench.seg";
const char *const kSafe = "bench.safe";
const char *const kTrace = "bench.trace";

// The segments the cases open, made once.
bool made() {
    // The lambda runs on the first call only and its result is kept, failure included, so later
    // callers skip their case rather than retry. Each segment is closed but not unlinked, so it
    // still exists when a case opens it.
    static const bool ok = [] {
        qel_shm_segment seg{};
        int existed = 0;
        if (qel_shm_open(kSeg, kLength, &seg, &existed) != 0) return false;
        qel_shm_close(&seg);
        // Takes the same arguments as the timed call in safe_open_qel, so that case finds a
        // segment made just as it asks.
        if (qel_shm_safe_open(kSafe, QEL_SHM_SAFE_CREATE, kLength, 1, nullptr, nullptr, 0, &seg))
            return false;
        qel_shm_close(&seg);
        qel_dt_buffer *b = nullptr;
        // The name and the two numbers match those in trace_init_qel, which therefore measures
        // init on an existing buffer.
        if (qel_dt_buffer_init(&b, kTrace, 0, 1u << 16) != 0) return false;
        qel_dt_buffer_close(&b);
        return true;
    }();
    return ok;
}

std::string other(int64_t i) { return "bench.other." + std::to_string(i); }

// Exactly n other segments under the root.
void others(int64_t n) {
    // Remembers the count between calls, so only the difference is made or removed. Going from 0
    // to 500 makes bench.other.0 to bench.other.499; going back to 0 unlinks 499 first, hence have
    // - 1.
    static int64_t have = 0;
    for (; have < n; ++have) {
        qel_shm_segment seg{};
        int existed = 0;
        if (qel_shm_open(other(have).c_str(), 64, &seg, &existed) == 0) qel_shm_close(&seg);
    }
    for (; have > n; --have) qel_shm_unlink(other(have - 1).c_str());
}

void open_qel(benchmark::State &state) {
    if (!made()) return state.SkipWithError("cannot make the segments");
    // 0 or kLength, from the Args below: the open without a length and with it.
    const uint32_t length = uint32_t(state.range(0));
    for (auto _ : state) {
        qel_shm_segment seg{};
        int existed = 0;
        if (qel_shm_open(kSeg, length, &seg, &existed) != 0) return state.SkipWithError("open");
        qel_shm_close(&seg);
    }
}

void open_posix(benchmark::State &state) {
    if (!made()) return state.SkipWithError("cannot make the segments");
    const char *root = "";
    // Reads the root the library is configured with, so that the name built below reaches the
    // segment made through qel_shm_open.
    qel_ppm_get_string("qel.shm.root", "", &root);
    const std::string name = std::string(root) + kSeg;
    for (auto _ : state) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        // The size to map is taken from the segment itself, as a caller that does not know the
        // length must do.
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) return state.SkipWithError("open");
        void *p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping outlives the descriptor, so closing it here, before the check, covers the
        // failure path too.
        close(fd);
        if (p == MAP_FAILED) return state.SkipWithError("mmap");
        munmap(p, size_t(st.st_size));
    }
}

void open_boost(benchmark::State &state) {
    if (!made()) return state.SkipWithError("cannot make the segments");
    const char *root = "";
    qel_ppm_get_string("qel.shm.root", "", &root);
    const std::string name = std::string(root) + kSeg;
    namespace bi = boost::interprocess;
    for (auto _ : state) {
        // Both objects live for one iteration, so unmapping and closing are measured as in the
        // other cases. Boost reports failure by throwing, so there is no result to test.
        bi::shared_memory_object shm(bi::open_only, name.c_str(), bi::read_write);
        bi::mapped_region region(shm, bi::read_write);
        benchmark::DoNotOptimize(region.get_address());
    }
}

void safe_open_qel(benchmark::State &state) {
    if (!made()) return state.SkipWithError("cannot make the segments");
    for (auto _ : state) {
        qel_shm_segment seg{};
        if (qel_shm_safe_open(kSafe, QEL_SHM_SAFE_CREATE, kLength, 1, nullptr, nullptr, 0, &seg))
            return state.SkipWithError("safe open");
        qel_shm_close(&seg);
    }
}

void trace_open_qel(benchmark::State &state) {
    if (!made()) return state.SkipWithError("cannot make the segments");
    for (auto _ : state) {
        qel_dt_buffer *b = nullptr;
        if (qel_dt_buffer_open(&b, kTrace) != 0) return state.SkipWithError("trace open");
        qel_dt_buffer_close(&b);
    }
}

void trace_init_qel(benchmark::State &state) {
    if (!made()) return state.SkipWithError("cannot make the segments");
    // Sets the number of neighbours before the loop, so making or removing them is not measured.
    others(state.range(0));
    for (auto _ : state) {
        qel_dt_buffer *b = nullptr;
        if (qel_dt_buffer_init(&b, kTrace, 0, 1u << 16) != 0) return state.SkipWithError("init");
        qel_dt_buffer_close(&b);
    }
}

void make_remove_qel(benchmark::State &state) {
    others(state.range(0));
    for (auto _ : state) {
        qel_shm_segment seg{};
        int existed = 0;
        // The name is free at this point because each iteration unlinks it at the end. Without
        // that unlink, later rounds would measure opening an existing segment.
        if (qel_shm_open("bench.made", kLength, &seg, &existed) != 0) return state.SkipWithError("make");
        qel_shm_close(&seg);
        qel_shm_unlink("bench.made");
    }
}

BENCHMARK(open_qel)->Name("open_existing:qel")->Arg(0)->Arg(kLength);
BENCHMARK(open_posix)->Name("open_existing:posix_by_hand");
BENCHMARK(open_boost)->Name("open_existing:boost_interprocess");
BENCHMARK(safe_open_qel)->Name("safe_open_existing:qel");
BENCHMARK(trace_open_qel)->Name("trace_open_existing:qel");
// The two sizes may run in either order, since others() also shrinks the set: make_and_remove with
// 0 first removes the 500 that this case leaves behind.
BENCHMARK(trace_init_qel)->Name("trace_init_existing:qel")->Arg(0)->Arg(500);
BENCHMARK(make_remove_qel)->Name("make_and_remove:qel")->Arg(0)->Arg(500);

}  // namespace

// Replaces the library's stock main so that the benchmarks run under the shared memory root set up
// by the helper.
int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
