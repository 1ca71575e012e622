// HTTP(S) transport against the loopback server: what goes on the wire, what
// comes back, the failures that count as not sent, and the mutex that makes
// transfers take turns.
#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <gtest/gtest.h>
#include <tp/tp_control.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_case.h"
#include "http_server.h"

namespace {

using namespace wob::pf::test;

// Most cases post this text and then compare the recorded body with it and Content-Length with its
// strlen, so it has to stay free of NUL bytes.
constexpr const char *kMsg = "<?xml version=\"1.0\"?><soap-env:Envelope>body</soap-env:Envelope>";

// Runs the same post once over plain HTTP and once over TLS with a certificate the client accepts.
// The query string is part of the path on purpose: the recorded target must still hold "?q=1".
TEST(Http, PostCarriesTheCallHomeHeadersAndTheBodyOverHttpAndHttps) {
    for (Tls tls : {Tls::kNone, Tls::kTrusted}) {
        run_http_case([tls](const LayerDirs &) {
            HttpServer server(tls);
            server.set_reply({200, "<reply>ok</reply>"});
            const PostResult r = post(kMsg, server.url("/its/path?q=1"));
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.reply, "<reply>ok</reply>");
            const auto reqs = server.requests();
            // ASSERT rather than EXPECT, because the lines below index reqs[0] and an empty vector
            // would make that undefined behaviour.
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].method, "POST");
            EXPECT_EQ(reqs[0].target, "/its/path?q=1");
            EXPECT_EQ(reqs[0].body, kMsg);
            EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(std::strlen(kMsg)));
            // Ours, in this order, among those libcurl adds.
            std::vector<std::string> ours;
            // The filter keeps the order in which the server recorded the headers. The one
            // comparison below therefore checks spelling, value and order, and that none of the
            // four is sent twice.
            for (const auto &[k, v] : reqs[0].headers)
                if (k == "Accept" || k == "Content-Type" || k == "SOAPAction" || k == "charsets")
                    ours.push_back(k + ": " + v);
            EXPECT_EQ(ours, (std::vector<std::string>{"Accept: */*", "Content-Type: text/xml",
                                                      "SOAPAction: \"urn:kmpr\"", "charsets: utf-8"}));
        });
    }
}

TEST(Http, RepliesUpToTheBufferLimitComeBackWholeOneMoreByteIsNotSent) {
    run_http_case([](const LayerDirs &) {
        HttpServer server;
        // Exactly CH_PF_HTTP_RESP_MAX bytes, the largest reply that still comes back. A terminator
        // the layer may add must not cost the reply its last byte.
        const std::string fits(CH_PF_HTTP_RESP_MAX, 'r');
        server.set_reply({200, fits});
        PostResult r = post(kMsg, server.url());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.reply.size(), fits.size());
        EXPECT_EQ(r.reply, fits);

        // One byte over the limit with status 200, so the 34 below can come only from the size and
        // not from the status.
        server.set_reply({200, fits + "x"});
        r = post(kMsg, server.url());
        EXPECT_EQ(r.rc, 34);
        EXPECT_TRUE(r.reply_null);
        // A junk non-null start value, never dereferenced. Finding nullptr afterwards proves that
        // the failing call cleared the pointer itself, so a caller may pass it to free without
        // checking rc.
        void *buf = reinterpret_cast<void *>(1);
        int len = -1;
        EXPECT_EQ(ch_pf_download_ca(server.url().c_str(), &buf, &len), 34);
        EXPECT_EQ(buf, nullptr);

        // The buffer starts over with each transfer.
        server.set_reply({200, "short"});
        // Comes right after two oversized replies. Bytes left over from them would show up here as
        // a longer reply.
        EXPECT_EQ(post(kMsg, server.url()).reply, "short");
    });
}

