// Dispatching a checker: wait on its dispatch manager until the events are
// in, a wrong one came, or none came for the timeout; then judge.
#include "evc.h"

#include <new>
#include <string>

namespace pym::evc {

namespace {

void timer_handler(qel_dm_handle, qel_dm_timer *, void *ctx) {
    auto *evc = static_cast<pym_evc *>(ctx);
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return;
    evc->expired = 1;
    PYM_EVC_TRACE("[%s]:%d:%s():expired", evc->name, __LINE__, __func__);
}

bool holds_mismatch(const pym_evc_queue *q) { return q->mismatch.file != nullptr; }

uint32_t judge(pym_evc *evc, bool unconditional) {
    if (any_queue(evc, has_expectations))
        return evc->done ? PYM_EVC_RC_MISMATCH : PYM_EVC_RC_TIMEOUT;
    // A wrong event on a queue that expected none is a failure too, not
    // only one that arrived while others were still awaited.
    if (!unconditional && any_queue(evc, holds_mismatch)) return PYM_EVC_RC_MISMATCH;
    if (!evc->expired) return 0;
    const bool timeout_expected = any_queue(evc, expects_timeout);
    reset_all_locked(evc);
    return unconditional || timeout_expected ? 0 : PYM_EVC_RC_UNEXPECTED_TIMEOUT;
}

timespec delay_of(uint32_t ms) {
    return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

// The loop of one dispatch: 0, or the first failure of the dispatch manager.
uint32_t wait_loop(pym_evc *evc, qel_dm_timer *timer, uint32_t timeout_ms, bool unconditional,
                   Lock &lock) {
    const timespec delay = delay_of(timeout_ms);
    while (unconditional || !evc->done) {
        // The timeout counts from the last event that woke the loop.
        if (const int rc = qel_dm_timer_settime(evc->dm, timer, &delay); rc != 0) return dm_failure(rc);
        lock.unlock();
        int rc = qel_dm_wait(evc->dm);
        if (rc == 0) rc = qel_dm_dispatch(evc->dm);
        if (!lock.relock()) return lock.failure();
        if (rc != 0) return dm_failure(rc);
        if (evc->expired) break;
    }
    return 0;
}

// Who is to blame for a failed dispatch, read before the queues are emptied.
struct Blame {
    bool mismatch = false;
    bool found = false;
    std::string evc, queue, expected, received;
    const char *file = nullptr;
    const char *function = nullptr;
    int line = 0;
};

Blame find_blame(const pym_evc *evc) {
    Blame b;
    const pym_evc_queue *q = nullptr;
    for (const auto &[name, each] : evc->impl->queues)
        if (holds_mismatch(each)) {
            q = each;
            b.mismatch = true;
            break;
        }
    if (!q)
        for (const auto &[name, each] : evc->impl->queues)
            if (has_expectations(each)) q = each;
    if (!q) return b;
    b.found = true;
    b.evc = evc->name;
    b.queue = q->name;
    Text t;
    const auto &list = q->impl->expectations;
    b.expected = !list.empty() ? text_of(q, &list.front().copy.event, t)
                 : q->evcq_timeout ? "timeout"
                                   : "nothing!?";
    if (b.mismatch) {
        b.received = text_of(q, &q->mismatch.event, t);
        b.file = q->mismatch.file;
        b.function = q->mismatch.function;
        b.line = q->mismatch.line;
    }
    return b;
}

}  // namespace

uint32_t dispatch_internal(pym_evc *evc, uint32_t timeout_ms, bool unconditional, Lock &lock) {
    if (!evc) return PYM_EVC_RC_BAD_ARG;
    PYM_EVC_TRACE("[%s]:%d:%s():dispatching, timeout %ums, unconditional: %s", evc->name, __LINE__,
                  __func__, timeout_ms, unconditional ? "T" : "F");
    uint32_t rc = 0;
    qel_dm_timer *timer = nullptr;
    if (const int r = qel_dm_timer_register(evc->dm, &timer, timer_handler, evc); r != 0)
        rc = dm_failure(r);
    else if (!evc->expired)
        rc = wait_loop(evc, timer, timeout_ms, unconditional, lock);
    if (timer) qel_dm_timer_register(evc->dm, &timer, nullptr, nullptr);
    if (!lock.ok()) return rc;
    if (rc == 0) rc = judge(evc, unconditional);
    evc->expired = 0;
    evc->done = 0;
    if (const int r = qel_dm_watched_boolean_set(evc->evc_dm_wb, 0); r != 0) return dm_failure(r);
    return rc;
}

}  // namespace pym::evc

using namespace pym::evc;

PYM_API uint32_t pym_evc_dispatch_(const char *file, int line, const char *function, void *reserved,
                                   pym_evc *evc, uint32_t timeout_ms) {
    (void)reserved;
    // Without a timeout nothing would bound the wait.
    if (!evc || timeout_ms == 0) return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    const uint32_t rc = dispatch_internal(evc, timeout_ms, false, lock);
    if (!lock.ok()) return rc;
    Blame blame;
    if (rc != 0) {
        try {
            blame = find_blame(evc);
        } catch (const std::bad_alloc &) {
            blame.found = false;  // the code alone then tells the failure
        }
    }
    reset_all_locked(evc);
    lock.unlock();
    // Logged without the mutex: the report may block on the suite's.
    if (blame.found && blame.mismatch)
        pym_log_error_(blame.file, blame.function, blame.line,
                       "[%s:%s] Expected: %s\n     [%s:%s] Received: %s", blame.evc.c_str(),
                       blame.queue.c_str(), blame.expected.c_str(), blame.evc.c_str(),
                       blame.queue.c_str(), blame.received.c_str());
    else if (blame.found)
        pym_log_error_(file, function, line,
                       "[%s:%s] Expected: %s\n     [%s:%s] Received: Timeout of %u ms",
                       blame.evc.c_str(), blame.queue.c_str(), blame.expected.c_str(),
                       blame.evc.c_str(), blame.queue.c_str(), timeout_ms);
    return rc;
}

PYM_API uint32_t pym_evc_flush(pym_evc *evc, uint32_t timeout_ms) {
    if (!evc || timeout_ms == 0) return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    reset_all_locked(evc);
    const uint32_t rc = dispatch_internal(evc, timeout_ms, true, lock);
    if (lock.ok()) reset_all_locked(evc);
    return rc;
}
