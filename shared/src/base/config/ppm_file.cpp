// Tunables override file: the checks before trusting it, and its grammar.
#include "ppm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

bool LineParser::parse(std::string_view piece, Setting &out) {
    std::string_view s = trim_front(piece);
    if (s.empty() || s.front() == '#') return false;
    if (s.front() == '[') {
        s.remove_prefix(1);
        const std::string_view name = trim(s.substr(0, s.find(']')));
        applies_ = name.empty() || (proc_ != nullptr && name == proc_);
        return false;
    }
    if (!applies_ || !is_letter(s.front())) return false;
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;

    out.name = trim_back(s.substr(0, eq));
    const std::string_view value = trim(s.substr(eq + 1));
    if (value.size() > kPieceChars) return false;  // not a piece of the file
    // strtol needs a terminated copy.
    std::memcpy(value_, value.data(), value.size());
    value_[value.size()] = '\0';
    out.text = std::string_view(value_, value.size());
    out.is_integer = true;
    out.integer = 0;
    if (value.empty()) return true;

    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(value_, &end, 0);
    // Only a C integer that spans the whole value and fits a long counts;
    // anything else is kept as text.
    if (end != value_ + value.size() || errno == ERANGE) {
        out.is_integer = false;
        return true;
    }
    out.integer = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
    return true;
}

void read_file(const char *path, const char *proc, SettingFn fn, void *arg) {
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

    LineParser parser(proc);
    char piece[kPieceChars + 1];
    Setting setting{};
    while (std::fgets(piece, sizeof piece, f.get())) {
        if (parser.parse(piece, setting)) fn(setting, arg);
    }
}

}  // namespace qel::ppm
