#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>
#include <qel/qel_ppm.h>
#include <qel/qel_time.h>
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "shm_root.h"
#include "time_math.h"

namespace {

using namespace std::chrono_literals;
namespace tsm = qel::tsm;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::Loop;

// ---- Process set-up: shared memory, records, the flag's sink --------------

std::mutex g_sink_mu;
std::vector<std::string> g_sink_lines;

int capture_sink(void *, const char *, const char *format, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    std::lock_guard lock(g_sink_mu);
    g_sink_lines.emplace_back(text);
    return 0;
}

// Every segment lives under a root of this process (set up first, removed
// last).
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// The info records are admitted (level 6) and their copies through the debug
// flag are kept here instead of going to syslog.
class DebugEnv : public ::testing::Environment {
public:
    void SetUp() override {
        qel_ppm_set_integer(QEL_MGD_TIMER_TRACE_SIZE_KEY, 1 << 20);
        qel_dt_register_log_callback(capture_sink, nullptr);
        ASSERT_EQ(qel_mgd_timer_init_debug(), 0);
        ASSERT_NE(qel_mgd_timer_buff_info, nullptr);
        ASSERT_EQ(qel_dt_buffer_set_level(qel_mgd_timer_buff_info, QEL_DT_LEVEL_INFO), 0);
        // Opens the process's error buffer, so that cases can clear it.
        qel_mgd_timer_leaf_stop(nullptr);
    }
    void TearDown() override { qel_dt_deregister_log_callback(); }
};
[[maybe_unused]] auto *const debug_env = ::testing::AddGlobalTestEnvironment(new DebugEnv);

std::string ptr_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The records a trace buffer receives from construction on.
class Records {
public:
    explicit Records(const char *buffer) : name_(buffer) {
        qel_dt_buffer *b = nullptr;
        if (qel_dt_buffer_open(&b, name_) == 0) {
            qel_dt_buffer_clear(b);
            qel_dt_buffer_close(&b);
        }
    }
    std::vector<std::string> lines() const { return qel::test::buffer_lines(name_); }
    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    const char *name_;
};

Records errors() { return Records(QEL_DT_ERROR_BUFFER); }
Records infos() { return Records(QEL_MGD_TIMER_BUFFER); }

// What expiry handlers saw: the leaf contexts, in firing order.
struct Recorder {
    std::mutex mu;
    std::vector<uintptr_t> fired;
    void add(uintptr_t v) {
        std::lock_guard lock(mu);
        fired.push_back(v);
    }
    std::vector<uintptr_t> snapshot() {
        std::lock_guard lock(mu);
        return fired;
    }
    size_t size() {
        std::lock_guard lock(mu);
        return fired.size();
    }
};

// Handler that records the leaf's context in the tree's recorder.
void record(qel_mgd_timer *tree, qel_mgd_timer *, void *context) {
    static_cast<Recorder *>(qel_mgd_timer_tree_get_context(tree))
        ->add(reinterpret_cast<uintptr_t>(context));
}

void *ctx(uintptr_t v) { return reinterpret_cast<void *>(v); }

qel_mgd_timer_tree *tree_rec(qel_mgd_timer *t) { return reinterpret_cast<qel_mgd_timer_tree *>(t); }
qel_mgd_timer *&first_child(qel_mgd_timer *branch) {
    if (branch->kind & QEL_MGD_TIMER_KIND_TREE) return tree_rec(branch)->first;
    return reinterpret_cast<qel_mgd_timer_parent *>(branch)->first;
}

timespec mono() {
    timespec t{};
    qel_time_get_timespec(&t);
    return t;
}

int64_t ns_between(const timespec &a, const timespec &b) {
    const timespec d = tsm::sub(b, a);
    return d.tv_sec * tsm::kNsPerSec + d.tv_nsec;
}

// A tree freed at the end of the case (with its leaves, when they were
// allocated from it).
struct Tree {
    qel_mgd_timer *t = qel_mgd_timer_tree_alloc();
    std::vector<qel_mgd_timer *> leaves;
    ~Tree() {
        for (auto *&l : leaves) qel_mgd_timer_leaf_free(&l);
        if (t != nullptr) qel_mgd_timer_tree_free(&t);
    }
    qel_mgd_timer *leaf(uintptr_t context, qel_mgd_timer *parent = nullptr) {
        leaves.push_back(qel_mgd_timer_leaf_alloc(t, parent, 0, ctx(context)));
        return leaves.back();
    }
};

// ---- The sorted lists, without a dispatch manager -------------------------

// Checks every invariant of the tree's lists against the nodes' own state.
// The result is empty when all hold.
std::string check_tree(qel_mgd_timer *tree, const std::vector<qel_mgd_timer *> &branches,
                       const std::vector<qel_mgd_timer *> &leaves) {
    std::vector<qel_mgd_timer *> all = branches;
    all.push_back(tree);
    for (qel_mgd_timer *b : all) {
        size_t running_children = 0;
        for (qel_mgd_timer *n : branches)
            running_children += n->parent == b && tsm::is_zero(n->expiry) == false;
        for (qel_mgd_timer *n : leaves)
            running_children += n->parent == b && tsm::is_zero(n->expiry) == false;
        qel_mgd_timer *first = first_child(b);
        size_t listed = 0;
        qel_mgd_timer *last = nullptr;
        for (qel_mgd_timer *c = first; c != nullptr; c = c->next, ++listed) {
            if (c->parent != b) return "a child listed under another parent";
            if (tsm::is_zero(c->expiry)) return "a stopped child is listed";
            if (last != nullptr && tsm::compare(last->expiry, c->expiry) > 0)
                return "children out of expiry order";
            if (last != nullptr && c->prev != last) return "broken earlier-sibling link";
            last = c;
            if (listed > leaves.size() + branches.size()) return "cycle in a list";
        }
        if (listed != running_children) return "running children missing from the list";
        if (first != nullptr && first->prev != last) return "first child does not point to last";
        if ((first != nullptr) == tsm::is_zero(b->expiry)) return "branch runs without children";
        if (first != nullptr && tsm::compare(b->expiry, first->expiry) != 0)
            return "branch expiry is not its first child's";
    }
    for (qel_mgd_timer *n : leaves)
        if (tsm::is_zero(n->expiry) && (n->prev != nullptr || n->next != nullptr))
            return "a stopped leaf keeps its links";
    // The earliest running leaf is the tree's first running one.
    qel_mgd_timer *min = nullptr;
    for (qel_mgd_timer *n : leaves)
        if (!tsm::is_zero(n->expiry) && (min == nullptr || tsm::compare(n->expiry, min->expiry) < 0))
            min = n;
    qel_mgd_timer *first = nullptr;
    const int rc = qel_mgd_timer_tree_first_running(tree, &first);
    if (min == nullptr ? rc != 2 : (rc != 0 || first != min)) return "wrong earliest leaf";
    return "";
}

// Random starts, restarts (earlier and later), updates and stops on leaves
// under the tree and two levels of parents keep every list sorted and every
// branch's expiry its earliest leaf's; an update adds exactly to the expiry.
TEST(MgdTimerLists, RandomOperationsKeepEveryInvariant) {
    Tree tree;
    qel_mgd_timer *p1 = qel_mgd_timer_parent_alloc(tree.t, nullptr);
    qel_mgd_timer *p2 = qel_mgd_timer_parent_alloc(tree.t, p1);
    qel_mgd_timer *p3 = qel_mgd_timer_parent_alloc(tree.t, nullptr);
    ASSERT_NE(p2, nullptr);
    ASSERT_NE(p3, nullptr);
    std::vector<qel_mgd_timer *> branches{p1, p2, p3};
    qel_mgd_timer *homes[] = {nullptr, p1, p2, p3};
    for (int i = 0; i < 24; ++i) ASSERT_NE(tree.leaf(uintptr_t(i), homes[i % 4]), nullptr);

    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
        qel_mgd_timer *leaf = tree.leaves[rng() % tree.leaves.size()];
        const uint32_t op = rng() % 10;
        if (op < 5) {
            const uint64_t ms = 1000 + rng() % 1000000;
            const timespec before = mono();
            ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, ms), 0);
            const timespec after = mono();
            const timespec d = tsm::make(int64_t(ms / 1000), int64_t(ms % 1000) * tsm::kNsPerMs);
            ASSERT_GE(tsm::compare(leaf->expiry, tsm::add(before, d)), 0);
            ASSERT_LE(tsm::compare(leaf->expiry, tsm::add(after, d)), 0);
        } else if (op < 7 && !tsm::is_zero(leaf->expiry)) {
            const uint64_t ms = 1 + rng() % 5000;
            const timespec old = leaf->expiry;
            ASSERT_EQ(qel_mgd_timer_leaf_update(leaf, ms), 0);
            ASSERT_EQ(tsm::compare(leaf->expiry,
                                   tsm::add(old, tsm::make(int64_t(ms / 1000),
                                                           int64_t(ms % 1000) * tsm::kNsPerMs))),
                      0);
        } else if (op < 9) {
            ASSERT_EQ(qel_mgd_timer_leaf_stop(leaf), 0);
        } else if (rng() % 8 == 0) {
            qel_mgd_timer *b = branches[rng() % branches.size()];
            ASSERT_EQ(qel_mgd_timer_parent_stop(b), 0);
        }
        const std::string broken = check_tree(tree.t, branches, tree.leaves);
        ASSERT_EQ(broken, "") << "after step " << step;
    }
    ASSERT_EQ(qel_mgd_timer_tree_stop(tree.t), 0);
    EXPECT_FALSE(qel_mgd_timer_tree_running(tree.t));
    EXPECT_EQ(check_tree(tree.t, branches, tree.leaves), "");
    for (auto *&l : tree.leaves) ASSERT_EQ(qel_mgd_timer_leaf_free(&l), 0);
    tree.leaves.clear();
    for (qel_mgd_timer *b : {p2, p1, p3}) ASSERT_EQ(qel_mgd_timer_parent_free(&b), 0);
}

