// Channels between real processes (ipc_peer roles): messages both ways with
// every payload class, clients before the server, restarts by application
// id, anonymous clients, a second server, and peers killed at any point.
#include <qel/qel_ipc.h>

#include <gtest/gtest.h>

#include <qel/qel_mem_vchunk.h>
#include <qel/qel_shm.h>
#include <qel/qel_time.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dm_test_util.h"
#include "chan_layout.h"
#include "ipc_test_util.h"
#include "process_gone.h"
#include "test_support.h"
#include "vchunk_layout.h"

namespace {

using qel::test::eventually;
using qel::test::Peer;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

std::vector<std::string> args(const std::string &name, const char *role,
                              std::vector<std::string> more = {}) {
    std::vector<std::string> a{"chan", name, role};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// No peer reported a broken payload, order, overlap or failed reply.
void expect_clean(Peer &p) {
    EXPECT_TRUE(p.seen("error").empty()) << p.seen("error").front();
    EXPECT_TRUE(p.seen("reply-failed").empty()) << p.seen("reply-failed").front();
}

// Closes the peer's input: it closes the channel and exits 0.
void finish(Peer &p) {
    p.close_input();
    p.until("never");  // read to its end: errors printed while closing count
    expect_clean(p);
    EXPECT_EQ(p.wait(), 0);
}

std::unique_ptr<Peer> open_peer(const std::string &name, const char *role,
                                std::vector<std::string> more = {}) {
    auto p = std::make_unique<Peer>(args(name, role, std::move(more)));
    EXPECT_EQ(p->until("open").rfind("open", 0), 0u) << name << " " << role;
    return p;
}

TEST(Channel, OneServerThreeClientsBothWaysWithEveryPayloadClass) {
    const std::string name = "both";
    const std::vector<std::string> shape{"heap=33554432", "clients=3", "threads=2"};
    auto server = open_peer(name, "server", shape);
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 1; i <= 3; ++i) {
        auto more = shape;
        more.push_back("appid=" + std::to_string(i));
        clients.push_back(open_peer(name, "client", more));
    }
    for (int i = 0; i < 3; ++i) EXPECT_NE(server->until("conn 4000"), "");  // it knows them all
    for (const char *size : {"0", "128", "129", "65536"}) {
        for (auto &c : clients) {
            c->command(std::string("send 30 ") + size + " s");
            c->command(std::string("send 30 ") + size + " r");
            c->command(std::string("send 30 ") + size + " a");
        }
        server->command(std::string("send 30 ") + size + " a 0 all");
        for (auto &c : clients)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(c->until("sent"), "sent 30 0 0") << size;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(server->until("sent"), "sent 30 0 0") << size;
    }
    for (auto &c : clients) {
        c->command("wait-recv " + std::to_string(4 * 30 * 2));  // replies and the server's messages
        EXPECT_NE(c->until("recv"), "");
    }
    server->command("wait-recv " + std::to_string(3 * 4 * 90));
    EXPECT_NE(server->until("recv"), "");
    for (auto &c : clients) finish(*c);
    finish(*server);
}

// What the channel's segments say once everybody is quiet.
struct Pool {
    uint32_t free = 0;
    std::string held;  // the slots in use
};
Pool pool(const std::string &name, uint32_t msgs, uint32_t size) {
    Pool p;
    qel_ring *r = nullptr;
    if (qel_ring_open((name + ".0").c_str(), 0, msgs, size, nullptr, &r) != 0) return p;
    p.free = qel_ring_get_free_count(r);
    for (uint32_t i = 0; i < msgs; ++i) {
        const auto *m = reinterpret_cast<const qel_ring_msg *>(r->slots + uint64_t(i) * r->stride);
        if (m->state != QEL_RING_MSG_FREE)
            p.held += "slot " + std::to_string(i) + " state " + std::to_string(m->state) + " ring " +
                      std::to_string(m->ring) + " owner " + std::to_string(m->owner) + " type " +
                      std::to_string(m->type) + "\n";
    }
    qel_ring_close(&r);
    return p;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

TEST(Channel, AClientBeforeTheServerIsOpenedWhenTheServerComes) {
    const std::string name = "first";
    Peer client(args(name, "client", {"appid=5"}));
    client.command("info");
    EXPECT_EQ(client.until("ep"), "ep 1 gen 0");  // open, no event yet
    EXPECT_TRUE(client.seen("open").empty());
    auto server = open_peer(name, "server");
    // The client's flow state comes with the open event: open here.
    EXPECT_EQ(client.until("open"), "open 800");
    client.command("send 10 64 s");
    EXPECT_EQ(client.until("sent"), "sent 10 0 0");
    finish(client);
    finish(*server);
}

TEST(Channel, ARestartedClientGetsItsEndpointAndWaitingMessagesBack) {
    const std::string name = "restart";
    auto server = open_peer(name, "server");
    auto client = open_peer(name, "client", {"appid=7"});
    client->command("info");
    const std::string before = client->until("ep");
    EXPECT_EQ(before, "ep 1 gen 0");
    const std::string handle = server->until("conn 4000").substr(10);
    client->command("send 20 64 r");
    EXPECT_EQ(client->until("sent"), "sent 20 0 0");
    client->kill9();
    client->wait();
    server->command("send 5 64 a 0 all");  // waits in the dead client's ring
    EXPECT_EQ(server->until("sent"), "sent 5 0 0");

    auto again = std::make_unique<Peer>(args(name, "client", {"appid=7"}));
    EXPECT_EQ(again->until("open"), "open 801");  // open, and messages wait
    again->command("info");
    EXPECT_EQ(again->until("ep"), "ep 1 gen 1");
    EXPECT_EQ(server->until("conn 800"), "conn 800 " + handle);
    EXPECT_EQ(server->until("conn 400"), "conn 400 " + handle);
    again->command("wait-recv 5");
    EXPECT_EQ(again->until("recv"), "recv 5");
    finish(*again);
    finish(*server);
}

// A server killed between producing into a client's ring and signalling the
// client: its successor's start makes the client look at its ring.
TEST(Channel, AMessageItsKilledServerNeverSignalledArrivesWhenTheServerIsBack) {
    const std::string name = "quiet";
    auto server = open_peer(name, "server");
    auto client = open_peer(name, "client", {"appid=1"});
    EXPECT_NE(server->until("conn 4000"), "");
    server->command("produce-quiet 1 64");
    ASSERT_EQ(server->until("produced"), "produced");
    server->kill9();
    server->wait();
    server = open_peer(name, "server");
    client->command("wait-recv 1");
    ASSERT_EQ(client->until("recv", 10000), "recv 1");
    finish(*client);
    finish(*server);
}

TEST(Channel, AnonymousClientsTakeTheirOwnEndpointsAndASecondLiveServerIsRefused) {
    const std::string name = "anon";
    auto server = open_peer(name, "server");
    auto a = open_peer(name, "client");
    auto b = open_peer(name, "client");
    a->command("info");
    b->command("info");
    EXPECT_EQ(a->until("ep"), "ep 1 gen 0");
    EXPECT_EQ(b->until("ep"), "ep 2 gen 0");
    Peer second(args(name, "server"));
    EXPECT_EQ(second.until("open"), "open-failed " + hex(QEL_IPC_E(16)));
    EXPECT_EQ(second.wait(), 3);
    Peer same(args(name, "client", {"appid=0x99"}));
    EXPECT_EQ(same.until("open"), "open 800");
    Peer twin(args(name, "client", {"appid=0x99"}));
    EXPECT_EQ(twin.until("open"), "open-failed " + hex(QEL_IPC_E(16)));
    finish(same);
    finish(*a);
    finish(*b);
    finish(*server);
}

// Peers die under load at any instant: nobody waits for ever, sync senders
// toward a dead server get E(32), and once the dead come back and everybody
// drained, every slot is free again and the audit has nothing to say.
TEST(Channel, KilledPeersUnderLoadLoseNoSlot) {
    const std::string name = "kill";
    const std::vector<std::string> shape{"msgs=256", "clients=2", "threads=3"};
    auto with = [&](const char *appid) {
        auto m = shape;
        m.push_back(appid);
        m.push_back("server_killed=1");
        return m;
    };
    auto server = open_peer(name, "server", shape);
    ASSERT_EQ(qel_ipc_debug(4, name.c_str(), 1), 0u);
    qel::test::ErrorMark mark;
    auto c1 = open_peer(name, "client", with("appid=1"));
    auto c2 = open_peer(name, "client", with("appid=2"));
    for (int round = 0; round < 3; ++round) {
        c1->command("send 3000 100 s");
        c2->command("send 3000 100 r");
        server->command("send 500 100 a 0 all");
        qel_time_sleep(uint32_t(5 + round * 7));  // somewhere in the middle
        c1->kill9();
        c1->wait();
        c1 = open_peer(name, "client", with("appid=1"));
        c1->command("send 3000 100 s");
        qel_time_sleep(uint32_t(3 + round * 5));
        server->kill9();
        server->wait();
        server = open_peer(name, "server", shape);
        // Sync senders got E(32) or their replies; nobody is stuck.
        const std::string s1 = c1->until("sent"), s2 = c2->until("sent");
        EXPECT_NE(s1, "");
        EXPECT_NE(s2, "");
        if (s1.find(" 0 0") == std::string::npos) {
            EXPECT_EQ(s1.substr(s1.rfind(' ') + 1), hex(QEL_IPC_E(32)));
        }
    }
    for (auto *p : {c1.get(), c2.get()}) {
        p->command("send 10 100 s");
        EXPECT_EQ(p->until("sent"), "sent 10 0 0");
    }
    EXPECT_TRUE(eventually([&] { return pool(name, 256, 128).free == 256; }))
        << pool(name, 256, 128).held;
    EXPECT_EQ(mark.count("Failed flow control sanity check"), 0u);
    finish(*c1);
    finish(*c2);
    finish(*server);
}

// A peer killed while it holds each of the channel's shared mutexes: the
// next locker repairs and goes on, and the dead peer's successor works.
class HeldMutex : public ::testing::TestWithParam<const char *> {};

TEST_P(HeldMutex, ASuccessorAndThePeersGoOn) {
    const std::string name = std::string("hold") + GetParam();
    auto server = open_peer(name, "server");
    auto a = open_peer(name, "client", {"appid=1"});
    auto b = open_peer(name, "client", {"appid=2"});
    for (int i = 0; i < 2; ++i) EXPECT_NE(server->until("conn 4000"), "");
    a->command(std::string("hold ") + GetParam());
    EXPECT_EQ(a->until("held"), "held");
    a->kill9();
    a->wait();
    b->command("send 50 64 s");
    EXPECT_EQ(b->until("sent"), "sent 50 0 0");
    auto again = open_peer(name, "client", {"appid=1"});
    again->command("send 50 64 s");
    EXPECT_EQ(again->until("sent"), "sent 50 0 0");
    server->command("send 20 64 a 0 all");
    EXPECT_EQ(server->until("sent"), "sent 20 0 0");
    EXPECT_EQ(server->until("sent"), "sent 20 0 0");
    again->command("wait-recv 20");
    EXPECT_EQ(again->until("recv"), "recv 20");
    finish(*again);
    finish(*b);
    finish(*server);
}

INSTANTIATE_TEST_SUITE_P(Channel, HeldMutex, ::testing::Values("chan", "fc", "sep", "ring"));

// A client frees a message from the server just after a peer died holding
// ring 0's release mutex: the repair that its free runs puts the slot in the
// free pool, and the free still succeeds and gives the credit back.
TEST(Channel, AFreeThatRepairsRingZeroFirstStillSucceeds) {
    const std::string name = "freerepair";
    auto server = open_peer(name, "server");
    auto keeper = open_peer(name, "client", {"appid=1", "keep=1"});
    auto holder = open_peer(name, "client", {"appid=2"});
    for (int i = 0; i < 2; ++i) EXPECT_NE(server->until("conn 4000"), "");
    server->command("send 3 64 a 0 1");
    EXPECT_EQ(server->until("sent"), "sent 3 0 0");
    keeper->command("wait-recv 3");
    EXPECT_EQ(keeper->until("recv"), "recv 3");
    holder->command("hold ring");
    ASSERT_EQ(holder->until("held"), "held");
    holder->kill9();
    holder->wait();
    keeper->command("free-kept");
    EXPECT_EQ(keeper->until("freed"), "freed 3 0");
    keeper->command("send 20 64 s");  // every credit is back
    EXPECT_EQ(keeper->until("sent"), "sent 20 0 0");
    EXPECT_TRUE(eventually([&] { return pool(name, 128, 128).free == 128; })) << pool(name, 128, 128).held;
    finish(*keeper);
    finish(*server);
}

// Four processes send one message at a time to a server served by four QDM
// threads: no wake-up is lost, no handler call overlaps another (the peer
// reports one), and each sender's order is kept.
TEST(Channel, SingleSendsOfFourProcessesReachAFourThreadServer) {
    const std::string name = "single";
    auto server = open_peer(name, "server", {"threads=4", "clients=4"});
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 1; i <= 4; ++i)
        clients.push_back(open_peer(name, "client", {"clients=4", "appid=" + std::to_string(i)}));
    for (auto &c : clients) c->command("send 2000 32 a");
    for (auto &c : clients) EXPECT_EQ(c->until("sent"), "sent 2000 0 0");
    server->command("wait-recv 8000");
    EXPECT_EQ(server->until("recv"), "recv 8000");
    for (auto &c : clients) finish(*c);
    finish(*server);
}

std::vector<std::string> with(std::vector<std::string> shape, const std::string &more) {
    shape.push_back(more);
    return shape;
}

// A server that closes holding a client's large message, a new server of
// the same name with a fresh heap, and the client back after its last
// close: each process maps the heap that the name now names, so no large
// message reaches the wrong reader.
TEST(Channel, ProcessesBackAfterANewServerUseItsHeap) {
    const std::string name = "staleheap";
    const std::vector<std::string> shape{"heap=65536", "clients=3"};
    auto server = open_peer(name, "server", with(shape, "keep=1"));
    auto c1 = open_peer(name, "client", with(shape, "appid=1"));
    EXPECT_NE(server->until("conn 4000"), "");
    c1->command("send 1 700 a");
    EXPECT_EQ(c1->until("sent"), "sent 1 0 0");
    server->command("wait-recv 1");
    EXPECT_EQ(server->until("recv"), "recv 1");
    server->command("reopen");  // closes holding the chunk, then opens as a new server
    EXPECT_EQ(c1->until("destroy"), "destroy");
    EXPECT_NE(server->until("open"), "");
    c1->command("close");
    EXPECT_EQ(c1->until("closed"), "closed 0");
    auto c2 = open_peer(name, "client", with(shape, "appid=2"));
    c2->command("send 3 600 a");
    EXPECT_EQ(c2->until("sent"), "sent 3 0 0");
    c1->command("reopen");
    EXPECT_NE(c1->until("open"), "");
    c1->command("send 3 700 a");
    EXPECT_EQ(c1->until("sent"), "sent 3 0 0");
    server->command("wait-recv 7");
    EXPECT_EQ(server->until("recv"), "recv 7");
    EXPECT_TRUE(server->seen("refused").empty()) << server->seen("refused").front();
    finish(*c1);
    finish(*c2);
    finish(*server);
}

// Header words of a large message that a peer overwrote after writing its
// payload: the reader refuses the payload with E(22) and goes on, also
// when the heap's mutex holder died first and the heap was repaired.
struct BadWord {
    const char *field;
    uint32_t value;
};
class CorruptSlot : public ::testing::TestWithParam<std::tuple<BadWord, bool>> {};

TEST_P(CorruptSlot, TheReaderRefusesThePayloadAndGoesOn) {
    const auto [bad, dead_holder] = GetParam();
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string name = "bad" + test.substr(test.rfind('/') + 1);
    const std::vector<std::string> shape{"heap=65536", "clients=3"};
    auto server = open_peer(name, "server", shape);
    auto client = open_peer(name, "client", with(shape, "appid=1"));
    EXPECT_NE(server->until("conn 4000"), "");
    if (dead_holder) {
        // The heap of 65536 + 2048 bytes whose smallest request is 129 bytes.
        Peer holder({"heap-hold", name + ".heap", "129", "67584"});
        ASSERT_EQ(holder.line(), "held");
        holder.kill9();
        holder.wait();
    }
    client->command(std::string("send-bad 200 ") + bad.field + " " + std::to_string(bad.value));
    EXPECT_EQ(client->until("sent"), "sent 1 0 0");
    EXPECT_EQ(server->until("refused"), "refused " + hex(QEL_IPC_E(22)));
    client->command("send 3 200 a");
    EXPECT_EQ(client->until("sent"), "sent 3 0 0");
    server->command("wait-recv 4");
    EXPECT_EQ(server->until("recv"), "recv 4");
    finish(*client);
    finish(*server);
}

// A 200-byte request takes a 256-byte chunk: 232 bytes of data.
INSTANTIATE_TEST_SUITE_P(Channel, CorruptSlot,
                         ::testing::Combine(::testing::Values(BadWord{"req_len", 16u << 20},
                                                              BadWord{"req_len", 233},
                                                              BadWord{"req_heap", 0x7ffffff0},
                                                              BadWord{"req_heap", 8},
                                                              BadWord{"req_heap+", 8}),
                                            ::testing::Bool()));

// Synchronous sends whose replies come back around their time-out: a
// reply that loses the race to the time-out is disposed of, so no slot or
// credit is lost and the close that refuses while messages are held closes.
TEST(Channel, RepliesRacingTheirTimeOutLoseNoSlot) {
    const std::string name = "race";
    auto server = open_peer(name, "server", {"delay_us=700"});
    auto client = open_peer(name, "client", {"appid=1", "close_flags=1"});
    client->command("send 2000 16 s 1");
    const std::string sent = client->until("sent", 120000);
    EXPECT_NE(sent, "");
    server->command("wait-recv 2000");  // every reply sent
    EXPECT_EQ(server->until("recv"), "recv 2000");
    client->command("close");
    EXPECT_EQ(client->until("closed"), "closed 0") << sent;
    EXPECT_TRUE(eventually([&] { return pool(name, 128, 128).free == 128; })) << pool(name, 128, 128).held;
    finish(*client);
    finish(*server);
}

// A process made with the given pid, waiting to be killed: the pid of a
// process that died, taken again. -1 when the pid cannot be chosen here.
pid_t take_pid(pid_t pid) {
    const pid_t rc = qel::test::fork_with_pid(pid);
    if (rc == 0) {
        for (;;) syscall(SYS_pause);
    }
    return rc;
}

// A synchronous sender toward a server that died and whose pid an
// unrelated process took meanwhile still sees the death: it watches the
// process it learned when it opened the server's endpoint.
TEST(Channel, ASyncSenderSeesItsServerDieThoughItsPidWasTaken) {
    const std::string name = "pidreuse";
    auto server = open_peer(name, "server");
    auto client = open_peer(name, "client", {"appid=1"});
    EXPECT_NE(server->until("conn 4000"), "");
    const pid_t dead = server->pid();
    server->kill9();
    server->wait();
    const pid_t other = take_pid(dead);
    if (other < 0) {
        client->kill9();
        qel_ipc_cleanup(name.c_str());
        GTEST_SKIP() << "the dead server's pid could not be taken again";
    }
    client->command("send 1 16 s");
    EXPECT_EQ(client->until("sent", 20000), "sent 0 1 " + hex(QEL_IPC_E(32)));
    kill(other, SIGKILL);
    qel::test::wait_status(other);
    client->kill9();
    client->wait();
    qel_ipc_cleanup(name.c_str());
}

// Whether pid's main thread has ended: its leader shows no mappings.
bool leader_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    return in && in.peek() == std::ifstream::traits_type::eof();
}

