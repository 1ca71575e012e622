// Messages as applications see them: allocation, payloads, reply buffers,
// and freeing with the credit back to the allocator.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>

#include <bit>
#include <cstring>

#include "ipc_ep.h"
#include "ipc_msg.h"
#include "vchunk.h"

namespace qel::ipc {
namespace {

// Hands out message slots under a handle that joins the channel handle (upper 32 bits) and the
// ring handle (lower 32 bits). A payload lies in the slot behind its header, in a heap chunk that
// the slot names when it exceeds msg_size, or, for some replies, in process memory listed in the
// context. Application calls find the message through a reference that keeps the channel locked
// while they work. Allocation takes a flow-control credit before a slot and returns both on
// failure. Freeing goes payloads, slot, then credit, so a credit is not returned for a slot still
// held.
uint32_t msg_size(const qel_ipc_ctx *ctx) { return ctx->msg_size; }
// The low 16 bits of the ring handle are the slot index: message handle 0x0000000500020003 is
// channel 5, ring handle 0x00020003, slot 3.
uint32_t slot_no(const qel_ring_msg *m) { return m->handle & 0xffffu; }
uint32_t chan_of(uint64_t msgh) { return uint32_t(msgh >> 32); }

// A message looked up for an application call, its channel locked.
class MsgRef {
public:
    // Test rc() before using ctx() or msg(): with an unknown channel or message they give nothing
    // usable. The channel stays referenced until this object goes out of scope, so pointers taken
    // from it should not outlive it.
    MsgRef(uint64_t msgh, const char *where) : ref_(channel_of(msgh)) {
        if (!ref_) {
            rc_ = QEL_IPC_E(EINVAL);
            return;
        }
        rc_ = find_msg(ref_.get(), msgh, &m_, where);
    }
    uint32_t rc() const { return rc_; }
    qel_ipc_ctx *ctx() const { return ref_.get(); }
    qel_ring_msg *msg() const { return m_; }

private:
    ChannelRef ref_;
    qel_ring_msg *m_ = nullptr;
    uint32_t rc_ = 0;
};

bool is_reply(const qel_ring_msg *m) {
    return m->type == QEL_RING_MSG_REPLY || m->type == QEL_RING_MSG_SYNC_REPLY;
}

// A slot's two heap words, and the owner tags their chunks carry.
static_assert(std::endian::native == std::endian::little, "the reply chunk is the low word of reply_data");
// Lets the heap code write the chunk straight into the low half of reply_data.
uint32_t *reply_word(qel_ring_msg *m) { return reinterpret_cast<uint32_t *>(&m->reply_data); }
// The lowest bit tells reply from request and the rest is the slot plus one: slot 3 gives 8 for
// its request and 9 for its reply. The plus one keeps tags 0 and 1 from naming slot 0.
uint32_t tag_of(uint32_t slot, bool reply) { return (slot + 1) << 1 | (reply ? 1u : 0u); }
uint32_t req_tag(const qel_ring_msg *m) { return tag_of(slot_no(m), false); }
uint32_t reply_tag(const qel_ring_msg *m) { return tag_of(slot_no(m), true); }

void free_word(qel_ipc_ctx *ctx, uint32_t *word, uint32_t tag) {
    // Without the heap the word goes all the same: its chunk is then one
    // that no slot names, for the next sweep.
    if (ctx->heap != 0) vchunk_free_from(ctx->heap, word, tag);
    else std::atomic_ref<uint32_t>(*word).store(0);
}

// Whether the slot word that the tag names still names the chunk.
bool named_in(void *arg, uint32_t tag, uint32_t chunk) {
    auto *ring0 = static_cast<qel_ring *>(arg);
    const uint32_t slot = (tag >> 1) - 1;
    // A tag whose upper part is 0, or whose slot lies beyond the ring, names no slot, so the chunk
    // counts as unnamed and the sweep may take it.
    if ((tag >> 1) == 0 || slot >= ring0->size) return false;
    qel_ring_msg *m = slot_msg(ring0, slot);
    const uint32_t word = (tag & 1) ? *reply_word(m) : m->req_heap;
    return word == chunk;
}

}  // namespace

uint32_t find_msg(qel_ipc_ctx *ctx, uint64_t msgh, qel_ring_msg **out, const char *where) noexcept {
    *out = nullptr;
    const uint32_t rh = uint32_t(msgh);
    // The channel half is compared as well, since the same ring handle may exist in another
    // channel.
    if (ctx->ring0 != nullptr && chan_of(msgh) == ctx->handle &&
        qel_ring_msg_handle_to_addr(ctx->ring0, rh, out) == 0)
        return 0;
    QEL_ERROR_RECORD("pid: %d [%x:%d] ERROR %s: Invalid msgh=0x%x/%x", self_pid(),
                     ctx->ctl->trace_id, int(ctx->own_ep), where, chan_of(msgh), rh);
    return QEL_IPC_E(EINVAL);
}

// The length decides where to look: above msg_size it must be a heap chunk carrying this slot's
// tag, otherwise a reply buffer in process memory, otherwise the slot itself. The outputs are set
// only once the place is known to hold the length.
uint32_t payload_of(qel_ipc_ctx *ctx, const qel_ring_msg *m, bool reply, void **buf, uint32_t *len) noexcept {
    const uint32_t n = reply ? m->reply_len : m->req_len;
    *buf = nullptr;
    *len = 0;
    // An empty payload is a success with a null buffer and length 0.
    if (n == 0) return 0;
    void *p = nullptr;
    if (n > msg_size(ctx)) {
        const uint32_t chunk = reply ? uint32_t(m->reply_data) : m->req_heap;
        if (ctx->heap != 0 && chunk != 0) p = vchunk_span(ctx->heap, chunk, n, reply ? reply_tag(m) : req_tag(m));
    } else if (uint32_t held = 0; reply && (p = reply_buf(ctx, slot_no(m), false, &held)) != nullptr) {
        // reply_len sits in the slot, so it is held against the length recorded in this process
        // when the buffer was made.
        if (n > held) p = nullptr;
    } else {
        p = const_cast<qel_ring_msg *>(m) + 1;
    }
    if (p == nullptr) {
        QEL_ERROR_RECORD("pid: %d [%x:%d] ERROR: %s: %s err=%d", self_pid(), ctx->ctl->trace_id,
                         int(ctx->own_ep), "payload", "length or chunk the message cannot back", EINVAL);
        return QEL_IPC_E(EINVAL);
    }
    *buf = p;
    *len = n;
    return 0;
}


void release_request(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept {
    if (m->req_heap != 0) free_word(ctx, &m->req_heap, req_tag(m));
}

void sweep_heap(qel_ipc_ctx *ctx) noexcept {
    // Ring 0 is needed as well as the heap, because the slots decide which chunks are still named.
    if (ctx->heap != 0 && ctx->ring0 != nullptr) vchunk_sweep(ctx->heap, named_in, ctx->ring0);
}

void *reply_buf(qel_ipc_ctx *ctx, uint32_t slot, bool take, uint32_t *length) noexcept {
    for (uint32_t i = 0; i < ctx->reply_buf_count; ++i) {
        if (ctx->reply_bufs[i].slot != slot) continue;
        void *addr = ctx->reply_bufs[i].addr;
        if (length != nullptr) *length = ctx->reply_bufs[i].length;
        // The last entry fills the gap, so the table's order is not kept. With take, the caller
        // owns the buffer and must free it.
        if (take) ctx->reply_bufs[i] = ctx->reply_bufs[--ctx->reply_buf_count];
        return addr;
    }
    return nullptr;
}

// The table grows 8, 16, 32 and so on. On false it is unchanged and the caller still owns addr.
bool reply_buf_add(qel_ipc_ctx *ctx, uint32_t slot, void *addr, uint32_t length) noexcept {
    if (ctx->reply_buf_count == ctx->reply_buf_cap) {
        const uint32_t cap = ctx->reply_buf_cap == 0 ? 8 : ctx->reply_buf_cap * 2;
        void *p = qel_named_realloc(ctx->reply_bufs, cap * sizeof(ReplyBuf));
        if (p == nullptr) return false;
        ctx->reply_bufs = static_cast<ReplyBuf *>(p);
        ctx->reply_buf_cap = cap;
    }
    ctx->reply_bufs[ctx->reply_buf_count++] = {slot, length, addr};
    return true;
}

// Each handle leaves its slot before its chunk is free, so that a slot
// never names a free chunk, whatever instant a kill stops this.
void release_payloads(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept {
    release_request(ctx, m);
    if (*reply_word(m) != 0) free_word(ctx, reply_word(m), reply_tag(m));
    // The entry leaves the table with the buffer; otherwise the slot's next message would find the
    // old one.
    if (ctx->reply_buf_count != 0) qel_named_free(reply_buf(ctx, slot_no(m), true));
    // Clears the whole field, including the half that is not the chunk word.
    m->reply_data = 0;
}

uint32_t pool_released(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept {
    const uint32_t rc = qel_ring_msg_add_to_free_pool(ctx->ring0, m);
    if (rc == 0) return 0;
    // A slot that is free and back on ring 0 has already been pooled, so the failed call does not
    // matter.
    const bool pooled = std::atomic_ref<uint32_t>(m->state).load(std::memory_order_acquire) == QEL_RING_MSG_FREE &&
                        std::atomic_ref<uint16_t>(m->ring).load(std::memory_order_relaxed) == 0;
    return pooled ? 0 : rc;
}

// Returns slot and credit for an allocated message that was not sent, or for one received on the
// own ring. On an error from the ring calls the payloads are already gone, but neither the credit
// nor the outstanding count has moved.
uint32_t free_msg(qel_ipc_ctx *ctx, qel_ring_msg *m, bool count) noexcept {
    const uint32_t own = ctx->own_ep;
    const uint32_t st = std::atomic_ref<uint32_t>(m->state).load(std::memory_order_acquire);
    // A message still on its way, already free, or on another endpoint's ring is not this
    // endpoint's to free. For a synchronous request that is reported as success with nothing done,
    // otherwise as EPERM.
    if (st == QEL_RING_MSG_PRODUCED || (st != QEL_RING_MSG_ALLOCATED && m->ring != own) ||
        st == QEL_RING_MSG_FREE)
        return m->type == QEL_RING_MSG_SYNC_REQ ? 0 : QEL_IPC_E(EPERM);
    qel_ring *r = ctx->local[own].ring;
    if (r == nullptr) return QEL_IPC_E(EPIPE);
    // Read before the slot is freed, because afterwards another allocation may overwrite it.
    const uint32_t owner = m->owner, handle = m->handle;
    release_payloads(ctx, m);
    uint32_t rc = qel_ring_msg_free(r, m);
    // A received message freed on a client's ring still has to move to ring 0's pool. An unsent
    // one, or one freed by endpoint 0, skips this step.
    if (rc == 0 && st != QEL_RING_MSG_ALLOCATED && own != 0) rc = pool_released(ctx, m);
    if (rc != 0) return rc;
    // The credit goes to the endpoint that allocated the message, not to the one that frees it.
    // Its result is ignored, since the slot is already free.
    qel_ipc_fc_add_credit(ctx, owner);
    qel_ipc_ctl *c = ctx->ctl;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d] qel_ipc_msg_free msgh=0x%x alloc_ep=%d used=%d av=%d",
                   self_pid(), c->trace_id, int(own), handle, int(owner), int(c->ep[own].used),
                   int(c->ep[own].reserved));
    // The last message of an endpoint waiting to be destroyed may be what held it back, so the
    // server tries to free closed endpoints now and signals the clients if that succeeded.
    if (ctx->role == kIpcRoleServer && owner < ep_count(c) && ep_state(c, owner) == kEpDestroyPending &&
        c->ep[owner].used == 0 && free_closed_eps(ctx))
        qel_ipc_signal_clients(ctx, QEL_IPC_SIG_FLOW_EVAL);
    // The test keeps the count from wrapping below 0.
    if (count && ctx->outstanding > 0) ctx->outstanding -= 1;
    return 0;
}



}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

// The order matters: channel state, own endpoint open, credit, slot, payload. Each failure after
// the credit gives back what was taken so far, and the handle is written only on full success.
QEL_API uint32_t qel_ipc_msg_alloc(qel_ipc_handle channel, uint32_t length,
                                   qel_ipc_msg_handle *msgh_out, void **buffer_out) {
    if (msgh_out == nullptr) return QEL_IPC_E(EINVAL);
    *msgh_out = 0;
    if (buffer_out != nullptr) *buffer_out = nullptr;
    ChannelRef ref(channel);
    qel_ipc_ctx *ctx = ref.get();
    if (ctx == nullptr) return QEL_IPC_E(EINVAL);
    qel_ipc_ctl *c = ctx->ctl;
    QEL_IPC_CTRACE(ctx, 3, "pid: %d qel_ipc_msg_alloc(): ipch:0x%x", self_pid(), channel);
    const uint32_t state = chan_state(c);
    // A channel that is not ready yet gives AGAIN, so the caller can retry; any other state but
    // ready gives EPIPE.
    if (state == kChanInitialised) return fail("qel_ipc_msg_alloc", "not ready for alloc yet", QEL_IPC_AGAIN);
    if (state != kChanServerReady) return fail("qel_ipc_msg_alloc", "destroy pending", QEL_IPC_E(EPIPE));
    if (ctx->role == kIpcRoleServer && !c->ext_cs)
        return fail("qel_ipc_msg_alloc", "server cannot allocate msg (not ECS)", QEL_IPC_E(EPERM));
    if (uint32_t rc = ensure_ep(ctx, ctx->own_ep))
        return fail("qel_ipc_msg_alloc", "qel_ipc_open_ep() failed!", rc);
    // Taken before the slot, so that an endpoint over its share does not touch the ring.
    if (uint32_t rc = qel_ipc_fc_sub_credit(ctx)) {
        QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d] qel_ipc_msg_alloc L=%d msgh=0x%x used=%d av=%d",
                       self_pid(), c->trace_id, int(ctx->own_ep), int(length), 0u,
                       int(c->ep[ctx->own_ep].used), int(c->ep[ctx->own_ep].reserved));
        return rc;
    }
    qel_ring_msg *m = nullptr;
    if (qel_ring_msg_alloc(ctx->local[ctx->own_ep].ring, &m) != 0) {
        qel_ipc_fc_add_credit(ctx, ctx->own_ep);
        return fail("qel_ipc_msg_alloc", "qel_ring_msg_alloc failed", QEL_IPC_E(ENOMEM));
    }
    // A slot never comes out of the pool naming a chunk; one a peer wrote
    // there is given back rather than kept.
    if (m->req_heap != 0 || m->reply_data != 0) release_payloads(ctx, m);
    void *buf;
    if (length > msg_size(ctx)) {
        // The handle reaches the slot under the heap's mutex: no kill can
        // leave the chunk allocated with no slot naming it.
        buf = ctx->heap != 0 ? vchunk_alloc_into(ctx->heap, length, &m->req_heap, req_tag(m)) : nullptr;
        if (buf == nullptr) {
            fail("qel_ipc_msg_alloc", ctx->heap == 0 ? "Large data heap handle is NULL"
                                                     : "qel_mem_vchunk_malloc() failed",
                 QEL_IPC_E(ENOMEM));
            // The slot goes back before the credit, so that the credit does not promise a slot
            // that is still taken.
            qel_ring_msg_free(ctx->local[ctx->own_ep].ring, m);
            qel_ipc_fc_add_credit(ctx, ctx->own_ep);
            return fail("qel_ipc_msg_alloc", "qel_ipc_msg_alloc() failing", QEL_IPC_E(ENOMEM));
        }
    } else {
        buf = m + 1;
        // Clears what an earlier message left in the slot, over the requested length only.
        std::memset(buf, 0, length);
    }
    // The reply fields are reset for the new message. req_heap is not, as it may name the chunk
    // just allocated.
    m->reply_data = 0;
    m->reply_len = 0;
    m->reply_status = 0;
    m->context = 0;
    m->req_len = length;
    *msgh_out = uint64_t(channel) << 32 | m->handle;
    if (buffer_out != nullptr) *buffer_out = buf;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d] qel_ipc_msg_alloc L=%d msgh=0x%x used=%d av=%d",
                   self_pid(), c->trace_id, int(ctx->own_ep), int(length), m->handle,
                   int(c->ep[ctx->own_ep].used), int(c->ep[ctx->own_ep].reserved));
    // Balanced by free_msg when it is called with count.
    ctx->outstanding += 1;
    return 0;
}

