// One trace record, written and rejected by level, from one thread and from
// eight threads writing to one buffer, against what a user would pick
// instead: a ring of 64-byte blocks guarded by a mutex that takes the same
// copy (record header, fixed values, string), and spdlog: synchronous into
// its ring buffer sink (the records kept, under the sink's mutex, as ours are
// kept), and with a null sink, synchronous and asynchronous. The null sink
// keeps nothing and shares nothing (a null mutex): spdlog_null_floor is
// spdlog's formatting alone, a floor rather than a peer. Our record stores
// the format's id and the raw arguments in shared memory; spdlog formats the
// text. Compare the aggregate rate (items_per_second) across threads.
//
// Reading back: every record of the full 1 MiB buffer turned into its text,
// through the line reader (a walk of the live blocks) and through the merge
// reader (a private copy, ordered by time), against the text of as many
// records kept by spdlog's ring buffer sink.
#include <qel/qel_ppm.h>
#include <qel/qel_trace_admin.h>
#include <qel/qel_shm.h>
#include <qel/qel_trace.h>

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#if defined(QEL_BENCH_HAVE_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

qel_dt_buffer *g_buf = nullptr;
const char *const kName = "bench.trace";

// What a component's trace macro does without a debug flag: test the level,
// then write the record with the call site's cached id.
int qel_trace(int level, int32_t *id, const char *fmt, ...) {
    if (!qel_dt_trace_enabled(g_buf, level)) return 0;
    va_list ap;
    va_start(ap, fmt);
    int rc = _qel_dt_vlog_trace(g_buf, 0, 0, id, 0, fmt, ap);
    va_end(ap);
    return rc;
}

void record_enabled_qel(benchmark::State &state) {
    static int32_t id = QEL_DT_TP_INIT;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel_trace(QEL_DT_LEVEL_WARNING, &id,
                                           "request %d from %s took %u us", ++i, "client", 42u));
    }
    state.SetItemsProcessed(state.iterations());
}

void record_disabled_qel(benchmark::State &state) {
    static int32_t id = QEL_DT_TP_INIT;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel_trace(QEL_DT_LEVEL_DEBUG, &id,
                                           "request %d from %s took %u us", ++i, "client", 42u));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(record_enabled_qel)->Name("record_enabled:qel")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_disabled_qel)->Name("record_disabled:qel")->Threads(1)->Threads(8)->UseRealTime();

// What a user writes for the same record without a lock-free ring: the
// record header, then the fixed values, then the string, copied into 64-byte
// blocks of a process-private ring under one mutex.
class MutexRing {
public:
    int write(uint32_t tp_id, const char *fmt, ...) {
        (void)fmt;
        va_list ap;
        va_start(ap, fmt);
        const uint32_t a = va_arg(ap, unsigned int);
        const char *s = va_arg(ap, const char *);
        const uint32_t c = va_arg(ap, unsigned int);
        va_end(ap);
        const size_t slen = std::strlen(s) + 1;
        const uint32_t payload = uint32_t(8 + slen);
        const uint32_t blocks = (payload + 24 + 63) / 64;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::lock_guard lock(mu_);
        if (next_ + blocks > kBlocks) {
            next_ = 0;
            ++wraps_;
        }
        uint8_t *out = blocks_[next_];
        next_ += blocks;
        const uint32_t head[6] = {payload | wraps_ << 16, ++rec_no_, pid_, tp_id,
                                  uint32_t(now.tv_sec), uint32_t(now.tv_nsec)};
        std::memcpy(out, head, sizeof head);
        std::memcpy(out + 24, &a, 4);
        std::memcpy(out + 28, &c, 4);
        std::memcpy(out + 32, s, slen);
        ++written_;
        return 0;
    }

private:
    static constexpr uint32_t kBlocks = (1u << 20) / 64;  // the size of our buffer
    std::mutex mu_;
    uint32_t next_ = 0, wraps_ = 0, rec_no_ = 0;
    const uint32_t pid_ = uint32_t(getpid());
    uint64_t written_ = 0;
    alignas(64) uint8_t blocks_[kBlocks][64];
};

MutexRing *g_ring = nullptr;

