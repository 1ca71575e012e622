// Credit flow control: water marks, the split over producers, borrowing
// from the overflow pool, who gets woken when a flow reopens, counters that
// a peer corrupted or left half-changed, and a random run against a model.
#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ipc_ctx.h"
#include "ipc_test_util.h"
#include "trace_test_util.h"

namespace {

using qel::ipc::kEpActive;

// Nothing reads the pointer. The initialiser matters because it calls instance() during static
// initialisation, before any test body runs.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// What one context's two hooks were asked to do, in call order. Tests compare the whole vectors,
// so a repeated wakeup fails them just as a missing one does.
struct Wakeups {
    std::vector<uint32_t> local;
    std::vector<std::pair<uint32_t, uint32_t>> signals;  // endpoint, flags
};

// Records under the context that posts, since hook_arg points at that context's own Wakeups.
void post_local(qel_ipc_ctx *ctx, uint32_t events) {
    static_cast<Wakeups *>(ctx->hook_arg)->local.push_back(events);
}
// The ep argument is the target, while the list it lands in belongs to the sender. A signal from
// client 1 to the server is therefore found in wake_[1] with endpoint 0.
uint32_t signal_ep(qel_ipc_ctx *ctx, uint32_t ep, uint32_t flags) {
    static_cast<Wakeups *>(ctx->hook_arg)->signals.emplace_back(ep, flags);
    return 0;
}

// Substring match over the recorded error messages, so a test can name just the stable part of a
// message or the counters it cares about.
bool any_error(const char *text) {
    const auto errors = qel::test::error_messages();
    return std::any_of(errors.begin(), errors.end(),
                       [text](const std::string &e) { return e.find(text) != std::string::npos; });
}

// A control segment in memory shared with forked children, with a context
// per endpoint.
class Flow : public ::testing::Test {
protected:
    void SetUp() override {
        // Anonymous pages start zeroed, so counters, states and flags are 0 without a constructor
        // running. MAP_SHARED makes a forked child's writes visible to the parent, which a private
        // mapping would not do.
        void *p = mmap(nullptr, sizeof(qel_ipc_ctl), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        ctl_ = static_cast<qel_ipc_ctl *>(p);
        ASSERT_EQ(qel_init_shared_mutex(&ctl_->fc_mutex), 0);
        ctl_->chan_state = qel::ipc::kChanServerReady;
        ctl_->audit_level = 1;
        ctl_->high_pct = 70;
        ctl_->low_pct = 30;
        for (uint16_t e = 0; e < QEL_IPC_MAX_ENDPOINTS; ++e) {
            qel_ipc_ctx &c = ctx_[e];
            c = qel_ipc_ctx{};
            c.ctl = ctl_;
            c.role = e == 0 ? kIpcRoleServer : kIpcRoleClient;
            c.own_ep = e;
            c.post_local = post_local;
            c.signal_ep = signal_ep;
            // One record per context lets a test tell which caller was made to post or signal, not
            // just that somebody did.
            c.hook_arg = &wake_[e];
        }
        // Drops errors recorded by earlier tests, which any_error would otherwise find here.
        ASSERT_EQ(qel_dt_buffer_clear(qel::test::open_error_buffer()), 0);
    }
    void TearDown() override { munmap(ctl_, sizeof(qel_ipc_ctl)); }

    // A channel of msgs slots with clients 1..clients open.
    void channel(uint32_t msgs, uint16_t overflow, uint32_t clients, bool ext_cs = false) {
        ctl_->msg_count = msgs;
        ctl_->overflow_count = overflow;
        ctl_->ext_cs = ext_cs;
        ctl_->ep_count = QEL_IPC_MAX_ENDPOINTS;
        ctl_->ep[0].state = kEpActive;
        for (uint32_t e = 1; e <= clients; ++e) ctl_->ep[e].state = kEpActive;
        recalc();
    }
    // The recalculation runs with fc_mutex held by its caller, unlike the add and sub credit
    // calls, which tests make without the lock. A failed ASSERT here returns from this helper
    // only, not from the calling test.
    void recalc() {
        ASSERT_EQ(pthread_mutex_lock(&ctl_->fc_mutex), 0);
        qel_ipc_fc_recalc(&ctx_[0]);
        pthread_mutex_unlock(&ctl_->fc_mutex);
    }
    qel::ipc::EndpointRecord &ep(uint32_t e) { return ctl_->ep[e]; }

    qel_ipc_ctl *ctl_ = nullptr;
    qel_ipc_ctx ctx_[QEL_IPC_MAX_ENDPOINTS];
    Wakeups wake_[QEL_IPC_MAX_ENDPOINTS];
};

// Marks are percentages of the quota, rounded down: 70% of 65535 is 45874.5 and gives 45874. That
// row also needs a product of 4587450 on the way, far beyond 16 bits.
TEST_F(Flow, WaterMarks) {
    const struct {
        uint32_t n;
        uint8_t high, low;
        uint16_t hw, lw;
    } cases[] = {
        {40, 70, 30, 28, 12},
        {1, 70, 30, 1, 0},   // equal marks pulled apart
        {10, 50, 50, 6, 5},  // equal below the quota: hw moves up
        {1, 100, 100, 1, 0}, // equal at the quota: lw moves down
        {0, 70, 30, 0, 0},   // no slot to share
        {65535, 70, 30, 45874, 19660},
    };
    for (const auto &c : cases) {
        ctl_->high_pct = c.high;
        ctl_->low_pct = c.low;
        qel_ipc_fc_init_hlw(ctl_, c.n);
        EXPECT_EQ(ctl_->hw, c.hw) << c.n << " " << int(c.high) << "/" << int(c.low);
        EXPECT_EQ(ctl_->lw, c.lw) << c.n << " " << int(c.high) << "/" << int(c.low);
    }
}

// The quota is (msgs - overflow) / producers, and whatever the division leaves is added to the
// pool. For 100 slots and 3 clients that is 33 each with 1 left over. With no producer the quota
// is the full 128 - 8 = 120.
TEST_F(Flow, SplitOverProducers) {
    const struct {
        uint32_t msgs;
        uint16_t overflow;
        uint32_t clients;
        bool ext_cs;
        uint16_t producers, quota, overflow_quota, hw, lw;
    } cases[] = {
        {128, 8, 3, false, 3, 40, 8, 28, 12},
        {128, 0, 3, true, 4, 32, 0, 22, 9},
        {100, 0, 3, false, 3, 33, 1, 23, 9},  // the remainder joins the pool
        {8, 0, 31, true, 32, 0, 8, 0, 0},     // quota 0: both marks 0
        {128, 8, 0, false, 0, 120, 8, 84, 36},
    };
    for (const auto &c : cases) {
        // The cases share one segment, so clients and reserves of the previous row must go.
        // Otherwise the last row, with no clients, would still see the 31 opened before it.
        for (auto &e : ctl_->ep) e.state = e.reserved = 0;
        channel(c.msgs, c.overflow, c.clients, c.ext_cs);
        EXPECT_EQ(ctl_->producers, c.producers) << c.msgs << "/" << c.clients;
        EXPECT_EQ(ctl_->quota, c.quota) << c.msgs << "/" << c.clients;
        EXPECT_EQ(ctl_->overflow_quota, c.overflow_quota) << c.msgs << "/" << c.clients;
        EXPECT_EQ(ctl_->hw, c.hw) << c.msgs << "/" << c.clients;
        EXPECT_EQ(ctl_->lw, c.lw) << c.msgs << "/" << c.clients;
        EXPECT_EQ(ep(1).reserved, c.clients ? c.quota : 0u);
    }
    EXPECT_FALSE(any_error("sanity"));
}

// Quota 40 gives marks 28 and 12, both compared with the credits in use. The 28th credit closes
// the flow; it stays closed until 16 returns bring use down to 12. The gap keeps a producer near
// one mark from toggling the flow on each message.
TEST_F(Flow, CloseAtHighWaterOpenAtLowWater) {
    channel(128, 8, 3);
    for (int i = 1; i <= 28; ++i) {
        ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[1]), 0u);
        EXPECT_EQ(ep(1).flow_closed, i == 28 ? 1 : 0) << i;
    }
    EXPECT_EQ(ep(1).reserved, 12u);
    EXPECT_EQ(wake_[1].local, std::vector<uint32_t>{QEL_IPC_EV_FLOW_CLOSED});
    EXPECT_EQ(ep(1).hw_events, 1u);
    for (int i = 1; i <= 16; ++i) {
        ASSERT_EQ(qel_ipc_fc_add_credit(&ctx_[1], 1), 0u);
        EXPECT_EQ(ep(1).flow_closed, i == 16 ? 0 : 1) << i;  // open again at reserve 28
    }
    EXPECT_EQ((wake_[1].local), (std::vector<uint32_t>{QEL_IPC_EV_FLOW_CLOSED, QEL_IPC_EV_FLOW_OPEN}));
    EXPECT_EQ(ep(1).lw_events, 1u);
}

