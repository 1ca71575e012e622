// Collects the call-home trace lines written while it lives (through the
// debug file), with the given levels switched on.
#pragma once

#include <wob/ch_trace.h>

#include <cstdio>
#include <string>

namespace wob::test {

class TraceCapture {
public:
    explicit TraceCapture(unsigned levels = CH_DBG_TRACE | CH_DBG_ERROR)
        : file_(std::tmpfile()), saved_flag_(ch_get_debug_flag()) {
        ch_dbg_fp = file_;
        ch_set_debug_flag(levels);
    }
    ~TraceCapture() {
        ch_set_debug_flag(static_cast<unsigned>(saved_flag_));
        ch_dbg_fp = nullptr;
        std::fclose(file_);
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char chunk[1024];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
        return out;
    }
    bool has(const std::string &needle) { return text().find(needle) != std::string::npos; }

private:
    FILE *file_;
    int saved_flag_;
};

}  // namespace wob::test