TEST(Http, NulInAReplyEndsThePostReplyButTheDownloadKeepsEveryByte) {
    run_http_case([](const LayerDirs &) {
        HttpServer server;
        // The length is spelled out as 4 + 1 + 4 = 9, since building the string from the literal
        // alone would stop at the NUL and leave only "head".
        const std::string bytes("head\0tail", 9);
        server.set_reply({200, bytes});
        // The post reply is handed over as a C string without a length, so the caller sees four of
        // the nine bytes.
        EXPECT_EQ(post(kMsg, server.url()).reply, "head");
        void *buf = nullptr;
        int len = 0;
        ASSERT_EQ(ch_pf_download_ca(server.url("/bundle").c_str(), &buf, &len), 0);
        ASSERT_NE(buf, nullptr);
        // Rebuilt from pointer and length, not as a C string, so that the NUL and the four bytes
        // behind it take part in the comparison.
        EXPECT_EQ(std::string(static_cast<char *>(buf), static_cast<std::size_t>(len)), bytes);
        // The downloaded buffer belongs to the caller, who releases it with free.
        std::free(buf);
        const auto reqs = server.requests();
        // The post is request 0 and the download request 1; the checks below index the second.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].method, "GET");
        EXPECT_EQ(reqs[1].target, "/bundle");
        EXPECT_EQ(reqs[1].body, "");
        EXPECT_EQ(reqs[1].header("SOAPAction"), "");
    });
}

// Only a 2xx took the message. A redirect is not followed, to this server
// or another: the message could reach a host it was not meant for.
TEST(Http, OnlyA2xxStatusIsSentForPostAndGet) {
    // The expected rc also decides the other checks of a round: with 0 there is a reply and a
    // buffer and no error line, with 34 there is neither and the line must appear.
    struct Case {
        int status;
        int rc;
    };
    // 307 and 308 matter most among the redirects, because a client that follows them repeats the
    // method and the body, which would hand the message to the new address.
    const Case cases[] = {{200, 0},  {201, 0},  {202, 0},  {204, 0},  {301, 34}, {302, 34}, {303, 34},
                          {307, 34}, {308, 34}, {400, 34}, {401, 34}, {404, 34}, {500, 34}, {503, 34}};
    run_http_case([&](const LayerDirs &) {
        // The second server is there to be left alone: its connection count must still be zero
        // after all rounds.
        HttpServer server, elsewhere;
        for (const Case &c : cases) {
            // The location is set for every status, not just for redirects. The 14 statuses with
            // two locations make 28 rounds of one post and one download.
            for (const std::string &location : {server.url("/redirect"), elsewhere.url("/taken")}) {
                // Created anew in each round, so an error line from an earlier status cannot
                // satisfy or spoil the check for this one.
                TraceCapture trace(CH_DBG_ERROR);
                // HTTP allows no body with a 204, hence the empty text. Its rc is 0, so the checks
                // below still expect a non-null reply and a non-null buffer: an empty answer is
                // not the same as none.
                server.set_reply({c.status, c.status == 204 ? "" : "text"});
                server.set_location(location);
                const std::size_t before = server.requests().size();
                const PostResult r = post(kMsg, server.url());
                EXPECT_EQ(r.rc, c.rc) << c.status;
                EXPECT_EQ(r.reply_null, c.rc != 0) << c.status;
                void *buf = nullptr;
                int len = 0;
                EXPECT_EQ(ch_pf_download_ca(server.url().c_str(), &buf, &len), c.rc) << c.status;
                EXPECT_EQ(buf == nullptr, c.rc != 0) << c.status;
                // Needs no check of rc, since free does nothing with the null pointer that a
                // refused download leaves.
                std::free(buf);
                // One request for the post and one for the download. Following a redirect back to
                // this server would add a third.
                EXPECT_EQ(server.requests().size(), before + 2) << c.status << " " << location;
                EXPECT_EQ(trace.contains("failed to perform, http status " + std::to_string(c.status)), c.rc != 0)
                    << c.status;
            }
        }
        EXPECT_EQ(elsewhere.connections(), 0);
        // A followed redirect would have left "/redirect" among the targets.
        for (const HttpRequest &req : server.requests()) EXPECT_EQ(req.target, "/");
    });
}

// A certificate the CA file does not vouch for: not sent, one trust-bundle
// download, no second try; the scheme is recognised in any case.
TEST(Http, CertificateFailuresFetchTheTrustBundleOnce) {
    // Besides the rc, a row gives the number of trust-bundle downloads expected. It is compared as
    // an absolute number, so the counter has to start from zero in each case.
    struct Case {
        Tls tls;
        const char *scheme;
        int rc;
        int downloads;
    };
    const Case cases[] = {
        {Tls::kUnknownCa, "https", 34, 1},
        {Tls::kOtherHost, "https", 34, 1},
        {Tls::kUnknownCa, "HTTPS", 34, 1},
        {Tls::kTrusted, "HTTPS", 0, 0},
        {Tls::kTrusted, "https", 0, 0},
    };
    for (const Case &c : cases) {
        run_http_case([&c](const LayerDirs &) {
            HttpServer server(c.tls);
            const std::string url = std::string(c.scheme) + server.url().substr(5);
            EXPECT_EQ(post(kMsg, url).rc, c.rc) << url;
            EXPECT_EQ(tp_control_download_calls(), c.downloads) << url;
            // A second try would need a second connection. With a rejected certificate the one
            // connection ends in the handshake, before any HTTP request, which is why the request
            // count below is 0 for those rows.
            EXPECT_EQ(server.connections(), 1) << url;
            EXPECT_EQ(server.requests().size(), c.rc == 0 ? 1u : 0u) << url;
        });
    }
}

