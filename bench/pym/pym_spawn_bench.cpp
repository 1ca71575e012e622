// Child processes of libpym against their floor: 100 runs of a trivial case
// in multi-process children against posix_spawn of the same program with
// the same command line (the fork+exec limit); and a spawn round trip to
// the stand-in agent against a TCP echo of the same sizes on loopback.
//
// The program is its own child: started with -fork_id it runs the case.
// Children find their result segment under the default shared-memory root
// (an in-process root would not reach them); libpym removes it again.
#include <pym/pym.h>

#include <qel/qel_shm.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Times starting a process and learning its result, first with local children and then through a
// server on loopback, each beside plain system calls. main picks the role: with -fork_id among the
// arguments the process builds the suite, runs it and returns the result as its exit code;
// otherwise it runs the benchmarks. Agent and Echo start their servers in the constructor, offer
// the port they got, and stop them in the destructor, so a server lives as long as the benchmark
// function that holds it. A local iteration covers kChildren processes, a remote one a single
// round trip.
extern char **environ;

namespace {

constexpr int kChildren = 100;

std::string self_path() {
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length; a failure
    // gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void trivial() {}

// The same suite in the benchmark and in its children.
void build(pym_suite *s) {
    // The names "mp" and "leaf" are repeated in the command line of mp_children_posix_spawn and in
    // the path of request(); all three must agree, or the child looks for a case that is not
    // there.
    pym_test_case *mp = pym_create_test_folder(s, nullptr, "mp", "");
    pym_multi_process_enable(mp);
    pym_seq_set_count(pym_create_test_case(s, mp, "leaf", "", trivial, 1), kChildren);
}

// The return value becomes the exit status of a child, where anything but 0 counts as a failure;
// 99 stands for a suite that could not be created.
int run_suite(int argc, char **argv) {
    pym_suite *s = nullptr;
    if (pym_create(&s) != 0) return 99;
    build(s);
    const int rc = pym_run(argc, argv, s);
    pym_destroy(&s);
    return rc;
}

void mp_children_qel(benchmark::State &state) {
    std::string self = self_path();
    char quiet[] = "-q", path[] = "mp";
    char *argv[] = {self.data(), quiet, path, nullptr};
    int failures = 0;
    for (auto _ : state)
        if (run_suite(3, argv) != PYM_RUN_SUCCESS) ++failures;
    if (failures) state.SkipWithError("a run failed");
    state.SetItemsProcessed(state.iterations() * kChildren);
}

void mp_children_posix_spawn(benchmark::State &state) {
    const std::string self = self_path();
    // The process id keeps the segments of two benchmark runs at the same time apart.
    const std::string segment = "pym_bench_slot." + std::to_string(getpid());
    qel_shm_segment seg{};
    int existed = 0;
    if (qel_shm_open(segment.c_str(), sizeof(pym_results_slot), &seg, &existed) != 0) {
        state.SkipWithError("cannot make the result segment");
        return;
    }
    int failures = 0;
    for (auto _ : state)
        for (int i = 1; i <= kChildren; ++i) {
            // Sequence numbers start at 1, so the hundred children get 1 to 100. Each is waited
            // for before the next starts, which lets them share slot 0 of one segment.
            const std::string seq = std::to_string(i);
            const char *words[] = {self.c_str(), "-fork_id", "1", "-shm_results_slot_id", "0",
                                   "-shm_res", segment.c_str(), "-spawn_count", "1", "-q",
                                   "-seq", seq.c_str(), "mp", "leaf", nullptr};
            pid_t pid;
            int status = 0;
            // posix_spawn returns an error number, not -1. The order of the tests matters: pid is
            // set only after a successful spawn, and waitpid must not run without it.
            if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char **>(words), environ) != 0 ||
                waitpid(pid, &status, 0) != pid || status != 0)
                ++failures;
        }
    qel_shm_close(&seg);
    // Closing drops this process's use of the segment; the name has to be removed separately.
    qel_shm_unlink(segment.c_str());
    if (failures) state.SkipWithError("a child failed");
    state.SetItemsProcessed(state.iterations() * kChildren);
}

