#include "pam_harness.h"

extern "C" {
#include <libpamtest.h>  // (declares its functions without C linkage)
}
#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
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

std::string failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

bool make_dirs(const std::string &path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

// A tmpfs over /tmp would hide a build tree that lives under /tmp (a CI
// checkout may), and with it the module Linux-PAM loads after the mount:
// bind the module's folder back from the old /tmp, reached through old_tmp.
std::string keep_module_folder(int old_tmp) {
    const std::string dir = std::string(KYO_MODULE_PATH).substr(0, std::string(KYO_MODULE_PATH).rfind('/'));
    if (dir.rfind("/tmp/", 0) != 0) return "";
    const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + dir.substr(4);
    if (!make_dirs(dir)) return failed("mkdir module folder");
    if (::mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind module folder");
    return "";
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return out.good();
}

}  // namespace

const char *module_path() { return KYO_MODULE_PATH; }

std::string enter_private_paths(const std::string &passdb_line) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount /");
    ::mkdir("/var/log", 0755);
    const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp < 0) return failed("open /tmp");
    for (const char *dir : {"/tmp", "/var/log"}) {
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0) return failed(dir);
    }
    const std::string kept = keep_module_folder(old_tmp);
    ::close(old_tmp);
    if (!kept.empty()) return kept;
    if (::mkdir(kServiceDir, 0755) != 0) return failed(kServiceDir);
    std::string kyo, matrix;
    for (const char *type : {"auth", "account", "password", "session"}) {
        kyo += std::string(type) + " required " + module_path() + "\n";
        matrix += std::string(type) + " required " + PAM_MATRIX_MODULE + " passdb=/tmp/passdb\n";
    }
    if (!write_file(std::string(kServiceDir) + "/" + kService, kyo) ||
        !write_file(std::string(kServiceDir) + "/" + kMatrixService, matrix) ||
        // Linux-PAM reads "other" too, and complains when it is missing.
        !write_file(std::string(kServiceDir) + "/other", matrix) ||
        !write_file("/tmp/passdb", passdb_line + "\n"))
        return failed("service files");
    ::setenv("PAM_WRAPPER_SERVICE_DIR", kServiceDir, 1);
    return "";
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

int login(const char *user, const char *password, const char *service) {
    const char *answers[] = {password, nullptr};
    pamtest_conv_data conv{};
    conv.in_echo_off = answers;
    pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, PAM_SUCCESS)};
    run_pamtest(service, user, &conv, tests, nullptr);
    return tests[0].op_rv;
}

int login_with(const char *user, ConvFn conv) {
    pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, PAM_SUCCESS)};
    // (libpamtest's run_pamtest_conv macro does not expand.)
    _pamtest_conv(kService, user, conv, nullptr, tests, 1, nullptr);
    return tests[0].op_rv;
}

// Linux-PAM reads its service files through pam_wrapper, which must be
// preloaded: the program starts itself again with it in place.
void restart_with_pam_wrapper(char **argv) {
    const char *on = std::getenv("PAM_WRAPPER");
    if (on != nullptr && std::string(on) == "1") return;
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
}

}  // namespace kyo::test
