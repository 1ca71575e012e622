// The channel roles of ipc_peer: a server or a client of one channel,
// served by QDM threads, driven by commands on standard input and reporting
// on standard output, one line each.
//
//   ipc_peer <root> chan <name> <server|client> key=value...
//     appid ext msgs size heap clients type threads overflow close_flags
//     keep (1: received requests are held, not freed)
//     delay_us (replies to synchronous requests wait about that long)
//     drop (1: synchronous requests are freed unanswered)
//     me (the sender word of its payloads' stamps; default its pid)
//
// Lines out: "open <events>", "conn <event> <ep handle>", "destroy",
// "ep <id> gen <generation>", "sent <ok> <errors> <last code>",
// "recv <count>", "closed <code>", "held", "refused <code>" (a payload the
// channel would not hand out), "error <what>".
// Commands: send <n> <size> <a|s|r> [timeout ms] [dest|all], wait-recv <n>,
// free-kept ("freed <ok> <errors>": the messages keep=1 held),
// produce-quiet <dest> <size> (produced, never signalled; it stays to be killed),
// alloc-check <size> ("bounded 1" when the buffer lies within its slot or
// chunk), info, close, reopen, hold <chan|fc|sep|ring>, lose-chunk <size> (dies
// holding the heap's mutex with a chunk that its slot does not name),
// sync-close <rounds> (a sync send that is never answered, its channel closed
// by another thread while it sleeps, then opened again; "sync-close <rounds>
// <bad>" with bad the rounds whose send did not end with E(32)),
// send-bad <size> <req_len|req_heap|req_heap+> <value> (one message with that
// header word overwritten, or moved by value), quit.
#include <qel/qel_dm.h>
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_time.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_ctx.h"
#include "chan_layout.h"
#include "ring_internal.h"
#include "vchunk_layout.h"

namespace {

std::mutex g_out_mu;
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    std::lock_guard lock(g_out_mu);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::putchar('\n');
    std::fflush(stdout);
}

// The head of every payload; the rest is a pattern of sender and sequence.
struct Stamp {
    uint32_t sender;
    uint32_t seq;
    uint32_t length;
    uint32_t ep;  // the sender's endpoint
};

uint32_t g_own_ep = 0;

void learn_own_ep();

// The peer's own channel context, locked for a scope.
class ChannelLook {
public:
    ChannelLook() : ctx_(qel_lock_ipc_from_handle(g_peer_handle())) {}
    ~ChannelLook() { qel_ipc_unlock(ctx_); }
    ChannelLook(const ChannelLook &) = delete;
    ChannelLook &operator=(const ChannelLook &) = delete;
    explicit operator bool() const { return ctx_ != nullptr; }
    qel_ipc_ctx *operator->() const { return ctx_; }

private:
    static qel_ipc_handle g_peer_handle();
    qel_ipc_ctx *ctx_;
};

void fill(uint8_t *p, uint32_t len, uint32_t sender, uint32_t seq) {
    Stamp s{sender, seq, len, g_own_ep};
    std::memcpy(p, &s, std::min<size_t>(len, sizeof s));
    for (uint32_t i = sizeof s; i < len; ++i) p[i] = uint8_t(sender * 31 + seq + i);
}

// The stamp when the payload is whole, else sender ~0.
Stamp check(const uint8_t *p, uint32_t len) {
    Stamp s{~0u, 0, 0, 0};
    if (len < sizeof s) return {0, 0, len, 0};  // too short to carry one
    std::memcpy(&s, p, sizeof s);
    if (s.length != len) return {~0u, 0, 0, 0};
    for (uint32_t i = sizeof s; i < len; ++i)
        if (p[i] != uint8_t(s.sender * 31 + s.seq + i)) return {~0u, 0, 0, 0};
    return s;
}

struct Peer {
    qel_ipc_handle h = 0;
    bool server = false;
    uint32_t me = 0;  // the stamp's sender word
    bool me_given = false;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t received = 0;
    uint32_t flow_events = 0;
    std::map<uint32_t, uint32_t> next_seq;  // per sender
    std::atomic<int> inside{0};
    bool keep = false;
    // A server killed and started again takes back the slots of its ring, so
    // a message received from it just before may be refused when freed.
    bool server_killed = false;
    uint32_t delay_us = 0;
    bool drop = false;
    std::mt19937 rng{uint32_t(getpid())};
    std::vector<qel_ipc_msg_handle> kept;
};
Peer g_peer;
qel_ipc_handle ChannelLook::g_peer_handle() { return g_peer.h; }

