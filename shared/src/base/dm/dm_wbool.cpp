// Watched booleans: a flag whose change from false to true queues one
// delivery job on the QDM it is registered with.
//
// A queued job names its boolean by serial number, never by address: the
// QDM may drop its jobs (when it is destroyed) and the boolean may be gone
// by the time a job runs, so the job looks the serial up in the process's
// table of live booleans and takes a reference for as long as it uses the
// record. The job also carries the registration generation it was queued
// for; a deregistration, re-registration or destroy moves that on, so stale
// jobs deliver nothing.
#include <qel/qel_dm.h>
#include <qel/qel_mem.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "dm_internal.h"

struct qel_dm_watched_boolean_ {
    uint8_t value;
    const char *name;  // the caller's, not copied
    qel_dm_handle qdm;  // registered with; 0: none
    uint32_t event_id;
    qel_dm_wb_handler handler;  // none: explicit registration
    void *ctx;
    uint8_t oneshot;
    // Read before the lock is taken, to refuse what is no boolean at all.
    std::atomic<uint32_t> magic;

    std::mutex mu;                // guards every field above and below
    std::condition_variable idle;  // a running delivery returned
    uint64_t serial;              // key in the live table; constant
    uint64_t generation;          // moves on with every (de)registration
    uint32_t running;             // deliveries inside the handler now
    std::atomic<uint32_t> refs;   // the owner's, plus one per job using it
};

namespace {

using Wb = qel_dm_watched_boolean;

// Live booleans by serial. Serials are never reused, so a job queued for a
// destroyed boolean cannot reach a new one made at the same address.
std::mutex g_live_mu;
std::unordered_map<uint64_t, Wb *> *g_live = nullptr;  // made on first use, never freed
uint64_t g_next_serial = 0;

// Deliveries running on this thread, innermost first, so that destroy from
// inside a handler does not wait for that handler.
struct Frame {
    const Wb *wb;
    Frame *outer;
};
thread_local Frame *t_frames = nullptr;

uint32_t own_frames(const Wb *wb) {
    uint32_t n = 0;
    for (const Frame *f = t_frames; f != nullptr; f = f->outer) n += f->wb == wb ? 1u : 0u;
    return n;
}

class FrameScope {
public:
    explicit FrameScope(const Wb *wb) : frame_{wb, t_frames} { t_frames = &frame_; }
    ~FrameScope() { t_frames = frame_.outer; }
    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;

private:
    Frame frame_;
};

bool plausible(const Wb *wb) {
    return wb != nullptr && wb->magic.load(std::memory_order_relaxed) == QEL_DM_WB_MAGIC;
}

void wb_free(Wb *wb) {
    wb->~Wb();
    qel_named_free(wb);
}

void wb_release(Wb *wb) {
    if (wb->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) wb_free(wb);
}

// The live boolean with that serial, with a reference, or null.
Wb *wb_acquire(uint64_t serial) {
    std::lock_guard lock(g_live_mu);
    if (g_live == nullptr) return nullptr;
    auto it = g_live->find(serial);
    if (it == g_live->end()) return nullptr;
    it->second->refs.fetch_add(1, std::memory_order_relaxed);
    return it->second;
}

void delivery_job(qel_dm_handle qdm, uint64_t serial, uint64_t generation);

// Queues the delivery for the current registration (wb->mu held). 0, or 22
// after the record when the QDM refuses the job.
int queue_delivery(Wb *wb) {
    if (qel_dm_execute(wb->qdm, delivery_job, wb->serial, wb->generation) == 0) return 0;
    QDM_INVALID_ARG("\"qel_dm_execute failed\"", "rc");
    return EINVAL;
}

// Runs on a serving thread of qdm.
void delivery_job(qel_dm_handle qdm, uint64_t serial, uint64_t generation) {
    Wb *wb = wb_acquire(serial);
    if (wb == nullptr) {
        QDM_INVALID_ARG("QDM112", "h");
        return;
    }
    std::unique_lock lock(wb->mu);
    if (wb->magic.load(std::memory_order_relaxed) != QEL_DM_WB_MAGIC) {
        QDM_INVALID_ARG("QDM112", "h");
        lock.unlock();
        wb_release(wb);
        return;
    }
    if (wb->qdm != qdm || wb->generation != generation) {
        // Deregistered or registered anew since the job was queued.
        lock.unlock();
        wb_release(wb);
        return;
    }
    const qel_dm_wb_handler handler = wb->handler;
    void *const ctx = wb->ctx;
    const uint32_t event_id = wb->event_id;
    if (wb->oneshot) {
        // Ended before the handler runs, so a registration made inside the
        // handler is not undone afterwards.
        wb->qdm = 0;
        wb->handler = nullptr;
        wb->ctx = nullptr;
        wb->oneshot = 0;
        ++wb->generation;
    }
    ++wb->running;
    lock.unlock();
    {
        FrameScope frame(wb);
        if (handler != nullptr)
            handler(wb, ctx);
        else
            qel_dm_xd_set(QDM_XD_EVENT_WATCHED_BOOLEAN, event_id);
    }
    lock.lock();
    --wb->running;
    wb->idle.notify_all();
    lock.unlock();
    wb_release(wb);
}

enum class RegKind { kExplicit, kHandler, kOneshot, kExplicitOneshot };

int do_register(qel_dm_handle qdm, Wb *wb, qel_dm_wb_handler handler, void *ctx, RegKind kind) {
    if ((kind == RegKind::kHandler || kind == RegKind::kOneshot) && handler == nullptr) {
        QDM_INVALID_ARG("QDM107", "handler");
        return EINVAL;
    }
    if (!plausible(wb)) {
        QDM_INVALID_ARG("QDM105", "h");
        return EINVAL;
    }
    if (qdm == 0) {
        QDM_INVALID_ARG("QDM106", "qdm");
        return EINVAL;
    }
    std::lock_guard lock(wb->mu);
    if (wb->magic.load(std::memory_order_relaxed) != QEL_DM_WB_MAGIC) {
        QDM_INVALID_ARG("QDM105", "h");
        return EINVAL;
    }
    if (wb->qdm != 0) {
        if (wb->qdm == qdm) {
            QEL_ERROR_RECORD("QDM QDM wb reg: same qdm already registered");
            return EBUSY;
        }
        QEL_ERROR_RECORD("QDM QDM wb reg: other qdm already registered");
        return EINVAL;
    }
    const bool oneshot = kind == RegKind::kOneshot || kind == RegKind::kExplicitOneshot;
    wb->handler = handler;
    wb->ctx = ctx;
    wb->oneshot = oneshot ? 1 : 0;
    ++wb->generation;
    wb->qdm = qdm;
    void *const q = reinterpret_cast<void *>(uintptr_t(qdm));
    switch (kind) {
    case RegKind::kExplicit:
        QDM_TRACE(3, "explicit dispatching watched boolean added qdm=%p, h=%p", q,
                  static_cast<void *>(wb));
        break;
    case RegKind::kHandler:
        QDM_TRACE(3, "callback watched boolean added qdm=%p, h=%p, handler=%p", q,
                  static_cast<void *>(wb), reinterpret_cast<void *>(handler));
        break;
    case RegKind::kOneshot:
        QDM_TRACE(3, "oneshot watched boolean added qdm=%p, wbh=%p, handler=%p, ctx=%p", q,
                  static_cast<void *>(wb), reinterpret_cast<void *>(handler), ctx);
        break;
    case RegKind::kExplicitOneshot:
        QDM_TRACE(3, "explicit dispatching oneshot boolean added qdm=%p, wb=%p", q,
                  static_cast<void *>(wb));
        break;
    }
    return wb->value != 0 ? queue_delivery(wb) : 0;
}

}  // namespace

