#include "socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace pym {

namespace {

// Calls io(done) until len bytes have gone: 0, the error number, or
// ECONNRESET when a call moves nothing.
template <class Io>
int transfer_all(size_t len, Io io) {
    for (size_t done = 0; done < len;) {
        const ssize_t n = io(done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ECONNRESET;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int send_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const char *>(data);
    return transfer_all(len, [&](size_t done) { return send(fd, p + done, len - done, MSG_NOSIGNAL); });
}

int recv_all(int fd, void *data, size_t len) {
    auto *p = static_cast<char *>(data);
    return transfer_all(len, [&](size_t done) { return recv(fd, p + done, len - done, 0); });
}

}  // namespace pym
