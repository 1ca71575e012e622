// IPC channels between two processes: this one as client, an exec'd copy of
// this program as server. 128 B and 8 KiB payloads: a synchronous round trip,
// an asynchronous send answered by a reply, and one-way throughput, beside a
// unix socketpair, POSIX message queues (depth 10) and Boost.Interprocess
// message_queue doing the same with a forked echo child. The limit is an
// eventfd ping-pong between two processes. The round trips count the context
// switches of both processes, all threads, per round trip.
#include <qel/qel_dm.h>
#include <qel/qel_ipc.h>
#include <qel/qel_ppm.h>

#include <benchmark/benchmark.h>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_shm_root.h"

namespace bip = boost::interprocess;

namespace {

constexpr uint32_t kHeap = 8u << 20;
// Linux lets an unprivileged process ask for at most 10 messages per POSIX queue by default, so a
// larger value can make mq_open fail. The Boost queues use the same depth.
constexpr long kMqDepth = 10;
// The path that client() execs to start the server; main sets it before anything else.
const char *g_self = nullptr;

// Context switches of this process and of peer (every thread of both), from
// construction to end(), per iteration: "switches" where a thread went to
// sleep, "preempted" where the scheduler took its processor (the machine's
// load). end() comes before the peer goes, which takes its counts along.
class Switches {
public:
    // Takes the baseline, so it must be constructed once the peer is running and the setup is
    // done, just before the timed loop.
    Switches(benchmark::State &state, pid_t peer) : state_(state), peer_(peer), start_(now()) {}
    void end() {
        // Without iterations there is nothing to divide by, and no counter is set.
        if (state_.iterations() == 0) return;
        const Count c = now();
        const double n = double(state_.iterations());
        // If both processes together slept 4000 times more over 1000 iterations, the counter reads
        // 4.
        state_.counters["switches"] = double(c.slept - start_.slept) / n;
        state_.counters["preempted"] = double(c.preempted - start_.preempted) / n;
    }

private:
    struct Count {
        uint64_t slept = 0, preempted = 0;
    };
    Count now() const {
        // RUSAGE_SELF already sums all threads of this process. The peer is not a reaped child
        // yet, so its counts have to come from /proc, one thread at a time.
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        Count c{uint64_t(ru.ru_nvcsw), uint64_t(ru.ru_nivcsw)};
        std::error_code ec;
        const std::string tasks = "/proc/" + std::to_string(peer_) + "/task";
        // With ec given, a peer that has already gone makes the loop empty instead of throwing.
        for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(t.path() / "status");
            std::string key;
            uint64_t v = 0;
            // Reads the first word of each line. A matching key is followed by its number; on
            // other lines the rest is skipped, so the next word read is again a key.
            while (in >> key) {
                if (key == "voluntary_ctxt_switches:" && in >> v) c.slept += v;
                else if (key == "nonvoluntary_ctxt_switches:" && in >> v) c.preempted += v;
                else in.ignore(1 << 20, '\n');
            }
        }
        return c;
    }

    benchmark::State &state_;
    pid_t peer_;
    Count start_;
};

// ---- The exec'd server ----

void serve_handler(qel_ipc_handle h, qel_ipc_event ev, void *) {
    // Runs on the server's dispatch thread. One event may stand for several messages, so it
    // receives until nothing is left.
    if (!(ev & QEL_IPC_EV_MSG)) return;
    qel_ipc_msg_handle m = 0;
    uint32_t type = 0;
    while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
        uint64_t want = 0;
        qel_ipc_msg_get_context(m, &want);
        // A synchronous request gets a reply in any case. An asynchronous one gets it only if the
        // client set a nonzero context, as qel_async_reply does; the messages of qel_one_way are
        // just freed.
        if (type != QEL_RING_MSG_SYNC_REQ && want == 0) {
            qel_ipc_msg_free(&m);
            continue;
        }
        void *in = nullptr, *out = nullptr;
        uint32_t len = 0;
        qel_ipc_msg_get_buffer(m, &in, &len);
        // Kept between messages, so once it has grown to the largest payload the copy needs no
        // further allocation.
        static thread_local std::vector<uint8_t> copy;
        copy.assign(static_cast<uint8_t *>(in), static_cast<uint8_t *>(in) + len);
        // The payload is in copy by now, so the echo does not depend on the input buffer after a
        // reply buffer is allocated on the same message. An empty message skips this and still
        // gets its reply.
        if (len != 0 && qel_ipc_msg_alloc_reply_buffer(m, len, &out) == 0) std::memcpy(out, copy.data(), len);
        qel_ipc_reply(h, nullptr, m, 0);
    }
}

