// Channel calls inside one process: the open checks with their records, the
// table of 48 channels and stale handles, the close flag, synchronous sends
// that time out or could never be answered, endpoint lists and the dump.
#include <qel/qel_ipc.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dm_test_util.h"
#include "ipc_ctx.h"
#include "ipc_test_util.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Loop;

// The tests drive channels through the public calls and watch them through Seen, the user data
// that handler fills in on QDM threads. The Ipc fixture supplies a loop, one Seen for each side
// and the two handles, and pair() returns once the client has seen its open and the server has
// seen its endpoint. Since events arrive on other threads, the tests poll with eventually before
// checking them. A test can replace the default draining of messages through on_msg, and TearDown
// closes the handles that are still set.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// What a channel's handler saw.
struct Seen {
    std::mutex mu;
    // Event bits are only ever added, so a test can wait for a bit without catching the call that
    // brought it, but cannot tell one occurrence from two.
    uint32_t events = 0;
    std::vector<qel_ipc_msg_handle> held;  // received and kept
    bool hold = false;                     // keep messages instead of freeing them
    // handler reads this without taking mu, so it has to be set before a message can arrive. It
    // then takes over receiving completely, and hold no longer has an effect.
    std::function<void(qel_ipc_handle)> on_msg;
    uint32_t all() {
        std::lock_guard lock(mu);
        return events;
    }
    void keep() {
        std::lock_guard lock(mu);
        hold = true;
    }
};

// Records the event bits under mu and releases it before anything else, so on_msg may block, close
// the channel or take mu itself without deadlock.
void handler(qel_ipc_handle h, qel_ipc_event ev, void *user) {
    auto *s = static_cast<Seen *>(user);
    {
        std::lock_guard lock(s->mu);
        s->events |= ev;
    }
    if (!(ev & QEL_IPC_EV_MSG)) return;
    if (s->on_msg) return s->on_msg(h);
    qel_ipc_msg_handle m = 0;
    uint32_t type = 0;
    // Receives until the call fails, so one handler call empties whatever has arrived instead of
    // taking a single message.
    while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
        std::lock_guard lock(s->mu);
        if (s->hold) s->held.push_back(m);
        else qel_ipc_msg_free(&m);
    }
}

// change runs last, so a case can override the synchronous type and the other values set here as
// well as the library's defaults.
qel_ipc_attr attr(uint32_t role, std::function<void(qel_ipc_attr &)> change = {}) {
    qel_ipc_attr a;
    qel_ipc_attr_init(&a, role);
    a.type = QEL_IPC_TYPE_SYNC;
    a.ext_cs = 1;
    if (change) change(a);
    return a;
}

class Ipc : public ::testing::Test {
protected:
    // seen becomes the handler's user data and is used from other threads, so it must outlive the
    // channel.
    uint32_t open(qel_ipc_handle *h, const char *name, const qel_ipc_attr &a, Seen *seen) {
        return qel_ipc_open(h, name, &a, loop_.handle(), handler, seen);
    }
    // A server and a client of name, both open.
    void pair(const char *name, std::function<void(qel_ipc_attr &)> change = {}) {
        ASSERT_EQ(open(&server_, name, attr(QEL_IPC_ROLE_SERVER, change), &s_seen_), 0u);
        ASSERT_EQ(open(&client_, name, attr(QEL_IPC_ROLE_CLIENT, change), &c_seen_), 0u);
        // The server can address endpoint 1 only once that endpoint has connected, so both sides'
        // events are awaited before a test sends anything.
        ASSERT_TRUE(eventually([&] { return (c_seen_.all() & QEL_IPC_EV_OPEN) != 0; }));
        ASSERT_TRUE(eventually([&] { return (s_seen_.all() & QEL_IPC_EV_EP_UPDATE) != 0; }));
    }
    // One message from the server to the client.
    void send_to_client() {
        qel_ipc_msg_handle m = 0;
        ASSERT_EQ(qel_ipc_msg_alloc(server_, 16, &m, nullptr), 0u);
        qel_ipc_send_attr sa;
        qel_ipc_send_attr_init(&sa);
        sa.dest_ep = 1;
        // A successful send takes the message over, which is why it is not freed here.
        ASSERT_EQ(qel_ipc_async_send(server_, &sa, m), 0u);
    }
    void TearDown() override {
        // A successful close sets the handle to 0, so channels a test closed itself are skipped. A
        // test whose handle went stale in another way must zero it, or the close here fails.
        // Closing happens before the Seen members and the loop are destroyed.
        for (qel_ipc_handle *h : {&client_, &server_})
            if (*h != 0) {
                EXPECT_EQ(qel_ipc_close(h), 0u);
            }
    }

