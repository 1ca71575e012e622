// The command line of a test program, read without touching a suite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pym {

inline constexpr size_t kWordMax = 256;

struct CommandLine {
    std::vector<std::string> words;  // every argument split at blanks; [0] the program
    size_t path_begin = 0;           // first path word
    bool invalid_option = false;     // usage with "Error: Invalid option", code 1
    bool threads_error = false;      // -T under 1: usage, then the run goes on
    bool help = false;
    unsigned help_depth = 0;         // 0: unlimited
    int verbosity = -1;              // -1: not given
    uint32_t types = 3;
    bool strict = false;
    long long repeat = 1;            // not clamped yet
    unsigned threads = 0;            // -T, 0 when not given
    bool process_flag = false;
    bool trace_forks = false;
    std::vector<std::string> var_lists;  // each -D
    int fork_id = 0;
    int slot_index = 0;
    std::string shm_res;
    int spawn_count = 0;
    int seq = 0;
    int node_num = 0;

    bool has_path() const { return path_begin < words.size(); }
};

// Splits the arguments and reads the options; never fails (errors are flags).
CommandLine parse_command_line(int argc, const char *const *argv);

// Appends text split at blanks to words, each cut to kWordMax characters.
void split_words(const char *text, std::vector<std::string> &words);

}  // namespace pym
