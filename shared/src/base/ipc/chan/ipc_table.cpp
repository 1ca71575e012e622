// The process's table of channel contexts, handles and their locking,
// tracing set-up and the channel mutex.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>
#include <qel/qel_trace_admin.h>

#include <cstring>
#include <new>

#include "ipc_table.h"

// Keeps one process-wide array of channel contexts and turns 32-bit handles into locked contexts.
// A handle holds the slot index in its low 16 bits and a generation above them, and a slot whose
// handle is 0 is free. table_init must run before take_slot, which returns with the context's
// mutex held; free_slot clears the handle before it releases that mutex. Lookups compare the
// handle before and after locking, so one that went stale in between gives null. The channel mutex
// in the control segment is a separate lock, taken through ChanLock.
QEL_API const char *qel_ipc_proc_name = nullptr;

namespace qel::ipc {
namespace {

pthread_mutex_t g_process_mu = PTHREAD_MUTEX_INITIALIZER;
qel_ipc_ctx *g_table = nullptr;  // published once, never freed
uint16_t g_generation = 0;       // guarded by g_process_mu

qel_dt_flag *g_flag = nullptr, *g_flag_errors = nullptr, *g_flag_traces = nullptr;

// Lookups read the pointer without the process mutex, so the acquire load in table() pairs with
// the release store in table_init: a thread that sees the pointer also sees initialised mutexes.
std::atomic_ref<qel_ipc_ctx *> published() { return std::atomic_ref<qel_ipc_ctx *>(g_table); }

void reset_ctx(qel_ipc_ctx *c) {
    // Everything but the mutex and the handle (0 already), whose bytes are
    // never written: a thread with a stale handle may be waiting on the mutex
    // meanwhile, and a copy put back would drop its wake-up.
    static_assert(offsetof(qel_ipc_ctx, handle) == offsetof(qel_ipc_ctx, mu) + sizeof(pthread_mutex_t));
    auto *base = reinterpret_cast<unsigned char *>(c);
    const size_t mu_at = size_t(reinterpret_cast<unsigned char *>(&c->mu) - base);
    const size_t rest_at = size_t(reinterpret_cast<unsigned char *>(&c->handle) - base) + sizeof c->handle;
    std::memset(base, 0, mu_at);
    std::memset(base + rest_at, 0, sizeof *c - rest_at);
    // 0 is a valid descriptor number, so the zeroed bytes cannot stand for "no pidfd".
    for (auto &e : c->local) e.pidfd = -1;
}

}  // namespace

pthread_mutex_t *process_mutex() noexcept { return &g_process_mu; }
qel_ipc_ctx *table() noexcept { return published().load(std::memory_order_acquire); }

// The null check and the later store are separate steps, so the process mutex must be held across
// the call; repeated calls return 0 and keep the first table.
uint32_t table_init() noexcept {
    if (table() != nullptr) return 0;
    void *mem = qel_named_calloc(kMaxChannels, sizeof(qel_ipc_ctx), QEL_MEM_IPC);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", self_pid(), "qel_ipc_open",
                         "Failed to allocate memory for global IPC array", ENOMEM);
        return QEL_IPC_E(ENOMEM);
    }
    auto *t = static_cast<qel_ipc_ctx *>(mem);
    // Held for short steps by the caller, the QDM's job and the end point's
    // thread alike: a contender spins a moment before it sleeps.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ADAPTIVE_NP);
    for (uint32_t i = 0; i < kMaxChannels; ++i) {
        pthread_mutex_init(&t[i].mu, &ma);
        reset_ctx(&t[i]);
    }
    pthread_mutexattr_destroy(&ma);
    published().store(t, std::memory_order_release);
    qel_ipc_init_tracing();
    return 0;
}

// Needs the process mutex for g_generation and an existing table, since t is not checked for null.
qel_ipc_ctx *take_slot() noexcept {
    qel_ipc_ctx *t = table();
    for (uint32_t i = 0; i < kMaxChannels; ++i) {
        qel_ipc_ctx *c = &t[i];
        if (handle_of(c) != 0) continue;
        pthread_mutex_lock(&c->mu);
        // The test above ran without the lock, so it is repeated now that the handle cannot
        // change.
        if (c->handle != 0) {
            pthread_mutex_unlock(&c->mu);
            continue;
        }
        reset_ctx(c);
        // After 65535 the counter wraps to 0 and is moved on to 1; generation 0 in slot 0 would
        // give handle 0, which marks a free slot.
        if (++g_generation == 0) g_generation = 1;
        // Generation 3 in slot 5 gives 0x00030005. It is stored after the reset, so a lookup that
        // matches it finds a cleared context.
        std::atomic_ref<uint32_t>(c->handle).store(uint32_t(g_generation) << 16 | i,
                                                   std::memory_order_release);
        return c;
    }
    return nullptr;
}

