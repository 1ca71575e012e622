// A real SMTP server on loopback for mail tests (smtp_sink.py on
// python3-aiosmtpd): it records each envelope, the raw data and what Python's
// email parser reads from it, and fails on demand.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "test_support.h"

namespace wob::pf::test {

struct SinkOptions {
    std::string fail_data;                 // "2", "1,3" or "all": 451 after those DATA
    std::vector<std::string> reject_rcpt;  // 550 to RCPT of these addresses
    bool stall = false;                    // after 354, read nothing and never answer
};

// One accepted mail.
struct SinkMail {
    int number = 0;  // which DATA command carried it, from 1
    std::string from;
    std::vector<std::string> rcpt;
    std::string raw;  // as received, dots unstuffed
    std::vector<std::pair<std::string, std::string>> headers;  // as the parser reads them
    std::string date;  // ISO form of the parsed Date, "bad" or "none"
    int defects = -1;  // parser defects
    std::string body;  // the parsed body, line ends "\n"

    // The value of the first header of that name, "" when none.
    std::string header(const std::string &name) const;
    int count(const std::string &name) const;
};

class SmtpSink {
public:
    explicit SmtpSink(const SinkOptions &options = {});
    ~SmtpSink();
    SmtpSink(const SmtpSink &) = delete;
    SmtpSink &operator=(const SmtpSink &) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    // "127.0.0.1:<port>", the server argument of a mail.
    std::string server() const;
    // Accepted mails, by DATA number.
    std::vector<SinkMail> mails() const;
    // Lines of the command log ("MAIL a", "RCPT a 250", "DATA n", "END n 250").
    std::vector<std::string> events() const;
    // DATA commands seen.
    int data_commands() const;

private:
    qel::test::TempDir dir_{"smtp_sink"};
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace wob::pf::test