// With a msg_size of 1024, a reply of 4000 bytes goes to the heap. One of 200 goes to process
// memory while a 100-byte request fills the slot, but straight into the slot when the request is
// empty or lies in the heap.
QEL_API uint32_t qel_ipc_msg_alloc_reply_buffer(qel_ipc_msg_handle msgh, uint32_t length,
                                                void **buffer_out) {
    if (buffer_out != nullptr) *buffer_out = nullptr;
    MsgRef ref(msgh, "qel_ipc_msg_alloc_reply_buffer");
    if (ref.rc()) return ref.rc();
    qel_ipc_ctx *ctx = ref.ctx();
    qel_ring_msg *m = ref.msg();
    if (m->state != QEL_RING_MSG_CONSUMED)
        return fail("qel_ipc_msg_alloc_reply_buffer", "must pass a received msg", QEL_IPC_E(EINVAL));
    if (is_reply(m))
        return fail("qel_ipc_msg_alloc_reply_buffer", "cannot pass a reply msg", QEL_IPC_E(EINVAL));
    // A non-zero reply_len is the mark of an existing buffer. A request for length 0 therefore
    // sets nothing and a later call can still allocate.
    if (m->reply_len != 0)
        return fail("qel_ipc_msg_alloc_reply_buffer", "already allocated reply buffer", QEL_IPC_E(EPERM));
    if (length == 0) return 0;
    void *buf;
    if (length > msg_size(ctx)) {
        m->reply_data = 0;
        buf = ctx->heap != 0 ? vchunk_alloc_into(ctx->heap, length, reply_word(m), reply_tag(m)) : nullptr;
        if (buf == nullptr) return fail("qel_ipc_msg_alloc_reply_buffer", "no heap chunk", QEL_IPC_E(ENOMEM));
    } else if (m->req_len != 0 && m->req_len <= msg_size(ctx)) {
        // The request still occupies the slot: the reply waits in process
        // memory until the reply copies it in.
        buf = qel_named_calloc(1, length, QEL_MEM_IPC);
        if (buf == nullptr || !reply_buf_add(ctx, slot_no(m), buf, length)) {
            // reply_buf_add takes over the buffer only when it succeeds, so it is freed here.
            qel_named_free(buf);
            return fail("qel_ipc_msg_alloc_reply_buffer", "reply buffer", QEL_IPC_E(ENOMEM));
        }
        m->reply_data = 0;
    } else {
        // The request is empty or in the heap, so the slot's data area is free for the reply.
        m->reply_data = 0;
        buf = m + 1;
        std::memset(buf, 0, length);
    }
    // Set only once the buffer exists, because payload_of trusts a non-zero length to have
    // something behind it.
    m->reply_len = length;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d] qel_ipc_msg_alloc_reply_buffer L=%d msgh=%x", self_pid(),
                   ctx->ctl->trace_id, int(ctx->own_ep), int(length), m->handle);
    if (buffer_out != nullptr) *buffer_out = buf;
    return 0;
}