// The open lines of a new server of the channel and, while it runs, of a
// new client of the application id, which tells its endpoint ("open
// <events>, ep <id> gen <generation>").
std::pair<std::string, std::string> reopen(const std::string &name, uint32_t appid) {
    Peer server(args(name, "server"));
    const std::string s = server.until("open");
    Peer client(args(name, "client", {"appid=" + std::to_string(appid)}));
    std::string c = client.until("open");
    if (c.rfind("open ", 0) == 0) {
        client.command("info");
        c += ", " + client.until("ep");
        finish(client);
    }
    if (s.rfind("open ", 0) == 0) finish(server);
    return {s, c};
}

// A dead server's and a dead client's (application id 7) pids taken by
// processes that map nothing of the channel, the main thread of each ended
// or not: a new server and a new client of that id take over. In a fresh
// PID namespace, where the pids can be chosen.
class PidTaken : public ::testing::TestWithParam<bool> {};

TEST_P(PidTaken, ByAProcessOutsideTheChannelWhichANewServerAndClientTakeOver) {
    const bool headless = GetParam();
    const std::string name = headless ? "takenheadless" : "takenplain";
    const std::string root = qel::test::ShmRootEnvironment::root().prefix();
    const auto r = qel::test::run_as_pid1([&] {
        auto server = open_peer(name, "server");
        auto client = open_peer(name, "client", {"appid=7"});
        ASSERT_NE(server->until("conn 4000"), "");
        const pid_t dead[] = {server->pid(), client->pid()};
        server->kill9();
        server->wait();
        client->kill9();
        client->wait();
        std::vector<std::string> idle{"idle"};
        if (headless) idle.insert(idle.begin(), "headless");
        std::vector<std::unique_ptr<Peer>> takers;
        for (const pid_t pid : dead) {
            takers.push_back(std::make_unique<Peer>(idle, -1, root, pid));
            ASSERT_EQ(takers.back()->pid(), pid) << "the dead pid could not be taken again";
            if (headless) {
                EXPECT_TRUE(eventually([&] { return leader_ended(pid); }));
            }
        }
        const auto [s, c] = reopen(name, 7);
        EXPECT_EQ(s.substr(0, 5), "open ") << s;
        EXPECT_EQ(c, "open 800, ep 1 gen 1");
    });
    if (!r) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
    EXPECT_TRUE(r->ok()) << qel::test::describe(*r);
    qel_ipc_cleanup(name.c_str());
}

