// Wait and dispatch: a serving thread's wait finds one thing (a due timer or
// one epoll event) and keeps it in its context; its dispatch runs that
// thing's handler. Among the threads waiting on one QDM only one times out on
// the first running timer (the claimed timer); the others wait without
// timeout and are woken through the self-pipe when needed.
#include <qel/qel_dm.h>

#include <sys/epoll.h>

#include <cerrno>
#include <climits>

#include "dm_internal.h"

namespace {

// Time left at or below this counts as due, rather than starting a wait
// shorter than the clock's useful resolution.
constexpr long kDueNs = 200000;

// a - b, or 0 when a is not later.
timespec left_until(const timespec &a, const timespec &b) {
    timespec d{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (d.tv_nsec < 0) {
        d.tv_nsec += 1000000000L;
        --d.tv_sec;
    }
    if (d.tv_sec < 0) return timespec{0, 0};
    return d;
}

// Milliseconds rounded up, capped to what epoll_wait takes.
int ceil_ms(const timespec &t) {
    const long long ms = static_cast<long long>(t.tv_sec) * 1000 + (t.tv_nsec + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

// epoll_wait for one event; an interrupted wait goes on for the time still
// left until the deadline (timeout > 0).
int wait_one(qel_dm_object *qdm, qel_dm_thread_ctx *tc, int timeout, const timespec &deadline) {
    qel_thread_before_deschedule();
    int n = epoll_wait(qdm->epfd, &tc->event, 1, timeout);
    while (n < 0 && errno == EINTR) {
        if (timeout > 0) timeout = ceil_ms(left_until(deadline, qel::dm::now()));
        n = epoll_wait(qdm->epfd, &tc->event, 1, timeout);
    }
    const int err = errno;
    qel_thread_after_reschedule();
    errno = err;
    return n;
}

void dispatch_fd(qel_dm_object *qdm, qel_dm_thread_ctx *tc) {
    const uint32_t data = tc->event.data.u32;
    const int fd = int(data & 0xffffu);
    qel::dm::Lock lock(qdm);
    if (!qel::dm::destroy_pending(qdm)) {
        const qel_dm_fd_node *node = qel::dm::fd_find(qdm, fd);
        // The full data word compares the registration's sequence too: an
        // event of a registration removed and re-added since is dropped.
        if (node != nullptr && node->event.data.u32 == data) {
            const uint32_t bits = tc->event.events & (node->event.events | EPOLLHUP);
            if (bits != 0 && fd == qdm->pipe_rd && node->fd_handler == qel::dm::pipe_handler) {
                // The QDM is held already: no second look-up for the jobs.
                qel::dm::run_jobs(qdm, tc, lock);
                return;
            }
            if (bits != 0) {
                const uint32_t cond = ((bits & EPOLLIN) ? QEL_DM_COND_READ : 0u) |
                                      ((bits & EPOLLOUT) ? QEL_DM_COND_WRITE : 0u) |
                                      ((bits & EPOLLPRI) ? QEL_DM_COND_PRI : 0u) |
                                      ((bits & EPOLLHUP) ? QEL_DM_COND_HUP : 0u);
                void *fourth = fd == qdm->pipe_rd ? static_cast<void *>(tc) : node->ctx;
                const qel_dm_fd_handler fdh = node->fd_handler;
                const qel_dm_io_handler ioh = node->io_handler;
                lock.unlock();
                if (fdh != nullptr)
                    fdh(qdm->handle, fd, cond, fourth);
                else if (ioh != nullptr)
                    ioh(qdm->handle, fd, cond, fourth);
                return;
            }
        }
    }
    QDM_TRACE(7, "dropping event, mismatch");
    // The pipe's byte stays for the next waiter (destroy pending).
    if (fd == qdm->pipe_rd) (void)qel::dm::pipe_rearm(qdm);
}

}  // namespace

namespace qel::dm {

void return_event(qel_dm_object *qdm, qel_dm_thread_ctx *tc) noexcept {
    if (tc == nullptr || tc->handle != qdm->handle || tc->event_kind == QDM_EVENT_NONE) return;
    Lock lock(qdm);
    abandon_event(qdm, tc);
}

void abandon_event(qel_dm_object *qdm, qel_dm_thread_ctx *tc) noexcept {
    const uint32_t kind = tc->event_kind;
    tc->event_kind = QDM_EVENT_NONE;
    if (kind == QDM_EVENT_TIMER) {
        timer_unexpire(qdm);
        return;
    }
    if (kind != QDM_EVENT_FD) return;
    const uint32_t data = tc->event.data.u32;
    const int fd = int(data & 0xffffu);
    if (fd == qdm->pipe_rd) {
        (void)pipe_rearm(qdm);
        return;
    }
    const qel_dm_fd_node *node = fd_find(qdm, fd);
    if (node != nullptr && node->event.data.u32 == data) {
        struct epoll_event ev = node->event;
        (void)epoll_ctl(qdm->epfd, EPOLL_CTL_MOD, fd, &ev);
    }
}

}  // namespace qel::dm

extern "C" {

QEL_API int qel_dm_wait(qel_dm_handle handle) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM27", "qdm");
        return EINVAL;
    }
    QDM_TRACE(7, "blocking qdm=%p", static_cast<void *>(qdm.get()));
    qel_dm_thread_ctx *tc = qel::dm::thread_ctx_make();
    if (tc == nullptr) {
        QDM_NO_MEMORY("QDM28");
        return ENOMEM;
    }
    // What the last wait found and nobody dispatched goes back first.
    if (tc->event_kind != QDM_EVENT_NONE) {
        if (tc->handle == handle) {
            qel::dm::Lock lock(qdm.get());
            qel::dm::abandon_event(qdm.get(), tc);
        } else if (qel::dm::Ref prev(tc->handle); prev) {
            qel::dm::Lock lock(prev.get());
            qel::dm::abandon_event(prev.get(), tc);
        } else {
            tc->event_kind = QDM_EVENT_NONE;
        }
    }
    tc->handle = handle;

    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get())) return EINVAL;
    ++qdm->waiters;
    tc->in_wait = 1;
    int rc = qel_dm_pf_wait_blocking(qdm.get(), tc, 1);
    tc->in_wait = 0;
    --qdm->waiters;
    if (qel::dm::destroy_pending(qdm.get())) {
        if (rc == 0) qel_dm_pf_wait_destroy_postamble(qdm.get(), tc);
        tc->event_kind = QDM_EVENT_NONE;
        pthread_cond_broadcast(&qdm->cond);
        rc = EINVAL;
    }
    return rc;
}