QEL_API uint32_t qel_ipc_msg_free(qel_ipc_msg_handle *msgh_ptr) {
    if (msgh_ptr == nullptr) return QEL_IPC_E(EINVAL);
    MsgRef ref(*msgh_ptr, "qel_ipc_msg_free");
    if (ref.rc()) return ref.rc();
    const uint32_t rc = free_msg(ref.ctx(), ref.msg(), true);
    // After an error the caller keeps its handle and can use it again.
    if (rc == 0) *msgh_ptr = 0;
    return rc;
}

QEL_API uint32_t qel_ipc_msg_free_incoming_buffer(qel_ipc_msg_handle msgh) {
    MsgRef ref(msgh, "qel_ipc_msg_free_incoming_buffer");
    if (ref.rc()) return ref.rc();
    qel_ring_msg *m = ref.msg();
    // Only a received request has an incoming buffer to give up; a reply or an unsent message gets
    // EPERM.
    if (m->state != QEL_RING_MSG_CONSUMED || is_reply(m)) return QEL_IPC_E(EPERM);
    release_request(ref.ctx(), m);
    // Later qel_ipc_msg_get_buffer calls return an empty payload, and a small reply buffer
    // allocated after this can use the slot directly.
    m->req_len = 0;
    return 0;
}

QEL_API uint32_t qel_ipc_msg_get_buffer(qel_ipc_msg_handle msgh, void **buffer_out,
                                        uint32_t *length_out) {
    if (buffer_out == nullptr || length_out == nullptr) return QEL_IPC_E(EINVAL);
    *buffer_out = nullptr;
    *length_out = 0;
    MsgRef ref(msgh, "qel_ipc_msg_get_buffer");
    if (ref.rc()) return ref.rc();
    // For a reply this is the reply's payload, for any other message the request's.
    return payload_of(ref.ctx(), ref.msg(), is_reply(ref.msg()), buffer_out, length_out);
}

