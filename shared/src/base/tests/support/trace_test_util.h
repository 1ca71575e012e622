// Helpers shared by the trace tests: a buffer made for one test, names that
// no other test uses, captured standard output, the lines and messages a
// buffer holds, and the process's error records.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_trace_admin.h>

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "shm_root.h"
#include "trace_buffer.h"

namespace qel::test {

// A buffer name that no other test uses: the running test's name, what, and
// a number that differs on every call.
inline std::string unique_name(const char *what) {
    static int n = 0;
    std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                       "." + what + std::to_string(++n);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Everything fn prints on standard output.
inline std::string capture_stdout(const std::function<void()> &fn) {
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    std::rewind(tmp);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, tmp)) > 0) out.append(chunk, n);
    std::fclose(tmp);
    return out;
}

// A buffer made for one test and destroyed with it, with views of its
// segment for the tests that check the layout.
class TestBuffer {
public:
    explicit TestBuffer(std::string name, uint32_t size = 1000) : name_(std::move(name)) {
        rc_ = qel_dt_buffer_init(&buf_, name_.c_str(), 0, size);
    }
    ~TestBuffer() {
        if (buf_ != nullptr) qel_dt_buffer_destroy(&buf_);
    }
    TestBuffer(const TestBuffer &) = delete;
    TestBuffer &operator=(const TestBuffer &) = delete;

    int rc() const { return rc_; }
    qel_dt_buffer *get() const { return buf_; }
    const char *name() const { return name_.c_str(); }

    qel_dt_buffer_attr attr() const {
        qel_dt_buffer_attr a{};
        qel_dt_buffer_get_attr(buf_, &a);
        return a;
    }

    ::qel::trace::BufferHeader *hdr() const { return ::qel::trace::header(buf_->seg); }
    uint32_t blocks() const { return ::qel::trace::valid_blocks(buf_->seg); }
    uint32_t word(uint32_t i) const { return ::qel::trace::block_words(buf_->seg)[i]; }
    const uint8_t *data(uint32_t block) const {
        return ::qel::trace::block_data(buf_->seg, blocks(), block);
    }
    const uint8_t *payload(uint32_t block) const {
        return data(block) + sizeof(::qel::trace::RecordHeader);
    }
    ::qel::trace::RecordHeader record(uint32_t block) const {
        ::qel::trace::RecordHeader rh;
        std::memcpy(&rh, data(block), sizeof rh);
        return rh;
    }

private:
    std::string name_;
    qel_dt_buffer *buf_ = nullptr;
    int rc_ = 0;
};

// Writes one record as a plain call site with the tracepoint id *id does:
// no record word, not extended. Returns the writer's result.
inline int trace(qel_dt_buffer *b, int32_t *id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = _qel_dt_vlog_trace(b, 0, 0, id, 0, fmt, ap);
    va_end(ap);
    return rc;
}

// Every line of a buffer through qel_dt_buffer_get_by_line.
inline std::vector<std::string> lines_of(const char *name, int *rc = nullptr) {
    std::vector<std::string> lines;
    const int r = qel_dt_buffer_get_by_line(
        name, 0,
        [](const char *line, uint32_t len, void *user) {
            static_cast<std::vector<std::string> *>(user)->emplace_back(line, len);
            return 0;
        },
        &lines);
    if (rc != nullptr) *rc = r;
    return lines;
}

// The message behind the "[...] " prefix of a line.
inline std::string message_of(const std::string &line) {
    const auto at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// The message of every line of a buffer, oldest first.
inline std::vector<std::string> messages_of(const char *name) {
    std::vector<std::string> m;
    for (const auto &l : lines_of(name)) m.push_back(message_of(l));
    return m;
}

// The process's error buffer, opened on first use and kept open to the end.
inline qel_dt_buffer *open_error_buffer() {
    static qel_dt_buffer *const buf = [] {
        qel_dt_buffer *b = nullptr;
        qel_dt_buffer_init(&b, QEL_DT_ERROR_BUFFER, 0, QEL_DT_ERROR_BUFFER_SIZE);
        return b;
    }();
    return buf;
}

// The message of every record in the process's error buffer, oldest first.
inline std::vector<std::string> error_messages() { return messages_of(QEL_DT_ERROR_BUFFER); }

// A pointer as the trace reader prints it.
inline std::string ptr_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Waits until the realtime clock has moved on, so that the next record's
// time differs from the previous one's.
inline void next_clock_tick() {
    timespec a{}, b{};
    clock_gettime(CLOCK_REALTIME, &a);
    do clock_gettime(CLOCK_REALTIME, &b);
    while (b.tv_sec == a.tv_sec && b.tv_nsec == a.tv_nsec);
}

}  // namespace qel::test
