// pym_agent [-p port] [-a program]... [-S script] [-t seconds] [-v]
// Listens on 127.0.0.1 (port 6154 by default, 0 for any free one), prints
// "127.0.0.1:PORT" once it listens, and answers each connection on a thread
// of its own (at most kMaxConnections at once) until it is stopped by a
// signal. -t bounds each wait for a peer (30 s by default).
#include "agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <system_error>
#include <thread>

namespace {

constexpr int kMaxConnections = 64;

int usage(const char *self) {
    std::fprintf(stderr, "usage: %s [-p port] [-a program]... [-S script] [-t seconds] [-v]\n", self);
    return 2;
}

// A decimal number in [low, high], or -1.
long number_in(const char *text, long low, long high) {
    // Text that is empty or has anything after the digits gives -1. strtol clamps on overflow,
    // which falls outside the ranges used here. Since -1 means failure, low must not be negative.
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && v >= low && v <= high ? v : -1;
}

}  // namespace

int main(int argc, char **argv) {
    pym_agent::Config cfg;
    long port = PYM_OD_DEFAULT_PORT;
    int opt;
    while ((opt = getopt(argc, argv, "p:a:S:t:v")) != -1) {
        switch (opt) {
        case 'p':
            if ((port = number_in(optarg, 0, 65535)) < 0) return usage(argv[0]);
            break;
        case 't':
            if ((cfg.io_wait_s = static_cast<int>(number_in(optarg, 1, 3600))) < 0) return usage(argv[0]);
            break;
        case 'a': {
            char resolved[PATH_MAX];
            // check_request compares resolved paths as strings, so links are resolved here too; a
            // program that does not exist stops the agent at startup.
            if (!realpath(optarg, resolved)) {
                std::fprintf(stderr, "pym_agent: %s: %s\n", optarg, std::strerror(errno));
                return 1;
            }
            cfg.allowlist.emplace_back(resolved);
            break;
        }
        case 'S':
            if (!pym_agent::script_by_name(optarg, &cfg.script)) return usage(argv[0]);
            break;
        case 'v': cfg.verbose = true; break;
        default: return usage(argv[0]);
        }
    }
    if (optind != argc) return usage(argv[0]);
    // A peer that closes while an answer is being sent then makes the send fail, instead of a
    // signal ending the whole agent.
    signal(SIGPIPE, SIG_IGN);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof sa;
    // getsockname writes the bound address back into sa, so with -p 0 the port printed below is
    // the one the kernel picked.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        std::fprintf(stderr, "pym_agent: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    cfg.node = sa.sin_addr.s_addr;
    std::printf("127.0.0.1:%u\n", ntohs(sa.sin_port));
    // Stdout is fully buffered when it is a pipe, and a reader waiting there for the port would
    // not see the line without this.
    std::fflush(stdout);
    std::counting_semaphore<kMaxConnections> free_slots(kMaxConnections);
    for (;;) {
        // The slot is taken before accepting: with 64 connections being served, the next one waits
        // in the listen queue until a thread releases its slot.
        free_slots.acquire();
        // Close-on-exec keeps the connection out of the test programs, where an inherited copy
        // would hold it open after the agent closes its own.
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            free_slots.release();
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "pym_agent: accept: %s\n", std::strerror(errno));
            return 1;
        }
        try {
            // conn is copied because the loop moves on to another one, while cfg and free_slots
            // are shared by reference and live in main. The thread owns conn: serve_connection
            // leaves it open, so it is closed here, and before the release, so that open
            // connections stay within the limit.
            std::thread([conn, &cfg, &free_slots] {
                pym_agent::serve_connection(conn, cfg);
                close(conn);
                free_slots.release();
            }).detach();
        } catch (const std::system_error &e) {
            // When the thread cannot start, its body never runs, so the connection and the slot
            // are given back here; without that each failure would lower the limit by one for
            // good.
            std::fprintf(stderr, "pym_agent: no thread for a connection: %s\n", e.what());
            close(conn);
            free_slots.release();
        }
    }
}
