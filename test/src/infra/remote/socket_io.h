// Whole messages on a stream socket. Shared by the node transport and the
// stand-in agent.
#pragma once

#include <cstddef>

namespace pym {

// Sends every byte, raising no SIGPIPE: 0, the error number, or ECONNRESET
// when the peer takes none.
int send_all(int fd, const void *data, size_t len);

// Receives exactly len bytes: 0, the error number (EAGAIN when a receive
// timeout passed), or ECONNRESET when the peer closes first.
int recv_all(int fd, void *data, size_t len);

}  // namespace pym
