// Files put in place through a temporary copy, and the sweep that removes
// the copies of writers killed before their rename.
#include "common/fd_io.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "test_support.h"

// Seams through --wrap: readdir can hide the entries' types, as some file
// systems do; fsync can hold a save with its copy written.
namespace {
bool g_hide_types = false;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_hold = false, g_held = false;
}  // namespace

// Visible: in the sanitizer builds a shared library refers to them too.
#define WRAP extern "C" __attribute__((visibility("default")))
extern "C" struct dirent *__real_readdir(DIR *d);
extern "C" int __real_fsync(int fd);
WRAP struct dirent *__wrap_readdir(DIR *d) {
    struct dirent *e = __real_readdir(d);
    if (e != nullptr && g_hide_types) e->d_type = DT_UNKNOWN;
    return e;
}
WRAP int __wrap_fsync(int fd) {
    std::unique_lock<std::mutex> lock(g_mu);
    if (g_hold) {
        g_held = true;
        g_cv.notify_all();
        g_cv.wait(lock, [] { return !g_hold; });
    }
    lock.unlock();
    return __real_fsync(fd);
}

namespace {

namespace fs = std::filesystem;

bool is_cfg(std::string_view name) { return name == "cfg"; }

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path &p) { std::ofstream(p) << "copy"; }

std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

std::string temp_of(long pid, unsigned long n) { return ".cfg." + std::to_string(pid) + "." + std::to_string(n); }

class FdIo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd_, 0);
    }
    void TearDown() override { ::close(dir_fd_); }
    qel::test::TempDir dir_{"wob_fd_io"};
    int dir_fd_ = -1;
};

// A process restarted with its predecessor's pid (a container's first
// process) finds the names its own counter gives already taken by copies the
// predecessor left: each save still works, and the sweep removes them.
TEST_F(FdIo, CopiesOfAPredecessorWithThisPidNeitherBlockSavesNorStay) {
    const long self = ::getpid();
    for (unsigned n = 0; n < 300; ++n) put(dir_ / temp_of(self, n));
    ASSERT_EQ(wob::replace_file(dir_fd_, "cfg", "new", 0600), wob::Replaced::kDone);
    EXPECT_EQ(slurp(dir_ / "cfg"), "new");
    // The save's name: the first this process's counter gave in this test.
    unsigned used = 0;
    while (fs::exists(dir_ / temp_of(self, used))) ++used;
    ASSERT_LT(used, 300u);

    wob::remove_stale_temps(dir_fd_, is_cfg);
    std::set<std::string> left{"cfg"};
    for (unsigned n = 0; n < used; ++n) left.insert(temp_of(self, n));  // names this process had passed
    EXPECT_EQ(names_in(dir_.path()), left);
}