    Loop loop_{2};
    Seen s_seen_, c_seen_;
    qel_ipc_handle server_ = 0, client_ = 0;
};

struct Refused {
    const char *what;
    std::function<void(qel_ipc_attr &)> change;
    const char *record;
};

class OpenChecks : public Ipc, public ::testing::WithParamInterface<Refused> {};

TEST_P(OpenChecks, AServerIsRefusedWithItsOwnRecord) {
    ErrorMark mark;
    // Starts at 7 so that the 0 expected below shows the failed open cleared it.
    qel_ipc_handle h = 7;
    Seen seen;
    EXPECT_EQ(open(&h, "checks", attr(QEL_IPC_ROLE_SERVER, GetParam().change), &seen), QEL_IPC_E(22));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(mark.count(GetParam().record), 1u);
}

// Each row alters the defaults of attr() and names the record expected for it. Two rows share the
// text "invalid memory attributes", so the first field tells them apart; it also becomes the
// test's name and therefore must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Ipc, OpenChecks,
    ::testing::Values(
        Refused{"count7", [](qel_ipc_attr &a) { a.msg_count = 7; }, "max_msg_count too small"},
        Refused{"count65536", [](qel_ipc_attr &a) { a.msg_count = 65536; }, "invalid memory attributes"},
        Refused{"size4097", [](qel_ipc_attr &a) { a.msg_size = 4097; }, "invalid memory attributes"},
        Refused{"overflow5", [](qel_ipc_attr &a) { a.overflow_count = 5; }, "overflow_count too small"},
        Refused{"overflow4093", [](qel_ipc_attr &a) { a.msg_count = 4096; a.overflow_count = 4093; },
                "overflow_count too large"},
        Refused{"water70", [](qel_ipc_attr &a) { a.low_water_pct = 70; }, "invalid low/high water percent"},
        Refused{"clients32", [](qel_ipc_attr &a) { a.max_clients = 32; }, "max_clients too large"},
        Refused{"type0", [](qel_ipc_attr &a) { a.type = 0; }, "invalid IPC attributes"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Ipc, NamesAndArgumentsAreCheckedFirst) {
    ErrorMark mark;
    qel_ipc_handle h = 0;
    Seen seen;
    const qel_ipc_attr a = attr(QEL_IPC_ROLE_CLIENT);
    EXPECT_EQ(open(&h, std::string(33, 'n').c_str(), a, &seen), QEL_IPC_E(22));
    EXPECT_EQ(open(&h, "", a, &seen), QEL_IPC_E(22));
    EXPECT_EQ(mark.count("invalid IPC name"), 2u);
    EXPECT_EQ(qel_ipc_open(&h, "x", &a, loop_.handle(), nullptr, nullptr), QEL_IPC_E(22));
    EXPECT_EQ(mark.count("null ipc handle, attribute, or ipc handler"), 1u);
    // A null pointer gives the bare number 22, unlike the QEL_IPC_E(22) that a stale handle gets.
    EXPECT_EQ(qel_ipc_close(nullptr), 22u);
}

TEST_F(Ipc, The49thChannelIsRefusedAndAClosedHandleGoesStale) {
    std::vector<qel_ipc_handle> hs(48);
    Seen seen;
    // No server exists for these names; a client's open succeeds all the same and takes up a slot.
    for (int i = 0; i < 48; ++i)
        ASSERT_EQ(open(&hs[size_t(i)], ("t" + std::to_string(i)).c_str(), attr(QEL_IPC_ROLE_CLIENT), &seen), 0u);
    ErrorMark mark;
    qel_ipc_handle extra = 0;
    EXPECT_EQ(open(&extra, "t48", attr(QEL_IPC_ROLE_CLIENT), &seen), QEL_IPC_E(28));
    EXPECT_EQ(mark.count("no IPC ctx available"), 1u);
    // Copied before the close, because the close zeroes hs[3].
    const qel_ipc_handle old = hs[3];
    ASSERT_EQ(qel_ipc_close(&hs[3]), 0u);
    EXPECT_EQ(hs[3], 0u);
    // The other 47 slots are still taken, so this open can only land in the one just released.
    // That is why the low 16 bits must match while the whole handle must differ.
    ASSERT_EQ(open(&hs[3], "t3", attr(QEL_IPC_ROLE_CLIENT), &seen), 0u);
    EXPECT_EQ(hs[3] & 0xffff, old & 0xffff);  // the same slot, another generation
    EXPECT_NE(hs[3], old);
    // The close gets a copy, so that old is sure to be intact for the allocation check that
    // follows.
    qel_ipc_handle stale = old;
    EXPECT_EQ(qel_ipc_close(&stale), QEL_IPC_E(22));
    qel_ipc_msg_handle m = 0;
    EXPECT_EQ(qel_ipc_msg_alloc(old, 8, &m, nullptr), QEL_IPC_E(22));
    for (auto &h : hs) EXPECT_EQ(qel_ipc_close(&h), 0u);
}

TEST_F(Ipc, TheCloseFlagRefusesWhileAMessageIsHeld) {
    pair("held", [](qel_ipc_attr &a) { a.close_flags = QEL_IPC_CLOSE_REFUSE_HELD; });
    // Must come before the send, or the handler would free the message and nothing would be held
    // when the close is tried.
    c_seen_.keep();
    send_to_client();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(c_seen_.mu);
        return !c_seen_.held.empty();
    }));
    EXPECT_EQ(qel_ipc_close(&client_), QEL_IPC_BUSY);
    EXPECT_NE(client_, 0u);
    // The refused close left the channel open. Freeing the held message lets the close in TearDown
    // succeed.
    EXPECT_EQ(qel_ipc_msg_free(&c_seen_.held.front()), 0u);
}

