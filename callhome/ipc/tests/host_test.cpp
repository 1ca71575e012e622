// A host process as users build one: it links libwob and libwob_pf, and the
// platform's trust-pool library only to place its store, nothing of the
// libraries' insides. Call-home starts in a child (it has no stop) and the
// client requests reach the real signature engine.
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qel/qel_ppm.h>
#include <tp/tp_control.h>
#include <wob/ch_ds.h>
#include <wob/ch_lib.h>
#include <wob/ch_trace.h>

#include "http_server.h"
#include "shm_root.h"
#include "signing_key.h"
#include "smtp_sink.h"
#include "test_support.h"
#include "trace_capture.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The line of text that holds position at.
std::string line_around(const std::string &text, std::size_t at) {
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// Fails for each place a password shows in what the service wrote: its
// standard output, the files below its root (the debug file among them, not
// the stored configuration) and its trace buffers.
void expect_no_password(const qel::test::ChildResult &r, const fs::path &root, const qel::test::ShmRoot &shm,
                        const std::vector<std::string> &passwords) {
    std::vector<std::pair<std::string, std::string>> written{{"stdout", r.output}};
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path() != root / "ch_config")
            written.emplace_back(e.path().string(), slurp(e.path()));
    const std::vector<std::string> buffers = shm.entries();
    EXPECT_FALSE(buffers.empty());
    for (const std::string &name : buffers) written.emplace_back(name, slurp(shm.path(name)));
    for (const auto &[where, text] : written)
        for (const std::string &pw : passwords)
            for (std::size_t at = text.find(pw); at != std::string::npos; at = text.find(pw, at + 1))
                ADD_FAILURE() << where << ": " << line_around(text, at);
}

std::size_t count_of(const std::string &text, const std::string &line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Waits until the file holds every line (one named twice, twice), or the
// deadline passes; its text.
std::string wait_for_lines(const fs::path &file, const std::vector<std::string> &lines,
                           std::chrono::steady_clock::time_point end) {
    const auto has_all = [&](const std::string &text) {
        for (const std::string &line : lines)
            if (count_of(text, line) < static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)))
                return false;
        return true;
    };
    std::string text = slurp(file);
    while (!has_all(text) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text = slurp(file);
    }
    return text;
}

constexpr const char *kRootStart = "<ds:DiagnosticSignatures xmlns:ds=\"urn:ds\">";
constexpr const char *kRootEnd = "</ds:DiagnosticSignatures>";

// A signature document signed with a key made now: no key built into
// libwob can verify it.
std::string signed_document() {
    const wob::pf::test::SigningKey key(2048);
    const std::string body = "<ds:SignatureID>7</ds:SignatureID><ds:SignatureName>host</ds:SignatureName>"
                             "<ds:Version>1.0</ds:Version>";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kRootStart + "<ds:DigitallySigned>" +
           key.sign(kRootStart + body + kRootEnd) + "</ds:DigitallySigned>" + body + kRootEnd + "\n";
}

