// The clock-change check: a process-wide registry of handlers and the one
// QDM timer that compares the wall clock with the monotonic clock.
#include <qel/qel_clock_change.h>
#include <qel/qel_dm.h>
#include <qel/qel_mem.h>
#include <qel/qel_ppm.h>
#include <qel/qel_queue.h>
#include <qel/qel_time.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "errno_values.h"
#include "error_record.h"
#include "time_math.h"

namespace {

namespace tsm = qel::tsm;

struct Registration {
    qel_dqueue links;  // first: the list's element is the registration
    uint32_t id;
    qel_dm_handle qdm;
    qel_time_clock_change_handler handler;
    uint64_t arg;
};

// Guarded by mu. The list runs newest first from its head; the check timer
// lives on the host's QDM and carries the host as its context.
struct Registry {
    std::mutex mu;
    qel_dqueue *head = nullptr;
    qel_dm_timer *timer = nullptr;
    Registration *host = nullptr;
    timespec wall_at_arm{};
    timespec mono_at_arm{};
    uint32_t next_id = 0;
};

// Never destroyed: a check may fire on a serving thread during exit. NULL
// without memory.
Registry *registry_or_null() noexcept {
    static Registry *r = new (std::nothrow) Registry;
    return r;
}

// REQUIRES: a registry (a registration made one, or the call refused).
Registry &registry() { return *registry_or_null(); }

Registration *of(qel_dqueue *e) { return reinterpret_cast<Registration *>(e); }

bool list_empty(const Registry &g) { return g.head == nullptr || g.head->next == g.head; }

Registration *find(const Registry &g, uint64_t id) {
    if (g.head == nullptr) return nullptr;
    for (qel_dqueue *e = g.head->next; e != g.head; e = e->next)
        if (of(e)->id == id) return of(e);
    return nullptr;
}

void free_head_if_empty(Registry &g) {
    if (g.head != nullptr && list_empty(g)) {
        qel_named_free(g.head);
        g.head = nullptr;
    }
}

void take_out(Registry &g, Registration *r) {
    qel_dqueue_remove(&r->links);
    qel_named_free(r);
    free_head_if_empty(g);
}

int interval_seconds() {
    int32_t secs = QEL_PPM_TIME_CLOCK_CHECK_INTERVAL_DEFAULT;
    if (qel_ppm_get_integer(QEL_PPM_TIME_CLOCK_CHECK_INTERVAL,
                            QEL_PPM_TIME_CLOCK_CHECK_INTERVAL_DEFAULT, &secs) != 0)
        secs = QEL_PPM_TIME_CLOCK_CHECK_INTERVAL_DEFAULT;
    return secs < QEL_CLOCK_CHANGE_MIN_INTERVAL ? QEL_CLOCK_CHANGE_MIN_INTERVAL : secs;
}

void delete_timer(Registry &g) {
    if (g.timer != nullptr) qel_dm_timer_register(g.host->qdm, &g.timer, nullptr, nullptr);
    g.timer = nullptr;
    g.host = nullptr;
}

// Starts the check timer for one interval and notes both clocks. A timer
// that cannot be started is deleted: 0 or the QDM's code.
int arm(Registry &g) {
    const timespec delay = tsm::make(interval_seconds(), 0);
    const int rc = qel_dm_timer_settime(g.host->qdm, g.timer, &delay);
    if (rc != 0) {
        delete_timer(g);
        return rc;
    }
    qel_time_get_timespec_realtime(&g.wall_at_arm);
    qel_time_get_timespec(&g.mono_at_arm);
    return 0;
}

void check(qel_dm_handle qdm, qel_dm_timer *timer, void *ctx);

// Makes the check timer on r's QDM and arms it: 0 or the QDM's code (no
// timer then).
int host_on(Registry &g, Registration *r) {
    qel_dm_timer *timer = nullptr;
    const int rc = qel_dm_timer_register(r->qdm, &timer, check, r);
    if (rc != 0) return rc;
    g.timer = timer;
    g.host = r;
    return arm(g);
}

// Finds a new host, oldest registration first, skipping the QDM that just
// failed. The registrations stay whatever happens.
void rehost(Registry &g, qel_dm_handle failed) {
    if (list_empty(g)) return;
    int rc = EINVAL;
    for (qel_dqueue *e = g.head->prev; e != g.head; e = e->prev) {
        if (of(e)->qdm == failed) continue;
        rc = host_on(g, of(e));
        if (rc == 0) return;
    }
    QEL_ERROR_RECORD("QEL-CLKCHG-ERROR: no dispatch manager takes the clock-change check timer, "
                     "checks pause until the next registration, rc (%d)",
                     rc);
}

// A host whose QDM was destroyed took the check timer with it: it would
// never fire again, so the registry forgets it. The QDM that went.
qel_dm_handle forget_dead_host(Registry &g) {
    if (g.timer == nullptr || qel_dm_is_handle(g.host->qdm) == g.host->qdm) return 0;
    const qel_dm_handle dead = g.host->qdm;
    g.timer = nullptr;
    g.host = nullptr;
    return dead;
}

// The wall clock's advance since the arm, less the monotonic clock's, is
// a second or more either way. A late firing moves both alike.
bool clock_changed(const Registry &g) {
    timespec wall{};
    timespec mono{};
    qel_time_get_timespec_realtime(&wall);
    qel_time_get_timespec(&mono);
    timespec diff = tsm::sub(tsm::sub(wall, g.wall_at_arm), tsm::sub(mono, g.mono_at_arm));
    if (tsm::is_negative(diff)) diff = tsm::sub(timespec{}, diff);
    return diff.tv_sec >= 1;
}

void notify(qel_dm_handle, uint64_t id, uint64_t) {
    Registry &g = registry();
    qel_time_clock_change_handler handler = nullptr;
    qel_dm_handle qdm = 0;
    uint64_t arg = 0;
    {
        std::lock_guard lock(g.mu);
        const Registration *r = find(g, id);
        if (r == nullptr) return;  // deregistered since the check
        handler = r->handler;
        qdm = r->qdm;
        arg = r->arg;
    }
    handler(id, qdm, arg);
}

void check(qel_dm_handle qdm, qel_dm_timer *timer, void *) {
    Registry &g = registry();
    std::lock_guard lock(g.mu);
    // A firing of a timer that a deregistration deleted meanwhile: its
    // context may be freed, and it is no longer the check.
    if (timer == nullptr || timer != g.timer || qdm != g.host->qdm) return;
    if (clock_changed(g)) {
        for (qel_dqueue *e = g.head->next; e != g.head; e = e->next)
            qel_dm_execute(of(e)->qdm, notify, of(e)->id, 0);  // a refusal loses one notice
    }
    if (arm(g) != 0) rehost(g, qdm);
}

}  // namespace