TEST(MgdTimerLists, ParentRunsWithItsEarlierLeaf) {
    Tree tree;
    qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(tree.t, nullptr);
    qel_mgd_timer *early = tree.leaf(1, parent);
    qel_mgd_timer *late = tree.leaf(2, parent);
    ASSERT_EQ(qel_mgd_timer_leaf_start(late, 20000), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(early, 10000), 0);
    EXPECT_TRUE(qel_mgd_timer_parent_running(parent));
    EXPECT_EQ(tsm::compare(parent->expiry, early->expiry), 0);
    EXPECT_EQ(tsm::compare(tree.t->expiry, early->expiry), 0);

    ASSERT_EQ(qel_mgd_timer_leaf_stop(early), 0);
    EXPECT_EQ(tsm::compare(parent->expiry, late->expiry), 0);
    EXPECT_EQ(tsm::compare(tree.t->expiry, late->expiry), 0);
    timespec left{};
    EXPECT_TRUE(qel_mgd_timer_parent_remaining(parent, &left));
    EXPECT_GT(left.tv_sec, 10);
    EXPECT_EQ(qel_mgd_timer_parent_get_tree(parent), tree.t);

    ASSERT_EQ(qel_mgd_timer_leaf_stop(late), 0);
    EXPECT_FALSE(qel_mgd_timer_parent_running(parent));
    EXPECT_FALSE(qel_mgd_timer_tree_running(tree.t));
    EXPECT_FALSE(qel_mgd_timer_parent_remaining(parent, &left));
    for (auto *&l : tree.leaves) qel_mgd_timer_leaf_free(&l);
    tree.leaves.clear();
    EXPECT_EQ(qel_mgd_timer_parent_free(&parent), 0);
    EXPECT_EQ(parent, nullptr);
}

// Walking the running siblings: leaves come out in the first output,
// parents in the second; the end is 2, a missing output 22.
TEST(MgdTimerLists, NextRunningSeparatesLeavesAndParents) {
    Tree tree;
    qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(tree.t, nullptr);
    qel_mgd_timer *a = tree.leaf(1);
    qel_mgd_timer *b = tree.leaf(2, parent);
    qel_mgd_timer *c = tree.leaf(3);
    qel_mgd_timer *out = nullptr;
    EXPECT_EQ(qel_mgd_timer_tree_first_running(tree.t, &out), 2);
    EXPECT_EQ(qel_mgd_timer_tree_first_running(tree.t, nullptr), 22);
    ASSERT_EQ(qel_mgd_timer_leaf_start(a, 10000), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(b, 20000), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(c, 30000), 0);

    ASSERT_EQ(qel_mgd_timer_tree_first_running(tree.t, &out), 0);
    EXPECT_EQ(out, a);
    qel_mgd_timer *leaf = nullptr;
    qel_mgd_timer *branch = nullptr;
    EXPECT_EQ(qel_mgd_timer_tree_next_running(a, &leaf, nullptr), 22);  // next is a parent
    ASSERT_EQ(qel_mgd_timer_tree_next_running(a, &leaf, &branch), 0);
    EXPECT_EQ(branch, parent);
    EXPECT_EQ(leaf, nullptr);
    ASSERT_EQ(qel_mgd_timer_tree_next_running(parent, &leaf, &branch), 0);
    EXPECT_EQ(leaf, c);
    EXPECT_EQ(qel_mgd_timer_tree_next_running(c, &leaf, &branch), 2);
    EXPECT_EQ(qel_mgd_timer_tree_next_running(b, &leaf, &branch), 2);  // alone under its parent
    EXPECT_EQ(qel_mgd_timer_tree_first_expired(tree.t), nullptr);
    for (auto *&l : tree.leaves) qel_mgd_timer_leaf_free(&l);
    tree.leaves.clear();
    qel_mgd_timer_parent_free(&parent);
}

