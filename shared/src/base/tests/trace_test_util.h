// Helpers shared by the trace reader and administration tests.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_trace_admin.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shm_root.h"

namespace qel::test {

// Gives the whole test program its own "qel.shm.root" before any segment is
// opened; forked children inherit it. Everything under it is removed at the
// end.
class ShmEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root_ = std::make_unique<ShmRoot>(); }
    void TearDown() override { root_.reset(); }
    static ShmRoot &root() { return *instance()->root_; }
    static ShmEnvironment *instance() {
        static ShmEnvironment *env =
            static_cast<ShmEnvironment *>(::testing::AddGlobalTestEnvironment(new ShmEnvironment));
        return env;
    }

private:
    std::unique_ptr<ShmRoot> root_;
};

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

// A buffer made for one test and destroyed with it.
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

private:
    std::string name_;
    qel_dt_buffer *buf_ = nullptr;
    int rc_ = 0;
};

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

// Waits until the realtime clock has moved on, so that the next record's
// time differs from the previous one's.
inline void next_clock_tick() {
    timespec a{}, b{};
    clock_gettime(CLOCK_REALTIME, &a);
    do clock_gettime(CLOCK_REALTIME, &b);
    while (b.tv_sec == a.tv_sec && b.tv_nsec == a.tv_nsec);
}

}  // namespace qel::test