INSTANTIATE_TEST_SUITE_P(Channel, PidTaken, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "MainThreadEnded" : "Plain"; });

// A server and a client whose main threads ended still own the channel
// while their other threads run it: a second server and a twin of the
// client are refused, and the two still talk.
TEST(Channel, ProcessesWhoseMainThreadEndedKeepWhatTheyOwn) {
    const std::string name = "headlesslive";
    auto start = [&](const char *role, std::vector<std::string> more) {
        std::vector<std::string> a = args(name, role, std::move(more));
        a.insert(a.begin(), "headless");
        auto p = std::make_unique<Peer>(a);
        EXPECT_EQ(p->until("open").substr(0, 5), "open ") << role;
        EXPECT_TRUE(eventually([&] { return leader_ended(p->pid()); })) << role;
        return p;
    };
    auto server = start("server", {});
    auto client = start("client", {"appid=5"});
    EXPECT_NE(server->until("conn 4000"), "");
    const auto [s, c] = reopen(name, 5);
    EXPECT_EQ(s, "open-failed " + hex(QEL_IPC_E(16)));
    EXPECT_EQ(c, "open-failed " + hex(QEL_IPC_E(16)));
    client->command("send 3 64 s");
    EXPECT_EQ(client->until("sent"), "sent 3 0 0");
    finish(*client);
    finish(*server);
}

}  // namespace