// The start family: 0 ms counts as 1 ms; jitter makes a delay up to the
// percentage earlier; an update adds to a running leaf's expiry and counts
// from now for a stopped one (whose 0/0 would put it long in the past).
TEST(MgdTimerLists, StartKinds) {
    Tree tree;
    qel_mgd_timer *leaf = tree.leaf(1);
    Records info = infos();

    timespec before = mono();
    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 0), 0);
    timespec after = mono();
    EXPECT_TRUE(qel_mgd_timer_leaf_running(leaf));
    EXPECT_GE(ns_between(before, leaf->expiry), tsm::kNsPerMs);
    EXPECT_LE(ns_between(after, leaf->expiry), tsm::kNsPerMs);
    EXPECT_EQ(info.count("QEL-MTMR-INFO: leaf (" + ptr_text(leaf) + ") started for 1 msecs"), 1u);

    for (int i = 0; i < 50; ++i) {
        before = mono();
        ASSERT_EQ(qel_mgd_timer_leaf_start_jittered(leaf, 1000, 10), 0);
        after = mono();
        EXPECT_GE(ns_between(before, leaf->expiry), 900 * tsm::kNsPerMs);
        EXPECT_LE(ns_between(after, leaf->expiry), 1000 * tsm::kNsPerMs);
    }

    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 1000), 0);
    const timespec started = leaf->expiry;
    ASSERT_EQ(qel_mgd_timer_leaf_update(leaf, 500), 0);
    EXPECT_EQ(ns_between(started, leaf->expiry), 500 * tsm::kNsPerMs);
    for (int i = 0; i < 50; ++i) {
        const timespec old = leaf->expiry;
        ASSERT_EQ(qel_mgd_timer_leaf_update_jittered(leaf, 1000, 20), 0);
        EXPECT_GE(ns_between(old, leaf->expiry), 800 * tsm::kNsPerMs);
        EXPECT_LE(ns_between(old, leaf->expiry), 1000 * tsm::kNsPerMs);
    }

    ASSERT_EQ(qel_mgd_timer_leaf_stop(leaf), 0);
    EXPECT_EQ(qel_mgd_timer_leaf_remaining(leaf), 0u);
    before = mono();
    ASSERT_EQ(qel_mgd_timer_leaf_update(leaf, 700), 0);
    EXPECT_GE(ns_between(before, leaf->expiry), 700 * tsm::kNsPerMs);
    EXPECT_TRUE(qel_mgd_timer_leaf_running_and_sleeping(leaf));
    EXPECT_FALSE(qel_mgd_timer_leaf_expired(leaf));
    const uint64_t left = qel_mgd_timer_leaf_remaining(leaf);
    EXPECT_GT(left, 600u);
    EXPECT_LE(left, 700u);
}

// A wall-clock time is converted to a monotonic expiry once: a later change
// of the wall clock does not move the leaf, and reading the expiry back as
// wall-clock time shows the change.
TEST(MgdTimerLists, WallClockConversions) {
    Tree tree;
    qel_mgd_timer *leaf = tree.leaf(1);
    timespec wall{};
    qel_time_get_timespec_realtime(&wall);
    const timespec when = tsm::add(wall, tsm::make(10, 0));
    ASSERT_EQ(qel_mgd_timer_leaf_set_exptime(leaf, &when), 0);
    uint64_t left = qel_mgd_timer_leaf_remaining(leaf);
    EXPECT_GT(left, 9000u);
    EXPECT_LE(left, 10000u);
    timespec back{};
    ASSERT_EQ(qel_mgd_timer_leaf_get_exptime(leaf, &back), 0);
    EXPECT_LT(std::llabs(ns_between(when, back)), 100 * tsm::kNsPerMs);

    clock_set_time(5);  // the next wall-clock reading jumps 5 s ahead
    left = qel_mgd_timer_leaf_remaining(leaf);
    EXPECT_GT(left, 9000u);
    ASSERT_EQ(qel_mgd_timer_leaf_get_exptime(leaf, &back), 0);
    EXPECT_LT(std::llabs(ns_between(tsm::add(when, tsm::make(5, 0)), back)), 100 * tsm::kNsPerMs);

    // A time in the past makes the leaf due at once.
    const timespec past = tsm::sub(wall, tsm::make(3600, 0));
    ASSERT_EQ(qel_mgd_timer_leaf_set_exptime(leaf, &past), 0);
    EXPECT_TRUE(qel_mgd_timer_leaf_expired(leaf));
    EXPECT_EQ(qel_mgd_timer_tree_first_expired(tree.t), leaf);
    EXPECT_TRUE(qel_mgd_timer_tree_expired(tree.t));

    ASSERT_EQ(qel_mgd_timer_leaf_stop(leaf), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_get_exptime(leaf, &back), 0);
    EXPECT_TRUE(tsm::is_zero(back));
}

// Nodes in the caller's storage: init zeroes it, uninit leaves it reusable.
TEST(MgdTimerLists, CallerStorage) {
    qel_mgd_timer_tree tree;
    qel_mgd_timer_parent parent;
    qel_mgd_timer_leaf leaf;
    std::memset(&tree, 0xa5, sizeof tree);
    std::memset(&parent, 0xa5, sizeof parent);
    std::memset(&leaf, 0xa5, sizeof leaf);
    EXPECT_EQ(qel_mgd_timer_tree_init(nullptr), 22);
    ASSERT_EQ(qel_mgd_timer_tree_init(&tree), 0);
    ASSERT_EQ(qel_mgd_timer_parent_init(&tree.hdr, nullptr, &parent), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_init(&tree.hdr, &parent.hdr, &leaf, 9, ctx(5)), 0);
    EXPECT_EQ(qel_mgd_timer_leaf_get_type(&leaf.hdr), 9);
    EXPECT_EQ(qel_mgd_timer_leaf_get_context(&leaf.hdr), ctx(5));
    qel_mgd_timer_leaf_set_type(&leaf.hdr, 4);
    qel_mgd_timer_leaf_set_context(&leaf.hdr, ctx(6));
    EXPECT_EQ(qel_mgd_timer_leaf_get_type(&leaf.hdr), 4);
    EXPECT_EQ(qel_mgd_timer_leaf_get_context(&leaf.hdr), ctx(6));
    qel_mgd_timer_tree_set_context(&tree.hdr, ctx(7));
    EXPECT_EQ(qel_mgd_timer_tree_get_context(&tree.hdr), ctx(7));
    EXPECT_FALSE(qel_mgd_timer_leaf_running(&leaf.hdr));
    ASSERT_EQ(qel_mgd_timer_leaf_start(&leaf.hdr, 5000), 0);
    EXPECT_TRUE(qel_mgd_timer_tree_running(&tree.hdr));

    EXPECT_EQ(qel_mgd_timer_leaf_lock(&leaf.hdr), 0);
    EXPECT_TRUE(qel_mgd_timer_tree_running_internal(&tree.hdr));
    EXPECT_EQ(qel_mgd_timer_tree_first_expired_internal(&tree.hdr), nullptr);
    EXPECT_EQ(qel_mgd_timer_leaf_unlock(&leaf.hdr), 0);

    ASSERT_EQ(qel_mgd_timer_leaf_uninit(&leaf.hdr), 0);
    EXPECT_FALSE(qel_mgd_timer_tree_running(&tree.hdr));
    EXPECT_FALSE(qel_mgd_timer_leaf_running(&leaf.hdr));  // no marker: 0
    ASSERT_EQ(qel_mgd_timer_parent_uninit(&parent.hdr), 0);
    ASSERT_EQ(qel_mgd_timer_tree_uninit(&tree.hdr), 0);
    EXPECT_EQ(qel_mgd_timer_tree_lock(&tree.hdr), 22);
    ASSERT_EQ(qel_mgd_timer_tree_init(&tree), 0);  // reusable
    ASSERT_EQ(qel_mgd_timer_tree_uninit(&tree.hdr), 0);
}

// ---- Refusals and their records ----------------------------------------------

struct Nodes {
    Tree tree;
    Tree other;
    qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(tree.t, nullptr);
    qel_mgd_timer *other_parent = qel_mgd_timer_parent_alloc(other.t, nullptr);
    qel_mgd_timer *leaf = tree.leaf(1);
    qel_mgd_timer_leaf running{};
    qel_mgd_timer_leaf storage{};
    qel_mgd_timer_parent parent_storage{};
    qel_mgd_timer_leaf unmarked{};
    Nodes() {
        qel_mgd_timer_leaf_init(tree.t, parent, &running, 0, nullptr);
        qel_mgd_timer_leaf_start(&running.hdr, 60000);
    }
    ~Nodes() {
        qel_mgd_timer_leaf_uninit(&running.hdr);
        qel_mgd_timer_parent_free(&parent);
        qel_mgd_timer_parent_free(&other_parent);
    }
};

