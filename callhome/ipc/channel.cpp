// The request servers and their senders over libqel channels.
#include "channel.h"

#include <qel/qel_dm.h>
#include <wob/ch_trace.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace wob::ipc {

namespace {

constexpr uint32_t kHeapSize = 8u << 20;  // paks beyond one slot: lists of records
constexpr uint32_t kThreads = 2;
constexpr uint64_t kAbsent = ~uint64_t{0};
// The pak around n data bytes: the head, the data, 4 reserved bytes.
constexpr uint32_t kHead = offsetof(ch_ipc_data_pak, data);
constexpr uint64_t pak_size(uint64_t n) { return kHead + n + 4; }

// One QDM with its threads serves every channel of the process; it lives as
// long as the process.
qel_dm_handle request_qdm() {
    static const qel_dm_handle qdm = [] {
        qel_dm_handle h = 0;
        if (qel_dm_create(&h, "wob IPC", QEL_DM_FLAG_PRIVATE) != 0) return qel_dm_handle{0};
        for (uint32_t i = 0; i < kThreads; ++i)
            std::thread([h] {
                while (qel_dm_wait(h) == 0) qel_dm_dispatch(h);
            }).detach();
        return h;
    }();
    return qdm;
}

struct Server {
    ch_ipc_server_handler handler;
};

void answer(qel_ipc_handle h, qel_ipc_msg_handle m, ch_ipc_server_handler handler) {
    void *buf = nullptr;
    uint32_t len = 0;
    qel_ipc_msg_get_buffer(m, &buf, &len);
    ch_ipc_data_pak *request = channel_take_pak(buf, len);
    if (request == nullptr)
        CH_TRACE(IPC, ERROR, "malformed request of %u bytes", len);
    ch_ipc_data_pak *reply = request != nullptr ? handler(&request->obj) : nullptr;
    std::free(request);
    uint32_t status = 1;
    if (reply != nullptr) {
        const auto size = uint32_t(pak_size(reply->data_len));
        void *rb = nullptr;
        if (qel_ipc_msg_alloc_reply_buffer(m, size, &rb) == 0) {
            std::memcpy(rb, reply, size);
            status = 0;
        }
        std::free(reply);
    }
    if (const uint32_t rc = qel_ipc_reply(h, nullptr, m, status); rc != 0) {
        CH_TRACE(IPC, ERROR, "reply failed: 0x%x", rc);
        qel_ipc_msg_free(&m);
    }
}

void on_event(qel_ipc_handle h, qel_ipc_event ev, void *user) {
    if ((ev & QEL_IPC_EV_EP_UPDATE) != 0) {
        uint32_t e = 0, eh = 0;
        while (qel_ipc_get_connection_event(h, &e, &eh) == 0) {
        }
    }
    if ((ev & QEL_IPC_EV_MSG) == 0) return;
    qel_ipc_msg_handle m = 0;
    uint32_t type = 0;
    while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
        const auto *server = static_cast<const Server *>(user);
        // Requests come synchronously; anything else has nobody waiting.
        if (server != nullptr && type == QEL_RING_MSG_SYNC_REQ) answer(h, m, server->handler);
        else qel_ipc_msg_free(&m);
    }
}

uint32_t open(qel_ipc_handle *out, const char *name, uint32_t role, void *user) {
    const qel_dm_handle qdm = request_qdm();
    if (qdm == 0) return QEL_IPC_E(12);
    qel_ipc_attr a;
    qel_ipc_attr_init(&a, role);
    a.type = QEL_IPC_TYPE_SYNC;
    a.max_clients = 0;  // 31 clients
    a.heap_size = kHeapSize;
    return qel_ipc_open(out, name, &a, qdm, on_event, user);
}

}  // namespace

uint32_t channel_init() { return request_qdm() != 0 ? 0 : QEL_IPC_E(12); }

ch_ipc_data_pak *channel_take_pak(const void *buf, uint32_t len) {
    if (buf == nullptr || len < pak_size(0)) return nullptr;
    // A private copy first: the sender may still write the shared buffer.
    auto *pak = static_cast<ch_ipc_data_pak *>(std::malloc(len));
    if (pak == nullptr) return nullptr;
    std::memcpy(pak, buf, len);
    const uint64_t n = pak->data_len;
    bool ok = pak_size(n) == len;
    for (int i = 0; ok && i < CH_IPC_OBJ_SLOTS; ++i) {
        uint64_t s, b;
        std::memcpy(&s, &pak->obj.strs[i], sizeof s);
        std::memcpy(&b, &pak->obj.blobs[i].data, sizeof b);
        if (s != kAbsent)
            ok = s < n && std::memchr(pak->data + s, '\0', n - s) != nullptr;
        const int32_t bl = pak->obj.blobs[i].len;
        if (ok && b != kAbsent) ok = bl >= 0 && b <= n && uint64_t(bl) <= n - b;
    }
    if (!ok) {
        std::free(pak);
        return nullptr;
    }
    ch_decompose_ipc_data_pak(pak);
    return pak;
}

uint32_t channel_serve(qel_ipc_handle *out, const char *name, ch_ipc_server_handler handler) {
    // One record per server for the process's life: the channel may call
    // its handler until the process ends.
    return open(out, name, QEL_IPC_ROLE_SERVER, new Server{handler});
}

uint32_t channel_connect(qel_ipc_handle *out, const char *name) {
    return open(out, name, QEL_IPC_ROLE_CLIENT, nullptr);
}

uint32_t channel_request(qel_ipc_handle channel, const ch_ipc_obj *request,
                         ch_ipc_data_pak **reply, uint32_t timeout_ms) {
    *reply = nullptr;
    const uint64_t size = ch_calc_ipc_data_pak_size(request);
    if (size == 0 || size > kHeapSize) return 1;
    qel_ipc_msg_handle m = 0;
    void *buf = nullptr;
    if (qel_ipc_msg_alloc(channel, uint32_t(size), &m, &buf) != 0) return 1;
    std::memset(buf, 0, size);
    auto *pak = static_cast<ch_ipc_data_pak *>(buf);
    pak->data_len = uint32_t(size - pak_size(0));
    ch_compose_ipc_data_pak(request, pak);
    qel_ipc_send_attr sa;
    qel_ipc_send_attr_init(&sa);
    sa.timeout_ms = timeout_ms;
    qel_ipc_msg_handle r = 0;
    uint32_t status = 1;
    // On a failure the message stays the channel's: a late reply or the
    // dead peer's ring gives it back.
    if (qel_ipc_sync_send(channel, &sa, m, &r, &status) != 0) return 1;
    void *rb = nullptr;
    uint32_t rl = 0;
    if (status == 0 && qel_ipc_msg_get_buffer(r, &rb, &rl) == 0) *reply = channel_take_pak(rb, rl);
    qel_ipc_msg_free(&r);
    return *reply != nullptr ? 0 : 1;
}

}  // namespace wob::ipc
