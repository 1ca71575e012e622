/*
 * Starts test programs as child processes, collects what they print and how they end, and readies
 * that text for comparison with stored files. run forks, lets the child exec with both outputs on
 * pipes, drains these until they close or time runs out, and reaps the child. BackgroundProgram
 * reads just one line and keeps its child until stop. A child whose isolation fails exits with
 * 126, one whose exec fails with 127.
 */
#include "program_runner.h"

#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace pym::test {

namespace {

[[noreturn]] void exec_child(const std::string &path, const std::string &program,
                             const std::vector<std::string> &args, int out_fd, int err_fd) {
    // The copies made by dup2 lose the close-on-exec flag, so the program keeps only these, while
    // the pipe ends opened with O_CLOEXEC vanish at the exec.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Not exit: that would run the parent's exit handlers and flush its copied stdio buffers from
    // the child.
    _exit(127);
}

// In the forked child, before the exec: only plain system calls.
bool isolate() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace can still share mount events with the old one; making the tree private keeps
    // the mounts below from showing up outside.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (!qel::test::mount_tmpfs_keeping("/tmp", QEL_TEST_BUILD_DIR)) return false;
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return false;
    const int fd = open("/tmp/qeltest-ppm.conf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static const char conf[] = "qel.shm.root = /pymt.\n";
    // The size less one leaves out the terminating NUL.
    const bool ok = write(fd, conf, sizeof conf - 1) == static_cast<ssize_t>(sizeof conf - 1);
    close(fd);
    return ok;
}

// Under ctest's timeout of the tests that run programs: a program that hangs
// is killed and its row fails, rather than ctest ending the test with the
// program left behind.
constexpr time_t kProgramSeconds = 90;

// Reads both pipes in turn as data comes: if one were read to its end first, a program filling the
// other would block and neither side would go on.
void drain(int out_fd, int err_fd, ProgramResult &r, pid_t pid) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (open_fds > 0) {
        // Wakes at least once a second, so the time limit is checked even when the program is
        // silent.
        int n = poll(fds, 2, 1000);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared: a start at 100.9 s and a check at 191.0 s differ by 91 and
        // kill the program after 90.1 s.
        if (now.tv_sec - start.tv_sec > kProgramSeconds) {
            kill(pid, SIGKILL);
            break;
        }
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe closed with nothing left to read reports POLLHUP without POLLIN, so its end
            // would be missed if only POLLIN were tested.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the finished pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

}  // namespace

ProgramResult run(const std::string &program, const std::vector<std::string> &args,
                  bool isolated, const std::string &argv0 = {}) {
    const std::string path = std::string(PYM_TEST_BIN_DIR) + "/" + program;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (isolated && !isolate()) _exit(126);
        // A program that re-executes itself needs its path as its first word.
        exec_child(path, !argv0.empty() ? argv0 : isolated ? path : program, args, out[1], err[1]);
    }
    // The parent must drop its write ends, or the pipes would never report their end and drain
    // would last until the time limit.
    close(out[1]);
    close(err[1]);
    ProgramResult r;
    drain(out[0], err[0], r, pid);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

BackgroundProgram::BackgroundProgram(const std::string &path, const std::vector<std::string> &args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!isolate()) _exit(126);
        // Only the standard output is piped; errors go where the test's own go.
        exec_child(path, path, args, out[1], STDERR_FILENO);
    }
    close(out[1]);
    pid_ = pid;
    out_fd_ = out[0];
    char c;
    ssize_t n;
    while ((n = read(out_fd_, &c, 1)) == 1 && c != '\n') first_line_.push_back(c);
    // The last read gave a byte only if the newline ended the loop; end of file gives 0 and an
    // error -1.
    if (n != 1) {
        // The destructor does not run for an object whose constructor throws, so the child and the
        // pipe are released here.
        stop();
        throw std::runtime_error("background program ended before its first line: " + path);
    }
}

BackgroundProgram::~BackgroundProgram() { stop(); }

// Both fields go back to -1, so a second call does nothing. The wait after the signal reaps the
// child, which would otherwise stay as a zombie.
void BackgroundProgram::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

ProgramResult run_program(const std::string &program, const std::vector<std::string> &args) {
    return run(program, args, false);
}

ProgramResult run_program_isolated(const std::string &program,
                                   const std::vector<std::string> &args, const std::string &argv0) {
    return run(program, args, true, argv0);
}

std::string normalise(const std::string &out) {
    static const std::regex elapsed("Elapsed time = [0-9]+ ms");
    // The group keeps the words before the number: "pid=412" becomes "pid=<pid>", and "Process
    // 412" becomes "Process <pid>".
    static const std::regex pid("(pid=|[Pp]rocess |pym_res\\.)[0-9]+");
    return std::regex_replace(std::regex_replace(out, elapsed, "Elapsed time = <ms> ms"), pid,
                              "$1<pid>");
}

std::string golden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(PYM_GOLDEN_DIR) + "/" + name + ".txt";
    // The temporary stream closes at the end of this statement, so the read below sees the new
    // text. A file that cannot be opened reads as an empty string.
    if (std::getenv("PYM_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace pym::test
