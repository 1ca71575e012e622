// The event records a network service traced since a test began: the
// service's buffer admits every level and is emptied on construction; at
// the end its level goes back to the one given.
#pragma once

#include <qel/qel_trace_admin.h>

#include <string>

#include "dm_test_util.h"

namespace qel::nettest {

class TraceEvents {
public:
    TraceEvents(const char *name, uint32_t size, int level_after = QEL_DT_LEVEL_WARNING)
        : name_(name), level_after_(level_after) {
        if (qel_dt_buffer_init(&buf_, name, 0, size) != 0) return;
        qel_dt_buffer_set_level(buf_, QEL_DT_LEVEL_DEBUG);
        qel_dt_buffer_clear(buf_);
    }
    ~TraceEvents() {
        if (buf_ == nullptr) return;
        qel_dt_buffer_set_level(buf_, level_after_);
        qel_dt_buffer_close(&buf_);
    }
    TraceEvents(const TraceEvents &) = delete;
    TraceEvents &operator=(const TraceEvents &) = delete;

    // The records traced since that contain text.
    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &l : test::buffer_lines(name_.c_str()))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    std::string name_;
    int level_after_;
    qel_dt_buffer *buf_ = nullptr;
};

}  // namespace qel::nettest
