// Tunables override file: the checks before trusting it, and its grammar.
#include "ppm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "unique_fd.h"

namespace qel::ppm {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view trim_front(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim_back(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) { return trim_back(trim_front(s)); }

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

void refuse(const char *path, const char *why) {
    std::fprintf(stderr, "qel: ignoring %s: %s\n", path, why);
}

// The reason to distrust the opened file, or null when it may be read.
const char *distrust(const struct stat &st, char (&buf)[64]) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        std::snprintf(buf, sizeof buf, "owned by uid %u", static_cast<unsigned>(st.st_uid));
        return buf;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return nullptr;
}

// A value in C notation that spans the whole text (terminated at len): an
// integer the tunable's 32 bits hold (a decimal in the signed range; an
// octal or hexadecimal one up to 0xffffffff, the bit pattern C gives it),
// one outside them, or no integer at all (the value is then a string).
enum class Number { kNone, kInRange, kOutOfRange };

Number read_integer(const char *text, size_t len, int32_t *out) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (end != text + len) return Number::kNone;
    if (errno == ERANGE) return Number::kOutOfRange;
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    const bool pattern = digits[0] == '0' && len > size_t(digits - text) + 1;
    const long long top = pattern ? 0xffffffffLL : INT32_MAX;
    if (v < INT32_MIN || v > top) return Number::kOutOfRange;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return Number::kInRange;
}

// Reads one line up to its newline: false at the end of the file. buf gets
// its first kLineChars characters, terminated; *past gets the first
// character other than a blank that follows them, or kNothingPast.
bool next_line(std::FILE *f, char (&buf)[kLineChars + 1], size_t *len, int *past) {
    *len = 0;
    *past = LineParser::kNothingPast;
    int c = std::getc(f);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = std::getc(f)) {
        if (*len < size_t(kLineChars))
            buf[(*len)++] = char(c);
        else if (*past == LineParser::kNothingPast && !is_blank(char(c)))
            *past = c;
    }
    buf[*len] = '\0';
    return true;
}

}  // namespace

const char *refusal_text(Refusal why) {
    switch (why) {
    case Refusal::kTooLong: return "longer than 128 characters";
    case Refusal::kOutOfRange: return "integer out of range";
    }
    return "refused";
}

LineParser::Result LineParser::parse(std::string_view line, int past, Setting &out,
                                     Refusal *why) {
    std::string_view s = trim_front(line);
    // A line whose first 128 characters are blanks starts where they end.
    const int first = !s.empty() ? static_cast<unsigned char>(s.front()) : past;
    if (first == kNothingPast || first == '#') return Result::kNothing;
    if (past != kNothingPast) {
        // What follows a header cut short belongs to no section of ours.
        if (first == '[') applies_ = false;
        *why = Refusal::kTooLong;
        return Result::kRefused;
    }
    if (s.front() == '[') {
        s.remove_prefix(1);
        const std::string_view name = trim(s.substr(0, s.find(']')));
        applies_ = name.empty() || (proc_ != nullptr && name == proc_);
        return Result::kNothing;
    }
    if (!applies_ || !is_letter(s.front())) return Result::kNothing;
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return Result::kNothing;

    out.name = trim_back(s.substr(0, eq));
    const std::string_view value = trim(s.substr(eq + 1));
    if (value.size() > size_t(kLineChars)) return Result::kNothing;  // not a line of the file
    // strtoll needs a terminated copy.
    std::memcpy(value_, value.data(), value.size());
    value_[value.size()] = '\0';
    out.text = std::string_view(value_, value.size());
    out.is_integer = true;
    out.integer = 0;
    if (value.empty()) return Result::kSetting;
    switch (read_integer(value_, value.size(), &out.integer)) {
    case Number::kInRange:
        return Result::kSetting;
    case Number::kNone:
        out.is_integer = false;
        return Result::kSetting;
    case Number::kOutOfRange:
        break;
    }
    *why = Refusal::kOutOfRange;
    return Result::kRefused;
}

void read_lines(std::FILE *f, const char *proc, const FileSink &sink) {
    LineParser parser(proc);
    char line[kLineChars + 1];
    size_t len = 0;
    int past = LineParser::kNothingPast;
    Setting setting{};
    Refusal why{};
    for (uint32_t number = 1; next_line(f, line, &len, &past); ++number) {
        // Text behind a NUL is not read, as it never was.
        const std::string_view text(line, strnlen(line, len));
        switch (parser.parse(text, past, setting, &why)) {
        case LineParser::Result::kSetting:
            sink.setting(setting, sink.arg);
            break;
        case LineParser::Result::kRefused:
            sink.refused(number, why, sink.arg);
            break;
        case LineParser::Result::kNothing:
            break;
        }
    }
}

void read_file(const char *path, const char *proc, const FileSink &sink) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the first caller.
    qel::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ELOOP) refuse(path, "is a symbolic link");
        return;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return;
    char why_buf[64];
    if (const char *why = distrust(st, why_buf)) {
        refuse(path, why);
        return;
    }
    std::unique_ptr<std::FILE, FileCloser> f(fdopen(fd.get(), "r"));
    if (!f) return;
    fd.release();
    read_lines(f.get(), proc, sink);
}

}  // namespace qel::ppm
