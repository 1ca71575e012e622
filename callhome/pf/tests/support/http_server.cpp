/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which reads a
 * request through Conn, records it, answers it and goes on with the next one on the same
 * connection. Conn hides whether the bytes travel plain or through TLS. The mutex mu_ guards the
 * worker list, the open descriptors, the recorded requests and the reply settings, while the
 * counters are atomics. Settings are looked up when a reply is built, so a change also reaches
 * connections that are already open. Shutdown stops the acceptor first and the workers second, so
 * no worker can appear while they are being joined.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace wob::pf::test {

namespace {

constexpr std::size_t kDropBodyRead = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    // tolower is undefined for negative values other than EOF, so each char goes through unsigned
    // char first.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const char *reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Server threads never die of a peer that went away: the write fails instead.
void block_sigpipe() {
    // Plain sends pass MSG_NOSIGNAL, but writes made inside OpenSSL cannot be given that flag
    // here. The mask belongs to the calling thread, so each server thread sets it for itself.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto &[k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

// One accepted connection, plain or TLS.
class HttpServer::Conn {
public:
    // The descriptor is borrowed: the destructor frees only the TLS state, and the worker closes
    // fd after serve() returns. If SSL_new fails, ssl_ stays null and handshake(true) reports the
    // failure.
    Conn(int fd, SSL_CTX *ctx) : fd_(fd) {
        if (ctx != nullptr) {
            ssl_ = SSL_new(ctx);
            if (ssl_ != nullptr) SSL_set_fd(ssl_, fd);
        }
    }
    ~Conn() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bool handshake(bool tls) {
        if (!tls) return true;
        if (ssl_ == nullptr || SSL_accept(ssl_) != 1) {
            ERR_clear_error();
            return false;
        }
        return true;
    }
    // Appends what arrives to buf: false at the end or on an error.
    bool read_more(std::string &buf) {
        char chunk[16384];
        for (;;) {
            const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            // Only an interrupted plain recv is retried. A result of 0, when the peer has closed,
            // ends the reading just as an error does.
            if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
            ERR_clear_error();
            return false;
        }
    }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                           : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
                ERR_clear_error();
                return false;
            }
            // A send may take only part of the data, so the loop goes on with what is left.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_;
    SSL *ssl_ = nullptr;
};

HttpServer::HttpServer(Tls tls) : tls_(tls) {
    if (tls != Tls::kNone) ctx_ = TestPki::get().new_server_ctx(tls);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel picks a free one, and getsockname writes the choice
    // back into addr for port_.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("http server: cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ is set before the shutdown wakes accept4, and the acceptor is
// joined before the connections are shut down, which wakes workers blocked in a read. The
// listening descriptor and ctx_ are released only when no thread can use them.
HttpServer::~HttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mu_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, because a worker needs that lock to take its descriptor out of
    // open_fds_; holding it here would deadlock.
    for (Worker &w : workers_) w.thread.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
}

std::string HttpServer::url(std::string_view path) const {
    return std::string(tls_ == Tls::kNone ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

void HttpServer::set_reply(HttpReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    // Clears the handler because reply_for() prefers one when set; the later of set_reply and
    // set_handler wins.
    handler_ = nullptr;
}

void HttpServer::set_location(std::string location) {
    std::lock_guard lock(mu_);
    location_ = std::move(location);
}

std::string HttpServer::location_of_replies() const {
    std::lock_guard lock(mu_);
    return location_;
}

void HttpServer::set_handler(std::function<HttpReply(const HttpRequest &)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

// n is compared with a count that runs from the server's start and is not reset here. With the
// default 0 nothing is dropped, since the first POST counts as 1.
void HttpServer::drop_post(int n) {
    std::lock_guard lock(mu_);
    drop_post_ = n;
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void HttpServer::accept_loop() {
    block_sigpipe();
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        // Replies and TLS records go out at once, as a real server sends them.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Counted from accept on, before the worker exists; serve() makes the matching
        // end_request() call, or the stopping branch below does.
        begin_request();
        ++connections_;
        std::lock_guard lock(mu_);
        // Reap the workers that finished.
        for (auto it = workers_.begin(); it != workers_.end();) {
            // A worker sets done after its last use of mu_, so joining it while holding the lock
            // cannot deadlock.
            if (it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        if (stopping_) {
            end_request();
            ::close(fd);
            return;
        }
        open_fds_.insert(fd);
        // The worker keeps a reference to its entry, which std::list leaves valid while other
        // entries come and go.
        Worker &w = workers_.emplace_back();
        w.thread = std::thread([this, fd, &w] {
            block_sigpipe();
            serve(fd);
            {
                std::lock_guard l(mu_);
                // Taken out before the close: once closed, the number may be reused for a new
                // connection, and the destructor could shut down the wrong one.
                open_fds_.erase(fd);
            }
            ::close(fd);
            w.done = true;
        });
    }
}

void HttpServer::begin_request() {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // A failed exchange reloads seen. With now = 3 and seen = 2, if another thread stores 4 first,
    // seen becomes 4 and the loop ends without lowering the maximum.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
}

void HttpServer::end_request() { --in_flight_; }

HttpReply HttpServer::reply_for(const HttpRequest &req) {
    std::function<HttpReply(const HttpRequest &)> handler;
    {
        std::lock_guard lock(mu_);
        if (!handler_) return reply_;
        // Copied so that it runs without mu_: a handler may then call set_reply() or requests()
        // without deadlock, and several workers may run it at once.
        handler = handler_;
    }
    return handler(req);
}

void HttpServer::serve(int fd) {
    Conn conn(fd, ctx_);
    bool receiving = true;  // begun at accept
    // Can be called on any exit path: the flag makes sure that each begin_request() is matched by
    // one end_request().
    auto done_receiving = [&] {
        if (receiving) end_request();
        receiving = false;
    };
    if (!conn.handshake(ctx_ != nullptr)) {
        ++failed_handshakes_;
        done_receiving();
        return;
    }
    std::string buf;
    for (;;) {
        // Headers.
        std::size_t head_end;
        for (;;) {
            // On a kept connection the next request counts from its first bytes in buf, so an idle
            // connection is not in flight.
            if (!receiving && !buf.empty()) {
                begin_request();
                receiving = true;
            }
            if ((head_end = buf.find("\r\n\r\n")) != std::string::npos) break;
            if (!conn.read_more(buf)) {
                done_receiving();
                return;
            }
        }
        HttpRequest req;
        const std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        // The target lies between the first and the last space: "GET / HTTP/1.1" has them at 3 and
        // 5, which gives "/". With fewer than two spaces the connection is closed unanswered.
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) {
            done_receiving();
            return;
        }
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const bool http10 = line.substr(sp2 + 1) == "HTTP/1.0";
        while (line_end != std::string::npos) {
            // line_end is the line break before the next header and moves on before the colon
            // check, so skipping a line without a colon still makes progress.
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string h = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const std::size_t colon = h.find(':');
            if (colon == std::string::npos) continue;
            const std::size_t v = h.find_first_not_of(' ', colon + 1);
            req.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
        }
        bool drop = false;
        if (req.method == "POST") {
            std::lock_guard lock(mu_);
            drop = ++posts_ == drop_post_;
        }
        // Sent before the body is read, because a client that asks for it may hold the body back
        // until then. A POST about to be dropped gets it too.
        if (iequals(req.header("Expect"), "100-continue") && !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
            done_receiving();
            return;
        }
        const std::string cl = req.header("Content-Length");
        const std::size_t length = cl.empty() ? 0 : std::stoull(cl);
        // For a dropped POST with a length of 100000 the target is 65536 bytes; with a length of
        // 10 it is 10.
        const std::size_t want = drop ? std::min(length, kDropBodyRead) : length;
        while (buf.size() < want)
            if (!conn.read_more(buf)) {
                done_receiving();
                return;
            }
        if (drop) {
            done_receiving();
            return;  // closed unanswered
        }
        req.body = buf.substr(0, length);
        // Bytes beyond the body belong to the next request and stay in buf for the next round.
        buf.erase(0, length);
        done_receiving();
        {
            std::lock_guard lock(mu_);
            // Recorded before the reply goes out, so a client that has its answer can count on
            // finding the request in requests().
            requests_.push_back(req);
        }
        const HttpReply reply = reply_for(req);
        const bool close = http10 || iequals(req.header("Connection"), "close");
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // A 204 reply carries no body, so both its length header and any body the test set are
        // left out.
        if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (const std::string location = location_of_replies(); !location.empty())
            out += "Location: " + location + "\r\n";
        for (const auto &[name, value] : reply.headers) out += name + ": " + value + "\r\n";
        if (close) out += "Connection: close\r\n";
        out += "\r\n";
        if (reply.status != 204) out += reply.body;
        if (!conn.write_all(out) || close) return;
    }
}

}  // namespace wob::pf::test
