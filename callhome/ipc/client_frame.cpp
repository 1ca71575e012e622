// The client frame: the two request senders, the start of call-home and
// the shared request functions. Until a start has succeeded the senders
// answer 1 and reach no handler.
#include <wob/ch_lib.h>
#include <wob/ch_start.h>
#include <wob/ch_trace.h>

#include <atomic>
#include <cstdlib>

#include "handler.h"
#include "request.h"
#include "service/start.h"

namespace {

// One word for the start: its phase in the high half, the first start's
// result in the low half once it has finished.
enum Phase : uint64_t { kIdle = 0, kStarting = 1, kStarted = 2, kFailed = 3 };
std::atomic<uint64_t> g_start{0};

constexpr uint64_t word(Phase p, uint32_t rc = 0) { return uint64_t{p} << 32 | rc; }
constexpr Phase phase(uint64_t w) { return static_cast<Phase>(w >> 32); }

bool started() { return phase(g_start.load(std::memory_order_acquire)) == kStarted; }

using Server = ch_ipc_data_pak *(*)(const ch_ipc_obj *);

uint32_t send(Server server, ch_ipc_obj *request, ch_ipc_data_pak **reply) {
    *reply = started() ? server(request) : nullptr;
    if (*reply == nullptr) return 1;
    ch_decompose_ipc_data_pak(*reply);
    return 0;
}

}  // namespace

namespace wob::ipc {

Sent::Sent(const Request &r, bool event) {
    const uint32_t rc = event ? ch_lib_event_request(r.obj(), &reply_)
                              : ch_lib_cli_request(r.obj(), &reply_);
    rc_ = rc != 0 ? rc : static_cast<uint32_t>(reply_->obj.result_code);
}

}  // namespace wob::ipc

using wob::ipc::copy_text;
using wob::ipc::Request;
using wob::ipc::Sent;

extern "C" {

uint32_t ch_lib_cli_request(ch_ipc_obj *request, ch_ipc_data_pak **reply) {
    return send(ch_ipc_cli_server_handler, request, reply);
}

uint32_t ch_lib_event_request(ch_ipc_obj *request, ch_ipc_data_pak **reply) {
    return send(ch_ipc_event_server_handler, request, reply);
}

uint32_t ch_lib_get_str_by_code(int32_t code, char *buffer, uint32_t length) {
    Sent r(Request{code});
    if (r.ok()) copy_text(buffer, r.text(), length);
    return r.rc();
}

uint32_t ch_lib_set_str_by_code(int32_t code, const char *text) {
    return Sent(Request(code).text(text)).rc();
}

uint32_t ch_lib_send_code(int32_t code) { return Sent(Request{code}).rc(); }

uint32_t ch_lib_event_publish(const ch_event *event) {
    CH_TRACE(LIB, TRACE, "Publish event <%.32s, %.32s>", event->type, event->subtype);
    return Sent(Request(1000).blob(event, sizeof *event), true).rc();
}

uint32_t ch_lib_start(void) {
    uint64_t w = word(kIdle);
    if (g_start.compare_exchange_strong(w, word(kStarting), std::memory_order_acq_rel)) {
        // The service's start-up brings up the request servers too.
        ch_start_set_request_servers(ch_ipc_init);
        const auto rc = static_cast<uint32_t>(ch_start());
        g_start.store(word(rc == 0 ? kStarted : kFailed, rc), std::memory_order_release);
        g_start.notify_all();
        return rc;
    }
    // A later start waits for the first one and gives its result.
    while (phase(w) == kStarting) {
        g_start.wait(w, std::memory_order_acquire);
        w = g_start.load(std::memory_order_acquire);
    }
    return static_cast<uint32_t>(w);
}

}  // extern "C"