// A close by another thread while a synchronous sender sleeps on its end
// point's reply word: the sender ends with E(32), and the close leaves the
// control segment mapped until the sender is off it.
TEST(Channel, ACloseWhileASyncSenderSleepsEndsItsWait) {
    const std::string name = "syncclose";
    auto server = open_peer(name, "server", {"drop=1"});
    auto client = open_peer(name, "client", {"appid=3"});
    client->command("sync-close 60");
    EXPECT_EQ(client->until("sync-close"), "sync-close 60 0");
    finish(*client);
    finish(*server);
}

// A server and a client (application id 1) of that shape, the server told
// of the client.
std::pair<std::unique_ptr<Peer>, std::unique_ptr<Peer>> pair_of(const std::string &name,
                                                                const std::vector<std::string> &shape) {
    auto server = open_peer(name, "server", shape);
    auto client = open_peer(name, "client", with(shape, "appid=1"));
    EXPECT_NE(server->until("conn 4000"), "");
    return {std::move(server), std::move(client)};
}

// What a kill at this instant would leave: every heap word of a slot names
// an allocated chunk, no chunk is named twice, and (unless the heap's mutex
// is held, which its next locker repairs and a successor sweeps) every
// allocated chunk but the probe is named by a slot. Empty when sound.
std::string heap_words(qel_ring *ring0, const qel::ipc::VchunkRegion *heap, uint32_t probe) {
    using qel::ipc::VchunkHeader;
    const auto *base = reinterpret_cast<const char *>(heap);
    auto header = [&](uint64_t off) -> const VchunkHeader * {
        if (off < QEL_MEM_VCHUNK_HEADER_SIZE || off + sizeof(VchunkHeader) > heap->capacity) return nullptr;
        return reinterpret_cast<const VchunkHeader *>(base + off);
    };
    std::string bad;
    std::map<uint32_t, uint32_t> named;
    for (uint32_t s = 0; s < ring0->size; ++s) {
        const auto *m = reinterpret_cast<const qel_ring_msg *>(ring0->slots + uint64_t(s) * ring0->stride);
        for (uint32_t w : {m->req_heap, uint32_t(m->reply_data)}) {
            if (w == 0) continue;
            const VchunkHeader *h = header(uint64_t(w) - sizeof(VchunkHeader));
            if (h == nullptr || h->magic != QEL_MEM_VCHUNK_MAGIC || !(h->flags & qel::ipc::kChunkAllocated))
                bad += "slot " + std::to_string(s) + " names free chunk " + hex(w) + "\n";
            if (++named[w] == 2) bad += "chunk " + hex(w) + " named twice\n";
        }
    }
    if (heap->mutex.__data.__lock != 0) return bad;
    for (uint64_t off = QEL_MEM_VCHUNK_HEADER_SIZE; off + heap->min_chunk <= heap->capacity;) {
        const VchunkHeader *h = header(off);
        if (h == nullptr || h->magic != QEL_MEM_VCHUNK_MAGIC || h->units == 0) return bad + "broken chunk headers\n";
        const uint32_t handle = uint32_t(off) + uint32_t(sizeof(VchunkHeader));
        if ((h->flags & qel::ipc::kChunkAllocated) && handle != probe && named.count(handle) == 0)
            bad += "chunk " + hex(handle) + " allocated, no slot names it\n";
        off += uint64_t(h->units) * heap->min_chunk;
    }
    return bad;
}