// The stand-in agent, allowlisting this program, on a free port.
class Agent {
public:
    // Starts the agent with its standard output on a pipe and reads the first line it prints. The
    // digits after the first colon are the port: a line ending in ":4711" sets port_ to 4711. If
    // the pipe, the fork or the exec fails, or no colon comes, port_ stays 0 and the caller gives
    // up.
    Agent() {
        int out[2];
        if (pipe(out) != 0) return;
        const std::string self = self_path();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(PYM_AGENT_PATH, PYM_AGENT_PATH, "-p", "0", "-a", self.c_str(), nullptr);
            // Leaves without running the exit handlers or flushing the buffers copied from the
            // parent.
            _exit(127);
        }
        // With its own copy of the write end open, the parent would never see end of file from an
        // agent that died early, and the read below would hang.
        close(out[1]);
        char line[64] = {};
        size_t n = 0;
        while (n + 1 < sizeof line && read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
        close(out[0]);
        line[n] = '\0';
        if (const char *colon = std::strchr(line, ':')) port_ = static_cast<uint16_t>(std::atoi(colon + 1));
    }
    ~Agent() {
        // pid_ is -1 when nothing was started, and kill with -1 would signal every process this
        // user may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

pym_spawn_request request() {
    // Zeroed first, so the unused tails of the text fields go out as zeros and not as stack
    // contents.
    pym_spawn_request req{};
    req.hdr.magic = htonl(PYM_AGENT_MAGIC);
    req.hdr.node = htonl(INADDR_LOOPBACK);
    req.hdr.pid = htonl(static_cast<uint32_t>(getpid()));
    req.hdr.type = PYM_AGENT_SPAWN_REQUEST;
    req.hdr.version = PYM_AGENT_VERSION;
    req.task = htons(1);
    req.seq = htons(1);
    req.spawn_count = htons(1);
    req.node_num = htons(1);
    // Has to be the path the agent was given with -a, and both come from self_path().
    std::snprintf(req.program, sizeof req.program, "%s", self_path().c_str());
    std::snprintf(req.path, sizeof req.path, "mp leaf");
    return req;
}

void remote_spawn_qel(benchmark::State &state) {
    Agent agent;
    if (!agent.port()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    const pym_spawn_request req = request();
    const uint32_t node = htonl(INADDR_LOOPBACK);
    // The port travels in network byte order in the upper half of the word. On a little-endian
    // machine 4711 (0x1267) becomes 0x6712 and then 0x67120000. The cast comes before the shift
    // because a 16-bit value would be promoted to signed int, which a large port could overflow.
    const uint32_t port = static_cast<uint32_t>(htons(agent.port())) << 16;
    pym_spawn_response resp;
    pym_result_indication res;
    int failures = 0;
    for (auto _ : state) {
        int conn = -1;
        if (pym_spawn_remote_process(node, port, &req, &resp, &conn) != 0 ||
            pym_get_remote_process_result(node, conn, &res) != 0 || res.status != 0)
            ++failures;
    }
    if (failures) state.SkipWithError("a round trip failed");
}

// Answers every 672 bytes with 276 and 1080 bytes, one connection at a time.
class Echo {
public:
    Echo() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(fd_, 16);
        // bind was given port 0, so the kernel chose one, and this call reads it back. The socket
        // already listens by then, so a client may connect before the thread reaches accept.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Echo() {
        // On Linux this wakes the blocked accept with an error, which ends serve(). The descriptor
        // is closed after the join, so its number cannot be reused while the thread still holds
        // it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    Echo(const Echo &) = delete;
    Echo &operator=(const Echo &) = delete;

    uint16_t port() const { return port_; }

private:
    void serve() {
        std::vector<char> in(sizeof(pym_spawn_request)), a(sizeof(pym_spawn_response)),
            b(sizeof(pym_result_indication));
        for (;;) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // TCP may deliver the request in pieces, so this waits for the full size; after a
            // short request the connection is closed unanswered and the client counts a failure.
            if (recv(c, in.data(), in.size(), MSG_WAITALL) == static_cast<ssize_t>(in.size())) {
                send(c, a.data(), a.size(), MSG_NOSIGNAL);
                send(c, b.data(), b.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void remote_spawn_tcp_echo(benchmark::State &state) {
    Echo echo;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(echo.port());
    // These sizes must match the buffers in serve(): with a smaller request here, both ends would
    // wait for each other.
    std::vector<char> req(sizeof(pym_spawn_request)), a(sizeof(pym_spawn_response)),
        b(sizeof(pym_result_indication));
    int failures = 0;
    for (auto _ : state) {
        // A new connection for each round trip, so connecting and closing are part of the time.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            recv(fd, a.data(), a.size(), MSG_WAITALL) != static_cast<ssize_t>(a.size()) ||
            recv(fd, b.data(), b.size(), MSG_WAITALL) != static_cast<ssize_t>(b.size()))
            ++failures;
        close(fd);
    }
    if (failures) state.SkipWithError("a round trip failed");
}

}  // namespace

// Wall time throughout, because the work is done in other processes or threads, whose CPU time the
// measuring thread does not show.
BENCHMARK(mp_children_qel)->Name("mp_children_100:qel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mp_children_posix_spawn)->Name("mp_children_100:posix_spawn")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(remote_spawn_qel)->Name("remote_spawn_round_trip:qel")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(remote_spawn_tcp_echo)->Name("remote_spawn_round_trip:tcp_echo")->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv) {
    // Comes before the benchmark setup and passes argv on untouched; a child that missed this
    // branch would not run its case.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-fork_id") == 0) return run_suite(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
