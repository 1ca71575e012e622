// One mail of 4 KiB or 100 KiB through ch_pf_smtp_send_mail against what a
// user would pick instead: msmtp and `curl smtp://` (a process per mail), all
// into the same loopback SMTP sink. libcurl in process with a fresh handle
// per mail, uploading from memory, is the floor: our mail adds the composed
// text and its spool file. Wall time, since the peers run as processes.
#include <wob/ch_pf_mail.h>
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <qel/qel_ppm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "smtp_sink.h"

namespace {

namespace fs = std::filesystem;

// Both addresses serve as envelope and as header lines. They also go unquoted into shell commands,
// so they must stay free of characters the shell treats specially.
constexpr const char *kFrom = "device@example.com";
constexpr const char *kTo = "ops@example.com";

struct Fixture {
    Fixture() {
        ch_set_debug_flag(0);
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/wob_pf_mail_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "software/dapo/QX");
        qel_ppm_set_string("wob.pf.root", dir.c_str());
        curl_global_init(CURL_GLOBAL_ALL);
    }
    ~Fixture() { fs::remove_all(dir); }

    // A body of size bytes in lines, and the same mail as a peer sends it.
    const std::string &body(std::size_t size) {
        // Each size is made once and then reused. References stay valid when another size is
        // added, because a std::map does not move its elements.
        std::string &b = bodies[size];
        if (b.empty()) {
            while (b.size() < size) b += "interface GigabitEthernet0/0/" + std::to_string(b.size() % 48) + " is up\n";
            // The loop above overshoots, so the text is cut to one byte less and closed with a
            // newline: 4095 + 1 = 4096 bytes. The size must be at least 1, as size - 1 would wrap
            // at 0.
            b.resize(size - 1);
            b += '\n';
            std::string mail = "From: " + std::string(kFrom) + "\r\nTo: " + kTo + "\r\nSubject: bench\r\n\r\n";
            // Turns each newline into CRLF, as SMTP wants. For "a\nb\n" p takes the values 0 and 2
            // and the loop stops at 4. The newline added at the end ensures that find always
            // succeeds.
            for (std::size_t p = 0, q; p < b.size(); p = q + 1) {
                q = b.find('\n', p);
                mail += b.substr(p, q - p) + "\r\n";
            }
            mails[size] = mail;
            // The in-memory copy feeds the libcurl upload and the file feeds the processes. The
            // temporary stream closes at the end of the statement, so the file is complete before
            // a process opens it.
            std::ofstream(dir / ("mail" + std::to_string(size)), std::ios::binary) << mail;
        }
        return b;
    }
    // The file exists only after body() has been called for that size.
    fs::path mail_file(std::size_t size) { return dir / ("mail" + std::to_string(size)); }

    fs::path dir;
    wob::pf::test::SmtpSink sink;
    std::map<std::size_t, std::string> bodies, mails;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void mail_qel(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string &body = f.body(static_cast<std::size_t>(state.range(0)));
    const std::string server = f.sink.server();
    for (auto _ : state)
        if (ch_pf_smtp_send_mail(server.c_str(), kTo, kFrom, nullptr, nullptr, "bench", body.c_str(), 1, 0,
                                 nullptr) != 0)
            state.SkipWithError("not sent");
}

// A read position in a mail owned elsewhere; the text must outlive the transfer.
struct Upload {
    const std::string *text;
    std::size_t pos;
};

// Hands libcurl as much as fits and moves on. With 100000 bytes and room for 65536 the calls
// return 65536, then 34464, then 0, which tells libcurl the mail is complete.
std::size_t read_upload(char *buf, std::size_t size, std::size_t n, void *userp) {
    auto *u = static_cast<Upload *>(userp);
    const std::size_t k = std::min(size * n, u->text->size() - u->pos);
    std::memcpy(buf, u->text->data() + u->pos, k);
    u->pos += k;
    return k;
}

void mail_libcurl(benchmark::State &state) {
    Fixture &f = fixture();
    const auto size = static_cast<std::size_t>(state.range(0));
    // Called for its side effect: without it the lookup in mails would insert an empty mail.
    f.body(size);
    const std::string &mail = f.mails[size];
    const std::string url = "smtp://" + f.sink.server();
    for (auto _ : state) {
        // Creating and releasing the handle and recipient list lie inside the timed loop, so each
        // mail pays for them and for a new connection.
        CURL *h = curl_easy_init();
        curl_slist *rcpt = curl_slist_append(nullptr, kTo);
        // Made anew for each mail, because the position has to start at 0 again.
        Upload up{&mail, 0};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, kFrom);
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(h, CURLOPT_READDATA, &up);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("not sent");
        // libcurl uses the recipient list without copying it, so it is freed only after the
        // transfer.
        curl_slist_free_all(rcpt);
        curl_easy_cleanup(h);
    }
}

// std::system waits for the command to end, so a pass covers a shell and the mail program. A
// missing program also gives a nonzero status and is reported as an error.
void run_each(benchmark::State &state, const std::string &cmd) {
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("not sent");
}

void mail_msmtp(benchmark::State &state) {
    Fixture &f = fixture();
    const auto size = static_cast<std::size_t>(state.range(0));
    f.body(size);
    // msmtp takes the mail on standard input, which the shell redirects from the prepared file.
    run_each(state, "msmtp --host=127.0.0.1 --port=" + std::to_string(f.sink.port()) + " --auth=off --tls=off" +
                        " --from=" + kFrom + " -- " + kTo + " < " + f.mail_file(size).string());
}

void mail_curl_tool(benchmark::State &state) {
    Fixture &f = fixture();
    const auto size = static_cast<std::size_t>(state.range(0));
    f.body(size);
    run_each(state, "curl -s smtp://" + f.sink.server() + " --mail-from " + kFrom + " --mail-rcpt " + kTo +
                        " --upload-file " + f.mail_file(size).string());
}

}  // namespace

// The size reaches the function as state.range(0), in bytes. A fixed iteration count makes the
// peers of one size send equally many mails: 100 at 4 KiB, 50 at 100 KiB.
#define WOB_MAIL_BENCH(fn, name, size, iters) \
    BENCHMARK(fn)->Name(name)->Arg(size)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iters)

WOB_MAIL_BENCH(mail_qel, "mail_4KiB:qel", 4096, 100);
WOB_MAIL_BENCH(mail_libcurl, "mail_4KiB:libcurl_fresh_handle", 4096, 100);
WOB_MAIL_BENCH(mail_msmtp, "mail_4KiB:msmtp_process", 4096, 100);
WOB_MAIL_BENCH(mail_curl_tool, "mail_4KiB:curl_process", 4096, 100);
WOB_MAIL_BENCH(mail_qel, "mail_100KiB:qel", 102400, 50);
WOB_MAIL_BENCH(mail_libcurl, "mail_100KiB:libcurl_fresh_handle", 102400, 50);
WOB_MAIL_BENCH(mail_msmtp, "mail_100KiB:msmtp_process", 102400, 50);
WOB_MAIL_BENCH(mail_curl_tool, "mail_100KiB:curl_process", 102400, 50);

BENCHMARK_MAIN();
