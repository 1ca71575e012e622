/*
 * Moves exactly len bytes over a socket, going on after short transfers and interrupted calls, and
 * returns 0 or an errno value.
 */
#include "socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace pym {

int send_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ECONNRESET;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int recv_all(int fd, void *data, size_t len) {
    auto *p = static_cast<char *>(data);
    while (len > 0) {
        const ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ECONNRESET;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace pym
