// The timer wheel on a dispatch manager: a QDM timer ticks the wheel once
// per granularity and, with catch-up, once more for every whole granularity
// that the QDM timer came late.
//
// The QDM timer's context is not the wheel but the id of one attachment. An
// expiry that the QDM had already taken when the wheel detached, or was
// destroyed, finds its id gone and does nothing; destroy removes the id
// before it waits for the expiries that found it.
//
// Lock order: the attachment table's mutex, the wheel's mutex, the QDM's.
#include <qel/qel_dm.h>
#include <qel/qel_time.h>
#include <qel/qel_tw.h>

#include "errno_values.h"
#include "error_record.h"
#include "pthread_lock.h"
#include "tw_internal.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

static_assert(ENOENT == 2);  // "no qdm to detach", a number callers see

namespace qel::tw {

namespace {

// ---- Attachments --------------------------------------------------------------

struct Attachments {
    std::mutex mu;
    std::unordered_map<uint64_t, qel_tw *> by_id;
    uint64_t last_id = 0;
};

// Never destroyed: a QDM thread may still look an id up while the process
// exits. NULL without memory.
Attachments *attachments() noexcept {
    static Attachments *a = new (std::nothrow) Attachments;
    return a;
}

// A new id naming w, or 0 without memory.
uint64_t add_attachment(qel_tw *w) noexcept {
    Attachments *pa = attachments();
    if (pa == nullptr) return 0;
    Attachments &a = *pa;
    std::lock_guard lock(a.mu);
    try {
        const uint64_t id = ++a.last_id;
        a.by_id.emplace(id, w);
        return id;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

void remove_attachment(uint64_t id) noexcept {
    Attachments *a = attachments();
    if (a == nullptr) return;
    std::lock_guard lock(a->mu);
    a->by_id.erase(id);
}

// The wheel the id names, entered (see enter_locked) and with its mutex
// held; NULL when the id is gone or the wheel is being destroyed.
qel_tw *enter_attached(uint64_t id, Frame *f) noexcept {
    Attachments *a = attachments();
    if (a == nullptr) return nullptr;
    std::lock_guard lock(a->mu);
    auto it = a->by_id.find(id);
    if (it == a->by_id.end()) return nullptr;
    qel_tw *w = it->second;
    qel::PthreadMutexRef mu(&w->mutex);
    std::unique_lock wheel_lock(mu);
    if (!enter_locked(w, f)) return nullptr;
    wheel_lock.release();  // held on for the caller
    return w;
}

// ---- Time ---------------------------------------------------------------------

timespec now() {
    timespec t{};
    qel_time_get_timespec(&t);
    return t;
}

timespec diff(const timespec &later, const timespec &earlier) {
    timespec d{};
    qel_ptimer_diff_timespec(&d, &earlier, &later);
    return d;
}

uint32_t msec(const timespec &t) { return qel_timespec_to_msec(&t); }

timespec from_msec(uint32_t ms) {
    timespec t{};
    qel_time_msec_to_timespec(ms, &t);
    return t;
}

// REQUIRES: the wheel's mutex.
void arm(qel_tw *w, const timespec &interval) {
    w->interval = interval;
    qel_dm_timer_settime(w->qdm, w->dm_timer, &w->interval);
    w->last_arm = now();
}

// ---- Expiry -------------------------------------------------------------------

// Runs on the QDM's dispatching thread each time the QDM timer fires.
void on_expiry(qel_dm_handle, qel_dm_timer *, void *ctx) {
    const auto id = reinterpret_cast<uintptr_t>(ctx);
    Frame frame{};
    qel_tw *w = enter_attached(id, &frame);
    if (w == nullptr) return;
    PthreadMutexRef mu(&w->mutex);
    std::unique_lock lock(mu, std::adopt_lock);

    bool current = w->attach_id == id;
    const bool catch_up = (w->flags & QEL_TW_FLAG_CATCH_UP) != 0;
    const uint32_t g = w->granularity;
    const timespec start = now();
    const uint32_t elapsed = msec(diff(start, w->last_arm));
    const uint32_t late = elapsed > g ? elapsed - g : 0;
    const uint32_t n = catch_up ? late / g : 0;
    lock.unlock();

    // An expiry taken just before a detach ticks nothing.
    if (current) {
        bool ticking = qel_tw_tick(w) == 0;
        for (uint32_t i = 0; ticking && i < n; ++i) ticking = qel_tw_tick(w) == 0;
    }

    lock.lock();
    current = w->attach_id == id && (w->flags & QEL_TW_FLAG_INIT) != 0;
    if (current && !catch_up) {
        arm(w, from_msec(g));
    } else if (current) {
        const uint32_t spent = msec(diff(now(), start));
        const uint32_t x = spent + late - n * g;
        if (x <= g) {
            arm(w, from_msec(g - x));
        } else {
            QEL_ERROR_RECORD(
                "TW Wheel drift is greater than the granularity of the wheel. wheel=%p attached to "
                "QDM %s",
                static_cast<void *>(w), qel_dm_get_name(w->qdm));
            arm(w, from_msec(0));
        }
    }
    const bool free_it = leave_locked(w, &frame);
    lock.unlock();
    if (free_it) free_wheel(w);
}

// ---- Attach and detach ----------------------------------------------------------

int attach(qel_tw *w, qel_dm_handle qdm) {
    // The id is published first: the QDM timer may fire as soon as it is armed.
    const uint64_t id = add_attachment(w);
    if (id == 0) {
        QEL_ERROR_RECORD("TW out of memory");
        return ENOMEM;
    }
    int rc = 0;
    {
        PthreadMutexRef mu(&w->mutex);
        std::lock_guard lock(mu);
        if (w->qdm != 0) {
            rc = EBUSY;
        } else {
            qel_dm_timer *timer = nullptr;
            rc = qel_dm_timer_register(qdm, &timer, on_expiry,
                                       reinterpret_cast<void *>(uintptr_t(id)));
            if (rc == 0) {
                w->qdm = qdm;
                w->dm_timer = timer;
                w->attach_id = id;
                arm(w, from_msec(w->granularity));
            }
        }
    }
    if (rc != 0) remove_attachment(id);
    if (rc == EBUSY) QEL_ERROR_RECORD("TW qdm already attached");
    return rc;
}

// 2 when not attached (quiet: no record), else the QDM's result.
int detach(qel_tw *w, bool quiet) {
    int rc = 0;
    uint64_t id = 0;
    {
        PthreadMutexRef mu(&w->mutex);
        std::lock_guard lock(mu);
        if (w->qdm == 0) {
            rc = ENOENT;
        } else {
            rc = qel_dm_timer_register(w->qdm, &w->dm_timer, nullptr, nullptr);
            id = w->attach_id;
            w->qdm = 0;
            w->dm_timer = nullptr;
            w->attach_id = 0;
        }
    }
    if (rc == ENOENT) {
        if (!quiet) QEL_ERROR_RECORD("TW no qdm to detach");
        return rc;
    }
    remove_attachment(id);
    return rc;
}

}  // namespace

void detach_for_destroy(qel_tw *w) noexcept { (void)detach(w, true); }

}  // namespace qel::tw

extern "C" {

QEL_API int qel_tw_attach_qdm(qel_tw *wheel, uint64_t qdm) {
    if (wheel == nullptr) {
        QEL_ERROR_RECORD("%s invalid argument \"%s\"", "TW21", "wheel");
        return EINVAL;
    }
    return qdm == 0 ? qel::tw::detach(wheel, false) : qel::tw::attach(wheel, qdm);
}

}  // extern "C"
