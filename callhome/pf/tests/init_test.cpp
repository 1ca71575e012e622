// Start of the platform layer, against the shared library. This program
// defines ch_pf_http_init itself, so the library's call reaches this
// definition, which fails on demand or passes on to the library's own.
#include <wob/ch_pf_config.h>
#include <wob/ch_pf_http.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qel/qel_ppm.h>
#include <tp/tp_control.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace {

int g_http_result = 0;  // 0: the library's own start
int g_http_calls = 0;

}  // namespace

extern "C" int ch_pf_http_init(void) {
    ++g_http_calls;
    if (g_http_result != 0) return g_http_result;
    using Init = int (*)(void);
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "ch_pf_http_init"));
    return real == nullptr ? -1 : real();
}

namespace {

namespace fs = std::filesystem;

class PlatformInit : public ::testing::Test {
protected:
    // Each case in a child with its own layer root and trust-pool store.
    void in_child(const std::function<void()> &fn) {
        const auto r = qel::test::run_in_child([&] {
            ASSERT_EQ(qel_ppm_set_string("wob.pf.root", dir_.path().c_str()), 0);
            tp_control_set_store(store().c_str());
            fn();
        });
        EXPECT_TRUE(r.ok()) << qel::test::describe(r);
        output_ = r.output;
    }
    fs::path store() const { return dir_ / "store"; }
    qel::test::TempDir dir_{"wob_pf_init"};
    std::string output_;
};

TEST_F(PlatformInit, StartsHttpThenTheTrustPool) {
    in_child([&] {
        EXPECT_EQ(ch_pf_init(), 0);
        EXPECT_EQ(g_http_calls, 1);
        EXPECT_EQ(http_is_init, 1);
        EXPECT_TRUE(fs::is_directory(store()));
        EXPECT_TRUE(fs::is_directory(dir_ / "software/dapo/QX"));
    });
}

TEST_F(PlatformInit, StopsAtAnHttpFailure) {
    for (int rc : {1, 2}) {
        in_child([&] {
            g_http_result = rc;
            EXPECT_EQ(ch_pf_init(), rc);
            EXPECT_FALSE(fs::exists(store()));  // the trust pool was not started
        });
        EXPECT_NE(output_.find("Fail to init http, rc " + std::to_string(rc)), std::string::npos)
            << output_;
    }
}

TEST_F(PlatformInit, TrustPoolFailureGivesOne) {
    std::ofstream(store()) << "a file where the store should be";
    in_child([&] {
        EXPECT_EQ(ch_pf_init(), 1);
        EXPECT_EQ(http_is_init, 1);
    });
    EXPECT_NE(output_.find("Fail to init tp, rc 1"), std::string::npos) << output_;
}

}  // namespace
