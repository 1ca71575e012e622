// kyo_authentication: one question to the authentication service, with up
// to eight attempts within one bound of eight units.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "kyo_debug.h"
#include "kyo_request.h"
#include "unique_fd.h"
#include "pam_kyo.h"

namespace kyo {

namespace {

constexpr const char *kSocketPath = "/tmp/kyo_auth_socket";
constexpr int kBudget = 8;
constexpr auto kUnit = std::chrono::seconds(1);
constexpr std::size_t kAnswerMax = 1024;
constexpr std::size_t kJudged = 9;
constexpr int kAccepted = 0;
constexpr int kRefused = -2;
constexpr int kFailed = -1;
constexpr int kNoAnswer = 1;

using Clock = std::chrono::steady_clock;

// The whole call's bound, eight units from its start. Every wait takes at
// most a unit of what is left, so a service that answers each wait just in
// time (a byte at a time, a close and a new connection) cannot stretch it.
class Deadline {
public:
    Deadline() : start_(Clock::now()), end_(start_ + kBudget * kUnit) {}
    bool passed() const { return Clock::now() >= end_; }
    // A unit, or what is left when less.
    Clock::duration unit_wait() const {
        return std::clamp<Clock::duration>(end_ - Clock::now(), Clock::duration::zero(), kUnit);
    }
    // The pause after a failed attempt lasts to the call's next whole unit:
    // late wake-ups do not add up to a lost attempt.
    Clock::duration pause() const {
        const auto now = Clock::now();
        const auto next = start_ + ((now - start_) / kUnit + 1) * kUnit;
        return std::max<Clock::duration>(std::min(next, end_) - now, Clock::duration::zero());
    }

private:
    Clock::time_point start_;
    Clock::time_point end_;
};

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    int fd() const { return fd_.get(); }
    // Keeps errno for the caller's message.
    void close() {
        int err = errno;
        fd_.reset();
        errno = err;
    }

private:
    qel::UniqueFd fd_;
};

void log_errno(const char *fmt) {
    ErrorText e(errno);
    exchange_debug.log(fmt, e.text);
}

// connect() follows a link, and a socket that someone else owns may be
// replaced under the name: only a socket that root made there is spoken to.
// /tmp's sticky bit keeps others from renaming or removing root's entry.
// 1 for a root-owned socket, 0 for anything else at the path (the reason
// logged), -1 when nothing is there (errno set).
int path_is_root_socket(const char *path) {
    struct stat st{};
    if (::lstat(path, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        exchange_debug.log("authentication socket %s is a symbolic link\n", path);
        return 0;
    }
    if (!S_ISSOCK(st.st_mode)) {
        exchange_debug.log("authentication socket %s is not a socket\n", path);
        return 0;
    }
    if (st.st_uid != 0) {
        exchange_debug.log("authentication socket %s not owned by root (uid %u)\n", path,
                           static_cast<unsigned>(st.st_uid));
        return 0;
    }
    return 1;
}

// Whoever binds the path first would get every password: talk only to a
// service run by root.
bool listener_is_root(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log_errno("peer credentials - %s\n");
        return false;
    }
    if (cred.uid != 0) {
        exchange_debug.log("authentication service not run by root (uid %u)\n",
                           static_cast<unsigned>(cred.uid));
        return false;
    }
    return true;
}

bool send_all(int fd, const Request &req) {
    std::size_t sent = 0;
    while (sent < req.size()) {
        // A service that went away must not raise SIGPIPE in the host.
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// 1 readable, 0 nothing within the unit (or what is left of the call), -1
// poll failed.
int wait_readable(int fd, const Deadline &deadline) {
    const auto until = Clock::now() + deadline.unit_wait();
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r >= 0) return r > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// Gathers the answer until nine bytes, the service's close, a read error,
// the end of the budget (each silent unit waits 1 s) or of the call's bound,
// and judges its first nine bytes.
int read_answer(int fd, int &budget, const Deadline &deadline) {
    char answer[kAnswerMax] = {};
    std::size_t got = 0;
    while (budget > 0 && got < kJudged && !deadline.passed()) {
        exchange_debug.log("Reading authentication response...\n");
        int ready = wait_readable(fd, deadline);
        if (ready == 0) {
            // Nothing within the unit: what a non-blocking read reports.
            errno = EAGAIN;
            log_errno("read socket - %s\n");
            --budget;
            continue;
        }
        ssize_t n = ready > 0 ? ::recv(fd, answer + got, sizeof answer - got, MSG_DONTWAIT) : -1;
        if (n < 0) {
            // A reset connection has nothing more to give.
            log_errno("read socket - %s\n");
            break;
        }
        if (n == 0) {
            exchange_debug.log("Server closes the connection\n");
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got >= kJudged && std::memcmp(answer, "result=00", kJudged) == 0) return kAccepted;
    if (got >= kJudged && std::memcmp(answer, "result=01", kJudged) == 0) return kRefused;
    return kNoAnswer;
}

// Bounds the next connect or send on fd to a unit, or what is left of the
// call when less.
bool bound_sends(int fd, const Deadline &deadline) {
    const auto wait = std::chrono::ceil<std::chrono::microseconds>(deadline.unit_wait()).count();
    const long long us = std::max<long long>(wait, 1);  // 0 would wait for good
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A service that stopped accepting leaves its queue full, and connect waits
// for room there for good: the send timeout bounds that wait to the unit (or
// what is left of the call), after which connect fails with EAGAIN. (A non-blocking connect would fail
// at once, and an unconnected socket gives poll nothing to wait for.)
bool connect_within_unit(int fd, const sockaddr_un &addr, const Deadline &deadline) {
    return bound_sends(fd, deadline) &&
           ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
}

sockaddr_un service_address() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
    return addr;
}

// One connection: the result when the exchange is over, or nothing to try
// again (after a pause unless *at_once).
std::optional<int> attempt(const sockaddr_un &addr, const Request &req, int &budget,
                           const Deadline &deadline, bool *at_once) {
    Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    --budget;
    if (sock.fd() < 0) {
        log_errno("opening stream socket - %s\n");
        return std::nullopt;
    }
    exchange_debug.log("Connecting...\n");
    const int checked = path_is_root_socket(kSocketPath);
    if (checked == 0) return kFailed;
    if (checked < 0 || !connect_within_unit(sock.fd(), addr, deadline)) {
        // A connect that waited out the unit has had its pause.
        *at_once = errno == EAGAIN;
        sock.close();
        log_errno("connecting stream socket - %s\n");
        return std::nullopt;
    }
    if (!listener_is_root(sock.fd())) return kFailed;
    exchange_debug.log("Sending authentication request...\n");
    if (!bound_sends(sock.fd(), deadline) || !send_all(sock.fd(), req)) {
        sock.close();
        log_errno("writing on stream socket - %s\n");
        return std::nullopt;
    }
    int r = read_answer(sock.fd(), budget, deadline);
    if (r != kNoAnswer) return r;
    *at_once = true;
    return std::nullopt;
}

int authenticate(const char *user, const char *password) {
    const Deadline deadline;
    exchange_debug.test_switch();
    if (user == nullptr) {
        exchange_debug.log("missing user argument\n");
        return kFailed;
    }
    if (password == nullptr) {
        exchange_debug.log("missing password argument\n");
        return kFailed;
    }
    const Request req(user, password);
    exchange_debug.log("Authentication request for %s\n", user);
    const sockaddr_un addr = service_address();
    for (int budget = kBudget;;) {
        bool at_once = false;
        if (std::optional<int> r = attempt(addr, req, budget, deadline, &at_once)) return *r;
        if (!at_once) std::this_thread::sleep_for(deadline.pause());
        if (budget <= 0 || deadline.passed()) return kFailed;
    }
}

}  // namespace

}  // namespace kyo

extern "C" KYO_API int kyo_authentication(const char *user, const char *password) {
    try {
        return kyo::authenticate(user, password);
    } catch (...) {
        return -1;
    }
}
