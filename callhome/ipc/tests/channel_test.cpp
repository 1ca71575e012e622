// The request servers over real channels: a started service serving
// "qellib.wob.cli" and "qellib.wob.event" in one child, a client in another.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "channel.h"
#include "client_api_fixture.h"
#include "shm_root.h"

namespace wob::test {
namespace {

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// A started service with both servers open, in a child that lives until
// killed.
class ServerProcess {
public:
    ServerProcess() {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            qel::test::TempDir dir("wob_ipc_server");
            const bool ok = chdir(dir.path().c_str()) == 0 && ch_lib_start() == 0 &&
                            ch_ipc_init() == 0 && ch_ipc_init_cli_server() == 0 &&
                            ch_ipc_init_event_server() == 0;
            const char c = ok ? '1' : '0';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            for (;;) pause();
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        ready_ = poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1 && c == '1';
        close(ready[0]);
    }
    ~ServerProcess() { kill(); }
    bool ready() const { return ready_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One request over the channel: its result (the reply's result code, or 1
// when no reply came) and the reply's string slot 0.
struct Answer {
    uint32_t rc;
    std::string text;
};
Answer ask(qel_ipc_handle h, ch_ipc_obj &req) {
    ch_ipc_data_pak *reply = nullptr;
    const uint32_t rc = ipc::channel_request(h, &req, &reply, 0);
    if (rc != 0) return {rc, {}};
    EXPECT_NE(reply, nullptr);
    Answer a{static_cast<uint32_t>(reply->obj.result_code), {}};
    if (const char *s = ch_get_ipc_obj_str(&reply->obj, 0)) a.text = s;
    std::free(reply);
    return a;
}

// A raw message on the channel; the reply's status and length.
std::pair<uint32_t, uint32_t> send_raw(qel_ipc_handle h, const void *bytes, uint32_t len) {
    qel_ipc_msg_handle m = 0;
    void *buf = nullptr;
    EXPECT_EQ(qel_ipc_msg_alloc(h, len, &m, &buf), 0u);
    std::memcpy(buf, bytes, len);
    qel_ipc_send_attr sa;
    qel_ipc_send_attr_init(&sa);
    qel_ipc_msg_handle r = 0;
    uint32_t status = 0;
    EXPECT_EQ(qel_ipc_sync_send(h, &sa, m, &r, &status), 0u);
    void *rb = nullptr;
    uint32_t rl = 0;
    qel_ipc_msg_get_buffer(r, &rb, &rl);
    qel_ipc_msg_free(&r);
    return {status, rl};
}

qel_ipc_handle connect(const char *name) {
    qel_ipc_handle h = 0;
    EXPECT_EQ(ch_ipc_init(), 0);
    EXPECT_EQ(ipc::channel_connect(&h, name), 0u);
    return h;
}

TEST(RequestChannel, RequestsRoundTripAndAMalformedOneGetsNoReply) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    EXPECT_IN_CHILD({
        alarm(60);  // a hang fails the test
        const qel_ipc_handle cli = connect("qellib.wob.cli");
        struct Case {
            int32_t code;
            const char *arg;
            uint32_t rc;
            const char *text;
        };
        const Case cases[] = {
            {1203, "ops@example.net", 0, nullptr},
            {1003, nullptr, 0, "ops@example.net"},  // what the set left in the service
            {1206, "+1 555 0100", 0, nullptr},
            {1006, nullptr, 0, "+1 555 0100"},
            {5000, nullptr, 1, nullptr},  // no row: no reply
            {1000, nullptr, 1, nullptr},  // the event family's code
        };
        for (const auto &c : cases) {
            ch_ipc_obj req{};
            req.req_code = c.code;
            ch_set_ipc_obj_str(&req, c.arg, 0);
            const Answer a = ask(cli, req);
            EXPECT_EQ(a.rc, c.rc) << c.code;
            if (c.text != nullptr) {
                EXPECT_EQ(a.text, c.text) << c.code;
            }
        }

        // A pak whose string runs past its data area, one whose length
        // lies, and a short one: empty replies with status 1.
        ch_ipc_obj req{};
        req.req_code = 1203;
        ch_set_ipc_obj_str(&req, "x@example.net", 0);
        std::string pak(ch_calc_ipc_data_pak_size(&req), '\0');
        auto *p = reinterpret_cast<ch_ipc_data_pak *>(pak.data());
        p->data_len = static_cast<uint32_t>(pak.size() - 152);
        ch_compose_ipc_data_pak(&req, p);
        std::string unterminated = pak;
        unterminated[148 + p->data_len - 1] = 'x';
        std::string lying = pak;
        reinterpret_cast<ch_ipc_data_pak *>(lying.data())->data_len += 1;
        for (const std::string &bad : {unterminated, lying, pak.substr(0, 100)}) {
            EXPECT_EQ(send_raw(cli, bad.data(), static_cast<uint32_t>(bad.size())),
                      std::make_pair(1u, 0u));
        }
        EXPECT_EQ(send_raw(cli, pak.data(), static_cast<uint32_t>(pak.size())).first, 0u);
        ch_ipc_obj get{};
        get.req_code = 1003;
        EXPECT_EQ(ask(cli, get).text, "x@example.net");  // the whole one went through
    });
}

TEST(RequestChannel, EventsArePublishedThroughTheirOwnServer) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    EXPECT_IN_CHILD({
        alarm(60);
        const qel_ipc_handle ev = connect("qellib.wob.event");
        ch_event e{};
        std::snprintf(e.type, sizeof e.type, "%s", "test");
        std::snprintf(e.subtype, sizeof e.subtype, "%s", "channel");
        ch_ipc_obj req{};
        req.req_code = 1000;
        ch_set_ipc_obj_struct(&req, &e, sizeof e, 0);
        EXPECT_EQ(ask(ev, req).rc, 0u);
        ch_set_ipc_obj_struct(&req, &e, 10, 0);  // short: refused, nothing published
        EXPECT_EQ(ask(ev, req).rc, 26u);
        req.req_code = 1003;  // the command family's code
        EXPECT_EQ(ask(ev, req).rc, 1u);
    });
}

TEST(RequestChannel, AServerThatDiesGivesItsClientOneAndNoHang) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t client = fork();
    if (client == 0) {
        alarm(60);
        const qel_ipc_handle cli = connect("qellib.wob.cli");
        ch_ipc_obj req{};
        req.req_code = 1003;
        if (ask(cli, req).rc != 0) _exit(3);
        if (write(done[1], "1", 1) != 1) _exit(4);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(5);
        _exit(ask(cli, req).rc == 1 ? 0 : 6);
    }
    char c = 0;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    server.kill();
    ASSERT_EQ(write(go[1], "1", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(client, &st, 0), client);
    EXPECT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st);  // SIGALRM: it hung
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace wob::test
