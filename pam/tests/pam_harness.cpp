#include "pam_harness.h"

#include <gtest/gtest.h>
extern "C" {
#include <libpamtest.h>  // (declares its functions without C linkage)
}
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kyo::test {

namespace {

constexpr const char *kServiceDir = "/tmp/pam_services";

void mount_tmpfs(const char *dir) {
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=1777"), 0) << dir << ": " << std::strerror(errno);
}

}  // namespace

const char *module_path() { return KYO_MODULE_PATH; }

void enter_private_paths() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    mount_tmpfs("/tmp");
    ::mkdir("/var/log", 0755);
    mount_tmpfs("/var/log");
    ASSERT_EQ(::mkdir(kServiceDir, 0755), 0);
    std::ofstream service(std::string(kServiceDir) + "/" + kService);
    for (const char *type : {"auth", "account", "password", "session"})
        service << type << " required " << module_path() << "\n";
    service.close();
    ASSERT_TRUE(service.good());
    ::setenv("PAM_WRAPPER_SERVICE_DIR", kServiceDir, 1);
}

void set_debug_switch(bool on) {
    if (on) {
        std::ofstream(kSwitchPath).put('1');
    } else {
        ::unlink(kSwitchPath);
    }
}

std::string read_log() {
    std::ifstream in(kLogPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int login(const char *user, const char *password) {
    const char *answers[] = {password, nullptr};
    pamtest_conv_data conv{};
    conv.in_echo_off = answers;
    pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, PAM_SUCCESS)};
    run_pamtest(kService, user, &conv, tests, nullptr);
    return tests[0].op_rv;
}

int login_with(const char *user, ConvFn conv) {
    pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, PAM_SUCCESS)};
    // (libpamtest's run_pamtest_conv macro does not expand.)
    _pamtest_conv(kService, user, conv, nullptr, tests, 1, nullptr);
    return tests[0].op_rv;
}

}  // namespace kyo::test

// Linux-PAM reads its service files through pam_wrapper, which must be
// preloaded: the program starts itself again with it in place.
int main(int argc, char **argv) {
    const char *on = std::getenv("PAM_WRAPPER");
    if (on == nullptr || std::string(on) != "1") {
        std::string preload = PAM_WRAPPER_LIBRARY;
        if (const char *old = std::getenv("LD_PRELOAD")) preload += std::string(":") + old;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::setenv("PAM_WRAPPER", "1", 1);
        // Deep binding and the sanitizers' interceptors do not mix (this
        // pam_wrapper build reads the second name).
        ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        std::string asan = "verify_asan_link_order=0";
        if (const char *old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