// A client sends large requests that the server answers with large
// replies, while both are stopped together at random instants and the
// shared state is looked at as a kill there would leave it.
TEST(Channel, StoppedAtAnyInstantSlotsAndHeapChunksNameEachOther) {
    const std::string name = "stopped";
    constexpr uint32_t kMsgs = 64, kHeap = 1u << 20;
    auto [server, client] =
        pair_of(name, {"heap=" + std::to_string(kHeap), "msgs=" + std::to_string(kMsgs), "clients=1"});
    qel_ring *ring0 = nullptr;
    ASSERT_EQ(qel_ring_open((name + ".0").c_str(), 0, kMsgs, 128, nullptr, &ring0), 0u);
    qel::test::HeapView heap(name + ".heap", 129, kHeap + 2048);
    ASSERT_NE(heap.region(), nullptr);

    client->command("send 100000000 5000 r");
    std::mt19937 rng(7);
    std::string bad;
    for (int i = 0; i < 1500 && bad.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));  // a random instant
        for (Peer *p : {server.get(), client.get()}) kill(p->pid(), SIGSTOP);
        for (Peer *p : {server.get(), client.get()}) {
            int st = 0;
            ASSERT_EQ(waitpid(p->pid(), &st, WUNTRACED), p->pid());
            ASSERT_TRUE(WIFSTOPPED(st));
        }
        bad = heap_words(ring0, heap.region(), heap.probe());
        for (Peer *p : {server.get(), client.get()}) kill(p->pid(), SIGCONT);
    }
    EXPECT_EQ(bad, "");
    client->kill9();
    server->kill9();
    client->wait();
    server->wait();
    qel_ring_close(&ring0);
    qel_ipc_cleanup(name.c_str());
}