QEL_API uint32_t qel_ipc_msg_get_reply_buffer(qel_ipc_msg_handle msgh, void **buffer_out,
                                              uint32_t *length_out) {
    if (buffer_out == nullptr || length_out == nullptr) return QEL_IPC_E(EINVAL);
    *buffer_out = nullptr;
    *length_out = 0;
    MsgRef ref(msgh, "qel_ipc_msg_get_reply_buffer");
    if (ref.rc()) return ref.rc();
    // Unlike qel_ipc_msg_get_buffer, this refuses a request, even one that already has a reply
    // buffer allocated.
    if (!is_reply(ref.msg())) return QEL_IPC_E(EINVAL);
    return payload_of(ref.ctx(), ref.msg(), true, buffer_out, length_out);
}

QEL_API uint32_t qel_ipc_msg_get_status(qel_ipc_msg_handle msgh, uint32_t *status_out) {
    if (status_out == nullptr) return QEL_IPC_E(EINVAL);
    *status_out = 0;
    MsgRef ref(msgh, "qel_ipc_msg_get_status");
    if (ref.rc()) return ref.rc();
    if (!is_reply(ref.msg())) return QEL_IPC_E(EINVAL);
    *status_out = ref.msg()->reply_status;
    return 0;
}

QEL_API uint32_t qel_ipc_msg_set_context(qel_ipc_msg_handle msgh, uint64_t context) {
    MsgRef ref(msgh, "qel_ipc_msg_set_context");
    if (ref.rc()) return ref.rc();
    // Kept in the slot itself, so it lasts as long as the message; qel_ipc_msg_alloc starts it at
    // 0.
    ref.msg()->context = context;
    return 0;
}

