// Statistics and diagnostics: the pool table, ring dumps, and the debug
// requests that act on a channel by name.
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_shm.h>
#include <qel/qel_trace_admin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc_fc.h"
#include "ipc_msg.h"
#include "ipc_segments.h"
#include "shm_state.h"

namespace qel::ipc {
namespace {

// What the ring dump shows of a message: what the message calls would hand out.
const void *dump_payload(void *arg, const qel_ring_msg *m, uint32_t *length) {
    auto *ctx = static_cast<qel_ipc_ctx *>(arg);
    const bool reply = m->type == QEL_RING_MSG_REPLY || m->type == QEL_RING_MSG_SYNC_REPLY;
    void *p = nullptr;
    payload_of(ctx, m, reply, &p, length);
    return p;
}

// REQUIRES: nothing of the flow control held.
void pool_table(qel_ipc_ctx *ctx) {
    qel_ipc_ctl *c = ctx->ctl;
    // The mutex is held through the printing, so that the numbers of one table belong together.
    // Callers that also want the channel mutex take it first, the same order as in an open.
    RobustGuard lock = fc_lock(ctx);
    std::printf("     total_msg=%d ofp_pool=%d hw=%d lw=%d\n", int(c->msg_count), int(c->overflow_count),
                int(c->hw), int(c->lw));
    std::printf("     prod count=%d quota=%d\n", int(c->producers), int(c->quota));
    std::printf("     EP#     PID       ST ALLOC RSRVD RESTR    SENT   RECV     LW    HW MSGINPUT  APPID\n");
    // The overflow pool's row shows the slots in use and what is left of the quota: a quota of 20
    // with 5 used prints 5 and 15.
    std::printf("     OFP         %5d %5d\n", int(c->overflow_used),
                int(c->overflow_quota) - int(c->overflow_used));
    // Without producers the endpoint rows are left out; the headings and the pool's row are
    // already printed.
    if (c->producers == 0) return;
    for (uint32_t e = 0; e < ep_count(c); ++e) {
        const EndpointRecord &r = c->ep[e];
        if (r.state == kEpFree) continue;
        std::printf("     %-5d %-7d %5x %5d %5d %5d %7llu %7llu %5d %5d %7llu %8llx\n", int(e), int(r.pid),
                    r.state, int(r.used), int(r.reserved), int(r.flow_closed),
                    static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received),
                    int(r.lw_events), int(r.hw_events), static_cast<unsigned long long>(r.msg_input),
                    static_cast<unsigned long long>(r.appid));
    }
}

// Walks the rings that this context has open: an endpoint that is live in the segment but has no
// ring here is passed over. ctx goes along as the argument that dump_payload casts back.
void dump_rings(qel_ipc_ctx *ctx, int level) {
    for (uint32_t e = 0; e < QEL_IPC_MAX_ENDPOINTS; ++e)
        if (qel_ring *r = ctx->local[e].ring) qel_ring_dump(r, level, dump_payload, ctx);
}

void dump_buffer(const char *title, const char *name) {
    std::printf("%s\n", title);
    // Puts the title out before the buffer dump begins, however that one writes.
    std::fflush(stdout);
    qel_dt_buffer_dump_console(name, 0);
}

// Resetting means destroying the buffer. One that cannot be opened is skipped, and the caller is
// not told.
void reset_buffer(const char *title, const char *name) {
    std::printf("%s\n", title);
    qel_dt_buffer *b = nullptr;
    if (qel_dt_buffer_open(&b, name) == 0) qel_dt_buffer_destroy(&b);
}

constexpr const char *kErrors = "qel_ipc_errors";
constexpr const char *kTraces = "qel_ipc_traces";

// Request 2 on a mapped control segment.
void general_info(qel_ipc_ctl *c, uint32_t flags) {
    // A throwaway context outside the channel table, which lets pool_table and dump_rings work on
    // a channel that this process need not have open. Zero-filling leaves own_ep at 0 and the
    // rings null.
    qel_ipc_ctx tmp{};
    tmp.ctl = c;
    // 0 is a valid descriptor number, so the zero-filled fields have to be set to the mark for
    // none.
    for (auto &e : tmp.local) e.pidfd = -1;
    // The pool table needs no rings, so flags 0 opens nothing. Above 0, flags is also the level of
    // the ring dump.
    if (flags > 0) {
        tmp.msg_size = c->msg_size;
        // Ring 0 comes first because the others are opened with it. When it does not open, the
        // loop below stops at once and the pool table is still printed.
        open_ring_sized(c, 0, tmp.msg_size, nullptr, &tmp.local[0].ring);
        tmp.ring0 = tmp.local[0].ring;
        for (uint32_t e = 1; e < ep_count(c) && tmp.ring0 != nullptr; ++e)
            if (c->ep[e].state != kEpFree) open_ring_sized(c, e, tmp.msg_size, tmp.ring0, &tmp.local[e].ring);
        if (c->heap_size != 0) qel_ipc_init_large_data_heap(c->name, tmp.msg_size, c->heap_size, &tmp.heap);
    }
    {
        // Taken after the rings are open and released before they close; pool_table takes the flow
        // control mutex inside it.
        RobustGuard lock(&c->chan_mutex, [] {});
        std::printf("\n---  QEL IPC GENERAL INFORNATION\n");
        std::printf("     max IPC=%d\n", int(kMaxChannels));
        std::printf("     ipc in process context size=%d\n", int(sizeof(qel_ipc_ctx)));
        std::printf("     ipc shm context size=%d\n", int(QEL_IPC_CTL_SIZE));
        std::printf("     ipc qdt buffer trace ID=0x%x\n", c->trace_id);
        std::printf("     trace level=%d audit level=%d core dump=%d\n", int(c->trace_level),
                    int(c->audit_level), int(c->core_dump));
        std::printf("\n---  QEL IPC POOLS AND FLOW CONTROL\n");
        pool_table(&tmp);
        if (flags > 0) dump_rings(&tmp, int(flags));
    }
    // Goes from the highest endpoint down, so that ring 0, with which the others were opened,
    // closes last.
    for (int e = QEL_IPC_MAX_ENDPOINTS - 1; e >= 0; --e)
        if (tmp.local[e].ring != nullptr) qel_ring_close(&tmp.local[e].ring);
    if (tmp.heap != 0) qel_mem_vchunk_close(&tmp.heap);
    std::fflush(stdout);
}

}  // namespace
}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ipc_get_stats(qel_ipc_handle channel, qel_ipc_stats *out) {
    if (out == nullptr) return QEL_IPC_E(EINVAL);
    ChannelRef ctx(channel);
    if (!ctx) return QEL_IPC_E(EINVAL);
    const qel_ipc_ctl *c = ctx->ctl;
    RobustGuard lock = fc_lock(ctx.get());
    // The flow and slot numbers are those of the caller's own endpoint, while the pool numbers are
    // the whole channel's. One lock covers both, so they fit together.
    const EndpointRecord &r = c->ep[ctx->own_ep];
    *out = qel_ipc_stats{c->msg_count, c->overflow_count, c->overflow_quota, c->producers, c->quota,
                         c->overflow_used, r.flow_closed, c->hw, c->lw, r.used, r.reserved,
                         r.sent, r.received};
    return 0;
}

