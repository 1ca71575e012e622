// Endpoints as one process has them open: rings, signal end points, handle
// records, whether an endpoint's owner still runs, and freeing closed ones.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ipc_ep.h"
#include "ipc_fc.h"
#include "ipc_segments.h"
#include "process_gone.h"
#include "shm_path.h"

namespace qel::ipc {
namespace {


// The whole of a small /proc file: 0, or the errno of the failed open or read.
int read_proc(const std::string &path, std::string &out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    const int rc = n == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// Whether a /proc maps text has a mapping of the file path.
bool maps_file(const std::string &maps, const std::string &path) {
    for (size_t at = maps.find(path); at != std::string::npos; at = maps.find(path, at + 1)) {
        const size_t end = at + path.size();
        if (at > 0 && maps[at - 1] == ' ' && (end == maps.size() || maps[end] == '\n')) return true;
    }
    return false;
}

uint32_t sep_code(int rc) { return rc == EAGAIN ? QEL_IPC_AGAIN : QEL_IPC_E(rc); }

}  // namespace

// A peer's owner is watched through a descriptor opened as soon as its pid
// is learned, so that a process that takes the pid after the owner died
// cannot stand in for it; a pid that does not run the channel at that point
// is taken for gone.
void watch_owner(qel_ipc_ctx *ctx, LocalEndpoint &p, uint32_t pid) noexcept {
    if (p.pidfd >= 0) ::close(p.pidfd);
    p.pidfd = -1;
    p.pid = pid;
    p.gone = 0;
    if (pid == 0 || int(pid) == self_pid()) return;
    p.pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (p.pidfd < 0 ? errno == ESRCH : owner_gone(ctx->ctl->name, pid)) p.gone = 1;
}

bool owner_gone(const char *channel, uint32_t pid) noexcept {
    if (pid == 0) return true;
    if (int(pid) == self_pid()) return false;
    if (qel::process_gone(pid_t(pid))) return true;
    try {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::string maps;
        if (read_proc(dir + "/maps", maps) != 0) return false;  // not ours to look at: alive
        std::string path;
        if (!qel::shm::segment_file(channel, path)) return false;
        if (!maps.empty()) return !maps_file(maps, path);
        // No mappings: a leader that called pthread_exit, judged by the map
        // of a thread that runs, or a kernel thread, which maps nothing and
        // has no other thread.
        bool alive = false;
        const bool listed = qel::process_detail::each_other_thread(pid_t(pid), [&](long tid) {
            std::string task;
            if (const int rc = read_proc(dir + "/task/" + std::to_string(tid) + "/maps", task)) {
                if (rc == ENOENT || rc == ESRCH) return false;  // that thread ended
                alive = true;  // not ours to look at
                return true;
            }
            if (task.empty()) return false;  // that thread is ending
            alive = maps_file(task, path);
            return true;
        });
        return listed ? !alive : errno == ENOENT;  // no list: the process went, or cannot tell
    } catch (...) {
        return false;
    }
}

uint32_t open_ep_locked(qel_ipc_ctx *ctx, uint32_t ep) noexcept {
    qel_ipc_ctl *c = ctx->ctl;
    if (ep >= ep_count(c)) return QEL_IPC_E(EINVAL);
    c->ep[ctx->own_ep].pid = uint32_t(self_pid());
    if (ep != 0 && !ctx->local[0].open) {
        if (uint32_t rc = open_ep_locked(ctx, 0)) return rc;
    }
    if (!ep_live(ep_state(c, ep))) return QEL_IPC_E(EPIPE);
    LocalEndpoint &p = ctx->local[ep];
    EndpointRecord &rec = c->ep[ep];
    const bool own = ep == ctx->own_ep;
    if (p.open) {
        if (own || rec.generation == 0 || (p.sep != nullptr && p.gen == rec.generation)) return 0;
        // A peer that restarted: its new instance serves the end point.
        if (int rc = qel_sep_open(nullptr, &p.sep, &rec.sep)) {
            fail("qel_ipc_open_ep", "qel_sep_open failed", sep_code(rc));
            return sep_code(rc);
        }
        p.gen = rec.generation;
        if (p.pid != rec.pid) watch_owner(ctx, p, rec.pid);
        return 0;
    }
    if (!own) {
        if (int rc = qel_sep_open(nullptr, &p.sep, &rec.sep)) {
            fail("qel_ipc_open_ep", "qel_sep_open failed", sep_code(rc));
            return sep_code(rc);
        }
    }
    // Ring 0 decides the message size, read from the control segment once.
    const uint32_t msg_size = ep == 0 ? std::atomic_ref<uint32_t>(c->msg_size).load(std::memory_order_relaxed)
                                      : ctx->msg_size;
    if (uint32_t rc = open_ring_sized(c, ep, msg_size, ctx->local[0].ring, &p.ring)) {
        qel_sep_close(nullptr, &p.sep);
        return fail("qel_ipc_open_ep", "qel_ipc_open_ring failed", rc);
    }
    if (own) p.ring->own = 1;
    if (ep == 0) {
        ctx->ring0 = p.ring;
        ctx->msg_size = msg_size;
    }
    void *mem = qel_named_calloc(1, sizeof(EpHandle), QEL_MEM_IPC);
    if (mem == nullptr) {
        qel_ring_close(&p.ring);
        qel_sep_close(nullptr, &p.sep);
        if (ep == 0) ctx->ring0 = nullptr;
        return fail("qel_ipc_open_ep", "endpoint handle", QEL_IPC_E(ENOMEM));
    }
    auto *h = static_cast<EpHandle *>(mem);
    if (++ctx->ep_counter == 0) ctx->ep_counter = 1;
    h->handle = ep | uint32_t(ctx->ep_counter) << 16;
    h->ep = ep;
    h->appid_ext = rec.appid_ext;
    h->appid = rec.appid;
    h->conn_state = ep_state(c, ep);
    p.hdl = h;
    p.open = 1;
    p.gen = rec.generation;
    watch_owner(ctx, p, rec.pid);
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d:%d] EP open OK", self_pid(), c->trace_id,
                   int(ctx->own_ep), int(ep));
    return 0;
}