TEST_F(Flow, BorrowFromTheOverflowPoolThenRefuse) {
    channel(128, 8, 3);
    // 40 credits come from the endpoint's own reserve and the next 8 from the pool, so the 49th is
    // refused and leaves the use count at 48.
    for (int i = 1; i <= 48; ++i) ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[1]), 0u) << i;
    EXPECT_EQ(ctl_->overflow_used, 8u);
    EXPECT_EQ(qel_ipc_fc_sub_credit(&ctx_[1]), QEL_IPC_E(12));
    EXPECT_EQ(ep(1).used, 48u);
    EXPECT_TRUE(any_error("qel_ipc_fc_sub_credit: [1] flow closed rsv=0 ofp=8 alloc=48"));
    ASSERT_EQ(qel_ipc_fc_add_credit(&ctx_[1], 1), 0u);  // a borrowed slot goes back to the pool
    EXPECT_EQ(ctl_->overflow_used, 7u);
    EXPECT_EQ(ep(1).reserved, 0u);
    EXPECT_FALSE(any_error("sanity"));
}

TEST_F(Flow, ShrunkQuotaCountsAgainstThePool) {
    channel(128, 8, 2);  // quota 60
    for (int i = 0; i < 50; ++i) ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[1]), 0u);
    // Client 1 now holds 50 against a quota of 40, an excess of 10. The pool covers 8, and the
    // other 2 come out of client 2's reserve, 40 - 2 = 38. The total still matches the ring: 50 +
    // 38 + 40 = 128.
    ep(3).state = kEpActive;  // a third client opens: quota 40
    recalc();
    EXPECT_EQ(ctl_->quota, 40u);
    EXPECT_EQ(ep(1).reserved, 0u);
    EXPECT_EQ(ctl_->overflow_used, 8u);
    EXPECT_EQ(ep(2).reserved, 38u) << "the excess beyond the pool comes out of the reserves";
    EXPECT_EQ(ep(3).reserved, 40u);
    // The pool is over-committed: a returned credit goes to the first
    // endpoint under its quota.
    ASSERT_EQ(qel_ipc_fc_add_credit(&ctx_[1], 1), 0u);
    EXPECT_EQ(ep(2).reserved, 39u);
    EXPECT_EQ(ctl_->overflow_used, 8u);
    ep(3).state = 0;  // it closes again: quota 60, nothing borrowed
    recalc();
    // 60 - 49 = 11: with the larger quota, client 1 is no longer over it.
    EXPECT_EQ(ep(1).reserved, 11u);
    EXPECT_EQ(ctl_->overflow_used, 0u);
    EXPECT_FALSE(any_error("sanity"));
}