// Body of the exec'd process. It returns the exit status: 2 if the queue cannot be made, 3 if the
// channel cannot be opened, 0 after a normal end.
int serve(const char *root, const char *name) {
    // Has to come before the channel is opened, so that both processes look under the same root.
    qel_ppm_set_string("qel.shm.root", root);
    qel_dm_handle qdm = 0;
    if (qel_dm_create(&qdm, "bench server", QEL_DM_FLAG_PRIVATE) != 0) return 2;
    std::thread t([qdm] {
        while (qel_dm_wait(qdm) == 0) qel_dm_dispatch(qdm);
    });
    qel_ipc_attr a;
    qel_ipc_attr_init(&a, QEL_IPC_ROLE_SERVER);
    a.type = QEL_IPC_TYPE_SYNC;
    a.heap_size = kHeap;
    a.msg_count = 256;
    qel_ipc_handle h = 0;
    if (qel_ipc_open(&h, name, &a, qdm, serve_handler, nullptr) != 0) return 3;
    // Tells the client that the channel exists. Stdout is a pipe here and therefore fully
    // buffered, so without the flush the client would wait in its read forever.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char c;
    // Blocks until the client closes its end of the pipe, by client_end or by dying, and read
    // returns 0. The bytes themselves mean nothing.
    while (read(0, &c, 1) > 0) {
    }
    qel_ipc_close(&h);
    qel_dm_destroy(&qdm);
    // The thread leaves its loop only when qel_dm_wait returns nonzero, so the join comes after
    // the queue is destroyed.
    t.join();
    return 0;
}

// ---- The client side ----

struct Client {
    qel_dm_handle qdm = 0;
    std::thread thread;
    qel_ipc_handle h = 0;
    pid_t server = -1;
    // Write end of the server's stdin. Nothing is written to it; closing it is the order to quit.
    int to_server = -1;
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. The handler sets it on the dispatch thread, while client() waits for it on
    // the benchmark's thread.
    bool open = false;
    // Messages the handler has received and freed; qel_async_reply watches it grow.
    std::atomic<uint64_t> replies{0};
};
Client *g_client = nullptr;

void client_handler(qel_ipc_handle h, qel_ipc_event ev, void *) {
    Client &c = *g_client;
    // Either event sets the flag, and it is never cleared. An event that arrives before client()
    // starts to wait is therefore not lost.
    if (ev & (QEL_IPC_EV_OPEN | QEL_IPC_EV_FLOW_OPEN)) {
        std::lock_guard lock(c.mu);
        c.open = true;
        c.cv.notify_all();
    }
    if (!(ev & QEL_IPC_EV_MSG)) return;
    qel_ipc_msg_handle m = 0;
    uint32_t type = 0;
    while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
        qel_ipc_msg_free(&m);
        // Counted after the free, with release order, so whoever sees the new count knows the
        // message has been given back.
        c.replies.fetch_add(1, std::memory_order_release);
    }
}

// The exec'd server and this process's client, made once for the run.
Client *client() {
    if (g_client != nullptr) return g_client;
    static qel::bench::ShmRoot root;
    const char *prefix = "";
    qel_ppm_get_string("qel.shm.root", "", &prefix);
    const std::string name = "chanbench";
    auto *c = new Client;
    int in[2], out[2];
    // Close-on-exec: the server keeps only its ends (as stdin and stdout), so
    // it sees end of file on stdin once this process closes the write end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    c->server = fork();
    if (c->server == 0) {
        // dup2 clears close-on-exec on the new descriptor, so stdin and stdout survive the exec
        // while the original pipe ends do not.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(g_self, g_self, "--ipc-server", prefix, name.c_str(), static_cast<char *>(nullptr));
        // Reached only when the exec fails. The exit closes the pipe, and the parent's read
        // returns 0 instead of "ready".
        _exit(127);
    }
    close(in[0]);
    // The parent must drop its copy of the write end, or the read below would never see end of
    // file from a server that died early.
    close(out[1]);
    c->to_server = in[1];
    char line[16] = {};
    if (read(out[0], line, sizeof line - 1) <= 0) return nullptr;
    close(out[0]);
    qel_dm_create(&c->qdm, "bench client", QEL_DM_FLAG_PRIVATE);
    c->thread = std::thread([q = c->qdm] {
        while (qel_dm_wait(q) == 0) qel_dm_dispatch(q);
    });
    // Set before the channel is opened, because client_handler runs on the dispatch thread and
    // dereferences g_client.
    g_client = c;
    qel_ipc_attr a;
    qel_ipc_attr_init(&a, QEL_IPC_ROLE_CLIENT);
    a.type = QEL_IPC_TYPE_SYNC;
    if (qel_ipc_open(&c->h, name.c_str(), &a, c->qdm, client_handler, nullptr) != 0) return nullptr;
    std::unique_lock lock(c->mu);
    c->cv.wait(lock, [c] { return c->open; });
    return c;
}