// A client killed holding the heap's mutex between allocating a chunk and
// naming it in its slot: the chunk is freed when the client comes back, and
// so is the slot.
TEST(Channel, AChunkLostToAKillIsFreedWhenItsAllocatorComesBack) {
    const std::string name = "lostchunk";
    constexpr uint32_t kMsgs = 32, kHeap = 1u << 20;
    const std::vector<std::string> shape{"heap=" + std::to_string(kHeap), "msgs=" + std::to_string(kMsgs),
                                         "clients=1"};
    auto [server, client] = pair_of(name, shape);
    client->command("lose-chunk 20000");
    ASSERT_EQ(client->until("held"), "held");
    client->kill9();
    client->wait();
    client = open_peer(name, "client", with(shape, "appid=1"));
    EXPECT_EQ(qel::test::HeapView(name + ".heap", 129, kHeap + 2048).in_use(), 0);
    EXPECT_EQ(pool(name, kMsgs, 128).free, kMsgs) << pool(name, kMsgs, 128).held;
    finish(*client);
    finish(*server);
}

// A peer writes one word of the control segment: the buffers of later
// messages still lie within their slot or chunk, and both ends still close.
struct SharedWord {
    const char *what;
    uint32_t offset;
    uint32_t value;
};
class OneSharedWord : public ::testing::TestWithParam<SharedWord> {};

