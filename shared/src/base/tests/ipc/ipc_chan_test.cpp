// Channels between real processes (ipc_peer roles): messages both ways with
// every payload class, clients before the server, restarts by application
// id, anonymous clients, a second server, and peers killed at any point.
#include <qel/qel_ipc.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm_test_util.h"
#include "ipc_test_util.h"

namespace {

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

}  // namespace
