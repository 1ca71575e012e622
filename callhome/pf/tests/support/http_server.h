// A loopback HTTP/HTTPS server for tests and benchmarks: it records every
// request it receives and answers with a reply the test sets. HTTP/1.1 with
// Content-Length bodies, keep-alive, "Expect: 100-continue", and requests in
// absolute form (as a proxy receives them). Each connection is served on its
// own thread; destruction stops and joins them all.
#pragma once

#include "test_pki.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wob::pf::test {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: a path, or a whole URL through a proxy
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string body;

    // The first value of a header (name without case), "" when absent.
    std::string header(std::string_view name) const;
};

struct HttpReply {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    HttpReply(int status = 200, std::string body = {}, Headers headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}

    int status;
    std::string body;  // any bytes, NUL included
    Headers headers;   // sent as given, after the server's own
};

class HttpServer {
public:
    explicit HttpServer(Tls tls = Tls::kNone);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://..." followed by path.
    std::string url(std::string_view path = "/") const;

    // Every later request gets this reply (default: 200, empty body).
    void set_reply(HttpReply reply);
    // Every later reply carries this Location header (none when empty).
    void set_location(std::string location);
    // Or the handler's answer, computed per request (any server thread).
    void set_handler(std::function<HttpReply(const HttpRequest &)> handler);
    // The n-th POST (counting from 1) gets no answer: its headers and at most
    // 64 KiB of its body are read, then its connection is closed.
    void drop_post(int n);

    // Requests received whole (a dropped POST is not among them), in order.
    std::vector<HttpRequest> requests() const;
    // Connections accepted, and TLS handshakes that failed.
    int connections() const { return connections_.load(); }
    int failed_handshakes() const { return failed_handshakes_.load(); }
    // The most requests that were being received at the same moment (from
    // the connection or the first byte of a request until its last byte).
    int max_in_flight() const { return max_in_flight_.load(); }

private:
    class Conn;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void accept_loop();
    void serve(int fd);
    void begin_request();
    void end_request();
    HttpReply reply_for(const HttpRequest &req);
    std::string location_of_replies() const;

    Tls tls_;
    SSL_CTX *ctx_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mu_;
    std::list<Worker> workers_;
    std::set<int> open_fds_;
    std::vector<HttpRequest> requests_;
    HttpReply reply_;
    std::string location_;
    std::function<HttpReply(const HttpRequest &)> handler_;
    int drop_post_ = 0;
    int posts_ = 0;

    std::atomic<int> connections_{0};
    std::atomic<int> failed_handshakes_{0};
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

}  // namespace wob::pf::test
