// One event's whole road to the backend, on loopback: ch_em_publish_event,
// matching, the callback thread, collection with the group's command run,
// the XML message and its HTTP POST, until the server has received it;
// beside the limit: the same message body posted directly with libcurl (a
// fresh handle per message, as the platform layer sends). Both are timed to
// the same point, the server's receipt of the request (manual time), and
// each message is answered and done with before the next starts. The
// rate-limit window starts afresh before each event and throttling is off.
#include <wob/ch_em.h>
#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>
#include <qel/qel_ppm.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/stats/rate_limit.h"
#include "em/callback.h"
#include "em/core.h"
#include "http_server.h"
#include "notify/handle_event.h"
#include "notify_peers.h"

namespace {

namespace fs = std::filesystem;
using wob::pf::test::HttpReply;
using wob::pf::test::HttpRequest;
using wob::pf::test::HttpServer;
using wob::test::FakeProfile;
using wob::test::NotifyPeers;

struct Fixture {
    Fixture() {
        ch_set_debug_flag(std::getenv("WOB_BENCH_TRACE") != nullptr ? 7 : 0);
        char tmpl[] = "/tmp/wob_notify_bench.XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "software/dapo/QX");
        qel_ppm_set_string("wob.pf.root", root.c_str());
        if (ch_pf_http_init() != 0 || ch_mgr_init() != 0) std::abort();
        ch_init_database();
        server.set_handler([this](const HttpRequest &req) {
            if (body.empty()) body = req.body;  // the first message, for the peer
            received_at.store(now_ns(), std::memory_order_relaxed);
            received.fetch_add(1, std::memory_order_release);
            return HttpReply{200, "<reply>ok</reply>"};
        });
        FakeProfile p;
        p.urls = server.url("/its/path") + ",";
        p.actions = {wob::test::action("show version", true)};
        NotifyPeers::set_profiles({p});
        // A profile's match reaches notification, as start-up links them.
        ch_em_set_subscriber(CH_EM_SUBSCRIBER_PROFILE, ch_handle_event);
        if (ch_init_em() != 0) std::abort();
        ch_em_wait_for_init_done();
        ch_em_mgr_set_event_throttle_status(0);
        ch_event_spec s{};
        std::strcpy(s.event_type, "environment");
        std::strcpy(s.event_subtype, "temperature");
        s.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
        const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_PROFILE, "ops");
        if (id == 0) std::abort();
        NotifyPeers::subscribe(id, "ops");
    }
    ~Fixture() { fs::remove_all(root); }

    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void wait_for(int n) {
        while (received.load(std::memory_order_acquire) < n) std::this_thread::yield();
    }
    // Seconds from start to the server's receipt of the last request.
    double since(int64_t start) const {
        return double(received_at.load(std::memory_order_relaxed) - start) * 1e-9;
    }

    fs::path root;
    HttpServer server;
    std::atomic<int> received{0};
    std::atomic<int64_t> received_at{0};
    std::string body;
};

// Deliveries counted as successes so far: the service counts one when the
// reply has come back.
size_t delivered() {
    size_t n = 0;
    for (const auto &call : NotifyPeers::stats()) n += call.kind == 1;
    return n;
}

Fixture &fixture() {
    static Fixture f;
    return f;
}

void publish_to_post_qel(benchmark::State &state) {
    Fixture &f = fixture();
    ch_event ev{};
    std::strcpy(ev.type, "environment");
    std::strcpy(ev.subtype, "temperature");
    ev.severity = 3;
    std::strcpy(ev.description, "Inlet temperature above the warning threshold");
    int sent = f.received.load();
    size_t done = delivered();
    for (auto _ : state) {
        ch_database_lock();
        ch_process_rate_limit_timer_event();
        ch_database_unlock();
        clock_gettime(CLOCK_REALTIME, &ev.publish_time);
        const int64_t start = Fixture::now_ns();
        if (ch_em_publish_event(&ev) != 0) std::abort();
        f.wait_for(++sent);
        state.SetIterationTime(f.since(start));
        // The reply handled, as the peer's perform waits for it.
        for (++done; delivered() < done;) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

std::size_t discard(char *, std::size_t size, std::size_t n, void *) { return size * n; }

void publish_to_post_libcurl(benchmark::State &state) {
    Fixture &f = fixture();
    if (f.body.empty()) {
        // One event through the service gives the body the peer posts.
        ch_event ev{};
        std::strcpy(ev.type, "environment");
        std::strcpy(ev.subtype, "temperature");
        const int before = f.received.load();
        ch_em_publish_event(&ev);
        f.wait_for(before + 1);
    }
    const std::string url = f.server.url("/its/path");
    const std::string body = f.body;
    curl_slist *headers = nullptr;
    for (const char *h : {"Accept: */*", "Content-Type: text/xml", "SOAPAction: \"urn:kmpr\"", "charsets: utf-8"})
        headers = curl_slist_append(headers, h);
    for (auto _ : state) {
        const int64_t start = Fixture::now_ns();
        CURL *c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        if (curl_easy_perform(c) != CURLE_OK) std::abort();
        state.SetIterationTime(f.since(start));
        curl_easy_cleanup(c);
    }
    curl_slist_free_all(headers);
}

}  // namespace

BENCHMARK(publish_to_post_qel)->Name("publish_to_post:qel")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(publish_to_post_libcurl)->Name("publish_to_post:libcurl")->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