QEL_API int qel_dm_dispatch(qel_dm_handle handle) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM22", "qdm");
        return EINVAL;
    }
    qel_dm_thread_ctx *tc = qel::dm::thread_ctx();
    if (qel::dm::destroy_pending(qdm.get())) {
        QDM_INVALID_ARG("QDM23", "qdm");
        qel::dm::return_event(qdm.get(), tc);
        return EINVAL;
    }
    QDM_TRACE(7, "dispatching qdm=%p", static_cast<void *>(qdm.get()));
    if (tc == nullptr || tc->handle != handle) {
        QEL_ERROR_RECORD("QDM QDM dm_dispatch thread mismatch tc=%p", static_cast<void *>(tc));
        return ENOENT;
    }
    tc->xd_event = 0;
    int rc = qel_dm_pf_dispatch(qdm.get(), tc);
    if (tc->xd_event != 0) {
        QEL_ERROR_RECORD("%s qel_dm_pf_dispatch rc=%d", "QDM24", EOPNOTSUPP);
        tc->xd_event = 0;
        rc = EOPNOTSUPP;
    }
    return rc;
}

QEL_API int qel_dm_pf_wait(qel_dm_object *qdm, qel_dm_thread_ctx *tc) {
    return qel_dm_pf_wait_blocking(qdm, tc, 1);
}

