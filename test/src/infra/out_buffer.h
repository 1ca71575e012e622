// A fixed buffer that lines are formatted into and written with one call, so
// that lines of several threads do not interleave. Longer text is cut.
#pragma once

#include <pym/pym.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace pym {

class OutBuffer {
public:
    OutBuffer() { buf_[0] = '\0'; }
    OutBuffer(const OutBuffer &) = delete;
    OutBuffer &operator=(const OutBuffer &) = delete;

    void add(const char *fmt, ...) PYM_PRINTF(2, 3) {
        va_list ap;
        va_start(ap, fmt);
        vadd(fmt, ap);
        va_end(ap);
    }
    void vadd(const char *fmt, va_list ap) {
        if (len_ >= sizeof(buf_) - 1) return;
        int n = std::vsnprintf(buf_ + len_, sizeof(buf_) - len_, fmt, ap);
        if (n > 0) len_ += static_cast<size_t>(n);
        if (len_ > sizeof(buf_) - 1) len_ = sizeof(buf_) - 1;
    }
    const char *text() const { return buf_; }
    // Writes the text to stdout in one call.
    void flush() {
        if (len_) std::fwrite(buf_, 1, len_, stdout);
        len_ = 0;
        buf_[0] = '\0';
    }

private:
    char buf_[8192];
    size_t len_ = 0;
};

}  // namespace pym
