// One call-home POST over HTTPS to the loopback server against what a user
// would pick instead: the curl tool (a process per message); libcurl with a
// fresh handle and connection per message that keeps what ch_pf_send_http
// keeps between messages (the parsed CA file, TLS sessions and DNS answers
// in a share), so both do the same work; and one reused libcurl handle, which
// also keeps its connection and so marks the limit. All verify the server
// against the same CA file (the built-in bundle and the test CA) and send the
// same headers; wall time.
#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>
#include <qel/qel_ppm.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_server.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using wob::pf::test::HttpServer;
using wob::pf::test::TestPki;
using wob::pf::test::Tls;

const char *const kHeaders[] = {"Accept: */*", "Content-Type: text/xml", "SOAPAction: \"urn:kmpr\"",
                                "charsets: utf-8"};

struct Fixture {
    Fixture() : server(Tls::kTrusted) {
        ch_set_debug_flag(0);
        char tmpl[] = "/tmp/wob_pf_http_bench.XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "software/dapo/QX");
        ca_file = root / "software/dapo/QX/call_home_ca";
        // As in the field: the built-in bundle, here with the test CA after it.
        std::ofstream(ca_file) << ch_pf_ca_content << TestPki::get().ca_pem();
        ::chmod(ca_file.c_str(), 0644);
        qel_ppm_set_string("wob.pf.root", root.c_str());
        if (ch_pf_http_init() != 0) std::abort();
        server.set_reply({200, "<reply>ok</reply>"});
    }
    ~Fixture() { fs::remove_all(root); }
    // The message of that size, and a file holding it for the curl tool.
    const std::string &message(std::size_t size) {
        std::string &m = messages[size];
        if (m.empty()) {
            m.assign(size, 'm');
            std::ofstream(root / ("msg" + std::to_string(size))) << m;
        }
        return m;
    }
    fs::path root, ca_file;
    HttpServer server;
    std::map<std::size_t, std::string> messages;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

std::size_t discard(char *, std::size_t size, std::size_t n, void *) { return size * n; }

curl_slist *headers() {
    curl_slist *list = nullptr;
    for (const char *h : kHeaders) list = curl_slist_append(list, h);
    return list;
}

// A handle set up as a careful user would: verification against the CA file.
void setup(CURL *h, const std::string &url, const std::string &msg, curl_slist *hdrs) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, msg.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(msg.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_CAINFO, fixture().ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
}

void post_qel(benchmark::State &state) {
    const std::string &msg = fixture().message(static_cast<std::size_t>(state.range(0)));
    const std::string url = fixture().server.url("/ch");
    ch_pf_transport_cfg cfg{};
    for (auto _ : state) {
        char *reply = nullptr;
        if (ch_pf_send_http(msg.c_str(), url.c_str(), &reply, &cfg) != 0) state.SkipWithError("not sent");
        std::free(reply);
    }
}

// The CA file parsed once, as a user of libcurl's OpenSSL back end keeps it.
X509_STORE *parse_ca_file(const fs::path &path) {
    BIO *bio = BIO_new_file(path.c_str(), "r");
    STACK_OF(X509_INFO) *infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    X509_STORE *store = X509_STORE_new();
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i)
        if (X509 *cert = sk_X509_INFO_value(infos, i)->x509) X509_STORE_add_cert(store, cert);
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return store;
}

CURLcode use_store(CURL *, void *ssl_ctx, void *store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_ctx), static_cast<X509_STORE *>(store));
    return CURLE_OK;
}

void post_libcurl_cached(benchmark::State &state) {
    const std::string &msg = fixture().message(static_cast<std::size_t>(state.range(0)));
    const std::string url = fixture().server.url("/ch");
    curl_slist *hdrs = headers();
    X509_STORE *store = parse_ca_file(fixture().ca_file);
    CURLSH *share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    using CtxFn = CURLcode (*)(CURL *, void *, void *);
    for (auto _ : state) {
        CURL *h = curl_easy_init();
        setup(h, url, msg, hdrs);
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, static_cast<CtxFn>(use_store));
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("not sent");
        curl_easy_cleanup(h);
    }
    curl_share_cleanup(share);
    X509_STORE_free(store);
    curl_slist_free_all(hdrs);
}

void post_libcurl_reused(benchmark::State &state) {
    const std::string &msg = fixture().message(static_cast<std::size_t>(state.range(0)));
    const std::string url = fixture().server.url("/ch");
    curl_slist *hdrs = headers();
    CURL *h = curl_easy_init();
    setup(h, url, msg, hdrs);
    for (auto _ : state)
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("not sent");
    curl_easy_cleanup(h);
    curl_slist_free_all(hdrs);
}

void post_curl_tool(benchmark::State &state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    fixture().message(size);
    std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "--noproxy", "*", "--cacert",
                                     fixture().ca_file.string(), "--data-binary",
                                     "@" + (fixture().root / ("msg" + std::to_string(size))).string()};
    for (const char *hd : kHeaders) {
        args.push_back("-H");
        args.push_back(hd);
    }
    args.push_back(fixture().server.url("/ch"));
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("curl failed");
    }
}

}  // namespace

BENCHMARK(post_qel)->Name("https_post_4KiB:qel")->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(post_curl_tool)->Name("https_post_4KiB:curl_tool_process")->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(post_libcurl_cached)->Name("https_post_4KiB:libcurl_cached")->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(post_libcurl_reused)->Name("https_post_4KiB:libcurl_reused")->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(post_qel)->Name("https_post_100KiB:qel")->Arg(102400)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(post_curl_tool)->Name("https_post_100KiB:curl_tool_process")->Arg(102400)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(post_libcurl_cached)->Name("https_post_100KiB:libcurl_cached")->Arg(102400)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(post_libcurl_reused)->Name("https_post_100KiB:libcurl_reused")->Arg(102400)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
