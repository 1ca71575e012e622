// The call-home trace lines written while it lives, as one text.
#pragma once

#include <wob/ch_trace.h>

#include <cstdio>
#include <string>

namespace wob::test {

class TraceLog {
public:
    // Points the process-wide trace stream at a temporary file. The destructor sets it to null,
    // not to its earlier value, so two logs must not overlap.
    explicit TraceLog(unsigned flags = CH_DBG_TRACE | CH_DBG_ERROR) : file_(std::tmpfile()) {
        ch_dbg_fp = file_;
        ch_set_debug_flag(flags);
    }
    ~TraceLog() {
        ch_set_debug_flag(CH_DBG_ERROR);
        // Unhooked before the close, so no later trace line goes to a closed file.
        ch_dbg_fp = nullptr;
        if (file_ != nullptr) std::fclose(file_);
    }
    TraceLog(const TraceLog &) = delete;
    TraceLog &operator=(const TraceLog &) = delete;

    std::string text() const {
        std::string s;
        if (file_ == nullptr) return s;
        // Rewinding also flushes pending lines; reading to the end lets later ones append.
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) s.append(buf, n);
        return s;
    }
    bool has(const std::string &line) const { return text().find(line) != std::string::npos; }

private:
    FILE *file_;
};

}  // namespace wob::test