QEL_API int qel_dm_pf_wait_blocking(qel_dm_object *qdm, qel_dm_thread_ctx *tc, int blocking) {
    if (qdm == nullptr || tc == nullptr) return EINVAL;
    tc->event_kind = QDM_EVENT_NONE;
    QDM_DEBUG_TRACE(7, "blocking on qdm=%p, ctx=%p, blocking=%d", static_cast<void *>(qdm),
                    static_cast<void *>(tc), blocking);
    int rc = 0;
    for (;;) {
        uint64_t mine = 0;  // the timer this pass claimed
        timespec left{0, 0};
        timespec deadline{0, 0};
        if (qel_dm_timer_node *first = qel::dm::timer_first(qdm)) {
            // A timer due by a reading taken before is due now (the clock
            // never goes back): timers that fall due together cost one
            // reading, not one each.
            left = left_until(first->expiry, qdm->clock_seen);
            if (left.tv_sec != 0 || left.tv_nsec > kDueNs) {
                qdm->clock_seen = qel::dm::now();
                left = left_until(first->expiry, qdm->clock_seen);
            }
            if (left.tv_sec == 0 && left.tv_nsec <= kDueNs) {
                qel::dm::timer_expire(qdm, first);
                tc->event_kind = QDM_EVENT_TIMER;
                break;
            }
            const uint64_t ref = qel::dm::timer_ref(qdm, first);
            if (qdm->claimed != ref) {
                qdm->claimed = mine = ref;
                deadline = first->expiry;
            } else {
                QDM_TRACE(6, "thread doing non-timed blocking wait, qdm=%p", static_cast<void *>(qdm));
            }
        }
        const int timeout = !blocking ? 0 : mine != 0 ? ceil_ms(left) : -1;
        qel::dm::mutex_of(qdm).unlock();
        const int n = wait_one(qdm, tc, timeout, deadline);
        const int err = errno;
        qel::dm::mutex_of(qdm).lock();
        if (mine != 0 && qdm->claimed == mine) qdm->claimed = 0;
        if (n == 0 && !blocking) {
            QDM_TRACE(7, "tc=%p, epoll_wait has nothing to do", static_cast<void *>(tc));
            break;
        }
        if (n == 1) {
            tc->event_kind = QDM_EVENT_FD;
            QDM_TRACE(7, "epoll/kevent ok, fd=%d events=0x%x", int(tc->event.data.u32 & 0xffffu),
                      tc->event.events);
            break;
        }
        if (n < 0) {
            rc = err;
            break;
        }
        // Timed out while blocking: the claimed timer is due now.
    }
    // Someone has to time out on the first timer: if this thread leaves it
    // unclaimed while others wait untimed, wake one of them to take it over.
    const int others = qdm->waiters - (tc->in_wait ? 1 : 0);
    if (qel_dm_timer_node *first = qel::dm::timer_first(qdm);
        first != nullptr && qdm->claimed != qel::dm::timer_ref(qdm, first) && others > 0)
        (void)qel_dm_execute_internal(qdm, nullptr, 0, 0);
    QDM_DEBUG_TRACE(7, "leaving, tc->tc_qdm_event=%d", int(tc->event_kind));
    return rc;
}

QEL_API int qel_dm_pf_dispatch(qel_dm_object *qdm, qel_dm_thread_ctx *tc) {
    if (tc == nullptr) {
        QDM_INVALID_ARG("QDM406", "tc");
        return EINVAL;
    }
    if (qdm == nullptr) return EINVAL;
    QDM_TRACE(7, "epoll dispatch tc=%p, tc->qdm_event=%d", static_cast<void *>(tc),
              int(tc->event_kind));
    const uint32_t kind = tc->event_kind;
    tc->event_kind = QDM_EVENT_NONE;
    if (kind == QDM_EVENT_TIMER)
        qel::dm::timer_dispatch(qdm);
    else if (kind == QDM_EVENT_FD)
        dispatch_fd(qdm, tc);
    return 0;
}

}  // extern "C"