// The sweep, with the entries' types told and hidden: a reaped writer's and
// a zombie's copies go, and so do names with this pid that the process has
// not used; a live writer's stay, another process's or a thread's of this
// one held inside its save, and so does what is no regular file.
TEST_F(FdIo, SweepRemovesTheCopiesOfWritersThatAreGone) {
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "types hidden" : "types told");
        const auto exiting_child = [] {
            const pid_t pid = fork();
            if (pid == 0) _exit(0);
            return pid;
        };
        const pid_t reaped = exiting_child(), zombie = exiting_child();
        ASSERT_GT(reaped, 0);
        ASSERT_GT(zombie, 0);
        ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
        int hold[2];
        ASSERT_EQ(pipe(hold), 0);
        const pid_t live = fork();
        ASSERT_GE(live, 0);
        if (live == 0) {
            close(hold[1]);
            char c;
            _exit(read(hold[0], &c, 1) < 0 ? 1 : 0);
        }
        close(hold[0]);
        // The zombie is one once its state says so.
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

        const long self = ::getpid();
        const std::set<std::string> gone = {temp_of(reaped, 0), temp_of(zombie, 3), temp_of(self, 4000000000u)};
        const std::set<std::string> kept = {temp_of(live, 1), ".other." + std::to_string(reaped) + ".0"};
        for (const auto &name : gone) put(dir_ / name);
        for (const auto &name : kept) put(dir_ / name);
        fs::create_symlink(dir_ / "cfg", dir_ / temp_of(reaped, 9));
        fs::create_directory(dir_ / temp_of(reaped, 8));

        // A save of this process held with its copy written.
        const std::set<std::string> before = names_in(dir_.path());
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_hold = true;
            g_held = false;
        }
        wob::Replaced saved = wob::Replaced::kCreateFailed;
        std::thread writer([&] { saved = wob::replace_file(dir_fd_, "cfg", "held", 0600); });
        {
            std::unique_lock<std::mutex> lock(g_mu);
            g_cv.wait(lock, [] { return g_held; });
        }
        std::set<std::string> own_copy = names_in(dir_.path());
        for (const auto &name : before) own_copy.erase(name);
        ASSERT_EQ(own_copy.size(), 1u);

        g_hide_types = hidden;
        wob::remove_stale_temps(dir_fd_, is_cfg);
        g_hide_types = false;
        const std::set<std::string> after = names_in(dir_.path());
        for (const auto &name : gone) EXPECT_EQ(after.count(name), 0u) << name;
        for (const auto &name : kept) EXPECT_EQ(after.count(name), 1u) << name;
        EXPECT_EQ(after.count(*own_copy.begin()), 1u);
        EXPECT_TRUE(fs::is_symlink(dir_ / temp_of(reaped, 9)));
        EXPECT_TRUE(fs::is_directory(dir_ / temp_of(reaped, 8)));

        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_hold = false;
        }
        g_cv.notify_all();
        writer.join();
        EXPECT_EQ(saved, wob::Replaced::kDone);
        EXPECT_EQ(slurp(dir_ / "cfg"), "held");

        close(hold[1]);
        ASSERT_EQ(waitpid(live, nullptr, 0), live);
        ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);
        for (const auto &e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    }
}

// The state letter in /proc/<pid>/stat, or 0 when it cannot be read.
char state_of(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A saver whose main thread has ended while a worker saves (its leader reads
// as a zombie), beside another process that saves and sweeps as well: the
// sweeps of either leave the other's copy in place, and no save fails. Both
// are children: the saves leave this process's counter as it was.
TEST_F(FdIo, SavesOfAWriterWhoseMainThreadEndedNeverLoseTheirCopy) {
    constexpr int kSaves = 300;
    // Waits for the go, saves and sweeps kSaves times, and hands back the
    // number of failed saves (-1 when it could not start).
    const auto saves = [this](bool ready, int go, int out) {
        char c;
        int failed = ready && read(go, &c, 1) == 1 ? 0 : -1;
        for (int i = 0; i < kSaves && failed >= 0; ++i) {
            wob::remove_stale_temps(dir_fd_, is_cfg);
            if (wob::replace_file(dir_fd_, "cfg", "saved", 0600) != wob::Replaced::kDone) ++failed;
        }
        _exit(write(out, &failed, sizeof failed) == sizeof failed ? 0 : 1);
    };
    int go[2], result[2][2];
    ASSERT_EQ(pipe(go), 0);
    for (auto &r : result) ASSERT_EQ(pipe(r), 0);
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        // Nothing of the main thread's frames is used once it has ended.
        std::thread([saves, in = go[0], out = result[0][1]] {
            const pid_t self = getpid();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (state_of(self) != 'Z' && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            saves(state_of(self) == 'Z', in, out);
        }).detach();
        // The main thread alone ends (pthread_exit would unwind into the
        // test framework's frames).
        syscall(SYS_exit, 0);
    }
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) saves(true, go[0], result[1][1]);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    int failed[2] = {-2, -2};
    for (int i = 0; i < 2; ++i) {
        close(result[i][1]);
        EXPECT_EQ(read(result[i][0], &failed[i], sizeof failed[i]), static_cast<ssize_t>(sizeof failed[i]));
        close(result[i][0]);
    }
    for (const pid_t pid : {ended, other}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const int fd : go) close(fd);
    EXPECT_EQ(failed[0], 0) << "saves failed of " << kSaves << " in the writer whose main thread ended";
    EXPECT_EQ(failed[1], 0) << "saves failed of " << kSaves << " beside it";
}

}  // namespace