extern "C" {

QEL_API int qel_dm_watched_boolean_create(const char *name, uint32_t event_id,
                                          qel_dm_watched_boolean **out) {
    if (out == nullptr) {
        QDM_INVALID_ARG("QDM100", "p");
        return EINVAL;
    }
    *out = nullptr;
    void *mem = qel_named_calloc(1, sizeof(Wb), QEL_MEM_QDM);
    if (mem == nullptr) {
        QDM_NO_MEMORY("QDM101");
        return ENOMEM;
    }
    Wb *wb = new (mem) Wb();
    wb->name = name;
    wb->event_id = event_id;
    wb->refs.store(1, std::memory_order_relaxed);
    wb->magic.store(QEL_DM_WB_MAGIC, std::memory_order_relaxed);
    try {
        std::lock_guard lock(g_live_mu);
        if (g_live == nullptr) g_live = new std::unordered_map<uint64_t, Wb *>();
        wb->serial = ++g_next_serial;
        g_live->emplace(wb->serial, wb);
    } catch (...) {
        wb_free(wb);
        QDM_NO_MEMORY("QDM101");
        return ENOMEM;
    }
    QDM_TRACE(3, "adding a new watched boolean name=%s, event_id=%d, wb=%p",
              name != nullptr ? name : "", int(event_id), static_cast<void *>(wb));
    *out = wb;
    return 0;
}

QEL_API int qel_dm_watched_boolean_destroy(qel_dm_watched_boolean **p) {
    if (p == nullptr || !plausible(*p)) {
        QDM_INVALID_ARG("QDM102", "p");
        return EINVAL;
    }
    Wb *wb = *p;
    QDM_TRACE(3, "removing a watched boolean wb=%p", static_cast<void *>(wb));
    {
        std::unique_lock lock(wb->mu);
        if (wb->magic.load(std::memory_order_relaxed) != QEL_DM_WB_MAGIC) {
            QDM_INVALID_ARG("QDM102", "p");
            return EINVAL;
        }
        wb->magic.store(0, std::memory_order_relaxed);
        {
            // From here no job finds it; jobs that already did see the magic
            // gone and deliver nothing.
            std::lock_guard live(g_live_mu);
            g_live->erase(wb->serial);
        }
        wb->qdm = 0;
        wb->handler = nullptr;
        wb->ctx = nullptr;
        wb->oneshot = 0;
        ++wb->generation;
        const uint32_t mine = own_frames(wb);
        wb->idle.wait(lock, [&] { return wb->running <= mine; });
    }
    *p = nullptr;
    wb_release(wb);
    return 0;
}

QEL_API int qel_dm_watched_boolean_set(qel_dm_watched_boolean *wb, uint8_t value) {
    if (!plausible(wb)) {
        QDM_INVALID_ARG("QDM103", "h");
        return EINVAL;
    }
    QDM_TRACE(7, "changed the value of a watched boolean wb=%p, new_val=%d",
              static_cast<void *>(wb), int(value));
    std::lock_guard lock(wb->mu);
    if (wb->magic.load(std::memory_order_relaxed) != QEL_DM_WB_MAGIC) {
        QDM_INVALID_ARG("QDM103", "h");
        return EINVAL;
    }
    if (value == 0 || wb->value != 0) {
        wb->value = value;
        return 0;
    }
    wb->value = 1;
    return wb->qdm != 0 ? queue_delivery(wb) : 0;
}

QEL_API int qel_dm_watched_boolean_get(qel_dm_watched_boolean *wb, uint8_t *value) {
    if (!plausible(wb)) {
        QDM_INVALID_ARG("QDM104", "h");
        return EINVAL;
    }
    std::lock_guard lock(wb->mu);
    if (value != nullptr) *value = wb->value;
    return 0;
}

QEL_API int qel_dm_watched_boolean_register(qel_dm_handle qdm, qel_dm_watched_boolean *wb,
                                            qel_dm_wb_handler handler, void *ctx) {
    return do_register(qdm, wb, handler, ctx, RegKind::kHandler);
}

QEL_API int qel_dm_watched_boolean_register_oneshot(qel_dm_handle qdm, qel_dm_watched_boolean *wb,
                                                    qel_dm_wb_handler handler, void *ctx) {
    return do_register(qdm, wb, handler, ctx, RegKind::kOneshot);
}

QEL_API int qel_dm_watched_boolean_xd_register(qel_dm_handle qdm, qel_dm_watched_boolean *wb) {
    return do_register(qdm, wb, nullptr, nullptr, RegKind::kExplicit);
}

QEL_API int qel_dm_watched_boolean_xd_register_oneshot(qel_dm_handle qdm,
                                                       qel_dm_watched_boolean *wb) {
    return do_register(qdm, wb, nullptr, nullptr, RegKind::kExplicitOneshot);
}

QEL_API int qel_dm_watched_boolean_deregister(qel_dm_handle qdm, qel_dm_watched_boolean *wb) {
    if (!plausible(wb)) {
        QDM_INVALID_ARG("QDM108", "h");
        return EINVAL;
    }
    std::lock_guard lock(wb->mu);
    QDM_TRACE(3, "removing watched boolean qdm=%p, wb=%p, h->qdm=%p",
              reinterpret_cast<void *>(uintptr_t(qdm)), static_cast<void *>(wb),
              reinterpret_cast<void *>(uintptr_t(wb->qdm)));
    if (qdm == 0 || qdm != wb->qdm) {
        QDM_INVALID_ARG("QDM109", "qdm");
        return EINVAL;
    }
    wb->qdm = 0;
    wb->handler = nullptr;
    wb->ctx = nullptr;
    wb->oneshot = 0;
    ++wb->generation;
    return 0;
}

QEL_API const char *qel_dm_watched_boolean_get_name(qel_dm_watched_boolean *wb) {
    return plausible(wb) ? wb->name : nullptr;
}

QEL_API int qel_dm_watched_boolean_get_id(qel_dm_watched_boolean *wb, uint32_t *id) {
    if (!plausible(wb) || id == nullptr) {
        QDM_INVALID_ARG("QDM110", "h");
        return EINVAL;
    }
    std::lock_guard lock(wb->mu);
    *id = wb->event_id;
    return 0;
}

QEL_API int qel_dm_watched_boolean_set_id(qel_dm_watched_boolean *wb, uint32_t id) {
    if (!plausible(wb)) {
        QDM_INVALID_ARG("QDM111", "h");
        return EINVAL;
    }
    std::lock_guard lock(wb->mu);
    wb->event_id = id;
    return 0;
}

}  // extern "C"