struct Refusal {
    const char *label;
    std::function<int(Nodes &)> call;
    int rc;
    const char *record;  // a text of the record, which begins "QEL-MTMR-ERROR: "
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.label; }

class MgdTimerRefusal : public ::testing::TestWithParam<Refusal> {};

// Each refusal returns its code, writes exactly its one record, and changes
// nothing: the running leaf keeps its expiry, the stopped leaf stays stopped.
TEST_P(MgdTimerRefusal, WritesOneRecordAndChangesNothing) {
    const Refusal &r = GetParam();
    Nodes n;
    const timespec expiry = n.running.hdr.expiry;
    const timespec tree_expiry = n.tree.t->expiry;
    Records err = errors();
    EXPECT_EQ(r.call(n), r.rc);
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("QEL-MTMR-ERROR: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(r.record), std::string::npos) << lines[0];
    EXPECT_EQ(tsm::compare(n.running.hdr.expiry, expiry), 0);
    EXPECT_EQ(tsm::compare(n.tree.t->expiry, tree_expiry), 0);
    EXPECT_FALSE(qel_mgd_timer_leaf_running(n.leaf));
    EXPECT_TRUE(tsm::is_zero(n.parent_storage.hdr.expiry));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MgdTimerRefusal,
    ::testing::Values(
        Refusal{"start_parent", [](Nodes &n) { return qel_mgd_timer_leaf_start(n.parent, 10); }, 22,
                "start attempted on non-leaf timer ("},
        Refusal{"start_tree", [](Nodes &n) { return qel_mgd_timer_leaf_start(n.tree.t, 10); }, 22,
                "start attempted on non-leaf timer ("},
        Refusal{"start_unmarked",
                [](Nodes &n) { return qel_mgd_timer_leaf_start(&n.unmarked.hdr, 10); }, 22,
                "start attempted on uninitialized node ("},
        Refusal{"update_zero", [](Nodes &n) { return qel_mgd_timer_leaf_update(n.leaf, 0); }, 22,
                "start attempted with invalid (not running) expiration time"},
        Refusal{"jittered_zero",
                [](Nodes &n) { return qel_mgd_timer_leaf_start_jittered(n.leaf, 0, 10); }, 22,
                "start attempted with invalid (not running) expiration time"},
        Refusal{"set_exptime_zero",
                [](Nodes &n) {
                    const timespec zero{};
                    return qel_mgd_timer_leaf_set_exptime(n.leaf, &zero);
                },
                22, "start attempted with invalid (not running) expiration time"},
        Refusal{"leaf_under_leaf",
                [](Nodes &n) { return qel_mgd_timer_leaf_init(n.tree.t, n.leaf, &n.storage, 0, 0); },
                22, "init attempted for leaf under a non-parent timer ("},
        Refusal{"parent_under_leaf",
                [](Nodes &n) {
                    return qel_mgd_timer_parent_init(n.tree.t, n.leaf, &n.parent_storage);
                },
                22, "init attempted for leaf under a non-parent timer ("},
        Refusal{"under_unmarked_parent",
                [](Nodes &n) {
                    return qel_mgd_timer_leaf_init(n.tree.t, &n.unmarked.hdr, &n.storage, 0, 0);
                },
                22, "init attempted for node with uninitialized parent ("},
        Refusal{"under_another_tree",
                [](Nodes &n) {
                    return qel_mgd_timer_leaf_init(n.tree.t, n.other_parent, &n.storage, 0, 0);
                },
                22, "init attempted under master ("},
        Refusal{"init_running_leaf",
                [](Nodes &n) { return qel_mgd_timer_leaf_init(n.tree.t, nullptr, &n.running, 0, 0); },
                22, "init attempted for node ("},
        Refusal{"parent_free_leaf", [](Nodes &n) { return qel_mgd_timer_parent_uninit(n.leaf); },
                22, "parent free attempted on non-parent node ("},
        Refusal{"parent_free_tree", [](Nodes &n) { return qel_mgd_timer_parent_uninit(n.tree.t); },
                22, "parent free attempted on non-parent node ("},
        Refusal{"leaf_free_parent", [](Nodes &n) { return qel_mgd_timer_leaf_uninit(n.parent); },
                22, "leaf free attempted on non-leaf node ("},
        Refusal{"leaf_stop_parent", [](Nodes &n) { return qel_mgd_timer_leaf_stop(n.parent); }, 22,
                "leaf stop attempted on non-leaf timer ("},
        Refusal{"parent_stop_leaf", [](Nodes &n) { return qel_mgd_timer_parent_stop(n.leaf); }, 22,
                "parent stop attempted on non-parent timer ("},
        Refusal{"stop_unmarked",
                [](Nodes &n) { return qel_mgd_timer_leaf_stop(&n.unmarked.hdr); }, 22,
                "stop attempted on uninitialized node ("},
        Refusal{"type_unmarked",
                [](Nodes &n) {
                    qel_mgd_timer_leaf_set_type(&n.unmarked.hdr, 3);
                    return 0;
                },
                0, "type set attempted on uninitialized leaf ("},
        Refusal{"context_unmarked",
                [](Nodes &n) {
                    qel_mgd_timer_leaf_set_context(&n.unmarked.hdr, &n);
                    return 0;
                },
                0, "context set attempted on uninitialized leaf ("},
        Refusal{"context_parent",
                [](Nodes &n) {
                    qel_mgd_timer_leaf_set_context(n.parent, &n);
                    return 0;
                },
                0, "context set attempted on non-leaf node ("}));

// Refusals that write nothing: queries and locks of a node without marker.
TEST(MgdTimerRefusalQuiet, UnmarkedNodesAnswerZero) {
    qel_mgd_timer_leaf unmarked{};
    Records err = errors();
    EXPECT_EQ(qel_mgd_timer_tree_lock(&unmarked.hdr), 22);
    EXPECT_EQ(qel_mgd_timer_leaf_lock(&unmarked.hdr), 22);
    EXPECT_EQ(qel_mgd_timer_parent_lock(&unmarked.hdr), 22);
    EXPECT_FALSE(qel_mgd_timer_leaf_running(&unmarked.hdr));
    EXPECT_EQ(qel_mgd_timer_leaf_remaining(&unmarked.hdr), 0u);
    EXPECT_EQ(qel_mgd_timer_leaf_get_context(&unmarked.hdr), nullptr);
    EXPECT_EQ(qel_mgd_timer_tree_first_expired(&unmarked.hdr), nullptr);
    EXPECT_EQ(qel_mgd_timer_attach_other_dm(), 22);
    qel_mgd_timer_detach_other_dm();
    EXPECT_EQ(qel_mgd_timer_attach_qdm(&unmarked.hdr, 1, record), 22);
    EXPECT_EQ(err.lines().size(), 0u);
}

// ---- On a dispatch manager ----------------------------------------------------

class MgdTimerQdm : public ::testing::Test {
protected:
    void attach() {
        qel_mgd_timer_tree_set_context(tree.t, &rec);
        ASSERT_EQ(qel_mgd_timer_attach_qdm(tree.t, loop.handle(), record), 0);
    }
    // The tree's QDM timer: 0 and the time left when it runs, 1 when stopped.
    int qdm_timer_left(timespec *left) {
        qel_mgd_timer_tree_lock(tree.t);
        qel_dm_timer *timer = tree_rec(tree.t)->qdm_timer;
        qel_mgd_timer_tree_unlock(tree.t);
        return qel_dm_timer_gettime(loop.handle(), timer, left);
    }
    // Detaches the tree, so that no walk begins, and waits for the walk under
    // way to end: afterwards no handler runs.
    void quiesce() {
        ASSERT_EQ(qel_mgd_timer_detach_qdm(tree.t), 0);
        loop.settle();
    }
    // A case whose handler's context is one of its locals declares one of
    // these after it: however the case ends, its handler has stopped running
    // before the context goes (and before the tree frees the leaves).
    struct Quiet {
        MgdTimerQdm *fixture;
        ~Quiet() { fixture->quiesce(); }
    };

    Loop loop;  // destroyed after the tree
    Recorder rec;
    Tree tree;
};

// Leaves started for 300, 100 and 200 ms fire in the order 100, 200, 300,
// each once with its own context; two leaves started for the same delay fire
// in the order they were started. All on the serving thread.
TEST_F(MgdTimerQdm, FiresInExpiryOrderWithOwnContexts) {
    attach();
    const uintptr_t delays[] = {300, 100, 200, 50, 50};
    for (uintptr_t i = 0; i < 5; ++i)
        ASSERT_EQ(qel_mgd_timer_leaf_start(tree.leaf(i), delays[i]), 0);
    ASSERT_TRUE(eventually([&] { return rec.size() >= 5; }));
    loop.settle();  // the walk is over
    // Nothing is left to fire: the tree runs no leaf and its QDM timer stopped.
    EXPECT_FALSE(qel_mgd_timer_tree_running(tree.t));
    timespec left{};
    EXPECT_EQ(qdm_timer_left(&left), 1);
    EXPECT_EQ(rec.snapshot(), (std::vector<uintptr_t>{3, 4, 1, 2, 0}));
}

struct Periodic {
    qel_mgd_timer *self = nullptr;
    qel_mgd_timer *other = nullptr;
    std::atomic<int> calls{0};
    int until = 8;
};

// Restarts its own leaf for 10 ms; meanwhile starts and stops another leaf
// that would become the tree's earliest, which re-arms nothing mid-walk.
void periodic(qel_mgd_timer *, qel_mgd_timer *leaf, void *context) {
    auto *p = static_cast<Periodic *>(context);
    const int n = ++p->calls;
    qel_mgd_timer_leaf_start(p->other, 2);
    qel_mgd_timer_leaf_stop(p->other);
    if (n < p->until) qel_mgd_timer_leaf_start(leaf, 10);
}

// A handler that restarts its own leaf is called again every period; the
// QDM timer is armed once per walk, whatever the handler starts and stops.
TEST_F(MgdTimerQdm, PeriodicHandlerArmsOncePerWalk) {
    Periodic p;
    Quiet quiet{this};
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree.t, loop.handle(), periodic), 0);
    p.self = tree.leaf(reinterpret_cast<uintptr_t>(&p));
    p.other = tree.leaf(0);
    Records info = infos();
    ASSERT_EQ(qel_mgd_timer_leaf_start(p.self, 10), 0);
    ASSERT_TRUE(eventually([&] { return p.calls.load() >= p.until; }));
    ASSERT_TRUE(eventually([&] { return !qel_mgd_timer_tree_running(tree.t); }));
    loop.settle();  // the last call may still be running, and the walk's re-arm is to come
    const std::string tree_text = ptr_text(tree.t);
    const size_t arms = info.count("arming timer tree (" + tree_text + ")");
    const size_t callbacks = info.count("callback invoked for timer (" + ptr_text(p.self) + ")");
    const size_t early = info.count("minor clock readjustment to tree (" + tree_text + ")");
    EXPECT_EQ(callbacks, size_t(p.until));
    EXPECT_EQ(p.calls.load(), p.until);
    EXPECT_GE(arms, 1u);
    EXPECT_LE(arms, callbacks + 1 + early);  // the first start, then one per walk
    timespec left{};
    EXPECT_EQ(qdm_timer_left(&left), 1);  // the last firing left nothing to arm
}