// A close on another thread returns only once the channel's running handler
// call has (its user data may go with the close).
TEST_F(Ipc, ACloseWaitsForTheHandlerCallThatRuns) {
    std::atomic<bool> inside{false}, closed{false}, closed_inside{false}, left{false};
    c_seen_.on_msg = [&](qel_ipc_handle) {
        inside = true;
        // Time for a close that does not wait to come back.
        eventually([&] { return closed.load(); }, std::chrono::milliseconds(300));
        // If the close returned early, closed is set during the polling above and this stores
        // true. If the close waits for this call, the polling runs out after 300 ms and this
        // stores false.
        closed_inside = closed.load();
        left = true;
    };
    pair("closewait");
    send_to_client();
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    EXPECT_EQ(qel_ipc_close(&client_), 0u);
    // Set only after the close has returned, so the handler can see it only if the close did not
    // wait.
    closed = true;
    EXPECT_TRUE(left.load());
    ASSERT_TRUE(eventually([&] { return left.load(); }));  // before this test's data goes
    EXPECT_FALSE(closed_inside.load());
}

// A handler that closes its own channel is not waited for.
TEST_F(Ipc, AHandlerMayCloseItsOwnChannel) {
    // ~0u stands for "not closed yet", because 0 is the result hoped for.
    std::atomic<uint32_t> rc{~0u};
    // The handler closes its own copy of the handle, so client_ keeps the old value. The test then
    // expects a second close through client_ to be refused and zeroes it for TearDown.
    c_seen_.on_msg = [&](qel_ipc_handle h) { rc = qel_ipc_close(&h); };
    pair("closeself");
    send_to_client();
    ASSERT_TRUE(eventually([&] { return rc.load() != ~0u; }));
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(qel_ipc_close(&client_), QEL_IPC_E(22));
    client_ = 0;
}

