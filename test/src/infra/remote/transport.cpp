// The TCP transport to another node's test agent.
#include <pym/pym.h>

#include "node_addr.h"
#include "socket_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// A failing transfer leaves no half-used connection behind.
int close_with(int conn, int code) {
    // Callers pass errno as code, which is read before this call to close, so a close that changes
    // errno doesn't alter the reported error.
    close(conn);
    return code;
}

}  // namespace

PYM_API int pym_od_get_my_node_id(uint32_t *node) {
    if (!node) return EINVAL;
    char host[128];
    if (gethostname(host, sizeof host) != 0) return errno;
    // gethostname may leave a cut name without a terminator.
    host[sizeof host - 1] = '\0';
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. The first address in
    // the list is taken.
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &res);
    // getaddrinfo has error codes of its own; they are turned into errno numbers, as callers print
    // them with strerror.
    if (rc != 0) return rc == EAI_SYSTEM ? errno : rc == EAI_MEMORY ? ENOMEM : ENOENT;
    *node = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

PYM_API int pym_od_node_id_to_string(uint32_t node, char *buf, size_t size) {
    if (!buf || size == 0) return ENOSPC;
    in_addr a{};
    a.s_addr = node;
    char text[INET_ADDRSTRLEN];
    const char *shown = inet_ntop(AF_INET, &a, text, sizeof text);
    const int n = std::snprintf(buf, size, "%s", shown ? shown : std::strerror(errno));
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : ENOSPC;
}

PYM_API int pym_od_string_to_node_id(const char *text, uint32_t *node) {
    if (!text || !node) return EINVAL;
    in_addr a{};
    const int rc = inet_pton(AF_INET, text, &a);
    if (rc == 1) {
        *node = a.s_addr;
        return 0;
    }
    return rc == 0 ? EFAULT : errno;
}

PYM_API int pym_od_string_to_node_addr(const char *text, uint32_t *node, uint32_t *port) {
    // The parser builds a std::string, and its exception must not leave through this API, which
    // reports by error number.
    try {
        return pym::parse_node_addr(text, node, port);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

PYM_API int pym_od_connect_to_node(uint32_t node, uint32_t port, int *conn) {
    if (!conn) return EINVAL;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = node;
    // The port sits in the upper 16 bits, already in network order, as parse_node_addr packs it.
    // So the shift is enough and a htons here would swap it back.
    sa.sin_port = static_cast<in_port_t>(port >> 16);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0)
        return close_with(fd, errno);
    *conn = fd;
    return 0;
}

PYM_API int pym_od_send_msg(int conn, const void *data, size_t length) {
    // A peer that has gone gives EPIPE here instead of killing the process.
    const int rc = pym::send_all(conn, data, length);
    // After a failure conn is already closed. The caller must neither use it nor close it again,
    // as its number may by then belong to another descriptor.
    return rc == 0 ? 0 : close_with(conn, rc);
}

PYM_API int pym_od_receive_msg(int conn, void *buf, size_t size) {
    const int rc = pym::recv_all(conn, buf, size);
    return rc == 0 ? 0 : close_with(conn, rc);
}

PYM_API void pym_od_disconnect_from_node(uint32_t node, int conn) {
    (void)node;
    // A negative conn stands for a connection that was never made.
    if (conn >= 0) close(conn);
}

PYM_API int pym_od_inherit_transport(void) { return 0; }