struct Slow {
    std::atomic<bool> keep{true};
    std::atomic<int> calls{0};
};

// Restarts its leaf for 1 ms, then runs for 3 ms: the leaf is due again
// before the handler returns.
void slow(qel_mgd_timer *, qel_mgd_timer *leaf, void *context) {
    auto *s = static_cast<Slow *>(context);
    ++s->calls;
    if (s->keep) qel_mgd_timer_leaf_start(leaf, 1);
    std::this_thread::sleep_for(3ms);
}

void set_flag(qel_dm_handle, uint64_t arg, uint64_t) {
    reinterpret_cast<std::atomic<bool> *>(arg)->store(true);
}

// The walk judges "due" by the time it began: a handler that makes its own
// leaf due again within its run ends the walk, so the serving thread gets to
// other work (a job queued meanwhile runs).
TEST_F(MgdTimerQdm, WalkEndsWhenHandlerOutrunsItsLeaf) {
    Slow s;
    std::atomic<bool> job_ran{false};
    // A call that read keep before it was cleared restarts the leaf after
    // the check below: without this, that call would outlive s and the leaf.
    Quiet quiet{this};
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree.t, loop.handle(), slow), 0);
    qel_mgd_timer *leaf = tree.leaf(reinterpret_cast<uintptr_t>(&s));
    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 1), 0);
    ASSERT_TRUE(eventually([&] { return s.calls.load() >= 2; }));
    ASSERT_EQ(qel_dm_execute(loop.handle(), set_flag, reinterpret_cast<uint64_t>(&job_ran), 0), 0);
    EXPECT_TRUE(eventually([&] { return job_ran.load(); }, 10s));
    s.keep = false;
    ASSERT_TRUE(eventually([&] { return !qel_mgd_timer_leaf_running(leaf); }));
}

// Stopping a later leaf leaves the QDM timer alone; stopping the only
// running leaf stops the tree and its QDM timer.
TEST_F(MgdTimerQdm, StopsReachTheQdmTimerOnlyWhenTheTreeStops) {
    attach();
    qel_mgd_timer *a = tree.leaf(1);
    qel_mgd_timer *b = tree.leaf(2);
    ASSERT_EQ(qel_mgd_timer_leaf_start(a, 30000), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(b, 60000), 0);
    timespec left{};
    ASSERT_EQ(qdm_timer_left(&left), 0);
    EXPECT_GE(left.tv_sec, 29);
    EXPECT_LT(left.tv_sec, 31);

    Records info = infos();
    ASSERT_EQ(qel_mgd_timer_leaf_stop(b), 0);
    const std::string tree_text = ptr_text(tree.t);
    EXPECT_EQ(info.count("arming timer tree (" + tree_text + ")"), 0u);
    EXPECT_EQ(info.count("stopping timer tree (" + tree_text + ")"), 0u);
    ASSERT_EQ(qdm_timer_left(&left), 0);

    ASSERT_EQ(qel_mgd_timer_leaf_stop(a), 0);
    EXPECT_EQ(info.count("stopping timer tree (" + tree_text + ") with QDM"), 1u);
    EXPECT_EQ(qdm_timer_left(&left), 1);
    EXPECT_FALSE(qel_mgd_timer_tree_running(tree.t));

    // A restart of the earliest leaf re-arms for the new time.
    ASSERT_EQ(qel_mgd_timer_leaf_start(a, 5000), 0);
    ASSERT_EQ(qdm_timer_left(&left), 0);
    EXPECT_GE(left.tv_sec, 4);
    EXPECT_LT(left.tv_sec, 6);
}