void record_enabled_mutex_ring(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(g_ring->write(7, "request %d from %s took %u us", ++i, "client", 42u));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(record_enabled_mutex_ring)
    ->Name("record_enabled:mutex_ring")->Threads(1)->Threads(8)->UseRealTime();

// As many records as the buffer holds of the write benchmarks' (one 64-byte
// block each).
constexpr uint32_t kRingRecords = (1u << 20) / 64;

void fill_buffer() {
    static int32_t id = QEL_DT_TP_INIT;
    for (uint32_t i = 0; i < kRingRecords; ++i)
        qel_trace(QEL_DT_LEVEL_WARNING, &id, "request %d from %s took %u us", int(i), "client", 42u);
}

int count_line(const char *, uint32_t len, void *user) {
    *static_cast<uint64_t *>(user) += len > 0;
    return 0;
}

int count_message(const qel_dt_rec_info *, const char *, uint32_t len, void *user) {
    *static_cast<uint64_t *>(user) += len > 0;
    return 0;
}

void read_lines_qel(benchmark::State &state) {
    fill_buffer();
    uint64_t lines = 0;
    for (auto _ : state) benchmark::DoNotOptimize(qel_dt_buffer_get_by_line(kName, 0, count_line, &lines));
    state.SetItemsProcessed(int64_t(lines));
}

void read_merge_qel(benchmark::State &state) {
    fill_buffer();
    const char *names[] = {kName};
    const qel_dt_mst_options opts{1, 0, 0};
    uint64_t lines = 0;
    for (auto _ : state) {
        qel_dt_buffer_mst *mst = nullptr;
        if (qel_dt_buffer_mst_init_pfx(names, 1, &opts, count_message, &lines, &mst) == 0)
            qel_dt_buffer_mst_destroy(mst);
    }
    state.SetItemsProcessed(int64_t(lines));
}

BENCHMARK(read_lines_qel)->Name("read_back:qel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_merge_qel)->Name("read_back_merged:qel")->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(QEL_BENCH_HAVE_SPDLOG)

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> g_spdlog_ring;
std::shared_ptr<spdlog::logger> g_ring_sink;
std::shared_ptr<spdlog::logger> g_null;
std::shared_ptr<spdlog::logger> g_async;

void spdlog_loggers() {
    // As many records as our buffer holds of these (one 64-byte block each).
    g_spdlog_ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kRingRecords);
    g_ring_sink = std::make_shared<spdlog::logger>("ring", g_spdlog_ring);
    g_ring_sink->set_level(spdlog::level::warn);
    g_null = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    g_null->set_level(spdlog::level::warn);
    spdlog::init_thread_pool(8192, 1);
    g_async = std::make_shared<spdlog::async_logger>(
        "async", std::make_shared<spdlog::sinks::null_sink_mt>(), spdlog::thread_pool(),
        spdlog::async_overflow_policy::block);
    g_async->set_level(spdlog::level::warn);
}

template <std::shared_ptr<spdlog::logger> *Logger>
void record_enabled_spdlog(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) (*Logger)->warn("request {} from {} took {} us", ++i, "client", 42u);
    state.SetItemsProcessed(state.iterations());
}

template <std::shared_ptr<spdlog::logger> *Logger>
void record_disabled_spdlog(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) (*Logger)->debug("request {} from {} took {} us", ++i, "client", 42u);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(record_enabled_spdlog<&g_ring_sink>)
    ->Name("record_enabled:spdlog_ringbuffer")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_enabled_spdlog<&g_null>)
    ->Name("record_enabled:spdlog_null_floor")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_enabled_spdlog<&g_async>)
    ->Name("record_enabled:spdlog_async")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_disabled_spdlog<&g_ring_sink>)
    ->Name("record_disabled:spdlog_ringbuffer")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_disabled_spdlog<&g_null>)
    ->Name("record_disabled:spdlog_null_floor")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_disabled_spdlog<&g_async>)
    ->Name("record_disabled:spdlog_async")->Threads(1)->Threads(8)->UseRealTime();

void read_back_spdlog(benchmark::State &state) {
    for (uint32_t i = 0; i < kRingRecords; ++i)
        g_ring_sink->warn("request {} from {} took {} us", int(i), "client", 42u);
    uint64_t lines = 0;
    for (auto _ : state) lines += g_spdlog_ring->last_formatted().size();
    state.SetItemsProcessed(int64_t(lines));
}

BENCHMARK(read_back_spdlog)
    ->Name("read_back:spdlog_ringbuffer")->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace

int main(int argc, char **argv) {
    // The benchmark's segments live under a root of their own and go at the end.
    std::string root = "/qelbench." + std::to_string(getpid()) + ".";
    qel_ppm_set_string("qel.shm.root", root.c_str());
    if (int rc = qel_dt_buffer_init(&g_buf, kName, 0, 1u << 20)) {
        std::fprintf(stderr, "trace_bench: cannot create the buffer: %d\n", rc);
        return 1;
    }
    qel_dt_buffer_set_level(g_buf, QEL_DT_LEVEL_WARNING);
    g_ring = new MutexRing;
#if defined(QEL_BENCH_HAVE_SPDLOG)
    spdlog_loggers();
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#if defined(QEL_BENCH_HAVE_SPDLOG)
    g_async.reset();
    g_null.reset();
    g_ring_sink.reset();
    g_spdlog_ring.reset();
    spdlog::shutdown();
#endif
    delete g_ring;
    qel_dt_buffer_destroy(&g_buf);
    // The merge reader's tree traces into the event buffer.
    qel_dt_buffer *events = nullptr;
    if (qel_dt_buffer_open(&events, QEL_DT_EVENT_BUFFER) == 0) qel_dt_buffer_destroy(&events);
    qel_shm_unlink("qel_trace.tpl");
    qel_shm_unlink("qdt_buffers");
    return 0;
}