// The order matters. The client's channel closes while the server still runs, then end of file on
// its stdin lets the server finish and waitpid return. Last, the queue is destroyed, which has to
// end the dispatch loop before the thread can be joined. Does nothing if no benchmark made a
// client.
void client_end() {
    Client *c = g_client;
    if (c == nullptr) return;
    qel_ipc_close(&c->h);
    close(c->to_server);
    waitpid(c->server, nullptr, 0);
    qel_dm_destroy(&c->qdm);
    c->thread.join();
}

// A message of size bytes, waiting for credit when the flow is closed.
qel_ipc_msg_handle alloc(Client *c, uint32_t size) {
    qel_ipc_msg_handle m = 0;
    void *buf = nullptr;
    while (qel_ipc_msg_alloc(c->h, size, &m, &buf) != 0) sched_yield();
    // Part of the timed work: each message is filled in full before it is sent.
    std::memset(buf, 0x5a, size);
    return m;
}

void qel_round_trip(benchmark::State &state) {
    Client *c = client();
    if (c == nullptr) return state.SkipWithError("channel");
    const uint32_t size = uint32_t(state.range(0));
    // Built after client(), so starting the server and opening the channel are not counted.
    Switches switches(state, c->server);
    for (auto _ : state) {
        qel_ipc_msg_handle m = alloc(c, size), reply = 0;
        if (qel_ipc_sync_send(c->h, nullptr, m, &reply, nullptr) != 0) return state.SkipWithError("send");
        qel_ipc_msg_free(&reply);
    }
    switches.end();
}

void qel_async_reply(benchmark::State &state) {
    Client *c = client();
    if (c == nullptr) return state.SkipWithError("channel");
    const uint32_t size = uint32_t(state.range(0));
    Switches switches(state, c->server);
    for (auto _ : state) {
        // Read before the send. Taken afterwards, it could already include the reply, and the loop
        // below would wait for one that never comes. Only one message is outstanding at a time.
        const uint64_t before = c->replies.load(std::memory_order_acquire);
        qel_ipc_msg_handle m = alloc(c, size);
        // A nonzero context is what makes serve_handler answer an asynchronous message.
        qel_ipc_msg_set_context(m, 1);
        if (qel_ipc_async_send(c->h, nullptr, m) != 0) return state.SkipWithError("send");
        while (c->replies.load(std::memory_order_acquire) == before) sched_yield();
    }
    switches.end();
}

void qel_one_way(benchmark::State &state) {
    Client *c = client();
    if (c == nullptr) return state.SkipWithError("channel");
    const uint32_t size = uint32_t(state.range(0));
    for (auto _ : state) {
        qel_ipc_msg_handle m = alloc(c, size);
        if (qel_ipc_async_send(c->h, nullptr, m) != 0) return state.SkipWithError("send");
    }
    // Behind everything sent: the server has taken it all.
    qel_ipc_msg_handle m = alloc(c, size), reply = 0;
    // The timer has stopped when the loop ends, so this wait is not measured. It leaves no
    // messages behind for the next benchmark.
    qel_ipc_sync_send(c->h, nullptr, m, &reply, nullptr);
    qel_ipc_msg_free(&reply);
    state.SetItemsProcessed(state.iterations());
}

// ---- Peers: a forked echo child over a transport ----

// echo: the child's loop (returns when the parent goes); stop ends it.
template <class Echo>
pid_t fork_echo(Echo &&echo) {
    const pid_t pid = fork();
    if (pid == 0) {
        echo();
        // Leaves without running inherited destructors and exit handlers, which belong to the
        // parent.
        _exit(0);
    }
    return pid;
}