TEST_P(OneSharedWord, NeitherStretchesABufferNorHangsAClose) {
    const SharedWord w = GetParam();
    const std::string name = std::string("word") + w.what;
    auto [server, client] = pair_of(name, {"heap=1048576", "clients=1"});
    {
        qel_shm_segment seg{};
        int existed = 0;
        ASSERT_EQ(qel_shm_open(name.c_str(), QEL_IPC_CTL_SIZE, &seg, &existed), 0);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(static_cast<char *>(seg.addr) + w.offset))
            .store(w.value);
        qel_shm_close(&seg);
    }
    for (const char *size : {"100", "1000", "60000"}) {
        client->command(std::string("alloc-check ") + size);
        EXPECT_EQ(client->until("bounded", 10000), "bounded 1") << size;
    }
    client->command("close");
    ASSERT_EQ(client->until("closed", 10000), "closed 0");
    server->command("close");
    ASSERT_EQ(server->until("closed", 10000), "closed 0");
    finish(*client);
    finish(*server);
    qel_ipc_cleanup(name.c_str());
}

constexpr uint32_t kSepState = offsetof(qel_ipc_ctl, ep) + offsetof(qel::ipc::EndpointRecord, sep);
INSTANTIATE_TEST_SUITE_P(Channel, OneSharedWord,
                         ::testing::Values(SharedWord{"msgsize4096", offsetof(qel_ipc_ctl, msg_size), 4096},
                                           SharedWord{"msgsize65536", offsetof(qel_ipc_ctl, msg_size), 65536},
                                           SharedWord{"msgsize0", offsetof(qel_ipc_ctl, msg_size), 0},
                                           SharedWord{"serversep", kSepState, QEL_SEP_STATE_SERVED + 1},
                                           SharedWord{"clientsep", kSepState + sizeof(qel::ipc::EndpointRecord),
                                                      QEL_SEP_STATE_SERVED ^ 0x100}));