TEST_F(Ipc, ServerSendsAreCheckedBeforeTheyLeave) {
    pair("srvsend");
    qel_ipc_msg_handle m = 0;
    // One message serves all the refused sends below: a send that fails leaves it with the caller,
    // who can try again and finally has to free it.
    ASSERT_EQ(qel_ipc_msg_alloc(server_, 16, &m, nullptr), 0u);
    qel_ipc_send_attr sa;
    qel_ipc_send_attr_init(&sa);
    EXPECT_EQ(qel_ipc_async_send(server_, nullptr, m), QEL_IPC_E(22));
    sa.dest_ep = 0;
    EXPECT_EQ(qel_ipc_async_send(server_, &sa, m), QEL_IPC_E(1));
    sa.dest_ep = 5;
    EXPECT_EQ(qel_ipc_async_send(server_, &sa, m), QEL_IPC_E(22));
    sa.dest_ep = 1;
    sa.priority = 1;
    EXPECT_EQ(qel_ipc_async_send(server_, &sa, m), QEL_IPC_E(22));
    EXPECT_EQ(qel_ipc_async_send(server_, &sa, m | 0x1ull << 40), QEL_IPC_E(22));  // another channel
    EXPECT_EQ(qel_ipc_msg_free(&m), 0u);
    uint32_t ids[4], n = 0;
    EXPECT_EQ(qel_ipc_ep_get_list(server_, ids, 100, &n), 0u);  // the capacity is clamped
    EXPECT_EQ(n, 1u);
    // The low 16 bits are the endpoint number used as dest_ep; the mask leaves out whatever the
    // upper bits hold.
    EXPECT_EQ(ids[0] & 0xffff, 1u);
    qel_ipc_app_id app{};
    EXPECT_EQ(qel_ipc_ep_get_app_id(server_, ids[0], &app), 0u);
    EXPECT_EQ(qel_ipc_ep_get_app_id(server_, 40, &app), QEL_IPC_E(22));
    EXPECT_EQ(qel_ipc_ep_get_list(client_, ids, 4, &n), QEL_IPC_E(1));
    uint32_t ev = 0, eh = 0;
    EXPECT_EQ(qel_ipc_get_connection_event(server_, &ev, &eh), QEL_IPC_AGAIN);  // outside a handler
}

TEST_F(Ipc, ASyncSendTimesOutAndItsLateReplyIsDisposed) {
    pair("late");
    // With the server keeping the request unanswered, the client's send can only end by its
    // timeout.
    s_seen_.keep();
    qel_ipc_msg_handle m = 0, reply = 7;
    ASSERT_EQ(qel_ipc_msg_alloc(client_, 16, &m, nullptr), 0u);
    qel_ipc_send_attr sa;
    qel_ipc_send_attr_init(&sa);
    sa.timeout_ms = 100;
    EXPECT_EQ(qel_ipc_sync_send(client_, &sa, m, &reply, nullptr), QEL_IPC_E(110));
    EXPECT_EQ(reply, 0u);
    qel_ipc_stats before{};
    ASSERT_EQ(qel_ipc_get_stats(client_, &before), 0u);
    // After the timeout one message still counts as used on the client's side. It goes back only
    // when the late reply comes in, which the polling at the end waits for.
    EXPECT_EQ(before.used, 1u);
    qel_ipc_msg_handle req;
    {
        std::lock_guard lock(s_seen_.mu);
        ASSERT_EQ(s_seen_.held.size(), 1u);
        req = s_seen_.held.front();
    }
    EXPECT_EQ(qel_ipc_reply(server_, nullptr, req, 3), 0u);
    ASSERT_TRUE(eventually([&] {
        qel_ipc_stats st{};
        return qel_ipc_get_stats(client_, &st) == 0 && st.used == 0;
    }));
}