// In explicit mode a due leaf makes qel_dm_xdispatch report event 4 with the
// tree's id; the leaf stays due until the caller restarts or stops it.
TEST(MgdTimerExplicit, ReportsEventAndLeavesTheLeafDue) {
    Loop loop(1, "mgd test QDM", 0, true);
    Tree tree;
    ASSERT_EQ(qel_mgd_timer_xd_attach_qdm(tree.t, loop.handle(), 77), 0);
    EXPECT_EQ(qel_mgd_timer_xd_attach_qdm(tree.t, loop.handle(), 78), 16);
    qel_mgd_timer *leaf = tree.leaf(1);
    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 20), 0);
    ASSERT_TRUE(eventually([&] { return !loop.events().empty(); }));
    EXPECT_EQ(loop.events().front(), (std::pair<uint32_t, uint32_t>{QDM_XD_EVENT_MGD_TIMER, 77}));
    EXPECT_TRUE(qel_mgd_timer_leaf_running(leaf));
    EXPECT_TRUE(qel_mgd_timer_leaf_expired(leaf));
    EXPECT_EQ(qel_mgd_timer_tree_first_expired(tree.t), leaf);
    // Not reported again by itself: the tree's QDM timer is not armed again.
    qel_mgd_timer_tree_lock(tree.t);
    qel_dm_timer *timer = tree_rec(tree.t)->qdm_timer;
    qel_mgd_timer_tree_unlock(tree.t);
    timespec left{};
    EXPECT_EQ(qel_dm_timer_gettime(loop.handle(), timer, &left), 1);
    EXPECT_EQ(loop.events().size(), 1u);

    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 20), 0);
    ASSERT_TRUE(eventually([&] { return loop.events().size() == 2; }));
    ASSERT_EQ(qel_mgd_timer_leaf_stop(leaf), 0);
    EXPECT_EQ(qel_mgd_timer_tree_first_expired(tree.t), nullptr);
    EXPECT_EQ(qel_mgd_timer_xd_attach_qdm(nullptr, loop.handle(), 1), 22);
    EXPECT_EQ(qel_mgd_timer_detach_qdm(tree.t), 0);
    EXPECT_EQ(qel_mgd_timer_xd_attach_qdm(tree.t, 0, 1), 22);
}

// Arms the tree's QDM timer to fire `early` before the earliest leaf and
// returns what the firing wrote: "minor", "stuck", or "" when the firing
// came so late that the leaf was due (then the case is tried again). The
// handler had been called *fired_before times when the last try began.
std::string fire_early(qel_mgd_timer *tree, qel_dm_handle qdm, qel_mgd_timer *leaf,
                       uint64_t delay_ms, std::chrono::milliseconds early, Recorder &rec,
                       size_t *fired_before) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const size_t fired = rec.size();
        *fired_before = fired;
        Records info = infos();
        Records err = errors();
        EXPECT_EQ(qel_mgd_timer_leaf_start(leaf, delay_ms), 0);
        qel_mgd_timer_tree_lock(tree);
        const timespec left = tsm::sub(tree->expiry, mono());
        const timespec fire_at = tsm::sub(left, tsm::make(0, int64_t(early.count()) * tsm::kNsPerMs));
        EXPECT_EQ(qel_dm_timer_settime(qdm, tree_rec(tree)->qdm_timer, &fire_at), 0);
        qel_mgd_timer_tree_unlock(tree);
        const std::string tree_text = ptr_text(tree);
        const std::string minor = "minor clock readjustment to tree (" + tree_text + ") due to NTP";
        const std::string stuck = "timer tree (" + tree_text + ") is stuck due to early wakeup";
        std::string seen;
        EXPECT_TRUE(eventually([&] {
            if (info.count(minor) > 0) seen = "minor";
            if (err.count(stuck) > 0) seen = "stuck";
            return !seen.empty() || rec.size() > fired;
        }));
        if (!seen.empty()) return seen;
    }
    return "";
}

// The QDM timer firing 3 ms before the tree's expiry is clock noise (an
// info record); 100 ms early the tree is stuck (an error record). Either way
// the QDM timer is armed again and the leaf fires once, on time.
TEST_F(MgdTimerQdm, EarlyFiringReArms) {
    attach();
    qel_mgd_timer *leaf = tree.leaf(1);
    size_t before = 0;
    ASSERT_EQ(fire_early(tree.t, loop.handle(), leaf, 200, 3ms, rec, &before), "minor");
    ASSERT_TRUE(eventually([&] { return rec.size() == before + 1; }));

    ASSERT_EQ(fire_early(tree.t, loop.handle(), leaf, 400, 100ms, rec, &before), "stuck");
    timespec left{};
    EXPECT_EQ(qdm_timer_left(&left), 0);  // armed again for the leaf
    ASSERT_TRUE(eventually([&] { return rec.size() == before + 1; }));
    loop.settle();
    EXPECT_EQ(qdm_timer_left(&left), 1);  // nothing left to fire
    EXPECT_EQ(rec.size(), before + 1);
}

TEST_F(MgdTimerQdm, AttachRules) {
    EXPECT_EQ(qel_mgd_timer_attach_qdm(tree.t, loop.handle(), nullptr), 22);
    EXPECT_EQ(qel_mgd_timer_attach_qdm(tree.t, 0, record), 22);
    EXPECT_EQ(qel_mgd_timer_attach_qdm(tree.t, loop.handle() + 1000, record), 22);
    attach();
    EXPECT_EQ(qel_mgd_timer_attach_qdm(tree.t, loop.handle(), record), 16);
    EXPECT_EQ(qel_mgd_timer_xd_attach_qdm(tree.t, loop.handle(), 1), 16);
    qel_mgd_timer_tree_lock(tree.t);
    qel_dm_timer *timer = tree_rec(tree.t)->qdm_timer;
    qel_mgd_timer_tree_unlock(tree.t);
    // QDM 0 without a handler detaches; the QDM timer is gone with it.
    EXPECT_EQ(qel_mgd_timer_attach_qdm(tree.t, 0, nullptr), 0);
    timespec left{};
    EXPECT_EQ(qel_dm_timer_gettime(loop.handle(), timer, &left), 22);
    EXPECT_EQ(tree_rec(tree.t)->attach_state, QEL_MGD_TIMER_DETACHED);
    // Detached, leaves still run; attaching arms for the earliest of them.
    qel_mgd_timer *leaf = tree.leaf(9);
    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 30), 0);
    attach();
    ASSERT_TRUE(eventually([&] { return rec.size() == 1; }));
    EXPECT_EQ(rec.snapshot().front(), 9u);
}

struct Blocking {
    Latch entered;
    Latch release;
    std::atomic<int> free_rc{-1};
    qel_mgd_timer *tree = nullptr;
    bool free_itself = false;
};

void blocking(qel_mgd_timer *, qel_mgd_timer *, void *context) {
    auto *b = static_cast<Blocking *>(context);
    if (b->free_itself) {
        qel_mgd_timer *t = b->tree;
        b->free_rc = qel_mgd_timer_tree_free(&t);
    }
    b->entered.open();
    b->release.wait();
}

