// The tunables override file: a careful open and the line grammar. Private to
// libqel (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace qel::ppm {

// A line holds at most this many characters (its newline and trailing blanks
// aside); a longer one is refused whole, never read as several lines.
inline constexpr int kLineChars = 128;

// One setting line. The views point into the parser's buffer and are valid
// only during the callback.
struct Setting {
    std::string_view name;
    bool is_integer;
    int32_t integer;        // when is_integer
    std::string_view text;  // otherwise
};

// Why a line of the file was refused; the tunable it names keeps what it
// had.
enum class Refusal : uint8_t {
    kTooLong,     // more than kLineChars characters
    kOutOfRange,  // an integer that no 32-bit value holds
};

const char *refusal_text(Refusal why);

// Keeps the section state from one line to the next.
class LineParser {
public:
    enum class Result { kNothing, kSetting, kRefused };

    // proc: the process's section name (from QELTEST_PROC), or null.
    explicit LineParser(const char *proc) : proc_(proc) {}

    // What follows a line's first kLineChars characters, for parse: none
    // but blanks.
    static constexpr int kNothingPast = -1;

    // line: the line's first kLineChars characters; past: the first
    // character other than a blank behind them (as an unsigned char), or
    // kNothingPast. kSetting, with out filled, when the line is a setting
    // line of a section that applies; kRefused, with *why, when it is
    // neither blank nor a comment and has a character past, or its integer
    // value is out of range. Anything else (blank, comment, header,
    // malformed, or in a section for another process) changes at most the
    // section state; a refused header opens a section that applies to no
    // process.
    Result parse(std::string_view line, int past, Setting &out, Refusal *why);

private:
    const char *proc_;
    bool applies_ = true;  // lines before the first header apply everywhere
    char value_[kLineChars + 1] = {};
};

struct FileSink {
    void (*setting)(const Setting &, void *arg);
    // line: the line's number, counted from 1.
    void (*refused)(uint32_t line, Refusal why, void *arg);
    void *arg;
};

// Reads the file at path and hands each setting that applies, and each
// refused line, to sink. A missing or unreadable file is silently skipped.
// Because the file may sit in a world-writable directory, it is refused,
// with one line on stderr, unless it is a regular file (not a symbolic link)
// owned by root or the effective user and writable by neither group nor
// others.
void read_file(const char *path, const char *proc, const FileSink &sink);

// The lines of an opened file, as read_file reads them.
void read_lines(std::FILE *f, const char *proc, const FileSink &sink);

// Refused lines are written to the error buffer by the trace family, which
// reads tunables itself: the store keeps them and calls the reporter, once
// its mutex is released, to take them. A null reporter leaves them kept.
using RefusalReporter = void (*)();
void set_refusal_reporter(RefusalReporter reporter);

struct RefusedLine {
    uint32_t line;
    Refusal why;
};

// Whether refused lines wait to be taken.
bool refusals_pending();
// Moves up to cap waiting lines to out and returns their count; *more gets
// the number of refused lines beyond those the store kept.
size_t take_refusals(RefusedLine *out, size_t cap, uint32_t *more);

}  // namespace qel::ppm