// The caller must not hold the flow control mutex, which pool_table takes.
QEL_API void qel_ipc_fc_dump(const char *text, qel_ipc_ctx *ctx) {
    if (ctx == nullptr || ctx->ctl == nullptr) return;
    std::printf(">>> [EP#%d] %s\n", int(ctx->own_ep), text != nullptr ? text : "");
    pool_table(ctx);
    std::fflush(stdout);
}

QEL_API uint32_t qel_ipc_dump(qel_ipc_handle channel, int level) {
    ChannelRef ctx(channel);
    if (!ctx) {
        QEL_ERROR_RECORD("pid: %d ERROR: %s: invalid handle ipch=0x%x", self_pid(), "qel_ipc_dump", channel);
        return QEL_IPC_E(EINVAL);
    }
    ChanLock lock(ctx.get());
    std::printf("\n--- QEL IPC POOLS AND FLOW CONTROL ---\n");
    pool_table(ctx.get());
    if (level > 0) dump_rings(ctx.get(), level);
    std::fflush(stdout);
    return 0;
}

// Requests 0 and 1 act on the trace buffers and ignore name. The others map the control segment
// called name, whether or not this process has the channel open, and share one way out that unmaps
// it.
QEL_API uint32_t qel_ipc_debug(uint32_t request, const char *name, uint32_t flags) {
    // flags 1 picks the errors, 2 the traces, and another value both.
    const bool errors = flags != 2, traces = flags != 1;
    if (request == 0) {
        if (errors) {
            dump_buffer("\n--- QEL IPC ERRORS ---", kErrors);
            qel_dt_buffer_dump_console(QEL_DT_ERROR_BUFFER, 0);  // where the records really are
        }
        if (traces) dump_buffer("\n--- QEL IPC TRACES ---", kTraces);
        std::fflush(stdout);
        return 0;
    }
    if (request == 1) {
        if (errors) reset_buffer("---  Resetting errors trace buffer ---", kErrors);
        if (traces) reset_buffer("---  Resetting traces trace buffer ---", kTraces);
        std::fflush(stdout);
        return 0;
    }
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > QEL_IPC_NAME_MAX) return QEL_IPC_E(ENOENT);
    qel_shm_segment seg{};
    int existed = 0;
    if (qel_shm_open(name, 0, &seg, &existed) != 0) return QEL_IPC_E(ENOENT);
    uint32_t rc = 0;
    auto *c = static_cast<qel_ipc_ctl *>(seg.addr);
    // The order of the checks matters: the length must be known to cover the control structure
    // before the init word is read, and the init word must say ready before the other fields mean
    // anything.
    if (seg.length < QEL_IPC_CTL_SIZE) {
        rc = QEL_IPC_E(EINVAL);
    } else if (const uint32_t magic = qel::shm::load_state(&c->init); magic != kCtlReady) {
        std::printf("Invalid magic number = %x\n", magic);
        rc = QEL_IPC_E(EINVAL);
    } else if (request == 3) {
        // Two bits are kept, so flags 6 stores level 2. The store is atomic because no lock is
        // taken here.
        std::atomic_ref<uint8_t>(c->trace_level).store(uint8_t(flags & 3), std::memory_order_relaxed);
    } else if (request == 4) {
        std::atomic_ref<uint8_t>(c->audit_level).store(uint8_t(flags & 3), std::memory_order_relaxed);
        // Bit 7 is independent of the level in bits 0 and 1: flags 0x82 stores audit level 2 and
        // core dump 1.
        std::atomic_ref<uint8_t>(c->core_dump).store(uint8_t((flags >> 7) & 1), std::memory_order_relaxed);
    } else if (request == 2) {
        general_info(c, flags);
    } else {
        // Decided after the segment was opened, so an unknown request with a name that cannot be
        // opened gives ENOENT instead.
        rc = QEL_IPC_E(EOPNOTSUPP);
    }
    qel_shm_close(&seg);
    return rc;
}

QEL_API void qel_core_dump(void) {
    std::printf("qel core dump....\n");
    // abort need not flush stdio buffers, and the line could be lost without this.
    std::fflush(stdout);
    std::abort();
}

QEL_API void qel_ipc_wb_test(void) {}

}  // extern "C"