TEST_F(Ipc, ASyncSendOnTheOnlyThreadOfItsQdmIsRefusedAtOnce) {
    qel_dm_handle qdm = 0;
    ASSERT_EQ(qel_dm_create(&qdm, "pool of one", QEL_DM_FLAG_PRIVATE), 0);
    qel_dm_threadpool_attr pa;
    qel_dm_threadpool_attr_init(&pa);
    // A single thread means that a job which blocks on it leaves no other thread in this QDM to
    // deliver the reply.
    pa.min_wait = pa.max_wait = pa.max_threads = 1;
    ASSERT_EQ(qel_dm_threadpool_create(qdm, 0, &pa, nullptr), 0);
    ASSERT_EQ(open(&server_, "alone", attr(QEL_IPC_ROLE_SERVER), &s_seen_), 0u);
    const qel_ipc_attr ca = attr(QEL_IPC_ROLE_CLIENT);
    ASSERT_EQ(qel_ipc_open(&client_, "alone", &ca, qdm, handler, &c_seen_), 0u);
    ASSERT_TRUE(eventually([&] { return (c_seen_.all() & QEL_IPC_EV_OPEN) != 0; }));
    std::atomic<uint32_t> rc{0};
    struct Job {
        static void run(qel_dm_handle, uint64_t arg, uint64_t h) {
            qel_ipc_msg_handle m = 0, reply = 0;
            qel_ipc_msg_alloc(uint32_t(h), 8, &m, nullptr);
            // The low bit is forced on so that even a result of 0 ends the wait for a non-zero rc.
            // The expected value therefore carries the same bit.
            reinterpret_cast<std::atomic<uint32_t> *>(arg)->store(
                qel_ipc_sync_send(uint32_t(h), nullptr, m, &reply, nullptr) | 1u);
            // The refused send did not take the message, so the job still owns it.
            qel_ipc_msg_free(&m);
        }
    };
    ASSERT_EQ(qel_dm_execute(qdm, Job::run, reinterpret_cast<uint64_t>(&rc), client_), 0);
    ASSERT_TRUE(eventually([&] { return rc.load() != 0; }));
    EXPECT_EQ(rc.load(), QEL_IPC_E(35) | 1u);
    // The client runs on qdm, so it is closed before qdm is destroyed instead of being left to
    // TearDown.
    EXPECT_EQ(qel_ipc_close(&client_), 0u);
    EXPECT_EQ(qel_dm_destroy(&qdm), 0);
}