// Null means either busy or stale; the caller cannot tell which.
qel_ipc_ctx *try_lock_ctx(qel_ipc_handle handle) noexcept {
    const uint32_t slot = handle & 0xffffu;
    qel_ipc_ctx *t = table();
    if (handle == 0 || slot >= kMaxChannels || t == nullptr) return nullptr;
    qel_ipc_ctx *c = &t[slot];
    if (handle_of(c) != handle || pthread_mutex_trylock(&c->mu) != 0) return nullptr;
    if (c->handle != handle) {
        pthread_mutex_unlock(&c->mu);
        return nullptr;
    }
    return c;
}

// The handle goes to 0 while the mutex is still held, so a thread already waiting on it fails its
// second comparison. Other fields keep their values until take_slot resets them.
void free_slot(qel_ipc_ctx *ctx) noexcept {
    std::atomic_ref<uint32_t>(ctx->handle).store(0, std::memory_order_release);
    pthread_mutex_unlock(&ctx->mu);
}

uint32_t fail(const char *where, const char *text, uint32_t code) noexcept {
    QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", self_pid(), where, text, int(err_part(code)));
    return code;
}

// When chan_locked is already set, held_ stays false, so this inner object's end leaves the outer
// holder's lock in place.
ChanLock::ChanLock(qel_ipc_ctx *ctx) noexcept : ctx_(ctx) {
    if (ctx->chan_locked) return;  // the caller holds it already
    const int rc = robust_lock(&ctx->ctl->chan_mutex, [ctx] {
        QEL_ERROR_RECORD("pid: %d [%x:%d] ERROR: %s: %s err=%d", self_pid(), ctx->ctl->trace_id,
                         int(ctx->own_ep), "ipc_mutex", "holder died, endpoint records kept",
                         EOWNERDEAD);
    });
    if (rc != 0) {
        fail("ipc_mutex", "lock failed", QEL_IPC_E(rc));
        return;
    }
    held_ = true;
    ctx->chan_locked = 1;
}

// Clearing held_ makes a second call harmless, such as the destructor's after an early unlock.
void ChanLock::unlock() noexcept {
    if (!held_) return;
    held_ = false;
    ctx_->chan_locked = 0;
    pthread_mutex_unlock(&ctx_->ctl->chan_mutex);
}

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

// Unlike try_lock_ctx, this waits for a busy context. If 0x00030005 is freed and slot 5 reused
// during the wait, the second comparison sees the new handle and returns null.
QEL_API qel_ipc_ctx *qel_lock_ipc_from_handle(qel_ipc_handle handle) {
    const uint32_t slot = handle & 0xffffu;
    qel_ipc_ctx *t = table();
    if (handle == 0 || slot >= kMaxChannels || t == nullptr) return nullptr;
    qel_ipc_ctx *c = &t[slot];
    if (handle_of(c) != handle) return nullptr;
    pthread_mutex_lock(&c->mu);
    if (c->handle != handle) {
        pthread_mutex_unlock(&c->mu);
        return nullptr;
    }
    return c;
}

QEL_API void qel_ipc_unlock(qel_ipc_ctx *ctx) {
    if (ctx != nullptr) pthread_mutex_unlock(&ctx->mu);
}

QEL_API uint32_t qel_ipc_init_tracing(void) {
    if (qel::ipc::trace_buffer() == nullptr) return QEL_IPC_E(ENOMEM);
    std::atomic_ref<qel_dt_flag *> root(g_flag);
    if (root.load(std::memory_order_acquire) != nullptr) return 0;
    static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    PrivateLock lock(&mu);
    int rc = 0;
    if (g_flag == nullptr) {
        qel_dt_flag *f = nullptr;
        rc = qel_dt_flag_init(&f, "qel-ipc", nullptr, nullptr, 0);
        if (rc == 0) rc = qel_dt_flag_init(&g_flag_errors, "errors", f, nullptr, 0);
        if (rc == 0) rc = qel_dt_flag_init(&g_flag_traces, "traces", f, nullptr, 0);
        // The root is published last, so a reader that finds it set also finds both child flags;
        // if any step fails it stays null and a later call tries again.
        if (rc == 0) root.store(f, std::memory_order_release);
    }
    return rc == 0 ? 0 : QEL_IPC_E(rc);
}

}  // extern "C"
