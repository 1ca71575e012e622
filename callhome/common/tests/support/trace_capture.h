// The call-home trace lines written while it lives, read back through the
// debug file, with the given levels switched on; the flag it found is put
// back at the end.
#pragma once

#include <wob/ch_trace.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace wob::test {

// Trace lines of many threads format times at once. With TZ unset, each
// tzset() replaces glibc's zone name under a lock ThreadSanitizer cannot see;
// the same zone named once keeps it still. Call before threads start.
inline void name_time_zone() {
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
    ::tzset();
}

struct TraceLine {
    std::string tag;       // "CH-DB-TRACE"
    std::string function;  // the function that wrote it
    std::string message;
};

class TraceCapture {
public:
    explicit TraceCapture(int levels = CH_DBG_DETAIL | CH_DBG_TRACE | CH_DBG_ERROR)
        : file_(std::tmpfile()), saved_flag_(ch_get_debug_flag()) {
        __atomic_store_n(&ch_dbg_fp, file_, __ATOMIC_RELAXED);
        ch_set_debug_flag(static_cast<unsigned>(levels));
    }
    ~TraceCapture() {
        ch_set_debug_flag(static_cast<unsigned>(saved_flag_));
        __atomic_store_n(&ch_dbg_fp, static_cast<FILE *>(nullptr), __ATOMIC_RELAXED);
        if (file_ != nullptr) retire(file_);
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    // Everything written so far, as one text. Read by offset, so that the
    // stream's position stays where other threads go on writing.
    std::string text() const {
        std::string out;
        if (file_ == nullptr) return out;
        std::fflush(file_);
        char buf[4096];
        for (ssize_t n; (n = ::pread(::fileno(file_), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

    std::vector<TraceLine> lines() const {
        std::vector<TraceLine> out;
        const std::string all = text();
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            const std::string l = all.substr(at, end - at);
            at = end + 1;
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
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const TraceLine &l : lines()) out.push_back(l.message);
        return out;
    }
    // A line with this tag ("CH-DB-TRACE") and exactly this message.
    bool has(const std::string &tag, const std::string &message) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const TraceLine &l) { return l.tag == tag && l.message == message; });
    }
    // Forgets what was written so far.
    void clear() {
        if (file_ == nullptr) return;
        std::fflush(file_);
        if (ftruncate(fileno(file_), 0) == 0) std::rewind(file_);
    }

private:
    // A thread that read the file before it was cleared (an event manager's
    // or engine's, say) may still be writing a line: the file stays open
    // until several captures later, long after any such line.
    static void retire(FILE *file) {
        static std::mutex mu;
        static std::deque<FILE *> retired;
        std::lock_guard lock(mu);
        retired.push_back(file);
        if (retired.size() > 8) {
            std::fclose(retired.front());
            retired.pop_front();
        }
    }

    FILE *file_;
    int saved_flag_;
};

}  // namespace wob::test
