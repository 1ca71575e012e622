// One trace record, written and rejected by level, against what a user
// would pick instead: spdlog with a null sink, synchronous and asynchronous.
// Our record stores the format's id and the raw arguments in shared memory;
// spdlog formats the text (and drops it in the null sink).
#include <qel/qel_ppm.h>
#include <qel/qel_shm.h>
#include <qel/qel_trace.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#if defined(QEL_BENCH_HAVE_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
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

#if defined(QEL_BENCH_HAVE_SPDLOG)

std::shared_ptr<spdlog::logger> g_null;
std::shared_ptr<spdlog::logger> g_async;

void spdlog_loggers() {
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

BENCHMARK(record_enabled_spdlog<&g_null>)
    ->Name("record_enabled:spdlog_null")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_enabled_spdlog<&g_async>)
    ->Name("record_enabled:spdlog_async")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_disabled_spdlog<&g_null>)
    ->Name("record_disabled:spdlog_null")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(record_disabled_spdlog<&g_async>)
    ->Name("record_disabled:spdlog_async")->Threads(1)->Threads(8)->UseRealTime();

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
#if defined(QEL_BENCH_HAVE_SPDLOG)
    spdlog_loggers();
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#if defined(QEL_BENCH_HAVE_SPDLOG)
    g_async.reset();
    g_null.reset();
    spdlog::shutdown();
#endif
    qel_dt_buffer_destroy(&g_buf);
    qel_shm_unlink("qel_trace.tpl");
    qel_shm_unlink("qdt_buffers");
    return 0;
}
