// Long buffers in the DETAIL trace, a slice of at most 100 bytes a line.
#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <cstring>

namespace {
constexpr int kSlice = 100;
}

WOB_PF_API void ch_pf_http_long_buf_dump(const char *buf, int len) {
    if (buf == nullptr || len < 0) return;
    int off = 0;
    do {
        const int n = len - off < kSlice ? len - off : kSlice;
        // %.*s stops at a NUL inside the slice and never reads past it.
        CH_TRACE(TRANS, DETAIL, "dump:\"%.*s\"", n, buf + off);
        off += n;
    } while (off < len);
}
