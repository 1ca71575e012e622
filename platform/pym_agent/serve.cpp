// One connection: the request, the child that runs its case on this node,
// and the result indication built from the child's slot or exit.
#include "agent.h"
#include "child_end.h"
#include "socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <endian.h>

namespace pym_agent {

namespace {

pym_agent_header header(const Config &cfg, uint8_t type) {
    pym_agent_header h{};
    h.magic = htonl(PYM_AGENT_MAGIC);
    h.node = cfg.node;
    h.pid = htonl(static_cast<uint32_t>(getpid()));
    h.type = type;
    h.version = PYM_AGENT_VERSION;
    return h;
}

void refuse(int conn, const Config &cfg, const std::string &reason) {
    pym_spawn_response resp{};
    resp.hdr = header(cfg, PYM_AGENT_SPAWN_RESPONSE);
    resp.status = 1;
    std::snprintf(resp.reason, sizeof resp.reason, "%s", reason.c_str());
    pym::send_all(conn, &resp, sizeof resp);
}

// Statuses of results that carry a text instead of figures.
enum : uint8_t { kStatusNoResults = 8, kStatusSignal = 9, kStatusExitCode = 10 };

// A text where the counts would stand, to the message's end.
void set_text(pym_result_indication &res, uint8_t status, const pym::ChildEnd &end) {
    res.status = status;
    char *text = reinterpret_cast<char *>(&res) + offsetof(pym_result_indication, failed);
    const size_t room = sizeof res - offsetof(pym_result_indication, failed);
    pym::describe_child_end(end, text, room);
}

// A slot of this agent's own, made exclusively under a name of its own.
class Segment {
public:
    Segment() {
        static std::atomic<unsigned> counter{0};
        std::snprintf(name_, sizeof name_, "/pym_agent.%d.%u", static_cast<int>(getpid()), ++counter);
        const int fd = shm_open(name_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (ftruncate(fd, sizeof(pym_results_slot)) == 0) {
            void *p = mmap(nullptr, sizeof(pym_results_slot), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) slot_ = static_cast<pym_results_slot *>(p);
        }
        close(fd);
        if (!slot_) shm_unlink(name_);
    }
    ~Segment() { remove(); }
    // Unmaps and unlinks it: done before the result goes out, so that a
    // requester that stops the agent on receipt leaves nothing behind.
    void remove() {
        if (!slot_) return;
        munmap(slot_, sizeof *slot_);
        shm_unlink(name_);
        slot_ = nullptr;
    }
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;

    const char *name() const { return name_; }
    pym_results_slot *slot() const { return slot_; }

private:
    char name_[64] = {};
    pym_results_slot *slot_ = nullptr;
};

// Starts the program: its pid, or -1 with the exec's error in *err. The
// child reports a failed exec through a pipe that a good exec closes.
pid_t start(const Spawn &s, const Config &cfg, int *err) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(s.program.c_str()));
    for (const auto &a : s.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *err = errno;
        return -1;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!cfg.verbose) {
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
        }
        execv(argv[0], argv.data());
        const int e = errno;
        (void)!write(p[1], &e, sizeof e);
        _exit(127);
    }
    *err = errno;
    close(p[1]);
    if (pid > 0) {
        int e = 0;
        ssize_t n;
        while ((n = read(p[0], &e, sizeof e)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof e)) {
            waitpid(pid, nullptr, 0);
            *err = e;
            close(p[0]);
            return -1;
        }
    }
    close(p[0]);
    return pid;
}