QEL_API uint32_t qel_ipc_msg_get_context(qel_ipc_msg_handle msgh, uint64_t *context_out) {
    if (context_out == nullptr) return QEL_IPC_E(EINVAL);
    *context_out = 0;
    MsgRef ref(msgh, "qel_ipc_msg_get_context");
    if (ref.rc()) return ref.rc();
    *context_out = ref.msg()->context;
    return 0;
}

// Returns this process's handle for the allocating endpoint, not its index.
QEL_API uint32_t qel_ipc_msg_get_sender_ep(qel_ipc_msg_handle msgh, uint32_t *endpoint_handle_out) {
    if (endpoint_handle_out == nullptr) return QEL_IPC_E(EINVAL);
    *endpoint_handle_out = 0;
    MsgRef ref(msgh, "qel_ipc_msg_get_sender_ep");
    if (ref.rc()) return ref.rc();
    qel_ipc_ctx *ctx = ref.ctx();
    const uint32_t owner = ref.msg()->owner;
    // The owner is read from the slot and indexes the local table below, so it is bounded first.
    if (owner >= ep_count(ctx->ctl)) return QEL_IPC_E(EINVAL);
    // The sender's endpoint is opened on first use. The state is tested again afterwards, and an
    // open endpoint without a handle gives ENOMEM.
    if (!ctx->local[owner].open && ensure_ep(ctx, owner) != 0) return QEL_IPC_E(EPIPE);
    if (!ctx->local[owner].open) return QEL_IPC_E(EPIPE);
    if (ctx->local[owner].hdl == nullptr) return QEL_IPC_E(ENOMEM);
    *endpoint_handle_out = ctx->local[owner].hdl->handle;
    return 0;
}

}  // extern "C"
