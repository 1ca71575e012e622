// Collects the call-home trace lines written while it lives.
#pragma once

#include <wob/ch_trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace wob::test {

struct TraceLine {
    std::string tag;       // "CH-DB-TRACE"
    std::string function;  // the function that wrote it
    std::string message;
};

// Points the global trace stream at a temporary file and parses that file on demand. Stream and
// level are global, so two captures must not overlap: the destructor sets fixed values rather than
// restoring the earlier ones.
class TraceCapture {
public:
    // flags: the levels written (CH_DBG_ bits).
    explicit TraceCapture(int flags = CH_DBG_DETAIL | CH_DBG_TRACE | CH_DBG_ERROR)
        : file_(std::tmpfile()) {
        ch_dbg_fp = file_;
        ch_set_debug_flag(static_cast<unsigned>(flags));
    }
    ~TraceCapture() {
        ch_set_debug_flag(CH_DBG_ERROR);
        // The global pointer is cleared before the file is closed, so no later trace line goes to
        // a closed stream.
        ch_dbg_fp = nullptr;
        if (file_ != nullptr) std::fclose(file_);
    }
    // A copy would close the same file a second time.
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::vector<TraceLine> lines() const {
        std::vector<TraceLine> out;
        if (file_ == nullptr) return out;
        std::fflush(file_);
        std::rewind(file_);
        char buf[4096];
        while (std::fgets(buf, sizeof buf, file_) != nullptr) {
            std::string l(buf);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            // A line ending in ": CH-DB-TRACE: fn[12], text" yields the tag "CH-DB-TRACE", the
            // function "fn" and the message "text". Lines lacking one of the four marks are
            // skipped.
            const size_t tag = l.find(": CH-");
            const size_t tag_end = l.find(": ", tag + 2);
            const size_t open = l.find('[', tag_end);
            const size_t msg = l.find("], ", open);
            if (tag == std::string::npos || tag_end == std::string::npos ||
                open == std::string::npos || msg == std::string::npos)
                continue;
            out.push_back({l.substr(tag + 2, tag_end - tag - 2),
                           l.substr(tag_end + 2, open - tag_end - 2), l.substr(msg + 3)});
        }
        // Returns to the end so that later trace lines are appended; C also requires a reposition
        // between reading and writing.
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const TraceLine &l : lines()) out.push_back(l.message);
        return out;
    }
    bool has(const std::string &tag, const std::string &message) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const TraceLine &l) {
            return l.tag == tag && l.message == message;
        });
    }
    // Forgets what was written so far.
    void clear() {
        if (file_ == nullptr) return;
        std::fflush(file_);
        // Truncating does not move the file position; without the rewind the next write would
        // leave a gap of zero bytes.
        if (ftruncate(fileno(file_), 0) == 0) std::rewind(file_);
    }

private:
    // Null when tmpfile failed; lines() is then empty.
    FILE *file_;
};

}  // namespace wob::test
