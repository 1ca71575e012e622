// How an HTTP case runs: in a child process (the layer starts once per
// process) with its own "wob.pf.root", working directory and no proxy
// variables, optionally trusting the test CA through the CA file.
#pragma once

#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <gtest/gtest.h>
#include <qel/qel_ppm.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "http_server.h"
#include "test_support.h"
#include "trace_capture.h"

namespace wob::pf::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path &p, const std::string &bytes, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

struct LayerDirs {
    fs::path root;
    fs::path work() const { return root / "software/dapo/QX"; }
    fs::path ca_file() const { return work() / "call_home_ca"; }
};

// Prepares the child's directories; prepare runs before ch_pf_http_init
// (with trust_ca the CA file already holds the test CA), body after it.
inline void run_http_case(const std::function<void(const LayerDirs &)> &body, bool trust_ca = true,
                          const std::function<void(const LayerDirs &)> &prepare = nullptr,
                          bool init = true) {
    const auto r = qel::test::run_in_child([&] {
        qel::test::TempDir root("wobhttp"), cwd("wobcwd");
        const LayerDirs dirs{root.path()};
        ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
        for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        ASSERT_EQ(qel_ppm_set_string("wob.pf.root", root.path().c_str()), 0);
        if (trust_ca) {
            fs::create_directories(dirs.work());
            spit(dirs.ca_file(), TestPki::get().ca_pem());
        }
        if (prepare) prepare(dirs);
        if (init) {
            ASSERT_EQ(ch_pf_http_init(), 0);
        }
        body(dirs);
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    // The child leaves with _exit: a sanitizer report would not change its status.
    for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
        EXPECT_EQ(r.output.find(report), std::string::npos) << qel::test::describe(r);
}

using wob::test::TraceCapture;

// A POST through the layer: result code and reply ("" when none).
struct PostResult {
    int rc;
    std::string reply;
    bool reply_null;
};

inline PostResult post(const std::string &msg, const std::string &url, const ch_pf_transport_cfg *cfg = nullptr) {
    ch_pf_transport_cfg none{};
    char *reply = reinterpret_cast<char *>(1);
    const int rc = ch_pf_send_http(msg.c_str(), url.c_str(), &reply, cfg != nullptr ? cfg : &none);
    PostResult r{rc, reply != nullptr ? reply : "", reply == nullptr};
    std::free(reply);
    return r;
}

}  // namespace wob::pf::test