// Sleeps about us microseconds, spread over half of it either way.
void jitter(uint32_t us) {
    if (us == 0) return;
    uint32_t d;
    {
        std::lock_guard lock(g_peer.mu);
        d = us / 2 + g_peer.rng() % (us + 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(d));
}

// The header of a message of the own channel, null for an unknown handle.
qel_ring_msg *header_of(qel_ipc_msg_handle m) {
    ChannelLook ctx;
    qel_ring_msg *msg = nullptr;
    if (ctx) qel_ring_msg_handle_to_addr(ctx->ring0, uint32_t(m), &msg);
    return msg;
}

// produce-quiet <dest> <size>: one message produced into dest's ring and not
// signalled, as a sender killed between the two leaves it; then it waits to
// be killed.
void produce_quiet(uint32_t dest, uint32_t size) {
    qel_ipc_msg_handle m = 0;
    void *buf = nullptr;
    if (uint32_t rc = qel_ipc_msg_alloc(g_peer.h, size, &m, &buf)) return say("error produce-quiet %x", rc);
    fill(static_cast<uint8_t *>(buf), size, g_peer.me, 0);
    qel_ring_msg *msg = header_of(m);
    ChannelLook ctx;
    const uint32_t rc = msg != nullptr && ctx && ctx->local[dest].ring != nullptr
                            ? qel_ring_msg_produce(ctx->local[dest].ring, msg)
                            : QEL_IPC_E(EINVAL);
    if (rc != 0) return say("error produce-quiet %x", rc);
    say("produced");
    for (;;) pause();
}

// What the slot of a message handle holds now, for a report.
std::string slot_text(qel_ipc_msg_handle m) {
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(g_peer.h);
    if (ctx == nullptr || ctx->ring0 == nullptr) {
        qel_ipc_unlock(ctx);
        return "";
    }
    const auto *s = qel::ipc::slot_msg(ctx->ring0, uint32_t(m) & 0xffffu);
    char b[160];
    std::snprintf(b, sizeof b, "ep=%u msgh=%x now: handle=%x state=%u ring=%u pos=%u owner=%u type=%x len=%u", ctx->own_ep,
                  uint32_t(m), s->handle, s->state, s->ring, s->pos, s->owner, s->type, s->req_len);
    qel_ipc_unlock(ctx);
    return b;
}

void on_request(qel_ipc_msg_handle m, uint32_t type) {
    void *buf = nullptr;
    uint32_t len = 0;
    if (uint32_t rc = qel_ipc_msg_get_buffer(m, &buf, &len)) {
        say("refused %x", rc);
        qel_ipc_msg_free(&m);
        return;
    }
    const Stamp s = check(static_cast<const uint8_t *>(buf), len);
    if (s.sender == ~0u) say("error payload");
    // A whole payload of another endpoint's sender: handed the wrong data.
    if (uint32_t eh = 0; len >= sizeof(Stamp) && s.sender != ~0u && qel_ipc_msg_get_sender_ep(m, &eh) == 0 &&
                         (eh & 0xffffu) != s.ep)
        say("error foreign payload from ep %u in a message of ep %u", s.ep, eh & 0xffffu);
    if (len >= sizeof(Stamp)) {
        std::lock_guard lock(g_peer.mu);
        auto [it, fresh] = g_peer.next_seq.try_emplace(s.sender, 0);
        const uint32_t q = s.seq;
        if (fresh || q == 0) it->second = q;  // a sender met mid-way, or started again
        if (q != it->second) say("error order sender=%u seq=%u want=%u", s.sender, q, it->second);
        it->second = q + 1;
    }
    uint64_t want_reply = 0;
    qel_ipc_msg_get_context(m, &want_reply);
    if (type == QEL_RING_MSG_SYNC_REQ && g_peer.drop) {
        qel_ipc_msg_free(&m);
    } else if (type == QEL_RING_MSG_SYNC_REQ || want_reply == 1) {
        if (type == QEL_RING_MSG_SYNC_REQ) jitter(g_peer.delay_us);
        // Echo the request as the reply.
        std::vector<uint8_t> copy(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
        void *rb = nullptr;
        if (len != 0 && qel_ipc_msg_alloc_reply_buffer(m, len, &rb) != 0) say("error reply buffer");
        if (rb != nullptr) std::memcpy(rb, copy.data(), len);
        if (uint32_t rc = qel_ipc_reply(g_peer.h, nullptr, m, s.seq & 0xffffu)) say("reply-failed 0x%x", rc);
    } else if (g_peer.keep) {
        g_peer.kept.push_back(m);
    } else if (const qel_ipc_msg_handle held = m; const uint32_t rc = qel_ipc_msg_free(&m)) {
        if (!(g_peer.server_killed && rc == QEL_IPC_E(EINVAL))) say("error free 0x%x %s", rc, slot_text(held).c_str());
    }
}

void on_reply(qel_ipc_msg_handle m) {
    void *buf = nullptr;
    uint32_t len = 0;
    qel_ipc_msg_get_buffer(m, &buf, &len);
    const Stamp s = check(static_cast<const uint8_t *>(buf), len);
    // The echo of one of its own requests, or of its predecessor's, which
    // only a given "me" tells from another sender's.
    if (s.sender == ~0u || (g_peer.me_given && len >= sizeof(Stamp) && s.sender != g_peer.me))
        say("error reply payload");
    qel_ipc_msg_free(&m);
}

void handler(qel_ipc_handle h, qel_ipc_event ev, void *) {
    if (g_peer.inside.fetch_add(1) != 0) say("error overlap");
    if (ev & QEL_IPC_EV_OPEN) say("open %x", ev);
    if (ev & QEL_IPC_EV_EP_UPDATE) {
        uint32_t e = 0, eh = 0;
        while (qel_ipc_get_connection_event(h, &e, &eh) == 0) say("conn %x %x", e, eh);
    }
    if (ev & QEL_IPC_EV_DESTROY) say("destroy");
    if (ev & (QEL_IPC_EV_FLOW_OPEN | QEL_IPC_EV_FLOW_CLOSED)) {
        std::lock_guard lock(g_peer.mu);
        g_peer.flow_events |= ev & (QEL_IPC_EV_FLOW_OPEN | QEL_IPC_EV_FLOW_CLOSED);
        g_peer.cv.notify_all();
    }
    if (ev & QEL_IPC_EV_MSG) {
        qel_ipc_msg_handle m = 0;
        uint32_t type = 0;
        while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
            if (type == QEL_RING_MSG_REPLY) on_reply(m);
            else on_request(m, type);
            std::lock_guard lock(g_peer.mu);
            ++g_peer.received;
            g_peer.cv.notify_all();
        }
    }
    g_peer.inside.fetch_sub(1);
}

uint32_t kv(const std::map<std::string, std::string> &m, const char *k, uint32_t def) {
    auto it = m.find(k);
    return it == m.end() ? def : uint32_t(std::strtoul(it->second.c_str(), nullptr, 0));
}

// Sends n messages of size bytes to dest (a client always to the server).
void send(uint32_t n, uint32_t size, char mode, uint32_t timeout, uint32_t dest) {
    uint32_t ok = 0, errs = 0, last = 0;
    for (uint32_t seq = 0; seq < n; ++seq) {
        qel_ipc_msg_handle m = 0;
        void *buf = nullptr;
        uint32_t rc;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((rc = qel_ipc_msg_alloc(g_peer.h, size, &m, &buf)) == QEL_IPC_E(12) &&
               std::chrono::steady_clock::now() < give_up) {
            // No credit: wait for the flow to open (or a reply to come back).
            std::unique_lock lock(g_peer.mu);
            g_peer.cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        if (rc != 0) {
            ++errs;
            last = rc;
            continue;
        }
        fill(static_cast<uint8_t *>(buf), size, g_peer.me, seq);
        if (mode == 'r') qel_ipc_msg_set_context(m, 1);  // the receiver replies
        qel_ipc_send_attr sa;
        qel_ipc_send_attr_init(&sa);
        sa.dest_ep = dest;
        sa.timeout_ms = timeout;
        if (mode == 's') {
            qel_ipc_msg_handle reply = 0;
            uint32_t status = 0;
            rc = qel_ipc_sync_send(g_peer.h, &sa, m, &reply, &status);
            if (rc == 0) {
                void *rb = nullptr;
                uint32_t rl = 0;
                qel_ipc_msg_get_buffer(reply, &rb, &rl);
                const Stamp s = check(static_cast<uint8_t *>(rb), rl);
                if (rl != size || s.sender == ~0u || status != (size >= sizeof(Stamp) ? seq & 0xffffu : 0) ||
                    (size >= sizeof(Stamp) && (s.sender != g_peer.me || s.seq != seq)))
                    say("error sync reply len=%u status=%u", rl, status);
                qel_ipc_msg_free(&reply);
            }
        } else {
            rc = qel_ipc_async_send(g_peer.h, &sa, m);
            if (rc != 0) qel_ipc_msg_free(&m);
        }
        if (rc == 0) ++ok;
        else {
            ++errs;
            last = rc;
        }
    }
    say("sent %u %u %x", ok, errs, last);
}

// One message whose header word what is overwritten with value after the
// payload was written, as a faulty or hostile peer may do.
void send_bad(uint32_t size, const std::string &what, uint32_t value) {
    qel_ipc_msg_handle m = 0;
    void *buf = nullptr;
    if (uint32_t rc = qel_ipc_msg_alloc(g_peer.h, size, &m, &buf)) return say("sent 0 1 %x", rc);
    fill(static_cast<uint8_t *>(buf), size, g_peer.me, 0);
    qel_ring_msg *msg = header_of(m);
    if (msg == nullptr) return say("error send-bad");
    if (what == "req_len") msg->req_len = value;
    else if (what == "req_heap") msg->req_heap = value;
    else if (what == "req_heap+") msg->req_heap += value;
    const uint32_t rc = qel_ipc_async_send(g_peer.h, nullptr, m);
    say("sent %u %u %x", rc == 0 ? 1u : 0u, rc == 0 ? 0u : 1u, rc);
}

void learn_own_ep() {
    if (qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(g_peer.h)) {
        g_own_ep = ctx->own_ep;
        qel_ipc_unlock(ctx);
    }
}

// The own end point's count of threads asleep on its reply word.
uint32_t reply_sleepers() {
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(g_peer.h);
    if (ctx == nullptr) return 0;
    const uint32_t n = std::atomic_ref<uint32_t>(ctx->ctl->ep[ctx->own_ep].sep.cond.reply_sleepers).load();
    qel_ipc_unlock(ctx);
    return n;
}

void sync_close(uint32_t rounds, const qel_ipc_attr &a, const char *name, qel_dm_handle qdm) {
    uint32_t bad = 0;
    for (uint32_t i = 0; i < rounds; ++i) {
        std::atomic<uint32_t> rc{0};
        std::thread sender([&] {
            qel_ipc_msg_handle m = 0, reply = 0;
            void *buf = nullptr;
            uint32_t r = qel_ipc_msg_alloc(g_peer.h, 64, &m, &buf);
            if (r == 0) {
                fill(static_cast<uint8_t *>(buf), 64, g_peer.me, 0);
                r = qel_ipc_sync_send(g_peer.h, nullptr, m, &reply, nullptr);
            }
            rc = r;
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reply_sleepers() == 0 && std::chrono::steady_clock::now() < give_up) sched_yield();
        qel_ipc_close(&g_peer.h);
        sender.join();
        if (rc != QEL_IPC_E(EPIPE)) ++bad;
        uint32_t orc;
        while ((orc = qel_ipc_open(&g_peer.h, name, &a, qdm, handler, nullptr)) != 0 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the server frees the endpoint
        if (orc != 0) return say("open-failed %x", orc);
        learn_own_ep();
    }
    say("sync-close %u %u", rounds, bad);
}

// A heap message whose handle never reached its slot: the slot word is
// cleared under the heap's mutex, which it then dies holding, as a kill
// between the chunk's allocation and the word's store would leave it.
void lose_chunk(uint32_t size) {
    qel_ipc_msg_handle m = 0;
    void *buf = nullptr;
    if (uint32_t rc = qel_ipc_msg_alloc(g_peer.h, size, &m, &buf)) return say("error lose-chunk %x", rc);
    qel_ring_msg *msg = header_of(m);
    uint32_t chunk = 0;
    if (ChannelLook ctx; ctx) chunk = qel_mem_vchunk_addr_to_handle(ctx->heap, buf);
    if (msg == nullptr || chunk == 0) return say("error lose-chunk");
    auto *region = reinterpret_cast<qel::ipc::VchunkRegion *>(static_cast<char *>(buf) - chunk);
    pthread_mutex_lock(&region->mutex);
    msg->req_heap = 0;
    say("held");
    for (;;) pause();
}

// Whether a payload buffer of size bytes lies within what backs it: its
// slot, or a heap chunk whose data holds it.
bool bounded(qel_ipc_msg_handle m, const void *buf, uint32_t size) {
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(g_peer.h);
    if (ctx == nullptr) return false;
    qel_ring_msg *msg = nullptr;
    qel_ring_msg_handle_to_addr(ctx->ring0, uint32_t(m), &msg);
    const uint32_t stride = ctx->ring0->stride;
    const uint32_t heap = ctx->heap;
    qel_ipc_unlock(ctx);
    if (msg == nullptr) return false;
    if (buf == msg + 1) return size <= stride - sizeof *msg;
    const uint32_t chunk = heap != 0 ? qel_mem_vchunk_addr_to_handle(heap, buf) : 0;
    if (chunk == 0) return false;
    const auto *h = reinterpret_cast<const qel::ipc::VchunkHeader *>(static_cast<const char *>(buf) - sizeof(qel::ipc::VchunkHeader));
    const auto *region = reinterpret_cast<const qel::ipc::VchunkRegion *>(static_cast<const char *>(buf) - chunk);
    return uint64_t(h->units) * region->min_chunk - sizeof *h >= size;
}

// alloc-check <size>: one message, its buffer checked, filled and sent.
void alloc_check(uint32_t size) {
    qel_ipc_msg_handle m = 0;
    void *buf = nullptr;
    if (uint32_t rc = qel_ipc_msg_alloc(g_peer.h, size, &m, &buf)) return say("error alloc-check %x", rc);
    const bool ok = bounded(m, buf, size);
    if (ok) fill(static_cast<uint8_t *>(buf), size, g_peer.me, 0);
    if (!ok || qel_ipc_async_send(g_peer.h, nullptr, m) != 0) qel_ipc_msg_free(&m);
    say("bounded %d", ok ? 1 : 0);
}

void hold(const std::string &what) {
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(g_peer.h);
    if (ctx == nullptr) return say("error hold");
    qel_ipc_ctl *c = ctx->ctl;
    pthread_mutex_t *m = what == "chan" ? &c->chan_mutex
                         : what == "fc"  ? &c->fc_mutex
                         : what == "sep" ? &c->ep[ctx->own_ep].sep.mutex
                                         : &qel::ipc::ctrl(ctx->local[0].ring)->rel_mutex;
    qel_ipc_unlock(ctx);
    pthread_mutex_lock(m);
    say("held");
    for (;;) pause();
}

}  // namespace

int chan_main(int argc, char **argv) {
    // argv: peer root chan name role k=v...
    if (argc < 5) return 64;
    std::map<std::string, std::string> o;
    for (int i = 5; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (eq != nullptr) o[std::string(argv[i], size_t(eq - argv[i]))] = eq + 1;
    }
    g_peer.server = std::strcmp(argv[4], "server") == 0;
    g_peer.keep = kv(o, "keep", 0) != 0;
    g_peer.server_killed = kv(o, "server_killed", 0) != 0;
    g_peer.delay_us = kv(o, "delay_us", 0);
    g_peer.drop = kv(o, "drop", 0) != 0;
    qel_dm_handle qdm = 0;
    if (qel_dm_create(&qdm, "peer QDM", QEL_DM_FLAG_PRIVATE) != 0) return 2;
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < kv(o, "threads", 2); ++i)
        threads.emplace_back([qdm] {
            while (qel_dm_wait(qdm) == 0) qel_dm_dispatch(qdm);
        });
    qel_ipc_attr a;
    qel_ipc_attr_init(&a, g_peer.server ? QEL_IPC_ROLE_SERVER : QEL_IPC_ROLE_CLIENT);
    a.appid = kv(o, "appid", 0);
    a.ext_cs = uint8_t(kv(o, "ext", 1));
    a.msg_count = kv(o, "msgs", 128);
    a.msg_size = kv(o, "size", 128);
    a.heap_size = kv(o, "heap", 0);
    a.max_clients = kv(o, "clients", 3);
    a.type = kv(o, "type", 2);
    a.overflow_count = kv(o, "overflow", 0);
    a.close_flags = kv(o, "close_flags", 0);
    // Before the open: the handler reads them from its first call on.
    g_peer.me = kv(o, "me", uint32_t(getpid()));
    g_peer.me_given = o.count("me") != 0;
    const uint32_t rc = qel_ipc_open(&g_peer.h, argv[3], &a, qdm, handler, nullptr);
    if (rc != 0) {
        say("open-failed %x", rc);
        qel_dm_destroy(&qdm);
        for (auto &t : threads) t.join();
        return 3;
    }
    learn_own_ep();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "send") {
            uint32_t n = 0, size = 0, timeout = 0;
            char mode = 'a';
            std::string dest = "0";
            in >> n >> size >> mode >> timeout >> dest;
            if (dest == "all") {
                uint32_t ids[32], count = 0;
                qel_ipc_ep_get_list(g_peer.h, ids, 31, &count);
                std::vector<std::thread> senders;
                for (uint32_t i = 0; i < count; ++i)
                    senders.emplace_back([=] { send(n, size, mode, timeout, ids[i] & 0xffff); });
                for (auto &t : senders) t.join();
            } else {
                send(n, size, mode, timeout, uint32_t(std::strtoul(dest.c_str(), nullptr, 0)));
            }
        } else if (cmd == "wait-recv") {
            uint64_t n = 0;
            in >> n;
            std::unique_lock lock(g_peer.mu);
            g_peer.cv.wait(lock, [&] { return g_peer.received >= n; });
            lock.unlock();
            say("recv %llu", static_cast<unsigned long long>(n));
        } else if (cmd == "count") {
            std::lock_guard lock(g_peer.mu);
            say("count %llu", static_cast<unsigned long long>(g_peer.received));
        } else if (cmd == "info") {
            qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(g_peer.h);
            if (ctx == nullptr) {
                say("error info");
                continue;
            }
            const uint32_t own = ctx->own_ep, gen = ctx->ctl->ep[own].generation;
            qel_ipc_unlock(ctx);
            say("ep %u gen %u", own, gen);
        } else if (cmd == "close") {
            g_peer.kept.clear();  // the close gives them back
            say("closed %x", qel_ipc_close(&g_peer.h));
        } else if (cmd == "reopen") {
            if (g_peer.h != 0) qel_ipc_close(&g_peer.h);
            g_peer.kept.clear();
            if (uint32_t orc = qel_ipc_open(&g_peer.h, argv[3], &a, qdm, handler, nullptr)) say("open-failed %x", orc);
            learn_own_ep();
        } else if (cmd == "send-bad") {
            uint32_t size = 0, value = 0;
            std::string what;
            in >> size >> what >> value;
            send_bad(size, what, value);
        } else if (cmd == "sync-close") {
            uint32_t rounds = 0;
            in >> rounds;
            sync_close(rounds, a, argv[3], qdm);
        } else if (cmd == "produce-quiet") {
            uint32_t dest = 0, size = 0;
            in >> dest >> size;
            produce_quiet(dest, size);
        } else if (cmd == "free-kept") {
            uint32_t ok = 0, errs = 0;
            std::vector<qel_ipc_msg_handle> kept;
            {
                std::lock_guard lock(g_peer.mu);
                kept.swap(g_peer.kept);
            }
            for (qel_ipc_msg_handle m : kept) ++(qel_ipc_msg_free(&m) == 0 ? ok : errs);
            say("freed %u %u", ok, errs);
        } else if (cmd == "alloc-check") {
            uint32_t size = 0;
            in >> size;
            alloc_check(size);
        } else if (cmd == "lose-chunk") {
            uint32_t size = 0;
            in >> size;
            lose_chunk(size);
        } else if (cmd == "hold") {
            std::string what;
            in >> what;
            hold(what);
        } else if (cmd == "quit") {
            std::_Exit(0);
        }
    }
    if (g_peer.h != 0) qel_ipc_close(&g_peer.h);
    qel_dm_destroy(&qdm);
    for (auto &t : threads) t.join();
    return 0;
}
