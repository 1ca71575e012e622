// The tunables override file: a careful open and the line grammar. Private to
// libqel (and its tests).
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::ppm {

// Lines are taken in pieces of at most this many characters.
inline constexpr int kPieceChars = 128;

// One setting line. The views point into the parser's buffer and are valid
// only during the callback.
struct Setting {
    std::string_view name;
    bool is_integer;
    int32_t integer;        // when is_integer
    std::string_view text;  // otherwise
};

// Keeps the section state from one piece to the next.
class LineParser {
public:
    // proc: the process's section name (from QELTEST_PROC), or null.
    explicit LineParser(const char *proc) : proc_(proc) {}

    // True, with out filled, when the piece is a setting line of a section
    // that applies. Anything else (blank, comment, header, malformed, or in a
    // section for another process) changes at most the section state.
    bool parse(std::string_view piece, Setting &out);

private:
    const char *proc_;
    bool applies_ = true;  // lines before the first header apply everywhere
    char value_[kPieceChars + 1] = {};
};

using SettingFn = void (*)(const Setting &, void *arg);

// Reads the file at path and calls fn for each setting that applies. A
// missing or unreadable file is silently skipped. Because the file may sit in
// a world-writable directory, it is refused, with one line on stderr, unless
// it is a regular file (not a symbolic link) owned by root or the effective
// user and writable by neither group nor others.
void read_file(const char *path, const char *proc, SettingFn fn, void *arg);

}  // namespace qel::ppm
