/*
 * Plays an authentication service on a Unix stream socket, giving scripted answers and keeping
 * what each client sent. Server forks a child that runs serve(), which handles one connection at a
 * time and picks the reply by how many it has served. Three pipes join the two processes: one
 * carries a ready byte once the socket listens, one asks the child to stop by being closed, and
 * one brings back a record for each connection. The parent reads those records only in stop(), so
 * results are complete only after that call.
 */
#include "kyo_authd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kyo::authd {

namespace {

constexpr auto kSplitPause = std::chrono::milliseconds(100);
// Longer than two of the client's one-second units, so a client that gave up after the first would
// miss the answer.
constexpr auto kDelay = std::chrono::milliseconds(2500);
// Just under the client's one-second unit; fewer bytes than it judges.
constexpr auto kTrickleGap = std::chrono::milliseconds(950);
// Eight bytes, one short of the nine in "result=00".
constexpr std::string_view kTrickle = "result=0";

// Sends all n bytes, going on after partial writes. MSG_NOSIGNAL turns a closed peer into an error
// instead of a SIGPIPE that would kill the service. The ready and record descriptors are pipes, on
// which send fails with ENOTSOCK, so those bytes go through write.
bool write_all(int fd, const void *data, std::size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads until the request's own length is there (or EOF); returns whether
// a whole request came.
bool read_request(int fd, std::string &got) {
    char buf[1024];
    for (;;) {
        if (got.size() >= 4) {
            // Bytes 2 and 3 hold the length of what follows the 4-byte header, low byte first:
            // 0x16 0x00 makes 4 + 22 = 26 bytes.
            std::size_t want = 4 + (static_cast<unsigned char>(got[2]) |
                                    static_cast<std::size_t>(static_cast<unsigned char>(got[3])) << 8);
            if (got.size() >= want) return true;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

void read_to_eof(int fd, std::string &got) {
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Waits out one trickle gap; false when the client closed within it.
bool client_stays(int fd, std::string &got) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so bytes arriving from the client do not lengthen the gap.
    const auto until = clock::now() + kTrickleGap;
    for (;;) {
        // Rounding up matters: 0.4 ms left would otherwise become 0 and end the gap early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends kTrickle a byte after each gap (and, when silent, keeps counting gaps
// after it) while the client stays; returns the gaps it stayed through.
unsigned trickle(int fd, bool silent, std::string &got) {
    unsigned gaps = 0;
    // Without silent this ends after 8 gaps and 8 bytes, about 7.6 seconds; with it, only the
    // client's leaving or an error ends the loop.
    for (std::size_t i = 0; silent || i < kTrickle.size(); ++i) {
        if (!client_stays(fd, got)) break;
        ++gaps;
        if (i < kTrickle.size() && !write_all(fd, &kTrickle[i], 1)) break;
    }
    return gaps;
}

std::string answer(int fd, Reply reply, unsigned &gaps) {
    std::string got;
    // Reply::closed gets here only while stopping and returns without reading. A request cut short
    // gets no answer, but the part that came is still returned for the record.
    if (reply != Reply::closed && read_request(fd, got)) {
        switch (reply) {
        case Reply::ok:
            write_all(fd, "result=00", 9);
            break;
        case Reply::refused:
            write_all(fd, "result=01", 9);
            break;
        case Reply::garbage:
            write_all(fd, "unknown request\n", 16);
            break;
        case Reply::split:
            write_all(fd, "resu", 4);
            std::this_thread::sleep_for(kSplitPause);
            write_all(fd, "lt=00", 5);
            break;
        case Reply::delayed:
            std::this_thread::sleep_for(kDelay);
            write_all(fd, "result=00", 9);
            break;
        case Reply::trickle:
            gaps = trickle(fd, false, got);
            return got;  // closes after the bytes
        case Reply::trickle_silent:
            gaps = trickle(fd, true, got);
            break;
        case Reply::closed:
            break;
        }
        // Waits for the client to close first, so that any bytes beyond the stated length are
        // recorded too.
        read_to_eof(fd, got);
    }
    return got;
}

void record(int fd, const std::string &request, unsigned gaps = 0) {
    if (fd < 0) return;
    std::uint32_t n = static_cast<std::uint32_t>(request.size());
    const std::uint32_t g = gaps;
    // A record is a 4-byte length, the request and a 4-byte gap count, so a 26-byte request takes
    // 34 bytes. Native byte order will do, as the reader is the process that forked this one.
    std::string rec(reinterpret_cast<const char *>(&n), sizeof n);
    rec += request;
    rec.append(reinterpret_cast<const char *>(&g), sizeof g);
    write_all(fd, rec.data(), rec.size());
}

int listen_on(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection, or -1 once stop_fd is readable.
int spin_accept(int lfd, int stop_fd) {
    // The listening socket must be non-blocking, or accept4 would wait and stop_fd would never be
    // looked at. The poll with a timeout of 0 also reports the hang-up that closing the pipe's
    // other end causes.
    for (;;) {
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd >= 0) return cfd;
        pollfd p{stop_fd, POLLIN, 0};
        if (stop_fd >= 0 && ::poll(&p, 1, 0) > 0) return -1;
    }
}

bool read_exact(int fd, void *out, std::size_t n) {
    char *p = static_cast<char *>(out);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool parse_reply(std::string_view name, Reply *out) {
    static constexpr std::pair<std::string_view, Reply> kNames[] = {
        {"ok", Reply::ok},         {"refused", Reply::refused}, {"garbage", Reply::garbage},
        {"split", Reply::split},   {"delayed", Reply::delayed}, {"closed", Reply::closed},
        {"trickle", Reply::trickle}, {"trickle_silent", Reply::trickle_silent},
    };
    for (const auto &[n, r] : kNames) {
        if (n == name) {
            *out = r;
            return true;
        }
    }
    return false;
}

int serve(const Options &options, int ready_fd, int stop_fd, int record_fd) {
    // The group goes first, because a process that has given up root may no longer change it. Both
    // come before the bind, so the socket file belongs to the new user.
    if (options.uid != 0 && (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) return 1;
    int lfd = listen_on(options.path);
    if (lfd >= 0) ::fcntl(lfd, F_SETFL, O_NONBLOCK);
    if (lfd < 0) return 1;
    if (ready_fd >= 0) {
        // Sent only once the socket listens. On the earlier returns the pipe closes without a
        // byte, which tells the parent that the start failed.
        write_all(ready_fd, "R", 1);
        ::close(ready_fd);
    }
    std::size_t served = 0;
    bool stopping = false;
    for (;;) {
        const auto &script = options.script;
        // The last entry repeats: with {garbage, ok}, connection 0 gets garbage and all later ones
        // get ok.
        Reply reply = script.empty() ? Reply::ok : script[std::min(served, script.size() - 1)];
        // While stopping, closed replies take the poll path below instead, which ends when the
        // queue is empty; spin_accept would give up at once.
        if (reply == Reply::closed && !stopping) {
            // Spin on accept so the close comes before the client's write
            // as often as it can (a write to a closed peer is the case).
            int cfd = spin_accept(lfd, stop_fd);
            if (cfd >= 0) {
                ++served;
                ::close(cfd);
                record(record_fd, {});
                continue;
            }
        }
        pollfd p[2] = {{lfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // Once asked to stop, serve only what is already queued.
        int r = ::poll(p, stop_fd >= 0 ? 2 : 1, stopping ? 0 : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (p[0].revents & POLLIN) {
            int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd < 0) continue;
            ++served;
            unsigned gaps = 0;
            std::string got = answer(cfd, reply, gaps);
            ::close(cfd);
            record(record_fd, got, gaps);
            continue;
        }
        if (stopping) break;
        // Any event counts, since the parent signals by closing its end, which arrives as POLLHUP.
        // The loop then goes round again to drain the queue.
        if (stop_fd >= 0 && p[1].revents != 0) stopping = true;
    }
    ::close(lfd);
    ::unlink(options.path.c_str());
    return 0;
}

Server::Server(Options options) {
    int ready[2], quit[2], rec[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(quit, O_CLOEXEC) != 0 ||
        ::pipe2(rec, O_CLOEXEC) != 0)
        throw std::runtime_error("kyo_authd: pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("kyo_authd: fork");
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(quit[1]);
        ::close(rec[0]);
        if (!options.record) ::close(rec[1]);
        // _exit keeps the child from running the exit handlers and destructors it inherited from
        // the parent.
        _exit(serve(options, ready[1], quit[0], options.record ? rec[1] : -1));
    }
    ::close(ready[1]);
    ::close(quit[0]);
    ::close(rec[1]);
    // The parent's copies of the child's ends are closed by now; a copy left open would keep the
    // reads of the ready byte and of the records from ever seeing end of file.
    stop_fd_ = quit[1];
    record_fd_ = rec[0];
    char c = 0;
    bool up = read_exact(ready[0], &c, 1);
    ::close(ready[0]);
    if (!up) {
        // The destructor does not run when a constructor throws, so the child is reaped and the
        // pipes are closed here.
        stop();
        throw std::runtime_error("kyo_authd: the stand-in did not start on " + options.path);
    }
}

Server::~Server() {
    if (pid_ > 0) stop();
}

void Server::stop() {
    // Makes a second call do nothing, so the destructor may follow an explicit stop().
    if (pid_ <= 0) return;
    ::close(stop_fd_);
    stop_fd_ = -1;
    // Records are read while the child writes them: a full pipe must not
    // stall it.
    for (;;) {
        std::uint32_t n = 0;
        if (!read_exact(record_fd_, &n, sizeof n)) break;
        std::string req(n, '\0');
        std::uint32_t gaps = 0;
        if (n > 0 && !read_exact(record_fd_, req.data(), n)) break;
        // A record is stored only when all its parts arrived, which keeps requests_ and gaps_ the
        // same length and in connection order.
        if (!read_exact(record_fd_, &gaps, sizeof gaps)) break;
        requests_.push_back(std::move(req));
        gaps_.push_back(gaps);
    }
    ::close(record_fd_);
    record_fd_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace kyo::authd
