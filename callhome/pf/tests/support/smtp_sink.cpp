/*
 * Runs the Python mail sink as a child process and turns the files it leaves in a temporary
 * directory into values a test can compare. The constructor starts the child and waits for its
 * port file; the destructor stops it. In between, events() reads the command log, and
 * data_commands() and mails() are built on events(). Nothing is cached, so a later call sees what
 * the sink has written since.
 */
#include "smtp_sink.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char **environ;

namespace wob::pf::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so events() is simply empty before the
// log exists.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

// Names are compared exactly, case included. An absent header and an empty one both give "", and
// count() tells them apart.
std::string SinkMail::header(const std::string &name) const {
    for (const auto &[n, v] : headers)
        if (n == name) return v;
    return "";
}

int SinkMail::count(const std::string &name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto &h) { return h.first == name; }));
}

SmtpSink::SmtpSink(const SinkOptions &options) {
    const std::string port_file = (dir_ / "port").string();
    std::vector<std::string> args = {"/usr/bin/python3", WOB_PF_SMTP_SINK, "--dir",
                                     dir_.path().string(), "--port-file", port_file};
    if (!options.fail_data.empty()) args.insert(args.end(), {"--fail-data", options.fail_data});
    for (const auto &r : options.reject_rcpt) args.insert(args.end(), {"--reject-rcpt", r});
    if (options.stall) args.push_back("--stall");
    std::vector<char *> argv;
    // argv holds pointers into the strings of args, so args must be complete by now: a later
    // insert could move the strings and leave the pointers dangling.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        // With pid_ at -1 and port_ still 0, started() is false and the destructor has no process
        // to stop.
        pid_ = -1;
        return;
    }
    // The sink writes its port once it listens.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(port_file);
        if (in >> port_) return;
        int status = 0;
        // A child that exits early ends the wait at once instead of using up the 30 seconds. This
        // call has already reaped it, so pid_ is cleared to keep the destructor from signalling a
        // number the system may reuse.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // On a timeout pid_ is kept, so the destructor still stops the child that never reported a
    // port.
    port_ = 0;
}

SmtpSink::~SmtpSink() {
    // The guard matters because kill() with -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and makes sure it has ended before dir_, the directory it writes to,
    // is destroyed.
    waitpid(pid_, &status, 0);
}

std::string SmtpSink::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> SmtpSink::events() const { return lines_of(slurp(dir_ / "events")); }

// Counts refused DATA commands too, whereas mails() returns only those that ended with 250.
int SmtpSink::data_commands() const {
    const auto ev = events();
    return static_cast<int>(
        std::count_if(ev.begin(), ev.end(), [](const std::string &l) { return l.rfind("DATA ", 0) == 0; }));
}

std::vector<SinkMail> SmtpSink::mails() const {
    std::vector<SinkMail> out;
    for (const auto &line : events()) {
        int n = 0;
        int code = 0;
        // Lines of other kinds fail the match, and "END 2 451" matches but is skipped, so the
        // numbers of the returned mails can have gaps.
        if (std::sscanf(line.c_str(), "END %d %d", &n, &code) != 2 || code != 250) continue;
        const std::string base = "mail-" + std::to_string(n);
        SinkMail m;
        m.number = n;
        m.raw = slurp(dir_ / (base + ".raw"));
        m.body = slurp(dir_ / (base + ".body"));
        for (const auto &l : lines_of(slurp(dir_ / (base + ".env")))) {
            if (l.rfind("from ", 0) == 0) m.from = l.substr(5);
            if (l.rfind("rcpt ", 0) == 0) m.rcpt.push_back(l.substr(5));
        }
        for (const auto &l : lines_of(slurp(dir_ / (base + ".parsed")))) {
            const size_t tab = l.find('\t');
            if (tab == std::string::npos) continue;
            const std::string key = l.substr(0, tab), rest = l.substr(tab + 1);
            if (key == "header") {
                // The line "header<tab>Subject<tab>Hi" leaves "Subject<tab>Hi" in rest, split here
                // at its first tab. Further tabs stay in the value, and a missing one means an
                // empty value.
                const size_t t2 = rest.find('\t');
                m.headers.emplace_back(rest.substr(0, t2),
                                       t2 == std::string::npos ? "" : rest.substr(t2 + 1));
            } else if (key == "date") {
                m.date = rest;
            } else if (key == "defects") {
                m.defects = std::stoi(rest);
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace wob::pf::test