// The pool table as an operator reads it.
TEST_F(Ipc, TheDumpPrintsThePoolTable) {
    pair("dump", [](qel_ipc_attr &a) { a.msg_count = 64; a.overflow_count = 8; a.appid = 0x42; });
    // Text already buffered would otherwise be written into the temporary file and spoil the
    // comparison.
    fflush(stdout);
    char path[] = "/tmp/ipcdumpXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const int saved = dup(1);
    dup2(fd, 1);
    // A non-fatal check, so that standard output is restored even when the dump fails.
    EXPECT_EQ(qel_ipc_dump(server_, 0), 0u);
    // The dump's text must leave the buffer while descriptor 1 still points at the file; after the
    // second dup2 it would go to the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text(4096, '\0');
    // Descriptor 1 shared its file offset with fd, which now stands at the end of the text, so the
    // read names offset 0 explicitly.
    text.resize(size_t(pread(fd, text.data(), text.size(), 0)));
    close(fd);
    unlink(path);
    const std::string pid = std::to_string(getpid());
    // Left-aligns the pid in its column: "1234" at width 7 gets three spaces, and a longer one
    // gets none. The comparison keeps the unsigned subtraction from wrapping.
    auto pad = [](std::string s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
    // The figures follow the attributes given to pair(): 64 messages less 8 for overflow, split
    // between 2 producers, give 28, seen both as the quota and under RSRVD. The application id
    // 0x42 is printed in hexadecimal without its prefix.
    const std::string want =
        "\n--- QEL IPC POOLS AND FLOW CONTROL ---\n"
        "     total_msg=64 ofp_pool=8 hw=19 lw=8\n"
        "     prod count=2 quota=28\n"
        "     EP#     PID       ST ALLOC RSRVD RESTR    SENT   RECV     LW    HW MSGINPUT  APPID\n"
        "     OFP             0     8\n"
        "     0     " + pad(pid, 7) + "     1     0    28     0       0       0     0     0       0       42\n"
        "     1     " + pad(pid, 7) + "     1     0    28     0       0       0     0     0       0       42\n";
    EXPECT_EQ(text, want);
    ErrorMark mark;
    EXPECT_EQ(qel_ipc_dump(0x12345, 0), QEL_IPC_E(22));
    EXPECT_EQ(mark.count("invalid handle ipch=0x12345"), 1u);
    EXPECT_EQ(qel_ipc_debug(9, "dump", 0), QEL_IPC_E(95));
    EXPECT_EQ(qel_ipc_debug(2, "nosuch", 0), QEL_IPC_E(2));
}

// A handler that sends synchronously: the reply cannot come through a
// handler call (this one holds it), so the endpoint-update job or the waiting
// thread itself hands it over; later messages still arrive, in order.
class NestedSync : public Ipc, public ::testing::WithParamInterface<int> {};

TEST_P(NestedSync, AHandlerMaySendSynchronously) {
    Loop three(GetParam());
    ASSERT_EQ(open(&server_, "nested", attr(QEL_IPC_ROLE_SERVER), &s_seen_), 0u);
    std::atomic<uint32_t> rc{0};
    std::atomic<int> requests{0};
    c_seen_.on_msg = [&](qel_ipc_handle h) {
        qel_ipc_msg_handle m = 0;
        uint32_t type = 0;
        while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
            qel_ipc_msg_free(&m);
            // Only the first request sends synchronously. The second is just counted, and shows
            // that delivery goes on after the nested send.
            if (requests.fetch_add(1) != 0) continue;
            qel_ipc_msg_handle q = 0, reply = 0;
            qel_ipc_msg_alloc(h, 8, &q, nullptr);
            // As the low bit is forced on, success is stored as 1, which keeps it apart from the
            // initial 0.
            rc.store(qel_ipc_sync_send(h, nullptr, q, &reply, nullptr) | 1u);
            qel_ipc_msg_free(&reply);
        }
    };
    s_seen_.on_msg = [&](qel_ipc_handle h) {
        qel_ipc_msg_handle m = 0;
        uint32_t type = 0;
        while (qel_ipc_receive(h, nullptr, &m, &type) == 0) qel_ipc_reply(h, nullptr, m, 0);
    };
    const qel_ipc_attr ca = attr(QEL_IPC_ROLE_CLIENT);
    ASSERT_EQ(qel_ipc_open(&client_, "nested", &ca, three.handle(), handler, &c_seen_), 0u);
    // Without this wait the sends below could find endpoint 1 not yet connected.
    ASSERT_TRUE(eventually([&] { return (s_seen_.all() & QEL_IPC_EV_EP_UPDATE) != 0; }));
    qel_ipc_send_attr sa;
    qel_ipc_send_attr_init(&sa);
    sa.dest_ep = 1;
    for (int i = 0; i < 2; ++i) {
        qel_ipc_msg_handle m = 0;
        ASSERT_EQ(qel_ipc_msg_alloc(server_, 8, &m, nullptr), 0u);
        ASSERT_EQ(qel_ipc_async_send(server_, &sa, m), 0u);
    }
    ASSERT_TRUE(eventually([&] { return rc.load() != 0 && requests.load() == 2; }));
    EXPECT_EQ(rc.load(), 1u);
    // The loop, rc and requests are locals that the client's handler depends on, so the client is
    // closed before they go out of scope.
    EXPECT_EQ(qel_ipc_close(&client_), 0u);
}

// One thread that waits for its own reply takes it itself; three share.
INSTANTIATE_TEST_SUITE_P(Ipc, NestedSync, ::testing::Values(1, 3));

