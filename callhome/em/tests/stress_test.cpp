// Registrations, timers and multi events added and removed from many
// threads while their timers expire and events are matched (run under ASan
// and TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "em/multi_event.h"
#include "em_test_util.h"
#include "test_support.h"

namespace wob::test {
namespace {

// Six threads of 150 rounds make 900 rounds; each asks for four single registrations and one group
// built on two of them.
constexpr int kThreads = 6;
constexpr int kRounds = 150;

// Runs on each worker thread. The member names carry the thread number, m0 and m0b for thread 0,
// so a thread's events name its own members. The shared flag only ever turns true and is read
// after the join.
void churn(int t, std::atomic<bool> &failed) {
    const std::string member = "m" + std::to_string(t);
    for (int i = 0; i < kRounds; ++i) {
        // A time already past: it expires at once, racing with the removal.
        const ch_event_spec past = spec("ch_em_timer", "absolute", 1, 0, "1000");
        const ch_event_spec dog = spec("ch_em_timer", "watchdog", 1, 0, "1");
        const uint32_t a = ch_em_mgr_reg_event(&past, CH_EM_SUBSCRIBER_DS, "abs");
        const uint32_t w = ch_em_mgr_reg_event(&dog, CH_EM_SUBSCRIBER_DS, "wd");

        // A multi event whose 1 ms period and delay run while it is removed.
        const ch_event_spec sa = spec("environment", member.c_str());
        const ch_event_spec sb = spec("environment", (member + "b").c_str());
        const uint32_t ma = ch_em_mgr_reg_event(&sa, CH_EM_SUBSCRIBER_DS_MULTI, "DS");
        const uint32_t mb = ch_em_mgr_reg_event(&sb, CH_EM_SUBSCRIBER_DS_MULTI, "DS");
        ds_corr_entry_t ea{}, eb{};
        ea.event_id = ma;
        ea.threshold = 1;
        eb.event_id = mb;
        eb.oper = (i % 2) ? DS_CORR_OPER_AND : DS_CORR_OPER_OR;
        eb.threshold = 1;
        ds_multi_event_spec_t ms{};
        qel_queue_init(&ms.corr_queue, 0);
        qel_queue_enqueue(&ms.corr_queue, &ea);
        qel_queue_enqueue(&ms.corr_queue, &eb);
        ms.occurs = 1;
        ms.period = 1;
        // Together with the AND/OR choice the pattern repeats every six rounds: round 0 is OR with
        // delay 1, round 1 AND with 0, round 3 AND with 1.
        ms.delay = (i % 3 == 0) ? 1 : 0;
        const uint32_t g = ch_em_mgr_reg_multi_event(&ms);
        if (a == 0 || w == 0 || ma == 0 || mb == 0 || g == 0) failed = true;

        const ch_event ev_a = event("environment", member.c_str());
        const ch_event ev_b = event("environment", (member + "b").c_str());
        ch_em_publish_event(&ev_a);
        ch_em_mgr_filter_event(&ev_a);
        ch_em_publish_event(&ev_b);
        if (i % 4 == 0) std::this_thread::yield();
        ch_em_mgr_unreg_event(a);
        ch_em_mgr_unreg_event(w);
        // ma and mb are not removed by id, so the zero registrations expected at the end need the
        // group's removal to take its members along.
        ch_em_mgr_unreg_multi_event(g);
    }
}

TEST(EmStress, AddAndRemoveWhileExpiring) {
    // Callbacks may still run after the join, so their count must reach zero before the lists are
    // read. n starts at 1, so a zero must come from the call. The thread name counted has 15
    // characters, as many as the kernel keeps.
    EXPECT_IN_CHILD({
        start_em();
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(churn, t, std::ref(failed));
        for (std::thread &t : threads) t.join();
        EXPECT_FALSE(failed.load());
        ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
        ch_em_reg_event_info *regs = nullptr;
        uint32_t n = 1;
        ASSERT_EQ(ch_em_mgr_get_reg_events(&regs, &n), 0);
        EXPECT_EQ(n, 0u);
        ch_em_multi_event_info *multis = nullptr;
        ASSERT_EQ(ch_em_mgr_get_reg_multi_events(&multis, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_LE(count_threads("Call home event"), size_t(CH_EM_CB_THREAD_LIMIT));
    });
}

}  // namespace
}  // namespace wob::test