TEST(Http, CertificateIssueIsAnHttpsUrlWithATrustCode) {
    struct Case {
        const char *url;
        CURLcode code;
        bool issue;
    };
    // Both conditions must hold. A trust code on an http URL does not count, nor does a plain
    // connection failure on https. The "httpsx" row shows that the scheme is compared up to its
    // end and not merely as a prefix.
    const Case cases[] = {
        {"https://h/", CURLE_SSL_CONNECT_ERROR, true},       {"https://h/", CURLE_SSL_CERTPROBLEM, true},
        {"https://h/", CURLE_PEER_FAILED_VERIFICATION, true}, {"HTTPS://h/", CURLE_SSL_CACERT_BADFILE, true},
        {"https://h/", CURLE_SSL_ISSUER_ERROR, true},        {"https://h/", CURLE_COULDNT_CONNECT, false},
        {"https://h/", CURLE_OK, false},                     {"http://h/", CURLE_PEER_FAILED_VERIFICATION, false},
        {"httpsx://h/", CURLE_PEER_FAILED_VERIFICATION, false},
    };
    for (const Case &c : cases) EXPECT_EQ(ch_pf_curl_is_cert_issue(c.url, c.code), c.issue) << c.url << " " << c.code;
    // A null URL is answered with false instead of being read.
    EXPECT_FALSE(ch_pf_curl_is_cert_issue(nullptr, CURLE_PEER_FAILED_VERIFICATION));
}

TEST(Http, OtherFailuresFetchNoTrustBundle) {
    run_http_case([](const LayerDirs &) {
        // Declared outside the inner block because it must outlive the server. The block ends that
        // server, so the two posts below go to a port where it no longer listens.
        int port;
        {
            HttpServer gone;
            port = gone.port();
        }
        EXPECT_EQ(post(kMsg, "http://127.0.0.1:" + std::to_string(port) + "/").rc, 34);
        // The https scheme alone is not enough to fetch a bundle: the connection fails before any
        // certificate is seen.
        EXPECT_EQ(post(kMsg, "https://127.0.0.1:" + std::to_string(port) + "/").rc, 34);
        HttpServer server(Tls::kTrusted);
        // Here the handshake succeeds and the status is the failure, so renewing the trust bundle
        // could not help.
        server.set_reply({500, ""});
        EXPECT_EQ(post(kMsg, server.url()).rc, 34);
        EXPECT_EQ(tp_control_download_calls(), 0);
    });
}

TEST(Http, OnlyHttpAndHttpsAreFollowed) {
    run_http_case([](const LayerDirs &dirs) {
        HttpServer server;
        const std::string port = std::to_string(server.port());
        // The file really exists, so the 34 below comes from the refused scheme and not from a
        // missing file.
        spit(dirs.root / "secret", "local file");
        const std::string file_url = "file://" + (dirs.root / "secret").string();
        EXPECT_EQ(post(kMsg, file_url).rc, 34);
        void *buf = nullptr;
        int len = 0;
        EXPECT_EQ(ch_pf_download_ca(file_url.c_str(), &buf, &len), 34);
        EXPECT_EQ(buf, nullptr);
        // These URLs carry the port of a live server. A client that accepted one of the schemes
        // would connect there, and the connection count below would give it away.
        for (const std::string &url : {"ftp://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/",
                                      "dict://127.0.0.1:" + port + "/"})
            EXPECT_EQ(post(kMsg, url).rc, 34) << url;
        // Has to come before the post that follows, which opens the first connection.
        EXPECT_EQ(server.connections(), 0);
        // The scheme is read without case.
        EXPECT_EQ(post(kMsg, "HTTP://127.0.0.1:" + port + "/").rc, 0);
        EXPECT_EQ(server.requests().size(), 1u);
    });
}