// A stream socket may hand over a message in pieces: 8192 bytes can arrive as 5000 and then 3192.
// Returns false on an error or when the other end closes before n bytes are in.
bool read_all(int fd, void *p, size_t n) {
    auto *b = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// The first byte of a message says whether it wants an answer.
void socket_case(benchmark::State &state, bool answer_all, bool one_way) {
    const size_t size = size_t(state.range(0));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return state.SkipWithError("socketpair");
    const pid_t child = fork_echo([&] {
        // Each process keeps only its own end. If the child held sv[0] too, its read would never
        // see end of file when the parent closes, and waitpid would hang.
        close(sv[0]);
        std::vector<char> b(size);
        while (read_all(sv[1], b.data(), size))
            if (b[0] != 0 && write(sv[1], b.data(), size) != ssize_t(size)) return;
    });
    close(sv[1]);
    std::vector<char> b(size, 0);
    Switches switches(state, child);
    for (auto _ : state) {
        b[0] = one_way ? 0 : 1;
        if (write(sv[0], b.data(), size) != ssize_t(size)) return state.SkipWithError("write");
        if (!one_way && !read_all(sv[0], b.data(), size)) return state.SkipWithError("read");
    }
    switches.end();
    // The last message asks for an answer. The socket keeps the order, so the echo shows that the
    // child has read everything sent before it.
    if (one_way) {
        b[0] = 1;
        if (write(sv[0], b.data(), size) == ssize_t(size)) read_all(sv[0], b.data(), size);
        state.SetItemsProcessed(state.iterations());
    }
    (void)answer_all;
    close(sv[0]);
    waitpid(child, nullptr, 0);
}

void socket_round_trip(benchmark::State &s) { socket_case(s, true, false); }
void socket_one_way(benchmark::State &s) { socket_case(s, false, true); }

void mq_case(benchmark::State &state, bool one_way) {
    const long size = long(state.range(0));
    const std::string to = "/qelbench.mq.to." + std::to_string(getpid());
    const std::string from = "/qelbench.mq.from." + std::to_string(getpid());
    mq_attr at{};
    at.mq_maxmsg = kMqDepth;
    at.mq_msgsize = size;
    // O_CREAT without O_EXCL opens a queue that is already there and ignores the attributes, so an
    // old one with another message size must be removed first.
    mq_unlink(to.c_str());
    mq_unlink(from.c_str());
    const mqd_t qt = mq_open(to.c_str(), O_CREAT | O_RDWR, 0600, &at);
    const mqd_t qf = mq_open(from.c_str(), O_CREAT | O_RDWR, 0600, &at);
    if (qt == mqd_t(-1) || qf == mqd_t(-1)) return state.SkipWithError("mq_open");
    const pid_t child = fork_echo([&] {
        std::vector<char> b(static_cast<size_t>(size));
        for (;;) {
            // mq_receive fails if the buffer is smaller than the queue's message size, so b has
            // exactly mq_msgsize bytes.
            if (mq_receive(qt, b.data(), size_t(size), nullptr) < 0) return;
            // The first byte is the command: 0 is taken silently, 1 is echoed, 2 ends the child. A
            // message queue has no end of file, and the child holds both descriptors itself, so it
            // must be told to stop.
            if (b[0] == 2) return;
            if (b[0] == 1 && mq_send(qf, b.data(), size_t(size), 0) != 0) return;
        }
    });
    std::vector<char> b(static_cast<size_t>(size), 0);
    Switches switches(state, child);
    for (auto _ : state) {
        b[0] = one_way ? 0 : 1;
        mq_send(qt, b.data(), size_t(size), 0);
        if (!one_way) mq_receive(qf, b.data(), size_t(size), nullptr);
    }
    switches.end();
    if (one_way) {
        b[0] = 1;
        mq_send(qt, b.data(), size_t(size), 0);
        mq_receive(qf, b.data(), size_t(size), nullptr);
        state.SetItemsProcessed(state.iterations());
    }
    b[0] = 2;
    mq_send(qt, b.data(), size_t(size), 0);
    waitpid(child, nullptr, 0);
    mq_close(qt);
    mq_close(qf);
    mq_unlink(to.c_str());
    mq_unlink(from.c_str());
}

void mq_round_trip(benchmark::State &s) { mq_case(s, false); }
void mq_one_way(benchmark::State &s) { mq_case(s, true); }

void boost_case(benchmark::State &state, bool one_way) {
    const size_t size = size_t(state.range(0));
    const std::string to = "qelbench.bmq.to." + std::to_string(getpid());
    const std::string from = "qelbench.bmq.from." + std::to_string(getpid());
    bip::message_queue::remove(to.c_str());
    bip::message_queue::remove(from.c_str());
    {
        // The inner scope ends the parent's mappings before the names are removed below.
        bip::message_queue qt(bip::create_only, to.c_str(), kMqDepth, size);
        bip::message_queue qf(bip::create_only, from.c_str(), kMqDepth, size);
        const pid_t child = fork_echo([&] {
            std::vector<char> b(size);
            bip::message_queue::size_type n;
            unsigned prio;
            for (;;) {
                // The same commands as in mq_case: 1 is echoed, 2 ends the child, 0 is only taken.
                qt.receive(b.data(), size, n, prio);
                if (b[0] == 2) return;
                if (b[0] == 1) qf.send(b.data(), size, 0);
            }
        });
        std::vector<char> b(size, 0);
        bip::message_queue::size_type n;
        unsigned prio;
        Switches switches(state, child);
        for (auto _ : state) {
            b[0] = one_way ? 0 : 1;
            qt.send(b.data(), size, 0);
            if (!one_way) qf.receive(b.data(), size, n, prio);
        }
        switches.end();
        if (one_way) {
            b[0] = 1;
            qt.send(b.data(), size, 0);
            qf.receive(b.data(), size, n, prio);
            state.SetItemsProcessed(state.iterations());
        }
        b[0] = 2;
        qt.send(b.data(), size, 0);
        // The child has to be gone before the queues leave scope.
        waitpid(child, nullptr, 0);
    }
    bip::message_queue::remove(to.c_str());
    bip::message_queue::remove(from.c_str());
}

void boost_round_trip(benchmark::State &s) { boost_case(s, false); }
void boost_one_way(benchmark::State &s) { boost_case(s, true); }

// Two processes waking each other through eventfds: what one wake-up each
// way costs, the floor of any of the above.
void eventfd_round_trip(benchmark::State &state) {
    const int ping = eventfd(0, 0), pong = eventfd(0, 0);
    const pid_t child = fork_echo([&] {
        uint64_t v;
        // Reading an eventfd returns its counter and sets it back to zero. Each ping adds 1 and
        // waits for the pong, so the child reads 1 every round; the final 2 fails the test and
        // ends it without an answer.
        while (read(ping, &v, sizeof v) == sizeof v && v == 1)
            if (write(pong, &v, sizeof v) != sizeof v) return;
    });
    uint64_t one = 1, v = 0;
    Switches switches(state, child);
    for (auto _ : state) {
        if (write(ping, &one, sizeof one) != sizeof one || read(pong, &v, sizeof v) != sizeof v)
            return state.SkipWithError("eventfd");
    }
    switches.end();
    const uint64_t stop = 2;
    // If the stop value cannot be delivered, the child is killed, as waitpid would otherwise
    // block.
    if (write(ping, &stop, sizeof stop) != sizeof stop) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ping);
    close(pong);
}