TEST_F(Flow, WhoIsWokenWhenAFlowReopens) {
    channel(128, 8, 3);
    for (int i = 0; i < 28; ++i) ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[2]), 0u);
    ASSERT_EQ(ep(2).flow_closed, 1);
    // A client frees client 2's messages: it may not clear another client's
    // flag, and asks the server to broadcast.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(qel_ipc_fc_add_credit(&ctx_[1], 2), 0u);
    EXPECT_EQ(ep(2).flow_closed, 1);
    EXPECT_EQ((wake_[1].signals), (std::vector<std::pair<uint32_t, uint32_t>>{{0, QEL_IPC_SIG_FLOW_BCAST}}));
    // Client 2 re-evaluates on the broadcast.
    ASSERT_EQ(pthread_mutex_lock(&ctl_->fc_mutex), 0);
    // Called with fc_mutex held. The first call reports the reopening and clears the closed state,
    // so the second has nothing to report.
    EXPECT_EQ(qel_ipc_fc_get_flags(&ctx_[2]), QEL_IPC_EV_FLOW_OPEN);
    EXPECT_EQ(qel_ipc_fc_get_flags(&ctx_[2]), 0u);
    pthread_mutex_unlock(&ctl_->fc_mutex);
    // Closed again; this time the server frees: flag cleared, low water sent.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[2]), 0u);
    ASSERT_EQ(ep(2).flow_closed, 1);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(qel_ipc_fc_add_credit(&ctx_[0], 2), 0u);
    EXPECT_EQ(ep(2).flow_closed, 0);
    EXPECT_EQ((wake_[0].signals), (std::vector<std::pair<uint32_t, uint32_t>>{{2, QEL_IPC_SIG_LOW_WATER}}));
    // A closing channel posts nothing to its own handler.
    for (int i = 0; i < 28; ++i) ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[3]), 0u);
    ctx_[3].closing = 1;
    // Discards the event posted when the flow closed, so that anything found afterwards comes from
    // the returns.
    wake_[3].local.clear();
    for (int i = 0; i < 16; ++i) ASSERT_EQ(qel_ipc_fc_add_credit(&ctx_[3], 3), 0u);
    EXPECT_TRUE(wake_[3].local.empty());
}

