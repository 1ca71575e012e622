// The requests to a remote test agent and the checks on what it answers.
#include <pym/pym.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

namespace {

// 0, or 22 after printing what is wrong with the header.
int check_header(const pym_agent_header &h) {
    // Converted first, so both the comparison and the printed value are in host order.
    const uint32_t magic = ntohl(h.magic);
    if (magic != PYM_AGENT_MAGIC) {
        std::printf("Received message with wrong magic 0x%x, expected 0x%x\n", magic,
                    PYM_AGENT_MAGIC);
        return 22;
    }
    if (h.version != PYM_AGENT_VERSION) {
        std::printf("Received message with wrong version %d, expected %d\n", h.version,
                    PYM_AGENT_VERSION);
        return 22;
    }
    if (h.type < 1 || h.type > 5) {
        std::printf("Received message with wrong type %d\n", h.type);
        return 22;
    }
    return 0;
}

}  // namespace

// Sends the request and waits for the agent's answer on a new connection. On 0 the open socket
// goes to the caller in *conn, to be handed to pym_get_remote_process_result. -1 means a
// well-formed answer that refuses the run, with the reason left in response.
PYM_API int pym_spawn_remote_process(uint32_t node, uint32_t port, const pym_spawn_request *request,
                                     pym_spawn_response *response, int *conn) {
    if (!request || !response || !conn) return 22;
    int fd = -1;
    int rc = pym_od_connect_to_node(node, port, &fd);
    if (rc != 0) return rc;
    rc = pym_od_send_msg(fd, request, sizeof *request);
    if (rc == 0) rc = pym_od_receive_msg(fd, response, sizeof *response);
    if (rc != 0) return rc;  // the transport closed fd
    rc = check_header(response->hdr);
    if (rc == 0 && response->status == 0) {
        *conn = fd;
        return 0;
    }
    // Only an accepted request keeps the socket. After a bad header or a refusal the transfer
    // itself succeeded, so the transport has not closed it.
    close(fd);
    return rc != 0 ? rc : -1;
}

// Takes over conn and leaves it closed on every path: a failed receive closes it in the transport,
// the others disconnect here. A null result is therefore no reason to return early without
// disconnecting.
PYM_API int pym_get_remote_process_result(uint32_t node, int conn, pym_result_indication *result) {
    if (!result) {
        pym_od_disconnect_from_node(node, conn);
        return 22;
    }
    int rc = pym_od_receive_msg(conn, result, sizeof *result);
    if (rc != 0) return rc;
    rc = check_header(result->hdr);
    pym_od_disconnect_from_node(node, conn);
    return rc;
}