// A reply reaches its synchronous sender while the client's only QDM thread
// is busy elsewhere: the sender takes it off the ring itself. A message that
// arrived with it waits for the handler, which gets it once the QDM is free.
TEST_F(Ipc, AReplyReachesItsSenderWhileTheQdmIsBusy) {
    // The server sends a message of its own ahead of each reply.
    s_seen_.on_msg = [](qel_ipc_handle h) {
        qel_ipc_msg_handle m = 0;
        uint32_t type = 0;
        while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
            qel_ipc_send_attr sa;
            qel_ipc_send_attr_init(&sa);
            sa.dest_ep = 1;
            qel_ipc_msg_handle first = 0;
            void *buf = nullptr;
            if (qel_ipc_msg_alloc(h, 8, &first, &buf) == 0) {
                // Six bytes include the terminating zero, which the client relies on when it reads
                // the buffer as a string.
                std::memcpy(buf, "ahead", 6);
                qel_ipc_async_send(h, &sa, first);
            }
            // Replying after the send puts the server's own message in front of the reply, so the
            // waiting sender has to get past it.
            qel_ipc_reply(h, nullptr, m, 0);
        }
    };
    std::vector<std::string> got;  // on the client's QDM thread only
    c_seen_.on_msg = [&](qel_ipc_handle h) {
        qel_ipc_msg_handle m = 0;
        uint32_t type = 0;
        while (qel_ipc_receive(h, nullptr, &m, &type) == 0) {
            void *buf = nullptr;
            uint32_t len = 0;
            qel_ipc_msg_get_buffer(m, &buf, &len);
            got.emplace_back(static_cast<const char *>(buf));
            qel_ipc_msg_free(&m);
        }
    };
    Loop one(1);
    ASSERT_EQ(open(&server_, "busy", attr(QEL_IPC_ROLE_SERVER), &s_seen_), 0u);
    const qel_ipc_attr ca = attr(QEL_IPC_ROLE_CLIENT);
    ASSERT_EQ(qel_ipc_open(&client_, "busy", &ca, one.handle(), handler, &c_seen_), 0u);
    ASSERT_TRUE(eventually([&] { return (c_seen_.all() & QEL_IPC_EV_OPEN) != 0; }));
    ASSERT_TRUE(eventually([&] { return (s_seen_.all() & QEL_IPC_EV_EP_UPDATE) != 0; }));

    qel::test::Latch busy, free;
    // post receives a pointer, so the function is a named local that lives until the job has run.
    std::function<void()> hold = [&] {
        busy.open();
        free.wait();
    };
    one.post(&hold);
    // The thread has to be inside the job before the sends start; otherwise it could still run the
    // handler and the test would prove nothing.
    ASSERT_TRUE(busy.wait());
    // The second round shows that a send still gets its reply while the first "ahead" message is
    // waiting for the handler.
    for (int i = 0; i < 2; ++i) {
        qel_ipc_msg_handle m = 0, reply = 0;
        ASSERT_EQ(qel_ipc_msg_alloc(client_, 8, &m, nullptr), 0u);
        qel_ipc_send_attr sa;
        qel_ipc_send_attr_init(&sa);
        sa.timeout_ms = 10000;
        EXPECT_EQ(qel_ipc_sync_send(client_, &sa, m, &reply, nullptr), 0u);
        EXPECT_EQ(qel_ipc_msg_free(&reply), 0u);
    }
    // Reading got directly is sound here because the one thread that writes it is parked in hold.
    EXPECT_TRUE(got.empty());  // no handler call meanwhile
    free.open();
    std::vector<std::string> now;
    ASSERT_TRUE(eventually([&] {
        // Once the thread is free, got is copied on that same thread, so the copy never overlaps
        // with a handler call that appends to it.
        one.run([&] { now = got; });
        return now.size() >= 2;
    }));
    EXPECT_EQ(now, (std::vector<std::string>{"ahead", "ahead"}));
    EXPECT_EQ(qel_ipc_close(&client_), 0u);
}

// The thread key of the connection events is made by the first open: a
// process that has no key left to give cannot open a channel.
TEST(IpcOpenKey, AnOpenWithoutAThreadKeyFails) {
    qel::test::Peer peer({"open-without-keys", "nokeys"});
    char want[16];
    // The peer prints its result in hexadecimal, so the expected code is formatted likewise and
    // compared as text.
    std::snprintf(want, sizeof want, "%x", QEL_IPC_E(EAGAIN));
    EXPECT_EQ(peer.line(), want);
    // The peer exits with 0 although its open failed: the failure is its reported result, and
    // other exit codes mean it never got that far.
    EXPECT_EQ(peer.wait(), 0);
    qel_ipc_cleanup("nokeys");
}

}  // namespace