// Freeing a tree while its walk has the lock released (the handler runs)
// waits until the walk is over; the walk never touches a freed tree.
TEST(MgdTimerFree, FreeWaitsForTheWalk) {
    Loop loop;
    Blocking b;
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    qel_mgd_timer_leaf leaf{};
    ASSERT_EQ(qel_mgd_timer_leaf_init(tree, nullptr, &leaf, 0, &b), 0);
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree, loop.handle(), blocking), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(&leaf.hdr, 1), 0);
    ASSERT_TRUE(b.entered.wait());

    std::atomic<bool> freed{false};
    std::atomic<pid_t> tid{0};
    std::thread freer([&] {
        tid = qel::test::thread_tid();
        qel_mgd_timer *t = tree;
        EXPECT_EQ(qel_mgd_timer_tree_free(&t), 0);
        EXPECT_EQ(t, nullptr);
        freed = true;
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    EXPECT_TRUE(qel::test::eventually_blocked(tid.load()));
    EXPECT_FALSE(freed.load());
    b.release.open();
    freer.join();
    EXPECT_TRUE(freed.load());
}

// Freeing a tree from its own expiry handler is refused with 16 (waiting
// would wait for itself); the tree stays whole and is freed later.
TEST(MgdTimerFree, FreeFromItsOwnHandlerIsRefused) {
    Loop loop;
    Blocking b;
    b.free_itself = true;
    b.release.open();
    b.tree = qel_mgd_timer_tree_alloc();
    qel_mgd_timer *leaf = qel_mgd_timer_leaf_alloc(b.tree, nullptr, 0, &b);
    ASSERT_EQ(qel_mgd_timer_attach_qdm(b.tree, loop.handle(), blocking), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 1), 0);
    ASSERT_TRUE(b.entered.wait());
    EXPECT_EQ(b.free_rc.load(), 16);
    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 60000), 0);
    EXPECT_EQ(qel_mgd_timer_leaf_free(&leaf), 0);
    EXPECT_EQ(qel_mgd_timer_tree_free(&b.tree), 0);
    EXPECT_EQ(b.tree, nullptr);
}

// Freeing an attached tree with running leaves stops them and deletes the
// QDM timer: nothing fires afterwards.
TEST(MgdTimerFree, FreeStopsAndDetaches) {
    Loop loop;
    Recorder rec;
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    qel_mgd_timer_tree_set_context(tree, &rec);
    qel_mgd_timer_leaf leaves[3]{};
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree, loop.handle(), record), 0);
    for (auto &l : leaves) {
        ASSERT_EQ(qel_mgd_timer_leaf_init(tree, nullptr, &l, 0, nullptr), 0);
        // Long enough that a stalled test thread still frees the tree first.
        ASSERT_EQ(qel_mgd_timer_leaf_start(&l.hdr, 500), 0);
    }
    qel_dm_timer *timer = tree_rec(tree)->qdm_timer;
    Records info = infos();
    const std::string tree_text = ptr_text(tree);
    ASSERT_EQ(qel_mgd_timer_tree_free(&tree), 0);
    EXPECT_EQ(info.count("timer tree (" + tree_text + ") detached from QDM"), 1u);
    EXPECT_EQ(info.count("tree freed (" + tree_text + ")"), 1u);
    timespec left{};
    // The QDM timer is gone: once a firing under way has ended, nothing fires.
    EXPECT_EQ(qel_dm_timer_gettime(loop.handle(), timer, &left), 22);
    loop.settle();
    EXPECT_EQ(rec.size(), 0u);
    for (auto &l : leaves) EXPECT_TRUE(tsm::is_zero(l.hdr.expiry));
}

struct Reaper {
    qel_mgd_timer *victim = nullptr;
    Recorder *rec = nullptr;
};

// Frees its own leaf and another running one.
void reap(qel_mgd_timer *, qel_mgd_timer *leaf, void *context) {
    auto *r = static_cast<Reaper *>(context);
    r->rec->add(1);
    qel_mgd_timer_leaf_free(&r->victim);
    qel_mgd_timer_leaf_free(&leaf);
}

// A handler may free its own leaf and others during the walk; the walk
// goes on with the leaves that remain.
TEST(MgdTimerFree, HandlerFreesLeaves) {
    Loop loop;
    Recorder rec;
    Reaper r{nullptr, &rec};
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    qel_mgd_timer_tree_set_context(tree, &rec);
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree, loop.handle(), reap), 0);
    qel_mgd_timer *first = qel_mgd_timer_leaf_alloc(tree, nullptr, 0, &r);
    r.victim = qel_mgd_timer_leaf_alloc(tree, nullptr, 0, &r);
    ASSERT_EQ(qel_mgd_timer_leaf_start(first, 5), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(r.victim, 6), 0);
    ASSERT_TRUE(eventually([&] { return rec.size() >= 1; }));
    loop.settle();  // the walk is over
    // The victim was freed before it was due: nothing runs, nothing is armed.
    EXPECT_FALSE(qel_mgd_timer_tree_running(tree));
    timespec left{};
    EXPECT_EQ(qel_dm_timer_gettime(loop.handle(), tree_rec(tree)->qdm_timer, &left), 1);
    EXPECT_EQ(rec.size(), 1u);
    EXPECT_EQ(qel_mgd_timer_tree_free(&tree), 0);
}

std::atomic<int> g_mismatches{0};
std::atomic<int> g_calls{0};
std::atomic<bool> g_restart{true};
qel_mgd_timer_leaf *g_storage = nullptr;

// Checks that it is called with the context of its leaf; some leaves are
// periodic.
void checking(qel_mgd_timer *, qel_mgd_timer *leaf, void *context) {
    const uintptr_t i = reinterpret_cast<uintptr_t>(context);
    if (leaf != &g_storage[i].hdr) ++g_mismatches;
    if (i % 3 == 0 && g_restart) qel_mgd_timer_leaf_start(leaf, 2);
    ++g_calls;
}

// Threads start, update and stop their own leaves of one tree while the
// QDM's two serving threads walk it. Every call of the handler is for the
// leaf its context names; at the end nothing runs.
TEST(MgdTimerThreads, ConcurrentStartsAndStopsWhileWalking) {
    constexpr int kThreads = 4;
    constexpr int kLeaves = 8;
    Loop loop(2);
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree, loop.handle(), checking), 0);
    std::vector<qel_mgd_timer_leaf> storage(kThreads * kLeaves);
    g_storage = storage.data();
    for (size_t i = 0; i < storage.size(); ++i)
        ASSERT_EQ(qel_mgd_timer_leaf_init(tree, nullptr, &storage[i], 0, ctx(i)), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 400; ++i) {
                qel_mgd_timer *leaf = &storage[size_t(t * kLeaves) + rng() % kLeaves].hdr;
                switch (rng() % 4) {
                case 0:
                case 1:
                    qel_mgd_timer_leaf_start(leaf, 1 + rng() % 4);
                    break;
                case 2:
                    qel_mgd_timer_leaf_update(leaf, 1 + rng() % 3);
                    break;
                default:
                    qel_mgd_timer_leaf_stop(leaf);
                }
                if (i % 16 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto &t : threads) t.join();
    ASSERT_TRUE(eventually([&] { return g_calls.load() > 0; }));
    g_restart = false;
    // A handler still running may try to restart its leaf after this:
    // refused, as the leaf has no marker any more.
    for (auto &l : storage) ASSERT_EQ(qel_mgd_timer_leaf_uninit(&l.hdr), 0);
    EXPECT_FALSE(qel_mgd_timer_tree_running(tree));
    EXPECT_EQ(g_mismatches.load(), 0);
    ASSERT_EQ(qel_mgd_timer_tree_free(&tree), 0);
}

// ---- Stops while the walk calls the handler -------------------------------------

// The calls that stop a leaf, directly or through its parent or tree.
struct StopCall {
    const char *name;
    void (*stop)(qel_mgd_timer *tree, qel_mgd_timer *parent, qel_mgd_timer *leaf);
};