// A server and a client (application id 1) of the channel killed, their
// records then naming pid as their owner.
void kill_and_plant(const std::string &name, pid_t pid) {
    auto [server, client] = pair_of(name, {});
    server->kill9();
    server->wait();
    client->kill9();
    client->wait();
    qel_shm_segment seg{};
    int existed = 0;
    ASSERT_EQ(qel_shm_open(name.c_str(), QEL_IPC_CTL_SIZE, &seg, &existed), 0);
    auto *c = static_cast<qel_ipc_ctl *>(seg.addr);
    for (uint32_t e : {0u, 1u}) std::atomic_ref<uint32_t>(c->ep[e].pid).store(uint32_t(pid));
    qel_shm_close(&seg);
}

// The pid of a kernel thread, or 0 when none is seen here.
pid_t kernel_thread() {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t end = stat.rfind(") ");
        if (end == std::string::npos) continue;
        // State, ppid, pgrp, session, tty, tpgid, then the flags.
        std::istringstream rest(stat.substr(end + 2));
        std::string field;
        for (int i = 0; i < 6; ++i) rest >> field;
        unsigned long flags = 0;
        if (rest >> flags && (flags & 0x00200000) != 0) return pid_t(std::stol(pid));  // PF_KTHREAD
    }
    return 0;
}

// A kernel thread that took a dead owner's pid maps nothing at all: the
// owner's records are taken over.
TEST(Channel, RecordsNamingAKernelThreadAreTakenOver) {
    const pid_t kthread = kernel_thread();
    if (kthread == 0) GTEST_SKIP() << "no kernel thread is seen in this PID namespace";
    const std::string name = "kthread";
    kill_and_plant(name, kthread);
    const auto [s, c] = reopen(name, 1);
    EXPECT_EQ(s.substr(0, 5), "open ") << s;
    EXPECT_EQ(c, "open 800, ep 1 gen 1");
    qel_ipc_cleanup(name.c_str());
}

// The calling process becomes user and group uid.
bool become(uid_t uid) { return setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0; }

// Another user's process whose main thread ended, the maps of its threads
// not to be read by the channel's user: a live owner, as a process of
// another user always is when its maps cannot be read. The channel's
// processes and the owner belong to two users other than root.
TEST(Channel, RecordsNamingAnotherUsersProcessThatCannotBeLookedAtStayItsOwn) {
    constexpr uid_t kOwner = 65534, kChannel = 65533;
    for (const uid_t uid : {kOwner, kChannel})
        if (!qel::test::run_in_child([uid] { _exit(become(uid) ? 0 : 1); }).ok())
            GTEST_SKIP() << "no process of user " << uid << " can be made here";
    const std::string name = "otheruser";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(fds[1]);
        if (!become(kOwner)) _exit(1);
        pthread_t t;
        auto wait_for_close = [](void *fd) -> void * {
            char ch;
            while (read(int(reinterpret_cast<intptr_t>(fd)), &ch, 1) > 0) {
            }
            _exit(0);
        };
        if (pthread_create(&t, nullptr, wait_for_close, reinterpret_cast<void *>(intptr_t(fds[0]))) != 0) _exit(1);
        syscall(SYS_exit, 0);  // the main thread alone
    }
    close(fds[0]);
    ASSERT_TRUE(eventually([&] { return leader_ended(other) && !qel::process_gone(other); }));
    EXPECT_IN_CHILD({
        ASSERT_TRUE(become(kChannel));
        const std::string dir = "/proc/" + std::to_string(other);
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator(dir + "/task", ec)) {
            if (task.path().filename() == std::to_string(other)) continue;  // the ended leader's: empty
            const int fd = open((task.path() / "maps").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
            ASSERT_LT(fd, 0) << "its maps can be read";
        }
        kill_and_plant(name, other);
        const auto [s, c] = reopen(name, 1);
        EXPECT_EQ(s, "open-failed " + hex(QEL_IPC_E(16)));
        EXPECT_EQ(c, "open-failed " + hex(QEL_IPC_E(16)));
    });
    close(fds[1]);
    EXPECT_EQ(qel::test::wait_status(other), 0);
    qel_ipc_cleanup(name.c_str());
}