TEST(Http, ProxyIsUsedOnlyWhenItsHostIsGiven) {
    run_http_case([](const LayerDirs &) {
        // Three servers, each counting for itself, show which way a transfer went. The third is
        // reachable only through the environment variables set next.
        HttpServer direct, proxy, env_proxy;
        ::setenv("http_proxy", env_proxy.url().c_str(), 1);
        ::setenv("HTTPS_PROXY", env_proxy.url().c_str(), 1);

        // Zeroed first, so the fields this case does not set stay at 0.
        ch_pf_transport_cfg cfg{};
        std::strcpy(cfg.proxy_host, "127.0.0.1");
        cfg.proxy_port = proxy.port();
        // The reserved top-level name "invalid" never resolves, so rc 0 is possible only through
        // the proxy. A proxy is given the absolute URL as its target, as checked below, whereas a
        // server addressed directly sees just the path.
        EXPECT_EQ(post(kMsg, "http://backend.invalid/ch", &cfg).rc, 0);
        auto reqs = proxy.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "http://backend.invalid/ch");
        EXPECT_EQ(reqs[0].body, kMsg);

        // A port alone, or nothing: straight to the server, never the environment's proxy.
        cfg.proxy_host[0] = '\0';
        // cfg still carries the proxy's port here. With an empty host that port must be ignored.
        EXPECT_EQ(post(kMsg, direct.url("/a"), &cfg).rc, 0);
        EXPECT_EQ(post(kMsg, direct.url("/b")).rc, 0);
        char *reply = nullptr;
        // This entry point takes no settings at all, so it must reach the server directly as well.
        EXPECT_EQ(ch_pf_send_msg_http(kMsg, direct.url("/c").c_str(), &reply), 0);
        std::free(reply);
        EXPECT_EQ(direct.requests().size(), 3u);
        // Still the one request from the first post; the three later calls went past the proxy.
        EXPECT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(env_proxy.connections(), 0);
    });
}

TEST(Http, ThreadsTakeTurnsAndEachGetsItsOwnReply) {
    run_http_case([](const LayerDirs &) {
        HttpServer server(Tls::kTrusted);
        // Echoing the body ties each reply to its message, so a reply handed to the wrong thread
        // is noticed.
        server.set_handler([](const HttpRequest &req) { return HttpReply{200, "echo:" + req.body}; });
        constexpr int kThreads = 8, kEach = 4;
        std::vector<std::thread> threads;
        // One slot per thread. No two threads write the same element, so the counting needs no
        // lock, and the values are read only after the joins.
        std::vector<int> wrong(kThreads, 0);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // The padding grows with the thread number, from 0 bytes for thread 0 to 7000
                    // for thread 7. Replies mixed in a shared buffer would differ in length as
                    // well as in content.
                    const std::string msg = "<m t=\"" + std::to_string(t) + "\" i=\"" + std::to_string(i) + "\"/>" +
                                            std::string(static_cast<std::size_t>(1000 * t), 'p');
                    const PostResult r = post(msg, server.url());
                    if (r.rc != 0 || r.reply != "echo:" + msg) ++wrong[static_cast<std::size_t>(t)];
                }
            });
        for (std::thread &th : threads) th.join();
        EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
        EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
        // The server never had two requests open together, which is the effect of the mutex: eight
        // threads with four messages each are served as 32 transfers in a row.
        EXPECT_EQ(server.max_in_flight(), 1);
        // A connection per message: none is reused.
        EXPECT_EQ(server.connections(), kThreads * kEach);
    });
}

TEST(Http, PeerClosingMidUploadIsNotSentAndTheProcessCarriesOn) {
    for (Tls tls : {Tls::kNone, Tls::kTrusted}) {
        run_http_case([tls](const LayerDirs &) {
            HttpServer server(tls);
            server.set_reply({200, "fine"});
            server.drop_post(1);
            // 3 << 20 is 3,145,728 bytes, enough for the upload to be still under way when the
            // server closes the connection.
            const std::string big(3 << 20, 'b');
            const PostResult r = post(big, server.url());
            EXPECT_EQ(r.rc, 34);
            EXPECT_TRUE(r.reply_null);
            // Writing to a connection the peer has closed can raise SIGPIPE, which by default ends
            // the process. Reaching this call shows that it did not, and the reply shows that
            // nothing of the failed transfer lingers.
            const PostResult next = post(big, server.url());
            EXPECT_EQ(next.rc, 0);
            EXPECT_EQ(next.reply, "fine");
            const auto reqs = server.requests();
            // The dropped post is not recorded as a request, so index 0 is the second, complete
            // one.
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].body.size(), big.size());
        });
    }
}