// The result of a child that has ended with status.
void fill_result(pym_result_indication &res, int status, pid_t pid, const pym_results_slot &slot) {
    const pym::ChildEnd end = pym::classify_child_end(status, pid, &slot);
    switch (end.kind) {
    case pym::EndKind::kFigures:
    case pym::EndKind::kTerminateAfterFailures:  // the failures must reach the requester
    case pym::EndKind::kNothingRan: {
        // The requester judges the figures; the child's slot is outside
        // input too: its length is bounded here.
        const uint32_t len = slot.summary_len < sizeof slot.summary ? slot.summary_len : sizeof slot.summary;
        res.status = 0;
        res.executed = htonl(slot.executed);
        res.failed = htonl(slot.failed);
        res.checkpoints = htonl(slot.checkpoints);
        res.elapsed_ms = htobe64(slot.elapsed_ms);
        res.summary_len = htonl(len);
        std::memcpy(res.summary, slot.summary, len);
        return;
    }
    case pym::EndKind::kTerminate: set_text(res, PYM_AGENT_STATUS_TERMINATE, end); return;
    case pym::EndKind::kRestart: set_text(res, PYM_AGENT_STATUS_RESTART, end); return;
    case pym::EndKind::kCoreDumped:
    case pym::EndKind::kSignal:
    case pym::EndKind::kStopped: set_text(res, kStatusSignal, end); return;
    case pym::EndKind::kExitCode: set_text(res, kStatusExitCode, end); return;
    case pym::EndKind::kNoSlot:
    case pym::EndKind::kNoFigures: set_text(res, kStatusNoResults, end); return;
    }
}

void run(int conn, const Config &cfg, const pym_spawn_request &req) {
    Segment seg;
    if (!seg.slot()) {
        refuse(conn, cfg, std::string("cannot make a result segment: ") + std::strerror(errno));
        return;
    }
    Spawn spawn;
    std::string reason;
    if (!check_request(req, cfg, seg.name(), &spawn, &reason)) {
        refuse(conn, cfg, reason);
        return;
    }
    seg.slot()->executed = PYM_RESULTS_UNSET;
    int err = 0;
    const pid_t pid = start(spawn, cfg, &err);
    if (pid < 0) {
        refuse(conn, cfg, std::string("cannot start ") + spawn.program + ": " + std::strerror(err));
        return;
    }
    pym_spawn_response resp{};
    resp.hdr = header(cfg, PYM_AGENT_SPAWN_RESPONSE);
    const bool told = pym::send_all(conn, &resp, sizeof resp) == 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!told) return;
    pym_result_indication res{};
    res.hdr = header(cfg, PYM_AGENT_RESULT_INDICATION);
    pym_results_slot slot;
    std::memcpy(&slot, seg.slot(), sizeof slot);
    seg.remove();
    fill_result(res, status, pid, slot);
    pym::send_all(conn, &res, sizeof res);
}

void answer_scripted(int conn, const Config &cfg) {
    pym_spawn_response resp{};
    resp.hdr = header(cfg, PYM_AGENT_SPAWN_RESPONSE);
    pym_result_indication res{};
    res.hdr = header(cfg, PYM_AGENT_RESULT_INDICATION);
    switch (cfg.script) {
    case Script::kBadMagic: resp.hdr.magic = htonl(0x12345678); break;
    case Script::kBadVersion: resp.hdr.version = 2; break;
    case Script::kBadType: resp.hdr.type = 9; break;
    case Script::kHalfResponse:
        pym::send_all(conn, &resp, sizeof resp / 2);
        return;
    case Script::kLongReason:
        resp.status = 1;
        std::memset(resp.reason, 'x', sizeof resp.reason);
        break;
    case Script::kHalfResult:
        pym::send_all(conn, &resp, sizeof resp);
        pym::send_all(conn, &res, sizeof res / 2);
        return;
    case Script::kHugeSummary:
        res.executed = htonl(1);
        res.failed = htonl(1);
        res.summary_len = htonl(0xFFFFFFFFu);
        // Entries of three-byte texts to the message's last byte, no end byte.
        std::memset(res.summary, 3, sizeof res.summary);
        break;
    case Script::kLongText:
        res.status = PYM_AGENT_STATUS_TERMINATE;
        std::memset(reinterpret_cast<char *>(&res) + offsetof(pym_result_indication, failed), 'y',
                    sizeof res - offsetof(pym_result_indication, failed));
        break;
    case Script::kNone: break;
    }
    pym::send_all(conn, &resp, sizeof resp);
    if (resp.status == 0) pym::send_all(conn, &res, sizeof res);
}

}  // namespace

void serve_connection(int conn, const Config &cfg) {
    // A requester that stops halfway, or takes nothing, is dropped.
    const timeval limit{cfg.io_wait_s, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    pym_spawn_request req;
    if (pym::recv_all(conn, &req, sizeof req) != 0) return;
    if (cfg.script != Script::kNone)
        answer_scripted(conn, cfg);
    else
        run(conn, cfg, req);
}

}  // namespace pym_agent