std::string stop_name(const ::testing::TestParamInfo<StopCall> &info) { return info.param.name; }
void PrintTo(const StopCall &c, std::ostream *os) { *os << c.name; }

// A handler that restarts its leaf, then holds the serving thread until
// released.
struct HeldLeaf {
    Latch entered, release;
    std::atomic<int> calls{0};
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> handler_returned{0};
    std::atomic<uint64_t> stop_returned{0};
};

void hold_leaf(qel_mgd_timer *, qel_mgd_timer *leaf, void *context) {
    auto *h = static_cast<HeldLeaf *>(context);
    ++h->calls;
    qel_mgd_timer_leaf_start(leaf, 1);
    h->entered.open();
    h->release.wait();
    h->handler_returned = ++h->seq;
}

class MgdTimerStopWaits : public ::testing::TestWithParam<StopCall> {};

// A stop on another thread than the walk's returns only once the handler has
// returned, and a restart the handler made meanwhile is stopped too: nothing
// is called again.
TEST_P(MgdTimerStopWaits, ForTheHandlerUnderWay) {
    Loop loop;
    HeldLeaf h;
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(tree, nullptr);
    qel_mgd_timer_leaf leaf{};
    ASSERT_EQ(qel_mgd_timer_leaf_init(tree, parent, &leaf, 0, &h), 0);
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree, loop.handle(), hold_leaf), 0);
    ASSERT_EQ(qel_mgd_timer_leaf_start(&leaf.hdr, 1), 0);
    ASSERT_TRUE(h.entered.wait());
    std::atomic<pid_t> tid{0};
    std::thread stopper([&] {
        tid = qel::test::thread_tid();
        GetParam().stop(tree, parent, &leaf.hdr);
        h.stop_returned = ++h.seq;
    });
    // The stop has returned, or waits.
    ASSERT_TRUE(eventually([&] {
        return h.stop_returned.load() != 0 ||
               (tid.load() != 0 && qel::test::blocked_on_futex(tid.load()));
    }));
    h.release.open();
    stopper.join();
    loop.settle();  // the walk is over
    EXPECT_LT(h.handler_returned.load(), h.stop_returned.load());
    EXPECT_TRUE(tsm::is_zero(leaf.hdr.expiry));
    EXPECT_EQ(h.calls.load(), 1);
    qel_mgd_timer_leaf_uninit(&leaf.hdr);
    EXPECT_EQ(qel_mgd_timer_parent_free(&parent), 0);
    EXPECT_EQ(qel_mgd_timer_tree_free(&tree), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MgdTimerStopWaits,
    ::testing::Values(
        StopCall{"LeafStop",
                 [](qel_mgd_timer *, qel_mgd_timer *, qel_mgd_timer *l) {
                     EXPECT_EQ(qel_mgd_timer_leaf_stop(l), 0);
                 }},
        StopCall{"LeafStopInternal",
                 [](qel_mgd_timer *t, qel_mgd_timer *, qel_mgd_timer *l) {
                     ASSERT_EQ(qel_mgd_timer_tree_lock(t), 0);
                     EXPECT_EQ(qel_mgd_timer_leaf_stop_internal(l), 0);
                     qel_mgd_timer_tree_unlock(t);
                 }},
        StopCall{"LeafUninit",
                 [](qel_mgd_timer *, qel_mgd_timer *, qel_mgd_timer *l) {
                     EXPECT_EQ(qel_mgd_timer_leaf_uninit(l), 0);
                 }},
        StopCall{"ParentStop",
                 [](qel_mgd_timer *, qel_mgd_timer *p, qel_mgd_timer *) {
                     EXPECT_EQ(qel_mgd_timer_parent_stop(p), 0);
                 }},
        StopCall{"TreeStop",
                 [](qel_mgd_timer *t, qel_mgd_timer *, qel_mgd_timer *) {
                     EXPECT_EQ(qel_mgd_timer_tree_stop(t), 0);
                 }}),
    stop_name);

// A stop that meets its leaf just taken by the walk, before its handler is
// called or while it runs, returns after the handler: the handler, which
// looks for the stop's return a while, never sees it.
TEST(MgdTimerThreads, StopRacingTheWalkReturnsAfterTheHandler) {
    struct Race {
        std::atomic<bool> stopped{false};
        std::atomic<int> calls{0};
        std::atomic<int> late{0};
    } r;
    auto handler = [](qel_mgd_timer *, qel_mgd_timer *, void *context) {
        auto *race = static_cast<Race *>(context);
        for (int i = 0; i < 64 && !race->stopped.load(); ++i) std::this_thread::yield();
        if (race->stopped.load()) ++race->late;
        ++race->calls;
    };
    Loop loop;
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    qel_mgd_timer *leaf = qel_mgd_timer_leaf_alloc(tree, nullptr, 0, &r);
    ASSERT_EQ(qel_mgd_timer_attach_qdm(tree, loop.handle(), handler), 0);
    constexpr int kRounds = 500;
    for (int i = 0; i < kRounds; ++i) {
        r.stopped = false;
        ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 1), 0);
        while (qel_mgd_timer_leaf_running(leaf)) {
        }
        ASSERT_EQ(qel_mgd_timer_leaf_stop(leaf), 0);
        r.stopped = true;
        ASSERT_TRUE(eventually([&] { return r.calls.load() == i + 1; }));
    }
    EXPECT_EQ(r.late.load(), 0) << "handlers that ran after their stop, of " << kRounds;
    EXPECT_EQ(qel_mgd_timer_leaf_free(&leaf), 0);
    EXPECT_EQ(qel_mgd_timer_tree_free(&tree), 0);
}

// ---- Debug support ---------------------------------------------------------------

// The buffer has the tunable's size, the flag is a root with an enabled
// child of the same name, and info records reach both the buffer and the
// flag's sink with their prefix.
TEST(MgdTimerDebug, BufferFlagAndInfoRecords) {
    qel_dt_buffer_attr attr{};
    ASSERT_EQ(qel_dt_buffer_get_attr(qel_mgd_timer_buff_info, &attr), 0);
    EXPECT_STREQ(attr.name, QEL_MGD_TIMER_BUFFER);
    EXPECT_EQ(attr.first_size, 1u << 20);
    ASSERT_NE(qel_mgd_timer_root_flag, nullptr);
    ASSERT_NE(qel_mgd_timer_flag, nullptr);
    EXPECT_TRUE(qel_dt_flag_enabled(qel_mgd_timer_flag));
    EXPECT_FALSE(qel_dt_flag_enabled(qel_mgd_timer_root_flag));
    EXPECT_EQ(qel_mgd_timer_init_debug(), 0);

    {
        std::lock_guard lock(g_sink_mu);
        g_sink_lines.clear();
    }
    Records info = infos();
    Tree tree;
    qel_mgd_timer *leaf = tree.leaf(1);
    ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 5), 0);
    const std::string text = "QEL-MTMR-INFO: leaf (" + ptr_text(leaf) + ") started for 5 msecs";
    EXPECT_EQ(info.count(text), 1u);
    EXPECT_EQ(info.count("QEL-MTMR-INFO: leaf (" + ptr_text(leaf) + ") initialized on tree (" +
                         ptr_text(tree.t) + ")"),
              1u);
    std::lock_guard lock(g_sink_mu);
    EXPECT_EQ(std::count(g_sink_lines.begin(), g_sink_lines.end(), text), 1);
}

}  // namespace
