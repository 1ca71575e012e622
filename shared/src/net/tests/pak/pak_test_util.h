// Helpers of the packet tests: packets returned at the end of a case, the
// records an operation writes, and the events of the packet buffer.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_pak.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "trace_test_util.h"

namespace qel::test {

inline constexpr uint32_t kInvalid = QEL_PAK_ERR_INVALID;
inline constexpr uint32_t kNoMem = QEL_PAK_ERR_NOMEM;
inline constexpr const char *kPakEvents = "qel.pak.buffer.events";

struct PakReturn {
    void operator()(qel_pak *p) const {
        EXPECT_EQ(0u, qel_pak_return_buffer(&p)) << "a packet of the case is still queued";
    }
};
using PakPtr = std::unique_ptr<qel_pak, PakReturn>;

// A fresh packet of length bytes; null (and a failure) when refused.
inline PakPtr make_pak(uint64_t length) {
    qel_pak *p = nullptr;
    EXPECT_EQ(0u, qel_pak_get_buffer(length, &p)) << "length " << length;
    return PakPtr(p);
}

// The messages that fn adds to a trace buffer: a marker record goes in
// first, so a buffer that wraps around still shows what came after it.
inline std::vector<std::string> written_during(qel_dt_buffer *buf, const char *name,
                                               const std::function<void()> &fn) {
    static int marks = 0;
    const std::string mark = "pak test mark " + std::to_string(++marks);
    static int32_t tp = QEL_DT_TP_INIT;
    EXPECT_EQ(0, _qel_dt_log_filter_adv(nullptr, buf, 0, 0, 0, 0, &tp, "%s", mark.c_str()));
    fn();
    const std::vector<std::string> all = messages_of(name);
    std::vector<std::string> out;
    for (const std::string &m : all) {
        if (m == mark)
            out.clear();
        else
            out.push_back(m);
    }
    return out;
}

// The messages of the error records that fn writes.
inline std::vector<std::string> errors_of(const std::function<void()> &fn) {
    return written_during(open_error_buffer(), QEL_DT_ERROR_BUFFER, fn);
}

// The packet events that fn writes.
inline std::vector<std::string> events_of(const std::function<void()> &fn) {
    static qel_dt_buffer *const events = [] {
        qel_dt_buffer *b = nullptr;
        EXPECT_EQ(0, qel_dt_buffer_init(&b, kPakEvents, 0, 0x4000));
        return b;
    }();
    return written_during(events, kPakEvents, fn);
}

// A pointer as both printf and the trace reader print it.
inline std::string ptr(const void *p) { return ptr_text(p); }

// Sets qel_pak_trace_level for one scope.
class TraceLevel {
public:
    explicit TraceLevel(uint32_t level) : saved_(qel_pak_trace_level) { qel_pak_trace_level = level; }
    ~TraceLevel() { qel_pak_trace_level = saved_; }
    TraceLevel(const TraceLevel &) = delete;
    TraceLevel &operator=(const TraceLevel &) = delete;

private:
    uint32_t saved_;
};

// The four layer offsets of a packet.
inline std::vector<uint64_t> offsets_of(qel_pak *p) {
    std::vector<uint64_t> out;
    for (uint32_t t = 0; t <= QEL_PAK_OFFSET_APPLICATION; ++t) {
        uint64_t off = ~0ull;
        EXPECT_EQ(0u, qel_pak_get_offset(p, t, &off));
        out.push_back(off);
    }
    return out;
}

}  // namespace qel::test
