// Dispatch manager back end: one epoll instance and a non-blocking self-pipe
// whose read end is a one-shot registration like any other descriptor.
#include <qel/qel_dm.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "dm_internal.h"

namespace {

// Returns 0, or the errno of the failing fcntl. The present flags are read first so that setting
// O_NONBLOCK keeps the others.
int set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
    return 0;
}

// Takes the field by reference and leaves -1 in it, so a second close does nothing and cannot hit
// a descriptor number reused since.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

namespace qel::dm {

// Needs the non-blocking write end: otherwise a full pipe would block the caller instead of giving
// EAGAIN, which counts as success here.
int pipe_write(qel_dm_object *qdm) noexcept {
    const char byte = 'H';
    ssize_t n;
    do {
        n = write(qdm->pipe_wr, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // errno means something only when the write failed, hence the test of n first.
    if (n == 1 || errno == EAGAIN) return 0;  // full: a wake-up is pending anyway
    const int err = errno;
    QEL_ERROR_RECORD("QDM write with fd=%d, errno=0x%x", qdm->pipe_wr, err);
    return err;
}

int pipe_rearm(qel_dm_object *qdm) noexcept {
    // Modifies the existing registration with the event saved by qel_dm_pf_init; a one-shot
    // descriptor reports nothing more until this is done.
    struct epoll_event ev = qdm->pipe_event;
    return epoll_ctl(qdm->epfd, EPOLL_CTL_MOD, qdm->pipe_rd, &ev) == 0 ? 0 : errno;
}

}  // namespace qel::dm

extern "C" {

QEL_API int qel_dm_pf_init(qel_dm_object *qdm, void *native) {
    if (qdm == nullptr) return EINVAL;
    qel::dm::timers_init(qdm);
    if (native != nullptr) return EOPNOTSUPP;

    // Linux ignores the size but refuses one that is not positive.
    qdm->epfd = epoll_create(16);
    if (qdm->epfd < 0) {
        const int err = errno;
        QEL_ERROR_RECORD("QDM epoll_create, errno=0x%x", err);
        return err;
    }
    int ends[2];
    if (pipe(ends) != 0) {
        const int err = errno;
        QEL_ERROR_RECORD("%s pipe rc=%d", "QDM452", err);
        close_fd(qdm->epfd);
        return err;
    }
    qdm->pipe_rd = ends[0];
    qdm->pipe_wr = ends[1];
    int rc = set_nonblocking(qdm->pipe_rd);
    if (rc == 0) rc = set_nonblocking(qdm->pipe_wr);
    // Registration goes through the ordinary call, so epfd and the pipe fields must be set by now.
    if (rc == 0) rc = qel_dm_fd_register(qdm->handle, qdm->pipe_rd, QEL_DM_COND_READ,
                                         qel::dm::pipe_handler, nullptr);
    if (rc != 0) {
        QEL_ERROR_RECORD("%s qel_dm_fd_register rc=%d", "QDM453", rc);
        // A registration made before the failure goes with the object.
        close_fd(qdm->epfd);
        close_fd(qdm->pipe_rd);
        close_fd(qdm->pipe_wr);
        return rc;
    }
    qel::dm::Lock lock(qdm);
    // Keeps the event that registration built, for pipe_rearm to pass back unchanged.
    qdm->pipe_event = qel::dm::fd_find(qdm, qdm->pipe_rd)->event;
    return 0;
}

QEL_API int qel_dm_pf_sched_handler(qel_dm_object *qdm, int wake) {
    if (qdm == nullptr) return EINVAL;
    return wake ? qel::dm::pipe_write(qdm) : 0;
}

QEL_API int qel_dm_pf_stop_threads(qel_dm_object *qdm) {
    if (qdm == nullptr) return EINVAL;
    QDM_TRACE(7, "waking up stopped threads qdm=%p", static_cast<void *>(qdm));
    // One byte serves several waiters, since qel_dm_pf_wait_destroy_postamble re-arms the pipe
    // without reading it.
    return qel::dm::pipe_write(qdm);
}

QEL_API void qel_dm_pf_cleanup(qel_dm_object *qdm) {
    if (qdm == nullptr) return;
    qel::dm::timers_free(qdm);
    close_fd(qdm->epfd);
    close_fd(qdm->pipe_rd);
    close_fd(qdm->pipe_wr);
}

QEL_API void qel_dm_pf_wait_destroy_postamble(qel_dm_object *qdm, qel_dm_thread_ctx *tc) {
    if (qdm == nullptr || tc == nullptr) return;
    QDM_TRACE(3, "QDM destroy in progress, cleaning up qdm=%p, tc=%p", static_cast<void *>(qdm),
              static_cast<void *>(tc));
    // The wake-up byte stays in the pipe: re-armed, it wakes the next waiter.
    if (tc->event_kind == QDM_EVENT_FD && int(tc->event.data.u32 & 0xffffu) == qdm->pipe_rd) {
        const int err = qel::dm::pipe_rearm(qdm);
        if (err != 0)
            QEL_ERROR_RECORD("QDM re-arming local pipe during shutdown fd=%d, errno=0x%x",
                             qdm->pipe_rd, err);
        // With the kind cleared, qel_dm_pf_event_available no longer reports this wake-up as an
        // event.
        tc->event_kind = QDM_EVENT_NONE;
    }
}

QEL_API bool qel_dm_pf_event_available(qel_dm_thread_ctx *tc) {
    return tc != nullptr && tc->event_kind != QDM_EVENT_NONE;
}

}  // extern "C"
