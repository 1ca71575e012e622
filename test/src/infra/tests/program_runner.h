// Runs a test program as a subprocess and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace pym::test {

struct ProgramResult {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs bin_dir/program with argv[0] = program and the arguments; kills it
// after 90 s.
ProgramResult run_program(const std::string &program, const std::vector<std::string> &args);

// The same in a private mount namespace with tmpfs over /tmp and /dev/shm
// and a tunables file that gives the program (and what it executes) the
// shared-memory root "/pymt."; argv[0] is the program's full path. Needs root.
// argv0, when given, replaces the first word.
ProgramResult run_program_isolated(const std::string &program, const std::vector<std::string> &args,
                                   const std::string &argv0 = {});

// A program started in the background in a private mount namespace (as
// run_program_isolated), for servers such as the test agent: the first line
// it prints is kept; stopped with SIGTERM when destroyed.
class BackgroundProgram {
public:
    // path: the program's full path. Throws when it cannot be started or
    // ends before its first line.
    BackgroundProgram(const std::string &path, const std::vector<std::string> &args);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram &) = delete;
    BackgroundProgram &operator=(const BackgroundProgram &) = delete;

    const std::string &first_line() const { return first_line_; }

private:
    void stop();

    int pid_ = -1;
    int out_fd_ = -1;
    std::string first_line_;
};

// The output with the parts that vary from run to run replaced
// ("Elapsed time = <ms> ms").
std::string normalise(const std::string &out);

// The golden file's text; with PYM_UPDATE_GOLDEN set, writes actual there
// first.
std::string golden(const std::string &name, const std::string &actual);

}  // namespace pym::test