extern "C" {

QEL_API int qel_time_clock_change_register(uint64_t *id, qel_dm_handle qdm,
                                           qel_time_clock_change_handler handler, uint64_t arg) {
    if (id == nullptr || qdm == 0 || handler == nullptr) return EINVAL;
    if (registry_or_null() == nullptr) return ENOMEM;
    Registry &g = registry();
    std::lock_guard lock(g.mu);
    if (g.head == nullptr) {
        g.head = static_cast<qel_dqueue *>(qel_named_calloc(1, sizeof(qel_dqueue), QEL_MEM_TIMER));
        if (g.head == nullptr) return ENOMEM;
        qel_dqueue_init(g.head, nullptr);
    }
    auto *r = static_cast<Registration *>(qel_named_calloc(1, sizeof(Registration), QEL_MEM_TIMER));
    if (r == nullptr) {
        free_head_if_empty(g);
        return ENOMEM;
    }
    qel_dqueue_init(&r->links, r);
    r->qdm = qdm;
    r->handler = handler;
    r->arg = arg;
    r->id = g.next_id++;
    qel_dqueue_insert(&r->links, g.head);
    forget_dead_host(g);
    if (g.timer == nullptr) {
        const int rc = host_on(g, r);
        if (rc != 0) {
            take_out(g, r);
            // The others keep their registrations; one of them may host.
            rehost(g, qdm);
            return rc;
        }
    }
    *id = r->id;
    return 0;
}

QEL_API int qel_time_clock_change_deregister(uint64_t id) {
    if (registry_or_null() == nullptr) return 0;  // nothing was ever registered
    Registry &g = registry();
    std::lock_guard lock(g.mu);
    Registration *r = find(g, id);
    if (r == nullptr) return 0;
    const qel_dm_handle dead = forget_dead_host(g);
    if (r != g.host && g.timer != nullptr) {
        take_out(g, r);
        return 0;
    }
    delete_timer(g);
    take_out(g, r);
    rehost(g, dead);
    return 0;
}

}  // extern "C"
