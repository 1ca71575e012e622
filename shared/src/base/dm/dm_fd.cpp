// Descriptor registrations: one node per descriptor in the QDM's descriptor
// set, armed one-shot in epoll with the registration's sequence in the event
// data so that a stale event is told apart from one of a newer registration.
#include <qel/qel_dm.h>

#include <sys/epoll.h>

#include <cerrno>

#include "dm_internal.h"

namespace {

// Hang-ups (bit 4) need no bit: the kernel always reports them.
constexpr uint32_t epoll_mask(uint32_t cond) {
    return ((cond & QEL_DM_COND_READ) ? uint32_t(EPOLLIN) : 0u) |
           ((cond & QEL_DM_COND_WRITE) ? uint32_t(EPOLLOUT) : 0u) |
           ((cond & QEL_DM_COND_PRI) ? uint32_t(EPOLLPRI) : 0u);
}

int remove_fd(qel_dm_object *qdm, int fd) {
    qel_dm_fd_node *node = qel::dm::fd_find(qdm, fd);
    if (node == nullptr) {
        QDM_INVALID_ARG("QDM404", "fd");
        return EINVAL;
    }
    QDM_TRACE(7, "removing event from epoll, fd=%d", fd);
    struct epoll_event ev = node->event;
    // The descriptor may be closed already, which removed it from epoll.
    (void)epoll_ctl(qdm->epfd, EPOLL_CTL_DEL, fd, &ev);
    qel_hashset_remove(qdm->fds, node);
    qel_dm_chunk_free(qdm, node);
    return 0;
}

int add_or_modify(qel_dm_object *qdm, int fd, uint32_t mask, qel_dm_fd_handler fdh,
                  qel_dm_io_handler ioh, void *ctx) {
    qel_dm_fd_node *node = qel::dm::fd_find(qdm, fd);
    int op = EPOLL_CTL_MOD;
    if (node != nullptr) {
        QDM_TRACE(6, "already registered, updating fd context");
    } else {
        QDM_TRACE(7, "registering fd=%d", fd);
        node = static_cast<qel_dm_fd_node *>(qel_dm_chunk_malloc(qdm));
        if (node == nullptr) {
            QDM_NO_MEMORY("");
            return ENOMEM;
        }
        ++qdm->fd_seq;
        node->fd = uint64_t(fd);
        node->event.data.u64 = uint64_t(uint32_t(fd) | uint32_t(qdm->fd_seq) << 16);
        qel_hashset_insert(qdm->fds, node);
        op = EPOLL_CTL_ADD;
    }
    node->ctx = ctx;
    node->event.events = mask | EPOLLONESHOT;
    node->fd_handler = fdh;
    node->io_handler = ioh;
    struct epoll_event ev = node->event;
    int rc = epoll_ctl(qdm->epfd, op, fd, &ev);
    // Closing a descriptor takes it out of epoll behind our back; a new
    // arming of the same number then has to add it again.
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        rc = epoll_ctl(qdm->epfd, EPOLL_CTL_ADD, fd, &ev);
    if (rc == 0) return 0;
    const int err = errno;
    QEL_ERROR_RECORD("%s epoll_ctl rc=%d", "QDM405", err);
    if (op == EPOLL_CTL_ADD) {
        qel_hashset_remove(qdm->fds, node);
        qel_dm_chunk_free(qdm, node);
    }
    return err;
}

int do_register(qel_dm_handle handle, int fd, uint32_t cond, qel_dm_fd_handler fdh,
                qel_dm_io_handler ioh, void *ctx) {
    if (handle == 0) handle = qel_dm_get_handle();
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM400", "qdm");
        return EINVAL;
    }
    QDM_TRACE(7, "adding FD qdm=%p, cond=0x%x, fdh=%p, ioh=%p, ctx=%p", static_cast<void *>(qdm.get()),
              cond, reinterpret_cast<void *>(fdh), reinterpret_cast<void *>(ioh), ctx);
    // Registrations carry the descriptor in 16 bits of the event data.
    if (fd < 0 || fd > QEL_DM_FD_MAX) {
        QDM_INVALID_ARG("QDM401", "fd");
        return EINVAL;
    }
    if (cond > QEL_DM_COND_MAX) {
        QDM_INVALID_ARG("QDM402", "cond");
        return EINVAL;
    }
    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get())) {
        QDM_INVALID_ARG("QDM403", "qdm");
        return EINVAL;
    }
    if (cond != 0 && (fdh != nullptr || ioh != nullptr))
        return add_or_modify(qdm.get(), fd, epoll_mask(cond), fdh, ioh, ctx);
    return remove_fd(qdm.get(), fd);
}

}  // namespace

namespace qel::dm {

qel_dm_fd_node *fd_find(qel_dm_object *qdm, int fd) noexcept {
    qel_dm_fd_node probe{};
    probe.fd = uint64_t(fd);
    return static_cast<qel_dm_fd_node *>(qel_hashset_get(qdm->fds, &probe));
}

void fds_free(qel_dm_object *qdm) noexcept {
    if (qdm->fds == nullptr) return;
    while (void *node = qel_hashset_first(qdm->fds)) {
        qel_hashset_remove(qdm->fds, node);
        qel_dm_chunk_free(qdm, node);
    }
}

}  // namespace qel::dm

extern "C" {

QEL_API int qel_dm_fd_register(qel_dm_handle qdm, int fd, uint32_t cond, qel_dm_fd_handler handler,
                               void *ctx) {
    return do_register(qdm, fd, cond, handler, nullptr, ctx);
}

QEL_API int qel_dm_io_register(qel_dm_handle qdm, int fd, uint32_t cond, qel_dm_io_handler handler,
                               void *ctx) {
    return do_register(qdm, fd, cond, nullptr, handler, ctx);
}

}  // extern "C"