TEST(Host, StartsCallHomeAndReachesTheSignatureEngine) {
    qel::test::TempDir dir{"wob_ds_host"};
    const std::string doc = signed_document();
    const auto r = qel::test::run_in_child([&] {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        ASSERT_EQ(qel_ppm_set_string("wob.pf.root", dir.path().c_str()), 0);
        tp_control_set_store((dir / "store").c_str());
        ASSERT_EQ(ch_lib_start(), 0u);
        // The thread names itself once it runs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (qel::test::thread_names().count("Call Home DS") == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(qel::test::thread_names().count("Call Home DS"));

        bool enabled = false;
        EXPECT_EQ(ch_lib_ds_get_global_status(&enabled), 0u);  // 3001
        EXPECT_TRUE(enabled);
        EXPECT_EQ(ch_lib_ds_set_global_status(false), 0u);  // 3201
        EXPECT_EQ(ch_lib_ds_set_global_status(false), 4u);   // unchanged
        EXPECT_EQ(ch_lib_ds_get_global_status(&enabled), 0u);
        EXPECT_FALSE(enabled);
        EXPECT_EQ(ch_lib_ds_deinstall("12345678"), 1017u);  // 4008

        std::ofstream(dir / "7.ds", std::ios::binary) << doc;
        EXPECT_EQ(ch_ds_load_file((dir / "7.ds").c_str()), 1032);
        ds_base_info_t *array = nullptr;
        uint32_t count = 5;
        EXPECT_EQ(ch_lib_ds_get_all_ds_base_info(&array, &count), 0u);
        EXPECT_EQ(count, 0u);
        std::free(array);
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

std::string basic_credentials(const std::string &user_password) {
    std::string out(4 * ((user_password.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(user_password.data()),
                                  static_cast<int>(user_password.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
}

// Every destination may carry user-info: an HTTP address, the proxy, a mail
// server. None of their passwords reaches a trace line, the debug file or a
// trace buffer, while each is still handed to its server and kept in the
// stored configuration as written; nor do they when libcurl refuses the proxy
// and names it in its own texts, or when an address is refused for what
// stands before its scheme. A comma in the proxy's or a mail server's
// password is part of it. A line about an address whose query holds an '@'
// names the host it went to.
TEST(Host, NoTraceOrLogShowsTheDestinationsPasswords) {
    qel::test::ShmRoot shm;
    qel::test::TempDir dir{"wob_host_pw"};
    const std::string passwords[] = {"s3cretPW", "pr0xyPW", "ma1lPW"};
    // Parts of passwords that hold a comma: the proxy read at start (replaced
    // later, so not stored), the one set after start, the mail server.
    const std::string comma_parts[] = {"Summer9", "Winter7", "Autumn3", "Mail1pw"};
    // Passwords led by digits, which libcurl reads as a port and a path
    // ("localhost", port 12: no resolver is asked, and the connection is
    // refused), with a scheme and without; the last proxy is the one stored.
    const std::string digit_led = "http://localhost:12/" + passwords[0] + "@127.0.0.1:8080/ok";
    const std::string failing[] = {"ftp://puser:" + passwords[1] + "@127.0.0.1",
                                   "puser:" + passwords[1] + "@127.0.0.1:70000",
                                   "puser:" + passwords[1] + " x@127.0.0.1",
                                   "localhost:12/" + passwords[1] + "@127.0.0.1:3128",
                                   "localhost:34/x/" + passwords[1] + "@127.0.0.1",
                                   "http://localhost:34/" + passwords[1] + "@127.0.0.1"};
    const auto r = qel::test::run_in_child([&] {
        // The servers' threads start in the child, which then starts its own.
        wob::pf::test::SmtpSink sink;
        ASSERT_TRUE(sink.started());
        wob::pf::test::HttpServer proxy;
        const std::string addr = "http://user:" + passwords[0] + "@backend.invalid/ok";
        const std::string proxy_user = "puser:Autumn3," + passwords[1];
        const std::string proxy_host = "http://" + proxy_user + "@127.0.0.1:" + std::to_string(proxy.port());
        const std::string mail_server = "muser:Mail1pw," + passwords[2] + "@" + sink.server();
        const std::string query_addr = "http://127.0.0.1:" + std::to_string(proxy.port()) +
                                       "/submit?contact=ops@example.org";
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        ASSERT_EQ(qel_ppm_set_string("wob.pf.root", dir.path().c_str()), 0);
        tp_control_set_store((dir / "store").c_str());
        fs::create_directories(dir / "var/log");
        // The mail server and a first proxy come from the stored document,
        // read at start-up.
        std::ofstream("ch_config") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<call_home_nvconfig>\n"
                                      "<http_proxy_addr>puser:Summer9,Winter7@127.0.0.1</http_proxy_addr>\n"
                                      "<contact_email>ops@example.org</contact_email>\n<mail_server priority=\"1\">"
                                   << mail_server << "</mail_server>\n</call_home_nvconfig>\n";
        wob::test::name_time_zone();  // before the service's threads write trace lines
        ch_set_debug_flag(CH_DBG_DETAIL | CH_DBG_TRACE | CH_DBG_ERROR);
        // Failed HTTP rounds follow one another at once.
        ASSERT_EQ(qel_ppm_set_integer("wob.notify.pause.percent", 0), 0);
        ASSERT_EQ(ch_lib_start(), 0u);
        ASSERT_EQ(ch_lib_set_http_proxy(proxy_host.c_str(), proxy.port()), 0u);
        ASSERT_EQ(ch_lib_set_service_status(1), 0u);
        ASSERT_EQ(ch_lib_add_profile("ops"), 0u);
        ASSERT_EQ(ch_lib_set_profile_transport_method("ops", 3), 0u);
        ASSERT_EQ(ch_lib_set_profile_addr("ops", true, 2, addr.c_str()), 0u);
        ASSERT_EQ(ch_lib_set_profile_addr("ops", true, 1, "noc@example.org"), 0u);
        for (const char *lead : {" ", "\t"}) EXPECT_EQ(ch_lib_set_profile_addr("ops", true, 2, (lead + addr).c_str()), 26u);
        EXPECT_EQ(ch_lib_set_profile_addr("ops", true, 2, ("h_" + addr).c_str()), 26u);
        char shown[65] = "";
        uint16_t port = 0;
        ASSERT_EQ(ch_lib_get_http_proxy(shown, &port), 0u);
        ASSERT_EQ(ch_lib_save_nvconfig(), 0u);
        ASSERT_EQ(ch_lib_ondemand_send_event_msg("inventory", "delta", "", "ops"), 0u);
        // HTTP delivery ends before mail starts: both are done once the mail is in.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sink.mails().empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(sink.mails().size(), 1u);
        const auto reqs = proxy.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "http://backend.invalid/ok");
        EXPECT_EQ(reqs[0].header("Authorization").rfind("Basic ", 0), 0u);
        EXPECT_EQ(reqs[0].header("Proxy-Authorization"), basic_credentials(proxy_user));
        // The lines are there, each destination shown without its user-info;
        // the mail's own line follows the sink's receipt, so it is waited for.
        // Proxies libcurl refuses, each named in its error text and its
        // trace, and ones whose password begins with digits; the HTTP address
        // is one such too. The message still goes by mail.
        ASSERT_EQ(ch_lib_set_rate_limit(60), 0u);
        ASSERT_EQ(ch_lib_set_profile_addr("ops", false, 2, addr.c_str()), 0u);
        ASSERT_EQ(ch_lib_set_profile_addr("ops", true, 2, digit_led.c_str()), 0u);
        const auto sent_by_mail = [&] {
            const std::size_t mails = sink.mails().size();
            ASSERT_EQ(ch_lib_ondemand_send_event_msg("inventory", "delta", "", "ops"), 0u);
            while (sink.mails().size() == mails && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(sink.mails().size(), mails + 1);
        };
        for (const std::string &form : failing) {
            ASSERT_EQ(ch_lib_set_http_proxy(form.c_str(), proxy.port()), 0u);
            ASSERT_EQ(ch_lib_save_nvconfig(), 0u);  // the stored document is traced too
            ASSERT_NO_FATAL_FAILURE(sent_by_mail()) << form;
        }
        // An address with a port and an '@' in its query, through the last
        // proxy, which refuses.
        ASSERT_EQ(ch_lib_set_profile_addr("ops", false, 2, digit_led.c_str()), 0u);
        ASSERT_EQ(ch_lib_set_profile_addr("ops", true, 2, query_addr.c_str()), 0u);
        ASSERT_NO_FATAL_FAILURE(sent_by_mail());
        EXPECT_EQ(proxy.requests().size(), 1u);
        const std::vector<std::string> masked_lines = {"Send msg succeed, url \"http://backend.invalid/ok\"",
                                                       "Send succeed with mail server \"" + sink.server() + "\"",
                                                       "Send msg failed, url \"http://127.0.0.1:***@example.org\"",
                                                       "<http_proxy_addr>127.0.0.1</http_proxy_addr>",
                                                       "<http_proxy_addr>http://127.0.0.1:" +
                                                           std::to_string(proxy.port()) + "</http_proxy_addr>",
                                                       "<mail_server priority=\"1\">" + sink.server() + "</mail_server>",
                                                       "Get nvconfig string as", "Input nvconfig string:",
                                                       "addr  http://backend.invalid/ok",
                                                       "addr \thttp://backend.invalid/ok",
                                                       "addr h_http://backend.invalid/ok",
                                                       "dump:\"Unsupported proxy scheme for 'ftp://127.0.0.1'\"",
                                                       "dump:\"Unsupported proxy syntax in '127.0.0.1:70000'\"",
                                                       "dump:\"Unsupported proxy syntax in '127.0.0.1'\"",
                                                       "Set http proxy, addr localhost:***@127.0.0.1:3128, port",
                                                       "Set http proxy as addr \"localhost:***@127.0.0.1:3128\"",
                                                       "<http_proxy_addr>localhost:***@127.0.0.1:3128</http_proxy_addr>",
                                                       "request \"POST\", url \"http://localhost:***@127.0.0.1:8080/ok\"",
                                                       "Set http proxy as addr \"http://localhost:***@127.0.0.1\"",
                                                       "<http_proxy_addr>http://localhost:***@127.0.0.1</http_proxy_addr>"};
        const std::string log = wait_for_lines(dir / "var/log/callhome.log", masked_lines, end);
        for (const std::string &line : masked_lines) EXPECT_NE(log.find(line), std::string::npos) << line;
    });
    // A line that is missing may be one shown unmasked: the scan below says.
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    const std::string stored = slurp(dir / "ch_config");
    for (const std::string &pw : passwords) EXPECT_NE(stored.find(pw), std::string::npos) << pw;
    for (const std::string &element :
         {"<profile_http_addr_list>" + digit_led + ",</profile_http_addr_list>",
          "<mail_server priority=\"1\">muser:Mail1pw," + passwords[2] + "@127.0.0.1:",
          "<http_proxy_addr>" + failing[std::size(failing) - 1] + "</http_proxy_addr>"})
        EXPECT_NE(stored.find(element), std::string::npos) << element;
    std::vector<std::string> hidden(std::begin(passwords), std::end(passwords));
    hidden.insert(hidden.end(), std::begin(comma_parts), std::end(comma_parts));
    expect_no_password(r, dir.path(), shm, hidden);
}

// A user name may hold an '@' (written %40 in the address): libcurl's lines
// naming the user it authenticates as, to the server and to the proxy, show
// the one it sent, whole, while neither password shows anywhere.
TEST(Host, AuthLinesShowTheUserWhole) {
    qel::test::ShmRoot shm;
    qel::test::TempDir dir{"wob_host_auth"};
    const std::string passwords[] = {"s3cretPW", "pr0xyPW"};
    const auto r = qel::test::run_in_child([&] {
        using wob::pf::test::HttpReply;
        using wob::pf::test::HttpRequest;
        const std::string server_auth = basic_credentials("ops@example.org:" + passwords[0]);
        const std::string proxy_auth = basic_credentials("proxyuser@corp.example:" + passwords[1]);
        // Each peer asks for Basic auth until the request carries what it expects.
        wob::pf::test::HttpServer server, proxy;
        const auto asks = [&](const HttpRequest &req) {
            if (req.header("Authorization") != server_auth)
                return HttpReply{401, "", {{"WWW-Authenticate", "Basic realm=\"backend\""}}};
            return HttpReply{200, "<reply>ok</reply>"};
        };
        server.set_handler(asks);
        proxy.set_handler([&](const HttpRequest &req) {
            if (req.header("Proxy-Authorization") != proxy_auth)
                return HttpReply{407, "", {{"Proxy-Authenticate", "Basic realm=\"corp\""}}};
            return asks(req);
        });
        const std::string addr = "http://ops%40example.org:" + passwords[0] + "@127.0.0.1:" +
                                 std::to_string(server.port()) + "/ok";
        const std::string proxy_host = "http://proxyuser%40corp.example:" + passwords[1] + "@127.0.0.1";
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        ASSERT_EQ(qel_ppm_set_string("wob.pf.root", dir.path().c_str()), 0);
        tp_control_set_store((dir / "store").c_str());
        fs::create_directories(dir / "var/log");
        wob::test::name_time_zone();  // before the service's threads write trace lines
        ch_set_debug_flag(CH_DBG_DETAIL | CH_DBG_TRACE | CH_DBG_ERROR);
        ASSERT_EQ(ch_lib_start(), 0u);
        ASSERT_EQ(ch_lib_set_service_status(1), 0u);
        ASSERT_EQ(ch_lib_set_contact_email("ops@example.org"), 0u);
        ASSERT_EQ(ch_lib_add_profile("ops"), 0u);
        ASSERT_EQ(ch_lib_set_profile_transport_method("ops", 2), 0u);
        ASSERT_EQ(ch_lib_set_profile_addr("ops", true, 2, addr.c_str()), 0u);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto delivered = [&](const wob::pf::test::HttpServer &peer) {
            while (peer.requests().empty() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(peer.requests().size(), 1u);
        };
        // Straight to the server, then through the proxy.
        ASSERT_EQ(ch_lib_ondemand_send_event_msg("inventory", "delta", "", "ops"), 0u);
        ASSERT_NO_FATAL_FAILURE(delivered(server));
        EXPECT_EQ(server.requests()[0].header("Authorization"), server_auth);
        ASSERT_EQ(ch_lib_set_http_proxy(proxy_host.c_str(), proxy.port()), 0u);
        ASSERT_EQ(ch_lib_save_nvconfig(), 0u);
        ASSERT_EQ(ch_lib_ondemand_send_event_msg("inventory", "delta", "", "ops"), 0u);
        ASSERT_NO_FATAL_FAILURE(delivered(proxy));
        EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), proxy_auth);
        EXPECT_EQ(proxy.requests()[0].header("Authorization"), server_auth);
        // libcurl writes each user decoded; each message was sent.
        const std::string sent = "Send msg succeed, url \"http://127.0.0.1:" + std::to_string(server.port()) + "/ok\"";
        const std::vector<std::string> lines = {"dump:\"Server auth using Basic with user 'ops@example.org'",
                                                "dump:\"Server auth using Basic with user 'ops@example.org'",
                                                "dump:\"Proxy auth using Basic with user 'proxyuser@corp.example'",
                                                sent, sent, "<http_proxy_addr>http://127.0.0.1</http_proxy_addr>"};
        const std::string log = wait_for_lines(dir / "var/log/callhome.log", lines, end);
        for (const std::string &line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
        EXPECT_EQ(count_of(log, sent), 2u);
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    // The DETAIL trace on standard output has the same lines.
    for (const char *line : {"dump:\"Server auth using Basic with user 'ops@example.org'",
                             "dump:\"Proxy auth using Basic with user 'proxyuser@corp.example'"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line;
    expect_no_password(r, dir.path(), shm, {std::begin(passwords), std::end(passwords)});
}

}  // namespace