uint32_t ensure_ep(qel_ipc_ctx *ctx, uint32_t ep) noexcept {
    if (ep < QEL_IPC_MAX_ENDPOINTS && ctx->local[ep].open &&
        (ep == ctx->own_ep || ctx->local[ep].sep != nullptr))
        return 0;
    ChanLock lock(ctx);
    if (!ctx->chan_locked) return QEL_IPC_E(ENOTRECOVERABLE);
    return open_ep_locked(ctx, ep);
}

void close_ep(qel_ipc_ctx *ctx, uint32_t ep, EpHandle **out) noexcept {
    LocalEndpoint &p = ctx->local[ep];
    if (p.ring != nullptr) qel_ring_close(&p.ring);
    qel_sep_close(nullptr, &p.sep);
    watch_owner(ctx, p, 0);
    if (out != nullptr) *out = p.hdl;
    else qel_named_free(p.hdl);
    p.hdl = nullptr;
    p.open = 0;
    p.gen = 0;
    if (ep == 0) ctx->ring0 = nullptr;
}

bool owner_dead(qel_ipc_ctx *ctx, uint32_t dest) noexcept {
    const LocalEndpoint &p = ctx->local[dest];
    if (!ep_live(ep_state(ctx->ctl, dest)) || p.gone) return true;
    // Without a descriptor on the owner learned at open, its pid is looked
    // at each time, with the mapping check that a reused pid fails.
    if (p.pidfd < 0) return p.pid == 0 || owner_gone(ctx->ctl->name, p.pid);
    pollfd pfd{p.pidfd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
}

bool free_closed_eps(qel_ipc_ctx *ctx) noexcept {
    qel_ipc_ctl *c = ctx->ctl;
    bool any = false;
    RobustGuard lock = fc_lock(ctx);
    if (!lock.ok()) return false;
    for (uint32_t e = 1; e < ep_count(c); ++e) {
        if (ep_state(c, e) != kEpDestroyPending || c->ep[e].used != 0) continue;
        set_ep_state(c, e, kEpFree);
        c->ep[e].closing = 0;
        any = true;
        QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d:%d] EP free OK", self_pid(), c->trace_id,
                       int(ctx->own_ep), int(e));
    }
    if (any) qel_ipc_fc_recalc(ctx);
    return any;
}

uint32_t signal_ep(qel_ipc_ctx *ctx, uint32_t ep, uint32_t flags) noexcept {
    if (ep >= ep_count(ctx->ctl)) return QEL_IPC_E(EINVAL);
    if (uint32_t rc = ensure_ep(ctx, ep)) return rc;
    const int rc = qel_sep_signal(ctx->local[ep].sep, flags);
    return rc == 0 ? 0 : sep_code(rc);
}

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ipc_open_ep(qel_ipc_ctx *ctx, uint32_t endpoint) {
    if (ctx == nullptr || ctx->ctl == nullptr) return QEL_IPC_E(EINVAL);
    return open_ep_locked(ctx, endpoint);
}

QEL_API void qel_ipc_signal_clients(qel_ipc_ctx *ctx, uint32_t flags) {
    if (ctx == nullptr || ctx->ctl == nullptr) return;
    qel_ipc_ctl *c = ctx->ctl;
    for (uint32_t e = 1; e < ep_count(c); ++e) {
        if (!ctx->local[e].open || ep_state(c, e) != kEpActive) continue;
        if (trace_level(ctx) >= 2)
            QEL_IPC_TRACE(1, "pid: %d [%x:%d:%d] sending signal flags=0x%x", self_pid(), c->trace_id,
                          int(ctx->own_ep), int(e), flags);
        qel_sep_signal(ctx->local[e].sep, flags);
    }
}

}  // extern "C"