// Sends a URL with user and password through four paths, namely success, a rejected certificate, a
// download and a 404, and then searches the whole trace once.
TEST(Http, TraceLinesNeverShowTheUrlPassword) {
    run_http_case([](const LayerDirs &) {
        HttpServer server, tls_server(Tls::kUnknownCa);
        TraceCapture trace;
        ch_pf_transport_cfg cfg{};
        // Turns on the most talkative output, where a password would be most likely to show.
        cfg.detail_debug = 1;
        const std::string creds = "alice:s3cr3tpw@";
        const std::string url = "http://" + creds + server.url("/p").substr(7);
        EXPECT_EQ(post(kMsg, url, &cfg).rc, 0);
        EXPECT_EQ(post(kMsg, "https://" + creds + tls_server.url("/p").substr(8), &cfg).rc, 34);
        void *buf = nullptr;
        int len = 0;
        ASSERT_EQ(ch_pf_download_ca(url.c_str(), &buf, &len), 0);
        std::free(buf);
        server.set_reply({404, ""});
        EXPECT_EQ(post(kMsg, url, &cfg).rc, 34);

        const std::string text = trace.text();
        // Guards the check for the password: if detail tracing had been off, its absence would
        // prove nothing. The next check shows the URL is still traced, with just the credentials
        // taken out.
        EXPECT_NE(text.find("CH-TRANS-DETAIL"), std::string::npos);
        EXPECT_NE(text.find("send msg to \"http://127.0.0.1:" + std::to_string(server.port()) + "/p\""),
                  std::string::npos);
        EXPECT_EQ(text.find("s3cr3tpw"), std::string::npos) << text;
        // The credentials themselves still reach the server.
        EXPECT_EQ(server.requests().at(0).header("Authorization").rfind("Basic ", 0), 0u);
    });
}

TEST(Http, CallsWithoutSettingsAreVerboseWhileDetailTracingIsOn) {
    run_http_case([](const LayerDirs &) {
        HttpServer server;
        // The second round differs from the first in the detail bit alone, so any difference in
        // output comes from that bit.
        for (int flags : {CH_DBG_TRACE, CH_DBG_TRACE | CH_DBG_DETAIL}) {
            TraceCapture trace(flags);
            char *reply = nullptr;
            // Neither this call nor the download takes settings, so the debug flags are all that
            // can make them verbose.
            EXPECT_EQ(ch_pf_send_msg_http(kMsg, server.url().c_str(), &reply), 0);
            std::free(reply);
            void *buf = nullptr;
            int len = 0;
            EXPECT_EQ(ch_pf_download_ca(server.url().c_str(), &buf, &len), 0);
            std::free(buf);
            const std::string text = trace.text();
            const bool verbose = (flags & CH_DBG_DETAIL) != 0;
            std::size_t enabled = 0;
            // Counts occurrences by searching again one character after the last hit. The expected
            // 2 is one for the post and one for the download.
            for (std::size_t at = text.find("http curl debug enable"); at != std::string::npos;
                 at = text.find("http curl debug enable", at + 1))
                ++enabled;
            EXPECT_EQ(enabled, verbose ? 2u : 0u) << flags;
            EXPECT_EQ(text.find("http data, type \"== Info\"") != std::string::npos, verbose) << flags;
        }
    });
}

TEST(Http, LayerLifecycle) {
    run_http_case(
        [](const LayerDirs &dirs) {
            HttpServer server;
            server.set_reply({200, "up"});
            // Before init: no buffer, no transfer.
            EXPECT_EQ(http_is_init, 0);
            PostResult r = post(kMsg, server.url());
            EXPECT_EQ(r.rc, 26);
            EXPECT_TRUE(r.reply_null);
            void *buf = reinterpret_cast<void *>(1);
            int len = 0;
            EXPECT_EQ(ch_pf_download_ca(server.url().c_str(), &buf, &len), 26);
            EXPECT_EQ(buf, nullptr);

            ASSERT_EQ(ch_pf_http_init(), 0);
            EXPECT_EQ(http_is_init, 1);
            // Kept to compare with the address after the second init. That call must succeed
            // without replacing the buffer, which would lose the first one.
            char *const first = resp_buf.buf;
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(ch_pf_http_init(), 0);
            EXPECT_EQ(resp_buf.buf, first);
            EXPECT_EQ(post(kMsg, server.url()).reply, "up");

            // Destroy undoes the whole start: flag, buffer and CA file go together, and a post is
            // refused with 26 just as before the first init.
            ch_pf_curl_destroy();
            EXPECT_EQ(http_is_init, 0);
            EXPECT_EQ(resp_buf.buf, nullptr);
            EXPECT_EQ(ca_file_is_created, 0);
            EXPECT_FALSE(fs::exists(dirs.ca_file()));
            EXPECT_EQ(post(kMsg, server.url()).rc, 26);

            // Starting again after destroy must create the CA file anew, not rely on a flag from
            // the first start.
            ASSERT_EQ(ch_pf_http_init(), 0);
            EXPECT_EQ(ca_file_is_created, 1);
            EXPECT_EQ(post(kMsg, server.url()).reply, "up");
            // Only the two posts made while the layer was up arrived. The three calls answered
            // with 26 never reached the server.
            EXPECT_EQ(server.requests().size(), 2u);
        },
        false, nullptr, false);
}

