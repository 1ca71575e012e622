// The event manager's road of one event, publish to callback, beside what a
// user might write instead: a linear list of subscriptions matched with
// std::regex compiled once at registration (as ours compiles them), on a
// thread fed through one condition variable. The bound is one bare condition-variable hand-off (our events
// cross two: to the dispatcher, then to a callback worker). Registrations:
// 10, 1,000 and 10,000 over ten event types; those of the published type
// are pattern subscriptions that do not match, but one plain one that does.
// Also the callback pool beside a thread per callback. An event the manager
// refuses, or whose callback does not come within 5 s, counts as
// dropped (the "dropped" counter) and the run goes on; a burst is timed from
// its first publish to its last callback on both sides (manual time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <wob/ch_em.h>
#include <wob/ch_string.h>
#include <wob/ch_util.h>

#include "em/callback.h"
#include "em/core.h"
#include "em/lock.h"
#include "em/registry.h"

namespace {

// Callbacks count here; the publisher waits for the count.
struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
    void bump() {
        {
            std::lock_guard lock(mu);
            ++count;
        }
        cv.notify_one();
    }
    // false when the count has not reached n within the time-out.
    bool wait_for(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return count >= n; });
    }
    uint64_t now() {
        std::lock_guard lock(mu);
        return count;
    }
};
Signal g_signal;

// The bench is its own subscriber: each callback counts.
void subscriber(ch_em_event_cb_info *) { g_signal.bump(); }

// Events of a case that never reached their callback.
class Drops {
public:
    explicit Drops(benchmark::State &state) : state_(state) {}
    ~Drops() { state_.counters["dropped"] = double(n_); }
    Drops(const Drops &) = delete;
    Drops &operator=(const Drops &) = delete;
    void add(uint64_t n) { n_ += n; }
    // Waits for the callbacks up to want; the missing ones are dropped, and
    // the count moves on past them.
    void await(uint64_t want) {
        if (g_signal.wait_for(want)) return;
        const uint64_t now = g_signal.now();
        if (now < want) add(want - now);
    }

private:
    benchmark::State &state_;
    uint64_t n_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

ch_event_spec make_spec(int i, bool target) {
    ch_event_spec s;
    std::memset(&s, 0, sizeof s);
    const std::string type = "type" + std::to_string(target ? 0 : i % 10);
    safe_strncpy(s.event_type, type.c_str(), 31);
    safe_strncpy(s.event_subtype, "sub", 31);
    if (target) {
        s.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
        return s;
    }
    // Pattern subscriptions share the event's type, so both sides run them.
    if (i % 10 == 0) {
        s.event_subscribed_type = CH_SUBSCRIBED_PATTERN;
        const std::string p = "^never " + std::to_string(i) + " [a-z]+$";
        safe_strncpy(s.event_param, p.c_str(), 127);
    } else {
        s.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
        s.event_severity = 9;  // above the events': no match
    }
    return s;
}

ch_event make_event() {
    ch_event e;
    std::memset(&e, 0, sizeof e);
    safe_strncpy(e.type, "type0", 31);
    safe_strncpy(e.subtype, "sub", 31);
    e.severity = 2;
    safe_strncpy(e.description, "interface GigabitEthernet0/1 changed state to up", 255);
    return e;
}

// ---- ours ----

std::vector<uint32_t> g_ids;

void start_once() {
    static bool started = [] {
        ch_em_set_subscriber(CH_EM_SUBSCRIBER_PROFILE, subscriber);
        ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS, subscriber);
        ch_init_em();
        ch_em_wait_for_init_done();
        return true;
    }();
    (void)started;
}

void register_ours(int n) {
    start_once();
    for (uint32_t id : g_ids) ch_em_mgr_unreg_event(id);
    g_ids.clear();
    for (int i = 0; i < n; ++i) {
        const ch_event_spec s = make_spec(i, i == n / 2);
        g_ids.push_back(ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "bench"));
    }
}

void latency_qel(benchmark::State &state) {
    register_ours(int(state.range(0)));
    const ch_event e = make_event();
    Drops drops(state);
    for (auto _ : state) {
        const uint64_t want = g_signal.now() + 1;
        if (ch_em_publish_event(&e) != 0)
            drops.add(1);
        else
            drops.await(want);
    }
}

constexpr int kBurst = 32;  // below the 48 live callbacks: none dropped

// A burst's callbacks have ended (and left the live count), so the next
// burst is not cut by the limit.
void wait_callbacks_ended() {
    while (ch_em_locked([] { return ch_em_event_cb_thread_cnt(); }) != 0) std::this_thread::yield();
}

