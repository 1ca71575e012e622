// A listening TCP socket on an ephemeral loopback port, for tests that play
// the peer of the node transport.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace pym::test {

// The socket (listening when backlog > 0), its port in network order in *port.
inline int loopback_socket(int backlog, uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    if (backlog > 0) {
        EXPECT_EQ(listen(fd, backlog), 0);
    }
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    *port = sa.sin_port;
    return fd;
}

}  // namespace pym::test
