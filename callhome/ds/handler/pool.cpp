// The handler pool: threads made on demand and kept, as the event
// manager's callback pool; at most the limit's batches in hand (queued or
// running), a batch beyond them the caller's to drop.
#include "ds/handler/pool.h"

#include <atomic>

#include "common/worker_pool.h"
#include "ds/handler/handler.h"

namespace wob::ds {
namespace {

constexpr const char *kWorkerName = "Call home DS event handler";

std::atomic<int> g_in_hand{0};

// Never destroyed: workers live for the process.
WorkerPool &pool() {
    static auto *p = new WorkerPool(kWorkerName, kHandlerThreadLimit, [](void *batch) {
        handler_body(static_cast<ch_em_event_cb_info *>(batch));
        g_in_hand.fetch_sub(1, std::memory_order_acq_rel);
    });
    return *p;
}

}  // namespace

Admit handler_pool_submit(ch_em_event_cb_info *batch) {
    // Counted before the run can end and lower it.
    if (g_in_hand.fetch_add(1, std::memory_order_acq_rel) >= kHandlerThreadLimit) {
        g_in_hand.fetch_sub(1, std::memory_order_acq_rel);
        return Admit::kBusy;
    }
    if (pool().submit(batch)) return Admit::kQueued;
    g_in_hand.fetch_sub(1, std::memory_order_acq_rel);
    return Admit::kNoThread;
}

int handler_threads() { return pool().threads(); }

}  // namespace wob::ds