void throughput_qel(benchmark::State &state) {
    register_ours(int(state.range(0)));
    const ch_event e = make_event();
    Drops drops(state);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t want = g_signal.now();
        for (int i = 0; i < kBurst; ++i) {
            if (ch_em_publish_event(&e) == 0)
                ++want;
            else
                drops.add(1);
        }
        drops.await(want);
        state.SetIterationTime(seconds_since(t0));
        wait_callbacks_ended();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// ---- the naive reference ----

class Naive {
public:
    explicit Naive(int n) {
        for (int i = 0; i < n; ++i) {
            Reg r{make_spec(i, i == n / 2), {}};
            if (r.spec.event_subscribed_type == CH_SUBSCRIBED_PATTERN)
                r.pattern = std::regex(r.spec.event_param, std::regex::extended);
            regs_.push_back(std::move(r));
        }
        worker_ = std::thread([this] { run(); });
    }
    ~Naive() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }
    void publish(const ch_event &e) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(e);
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            const ch_event e = queue_.front();
            queue_.pop_front();
            lock.unlock();
            for (const Reg &r : regs_)
                if (matches(r, e)) g_signal.bump();
            lock.lock();
        }
    }
    struct Reg {
        ch_event_spec spec;
        std::regex pattern;
    };
    static bool matches(const Reg &r, const ch_event &e) {
        const ch_event_spec &s = r.spec;
        if (std::strcmp(s.event_type, e.type) != 0 || std::strcmp(s.event_subtype, e.subtype) != 0)
            return false;
        if (e.severity < s.event_severity) return false;
        if (s.event_subscribed_type == CH_SUBSCRIBED_PATTERN && !std::regex_search(e.description, r.pattern))
            return false;
        return true;
    }

    std::vector<Reg> regs_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ch_event> queue_;
    bool stop_ = false;
    std::thread worker_;
};

void latency_naive(benchmark::State &state) {
    Naive naive(int(state.range(0)));
    const ch_event e = make_event();
    Drops drops(state);
    for (auto _ : state) {
        const uint64_t want = g_signal.now() + 1;
        naive.publish(e);
        drops.await(want);
    }
}

void throughput_naive(benchmark::State &state) {
    Naive naive(int(state.range(0)));
    const ch_event e = make_event();
    Drops drops(state);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t want = g_signal.now() + kBurst;
        for (int i = 0; i < kBurst; ++i) naive.publish(e);
        drops.await(want);
        state.SetIterationTime(seconds_since(t0));
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// ---- the bound: one hand-off, no matching ----

void latency_one_handoff(benchmark::State &state) {
    std::mutex mu;
    const ch_event e = make_event();
    // A consumer that only signals: the hand-off alone.
    std::deque<ch_event> q;
    std::condition_variable cv;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return stop || !q.empty(); });
            if (stop) return;
            q.pop_front();
            lock.unlock();
            g_signal.bump();
            lock.lock();
        }
    });
    Drops drops(state);
    for (auto _ : state) {
        const uint64_t want = g_signal.now() + 1;
        {
            std::lock_guard lock(mu);
            q.push_back(e);
        }
        cv.notify_one();
        drops.await(want);
    }
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_one();
    consumer.join();
}

// ---- callback pool beside a thread per callback ----

void *thread_body(void *arg) {
    ch_em_event_cb_thread(static_cast<ch_em_event_cb_info *>(arg));
    return nullptr;
}

void callback_qel(benchmark::State &state) {
    start_once();
    Drops drops(state);
    for (auto _ : state) {
        const uint64_t want = g_signal.now() + 1;
        ch_em_locked([] { ch_em_inc_event_cb_thread_cnt(); });
        ch_em_event_cb_info *info = ch_em_alloc_cb_info(CH_EM_SUBSCRIBER_DS, 1);
        if (info != nullptr && ch_em_cb_pool_submit(info)) {
            drops.await(want);
            continue;
        }
        ch_em_free_cb_info(info);
        ch_em_locked([] { ch_em_dec_event_cb_thread_cnt(); });
        drops.add(1);
    }
}

void callback_thread_per_cb(benchmark::State &state) {
    start_once();
    Drops drops(state);
    for (auto _ : state) {
        const uint64_t want = g_signal.now() + 1;
        ch_em_locked([] { ch_em_inc_event_cb_thread_cnt(); });
        ch_create_thread(thread_body, ch_em_alloc_cb_info(CH_EM_SUBSCRIBER_DS, 1),
                         "Call home event manager event cb");
        drops.await(want);
    }
}

}  // namespace

// The event manager's slots: none of its own, as no platform groups.
extern "C" {
int ch_mgr_get_all_event_groups(ch_event_group **array, uint32_t *count) {
    *array = static_cast<ch_event_group *>(std::calloc(1, sizeof(ch_event_group)));
    *count = 0;
    return *array == nullptr ? 2 : 0;
}
}

#define EM_ARGS ->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()
BENCHMARK(latency_qel)->Name("em_publish_to_callback:qel") EM_ARGS;
BENCHMARK(latency_naive)->Name("em_publish_to_callback:naive") EM_ARGS;
BENCHMARK(latency_one_handoff)->Name("em_publish_to_callback:one_handoff")->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();
#define EM_BURST_ARGS ->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime()
BENCHMARK(throughput_qel)->Name("em_burst_32:qel") EM_BURST_ARGS;
BENCHMARK(throughput_naive)->Name("em_burst_32:naive") EM_BURST_ARGS;
BENCHMARK(callback_qel)->Name("em_callback_start:qel")->UseRealTime();
BENCHMARK(callback_thread_per_cb)->Name("em_callback_start:thread_per_cb")->UseRealTime();

BENCHMARK_MAIN();