TEST_F(Flow, CorruptCountersAreRecordedNotFatal) {
    channel(128, 8, 3);
    EXPECT_EQ(qel_ipc_fc_add_credit(&ctx_[1], 2), QEL_IPC_E(22));  // nothing in use
    EXPECT_TRUE(any_error("alloc_count=0, credited_ep=2, rsv=40, quota=40"));
    // The first index past the end of the endpoint table must be refused, not used.
    EXPECT_EQ(qel_ipc_fc_add_credit(&ctx_[1], QEL_IPC_MAX_ENDPOINTS), QEL_IPC_E(22));
    // Borrowed without the pool saying so.
    ep(1).used = 45;
    ep(1).reserved = 0;
    ctl_->overflow_used = 0;
    EXPECT_EQ(qel_ipc_fc_add_credit(&ctx_[1], 1), QEL_IPC_E(22));
    EXPECT_TRUE(any_error("ofp_used=0. credited_ep=1"));
    EXPECT_EQ(ep(1).used, 45u) << "the credit was dropped";
}

TEST_F(Flow, HolderKilledMidChangeIsRecounted) {
    qel_ring *r0 = nullptr, *r1 = nullptr;
    ASSERT_EQ(qel_ring_open("fc.0", 0, 128, 32, nullptr, &r0), 0u);
    ASSERT_EQ(qel_ring_open("fc.1", 1, 128, 32, r0, &r1), 0u);
    for (auto &c : ctx_) c.ring0 = r0;
    channel(128, 8, 3);
    qel_ring_msg *m = nullptr;
    for (int i = 0; i < 5; ++i) {
        // Each credit is paired with a real message allocated from client 1's ring, because the
        // recount needs messages to count. They stay allocated until the rings are closed.
        ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[1]), 0u);
        ASSERT_EQ(qel_ring_msg_alloc(r1, &m), 0u);
    }
    const pid_t child = fork();
    if (child == 0) {
        pthread_mutex_lock(&ctl_->fc_mutex);
        ctl_->ep[1].used = 999;  // half-way through some change
        // Exits with the mutex still locked. _exit also keeps the child from running the parent's
        // exit handlers.
        _exit(0);
    }
    ASSERT_EQ(qel::test::wait_status(child), 0);
    // A different endpoint makes the next call, so recovery cannot depend on the damaged one
    // coming back. It must take over the dead owner's lock and replace 999 with the 5 messages
    // really held, leaving 40 - 5 = 35 in reserve.
    ASSERT_EQ(qel_ipc_fc_sub_credit(&ctx_[2]), 0u);
    EXPECT_EQ(ep(1).used, 5u);
    EXPECT_EQ(ep(1).reserved, 35u);
    EXPECT_TRUE(any_error("flow control recounted after its holder died"));
    EXPECT_FALSE(any_error("sanity"));
    qel_ring_close(&r1);
    qel_ring_close(&r0);
    qel_ring_destroy("fc.1");
    qel_ring_destroy("fc.0");
}

// The model is just held[], the credits each endpoint has out. The fixed seed makes a failing step
// number repeatable.
TEST_F(Flow, RandomRunKeepsTheInvariant) {
    channel(256, 16, 4, true);
    std::mt19937 rng(2024);
    uint32_t held[QEL_IPC_MAX_ENDPOINTS] = {};
    for (int step = 0; step < 20000; ++step) {
        const uint32_t e = rng() % 5;  // server (ext_cs) and clients 1..4
        switch (rng() % 7) {
        case 0:
        case 1:
        case 2: {
            // Both values are read before the call, which changes them. A credit must be granted
            // exactly when the reserve or the pool has one left.
            const uint32_t reserved = ep(e).reserved;
            const bool pool = ctl_->overflow_used < ctl_->overflow_quota;
            const uint32_t rc = qel_ipc_fc_sub_credit(&ctx_[e]);
            ASSERT_EQ(rc, reserved > 0 || pool ? 0u : QEL_IPC_E(12)) << "step " << step;
            if (rc == 0) ++held[e];
            break;
        }
        case 3:
        case 4:
        case 5:
            if (held[e] != 0) {
                // The returning context is picked independently of the owner, so returns through
                // the owner, another client and the server are all mixed.
                ASSERT_EQ(qel_ipc_fc_add_credit(&ctx_[rng() % 5], e), 0u) << "step " << step;
                --held[e];
            }
            break;
        case 6: {
            // Endpoints 5 to 7 never take credits, since e stays below 5. Toggling them moves the
            // quota between 240 / 5 = 48 and 240 / 8 = 30 while the others hold credits, so
            // endpoints can suddenly find themselves over quota.
            const uint32_t c = 5 + rng() % 3;  // clients come and go when they hold nothing
            ep(c).state = ep(c).state ? 0 : kEpActive;
            recalc();
            break;
        }
        }
        ASSERT_EQ(ep(e).used, held[e]) << "step " << step;
        ASSERT_LE(ctl_->overflow_used, ctl_->overflow_quota) << "step " << step;
    }
    EXPECT_FALSE(any_error("Failed flow control sanity check"));
}

}  // namespace
