// The client side of a request: the request object on the client
// function's stack, the send, and the reply it owns until it returns.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipc_obj.h"

namespace wob::ipc {

class Request {
public:
    explicit Request(int32_t code) { obj_.req_code = code; }
    Request &integer(int64_t v, int i = 0) {
        ch_set_ipc_obj_int(&obj_, v, i);
        return *this;
    }
    Request &text(const char *s, int i = 0) {
        ch_set_ipc_obj_str(&obj_, s, i);
        return *this;
    }
    Request &blob(const void *p, size_t len, int i = 0) {
        ch_set_ipc_obj_struct(&obj_, p, static_cast<int32_t>(len), i);
        return *this;
    }
    // The request as the senders take it; the request itself is not changed.
    ch_ipc_obj *obj() const { return &obj_; }

private:
    mutable ch_ipc_obj obj_{};
};

// A walk whose reply lost its cursor record: "Fail to get database element."
inline constexpr uint32_t kWalkLost = 5;

// A sent request: rc is 1 without a reply, else the reply's result code.
// The reply is freed when this goes out of scope.
class Sent {
public:
    explicit Sent(const Request &r, bool event = false);
    Sent(const Sent &) = delete;
    Sent &operator=(const Sent &) = delete;
    ~Sent() { std::free(reply_); }

    uint32_t rc() const { return rc_; }
    bool replied() const { return reply_ != nullptr; }
    // True when the reply came back with result 0.
    bool ok() const { return reply_ != nullptr && rc_ == 0; }
    const ch_ipc_obj &obj() const { return reply_->obj; }
    int64_t integer(int i = 0) const { return ch_get_ipc_obj_int(&reply_->obj, i); }
    const char *text(int i = 0) const { return ch_get_ipc_obj_str(&reply_->obj, i); }
    // The reply's blob when it holds at least size bytes, else null.
    const void *blob(size_t size, int i = 0) const {
        const void *p = ch_get_ipc_obj_struct(&reply_->obj, i);
        const int32_t len = reply_->obj.blobs[i].len;
        return p != nullptr && len >= 0 && static_cast<size_t>(len) >= size ? p : nullptr;
    }

private:
    ch_ipc_data_pak *reply_ = nullptr;
    uint32_t rc_ = 1;
};

// Copies at most n characters of text and a NUL into out (n + 1 bytes).
inline void copy_text(char *out, const char *text, size_t n) {
    size_t len = text == nullptr ? 0 : strnlen(text, n);
    if (len != 0) std::memcpy(out, text, len);
    out[len] = '\0';
}

}  // namespace wob::ipc

// A client function that sends its code alone, after its trace line.
#define WOB_LIB_SEND_CODE(fn, code, trace) \
    uint32_t fn(void) {                    \
        CH_TRACE(LIB, TRACE, trace);       \
        return ch_lib_send_code(code);     \
    }