// Payload sizes in bytes. Wall-clock time is needed because much of a round trip is spent asleep
// or in the other process.
void sizes(benchmark::internal::Benchmark *b) { b->Arg(128)->Arg(8192)->UseRealTime(); }

BENCHMARK(qel_round_trip)->Name("ipc_round_trip:qel")->Apply(sizes);
BENCHMARK(socket_round_trip)->Name("ipc_round_trip:socketpair")->Apply(sizes);
BENCHMARK(mq_round_trip)->Name("ipc_round_trip:posix_mq")->Apply(sizes);
BENCHMARK(boost_round_trip)->Name("ipc_round_trip:boost_mq")->Apply(sizes);
// The function ignores the argument: an eventfd carries 8 bytes whatever the size. Both values are
// there so that each payload size has a limit row beside it.
BENCHMARK(eventfd_round_trip)->Name("ipc_round_trip:eventfd_limit")->Arg(128)->Arg(8192)->UseRealTime();
BENCHMARK(qel_async_reply)->Name("ipc_async_reply:qel")->Apply(sizes);
// Over a socket an answered send is the same as a round trip, so the function is reused under a
// second name.
BENCHMARK(socket_round_trip)->Name("ipc_async_reply:socketpair")->Apply(sizes);
BENCHMARK(qel_one_way)->Name("ipc_one_way:qel")->Apply(sizes);
BENCHMARK(socket_one_way)->Name("ipc_one_way:socketpair")->Apply(sizes);
BENCHMARK(mq_one_way)->Name("ipc_one_way:posix_mq")->Apply(sizes);
BENCHMARK(boost_one_way)->Name("ipc_one_way:boost_mq")->Apply(sizes);

}  // namespace

int main(int argc, char **argv) {
    g_self = argv[0];
    // Matches the execl call in client(): program, flag, root and name make four arguments. It
    // comes before the benchmark setup, so the server process runs no benchmarks.
    if (argc == 4 && std::strcmp(argv[1], "--ipc-server") == 0) return serve(argv[2], argv[3]);
    // Writing to a socket whose peer has died then returns an error, which the cases report
    // through SkipWithError, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    client_end();
    benchmark::Shutdown();
    return 0;
}