TEST(Http, InvalidArgumentsAreRefused) {
    run_http_case([](const LayerDirs &) {
        // Starts as junk, so the nullptr below shows that even a call refused for its arguments
        // clears the reply.
        char *reply = reinterpret_cast<char *>(1);
        ch_pf_transport_cfg cfg{};
        EXPECT_EQ(ch_pf_send_http(nullptr, "http://127.0.0.1/", &reply, &cfg), 26);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(ch_pf_send_http(kMsg, nullptr, &reply, &cfg), 26);
        EXPECT_EQ(ch_pf_send_http(kMsg, "http://127.0.0.1/", nullptr, &cfg), 26);
        int len = 0;
        void *buf = nullptr;
        EXPECT_EQ(ch_pf_download_ca(nullptr, &buf, &len), 26);
        EXPECT_EQ(ch_pf_download_ca("http://127.0.0.1/", nullptr, &len), 26);
        // An unterminated proxy host is refused, not read past.
        HttpServer server;
        // Fills the array to its last byte and leaves no room for a terminator. Code that used it
        // as a C string would run on into the fields behind it.
        std::memset(cfg.proxy_host, 'h', sizeof cfg.proxy_host);
        EXPECT_EQ(ch_pf_send_http(kMsg, server.url().c_str(), &reply, &cfg), 26);
        EXPECT_EQ(server.connections(), 0);
    });
}

// Slices of the DETAIL dump: (bytes, expected lines).
TEST(Http, LongBufferDumpSlicesAtHundredBytesAndStopsAtNul) {
    // The length is passed separately from the bytes and need not match them: the "abcdef" row
    // passes 3 and expects "abc".
    struct Case {
        std::string bytes;
        int len;
        std::vector<std::string> lines;
    };
    const std::string a100(100, 'a'), b(37, 'b');
    // 50 + 1 + 69 = 120 bytes. The first slice covers bytes 0 to 99 but prints only up to the NUL,
    // so its 49 trailing y are not shown. The second slice starts at byte 100 regardless and
    // prints the remaining 20.
    std::string with_nul = std::string(50, 'x') + '\0' + std::string(69, 'y');
    // Length 0 still gives one line, an empty one, while a negative length gives none. 237 bytes
    // give slices of 100, 100 and 37.
    const Case cases[] = {
        {"", 0, {""}},
        {"abc", 3, {"abc"}},
        {"abcdef", 3, {"abc"}},
        {a100, 100, {a100}},
        {a100 + b, 137, {a100, b}},
        {a100 + a100 + b, 237, {a100, a100, b}},
        {with_nul, 120, {std::string(50, 'x'), std::string(20, 'y')}},
        {"ignored", -1, {}},
    };
    run_http_case(
        [&](const LayerDirs &) {
            for (const Case &c : cases) {
                std::vector<std::string> got;
                {
                    TraceCapture trace(CH_DBG_DETAIL);
                    ch_pf_http_long_buf_dump(c.bytes.data(), c.len);
                    const std::string text = trace.text();
                    const std::string mark = "], dump:\"";
                    // Each dump line holds the marker, then the slice, then a quote and a line
                    // end. Cutting between the two collects the slices in trace order.
                    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
                        const std::size_t start = at + mark.size();
                        got.push_back(text.substr(start, text.find("\"\n", start) - start));
                    }
                }
                // Comparing whole vectors also catches an extra, missing or misplaced slice.
                EXPECT_EQ(got, c.lines) << c.len;
            }
        },
        false, nullptr, false);
}

}  // namespace
