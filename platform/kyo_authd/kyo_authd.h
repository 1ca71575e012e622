// Stand-in for the device's authentication service (tests and by-hand tries
// only): listens on a Unix-domain socket, answers each connection as its
// script says and records every request it received.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kyo::authd {

enum class Reply {
    ok,       // "result=00"
    refused,  // "result=01"
    garbage,  // a text that is neither
    split,    // "resu", a pause, "lt=00"
    delayed,  // "result=00" after 2.5 s
    closed,   // closes at accept, reads nothing
    trickle,         // "result=0" a byte each 0.95 s, then closes
    trickle_silent,  // the same, then stays silent until the client closes
};

// "ok", "refused", ...; false for an unknown name.
bool parse_reply(std::string_view name, Reply *out);

struct Options {
    std::string path = "/tmp/kyo_auth_socket";
    std::vector<Reply> script{Reply::ok};  // one per connection; the last repeats
    uid_t uid = 0;                         // the listener runs as this user
    bool record = true;                    // keep the requests (Server only)
};

// Serves in a forked child process from construction (the socket is
// listening when the constructor returns) until stop() or destruction.
class Server {
public:
    explicit Server(Options options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Serves every connection already made, then ends the child.
    void stop();
    // The bytes received on each connection, in order; valid after stop()
    // (empty unless options.record).
    const std::vector<std::string> &requests() const { return requests_; }
    // For each connection, the 0.95 s gaps of a trickle its client stayed
    // through (0 for other replies).
    const std::vector<unsigned> &trickle_gaps() const { return gaps_; }

private:
    pid_t pid_ = -1;
    int stop_fd_ = -1;    // closing it asks the child to end
    int record_fd_ = -1;  // the child's records
    std::vector<std::string> requests_;
    std::vector<unsigned> gaps_;
};

// Serves on options.path until stop_fd becomes readable (or forever when it
// is -1), writing each request to record_fd (when not -1) as a 4-byte length,
// the bytes and the 4-byte count of trickle gaps. Returns 0, or 1 when the socket cannot be set up.
int serve(const Options &options, int ready_fd, int stop_fd, int record_fd);

}  // namespace kyo::authd
