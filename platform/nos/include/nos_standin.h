// A stand-in for the network OS that answers libwob_pf's TTY, command,
// file-read and script operations in tests. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nos {

// One answer: a request whose text equals match (or, with pattern, that the
// POSIX extended expression match finds somewhere) gets output, or none
// when output is empty; after delay. The first entry that fits answers.
struct Entry {
    std::string match;
    std::optional<std::string> output;
    bool pattern = false;
    std::chrono::milliseconds delay{0};
};

enum class Kind { Command, FileRead, Script };

struct Request {
    Kind kind;
    std::string text;
    int type;  // the script's type; the request type otherwise
    int tty;   // -1 for scripts
    bool operator==(const Request &) const = default;
};

// Hooks the stand-in into libwob_pf with an empty table and log; uninstall
// puts the fixed answers back. Requests no entry fits get no output.
void install();
void uninstall();
void add(Entry entry);
std::vector<Request> log();
int opens();
int closes();
// TTY handles open now.
int open_ttys();
// The result of the next script runs (0 by default).
void set_script_result(int rc);

}  // namespace nos
