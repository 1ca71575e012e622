// Start-up of the service, each case in a child process of its own with a
// private mount namespace and a fresh tmpfs as the platform's root and
// working directory: ch_start runs once per process.
#include <qel/qel_mgd_timer.h>
#include <qel/qel_ppm.h>
#include <qel/qel_trace.h>
#include <tp/tp_control.h>
#include <wob/ch_start.h>
#include <wob/ch_trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/event_group.h"
#include "db/mandatory.h"
#include "db/mgr/mgr.h"
#include "db/profile/profile.h"
#include "doubles/service_doubles.h"
#include "service/mgr.h"
#include "service/start.h"
#include "shm_root.h"
#include "test_support.h"
#include "trace_capture.h"

namespace {

namespace fs = std::filesystem;

// Each test does its work in in_child and afterwards searches the child's printed messages through
// at(). Memory the child changes, such as ch_dbg_fp or the doubles' recorded calls, does not reach
// the parent, so state has to be checked inside the function passed in and messages after it
// returns.
class Start : public ::testing::Test {
protected:
    // Runs fn in a child whose root and working directory are a new tmpfs.
    void in_child(const std::function<void()> &fn) {
        const auto r = qel::test::run_in_child([&] {
            // The new mount namespace has to exist before the tmpfs is mounted, so that the mount
            // belongs to the child alone.
            ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
            ASSERT_TRUE(qel::test::mount_tmpfs_keeping(root_.path().c_str(), QEL_TEST_BUILD_DIR));
            // Entered only after the mount; a working directory taken earlier would stay on the
            // directory underneath, and relative names such as "ch_config" would land there.
            ASSERT_EQ(::chdir(root_.path().c_str()), 0);
            ASSERT_EQ(qel_ppm_set_string("wob.pf.root", root_.path().c_str()), 0);
            tp_control_set_store((root_ / "store").c_str());
            ::umask(0);
            ch_set_debug_flag(CH_DBG_TRACE | CH_DBG_ERROR);
            fn();
        });
        // A failed ASSERT in the child leaves only the function it stands in, so the child's
        // failures are turned into a failure of the parent's test here.
        EXPECT_TRUE(r.ok()) << qel::test::describe(r);
        // Replaced by each run, so a test that loops over children must search the output before
        // starting the next one.
        output_ = r.output;
    }
    // The files below this path live on the child's tmpfs, so they can be inspected only inside
    // in_child.
    fs::path log_dir() const { return root_ / "var/log"; }
    fs::path log_file() const { return log_dir() / "callhome.log"; }
    // Indexes of the messages in the child's standard output; npos for absent.
    std::size_t at(const std::string &message) const { return output_.find(message); }

    qel::test::ShmRoot shm_;
    qel::test::TempDir root_{"wob_start"};
    std::string output_;
};

// The largest size_t value, so a missing message compares as later than one that was found.
constexpr auto npos = std::string::npos;

TEST_F(Start, BringsTheServiceUpInOrderAndReturnsAfterTheStoredConfiguration) {
    in_child([&] {
        fs::create_directories(log_dir());
        std::ofstream("ch_config") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<call_home_nvconfig>\n"
                                      "<contact_email>ops@example.org</contact_email>\n"
                                      "</call_home_nvconfig>\n\n";
        // With the latch closed, the double's wait keeps ch_start from finishing until
        // em_init_done is called, which makes the blocked state observable.
        wob::doubles::set_em_init_latch(false);
        ch_start_set_request_servers(wob::doubles::request_servers_init);
        std::atomic<bool> returned{false};
        std::atomic<int> rc{-1};
        // ch_start blocks on the latch, so it runs on its own thread while this one watches and
        // then releases it.
        std::thread host([&] {
            rc = ch_start();
            returned = true;
        });
        // ch_start still waits while the event manager has not finished.
        for (;;) {
            // Polls the recorded calls, so the check that ch_start has not returned is made only
            // once it has reached the wait.
            bool waiting = false;
            for (const auto &c : wob::doubles::service_calls())
                waiting = waiting || c.name == "ch_em_wait_for_init_done";
            if (waiting) break;
            std::this_thread::yield();
        }
        EXPECT_FALSE(returned.load());
        wob::doubles::em_init_done();
        host.join();
        EXPECT_EQ(rc.load(), 0);
        char contact[201] = "";
        ch_mgr_get_contact_email(contact);
        // The address was written only to ch_config, so finding it in the database shows that the
        // file was loaded before ch_start returned.
        EXPECT_STREQ(contact, "ops@example.org");
        EXPECT_NE(ch_dbg_fp, nullptr);
        EXPECT_NE(ch_dbg_buf, nullptr);
        std::vector<std::string> names;
        for (const auto &c : wob::doubles::service_calls()) {
            if (c.name == "ch_em_set_subscriber") continue;  // the links, first
            names.push_back(c.name);
            // None of these calls may be made while the database lock is held.
            EXPECT_FALSE(c.lock_held) << c.name;
        }
        // Comparing whole vectors checks the order and also that each call happens exactly once,
        // with no others between.
        const std::vector<std::string> expected = {"ch_init_em", "ch_ipc_init", "ch_ds_init",
                                                   "ch_em_wait_for_init_done",
                                                   "ch_ds_parse_nvconfig"};
        EXPECT_EQ(names, expected);
        struct stat st{};
        ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
        // in_child cleared the umask, so the owner-only mode must come from the code that creates
        // the file. The mask drops the file type bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    });
    const std::size_t banner = at("##########WOB start##########");
    const std::size_t waiting = at("Waiting for EM init done.");
    const std::size_t done = at("Call-home init done.");
    EXPECT_NE(banner, npos);
    EXPECT_LT(banner, waiting);
    EXPECT_LT(waiting, done);
    // Together with the two comparisons above, this proves all three messages present: done is
    // below npos, and waiting and banner are smaller still.
    EXPECT_NE(done, npos);
    EXPECT_EQ(at("No NVCONFIG loaded."), npos);
}

// The areas below the service reach those above them only through what
// start-up hands them: the database registers with the event manager, whose
// callbacks reach notification and the engine.
TEST_F(Start, LinksEachAreaToTheOnesAboveItFirst) {
    in_child([&] {
        ch_connect_areas();
        std::vector<std::string> kinds;
        for (const auto &c : wob::doubles::service_calls())
            if (c.name == "ch_em_set_subscriber") kinds.push_back(c.text);
        EXPECT_EQ(kinds, (std::vector<std::string>{"0", "1", "2", "4"}));
        // Drops the calls recorded while linking, so the search below sees only what the database
        // steps cause.
        wob::doubles::service_reset();
        ch_database_lock();
        ch_init_database();
        ASSERT_EQ(ch_set_contact_email("ops@example.org"), 0);
        ASSERT_EQ(ch_init_event(), 0);
        ASSERT_EQ(ch_init_profiles(), 0);
        ASSERT_EQ(ch_set_service_status(1), 0);
        ASSERT_EQ(ch_set_profile_status(ch_get_profile("ZarvoDUV-1"), 1), 0);
        ch_database_unlock();
        bool registered = false;
        for (const auto &c : wob::doubles::service_calls())
            registered = registered || c.name == "ch_em_mgr_reg_event";
        EXPECT_TRUE(registered);
    });
}

TEST_F(Start, AFailingStepNamesItselfAndStartAnswers54) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
        const char *line;
    };
    // Each arrangement runs inside the child, after the mount. For the platform case, a regular
    // file takes the path that was given as the store directory.
    const Case cases[] = {
        {"platform", [&] { std::ofstream(root_ / "store") << "not a directory"; },
         "Fail to int platform stuff, rc 1"},
        {"event manager", [] { wob::doubles::set_init_em_result(7); },
         "Fail to init event manager, rc 7"},
    };
    for (const Case &c : cases) {
        // A new child for each case, because ch_start runs once per process and a forced result
        // must not carry over to the next case.
        in_child([&] {
            c.arrange();
            EXPECT_EQ(ch_start(), 54) << c.what;
            // The engine's initialisation comes after both failing steps, so it must not have been
            // reached.
            for (const auto &call : wob::doubles::service_calls())
                EXPECT_NE(call.name, "ch_ds_init") << c.what;
        });
        EXPECT_NE(at(c.line), npos) << c.what << output_;
        EXPECT_LT(at(c.line), at("Call-home init failed.")) << c.what;
        EXPECT_EQ(at("Waiting for EM init done."), npos) << c.what;
    }
}

TEST_F(Start, WithoutADebugFileThereIsNoBannerAndNoTraceBuffer) {
    // No directory for the file, and a link planted where it would be.
    for (const bool plant_link : {false, true}) {
        in_child([&] {
            if (plant_link) {
                fs::create_directories(log_dir());
                std::ofstream(root_ / "elsewhere") << "";
                // The link points to an existing empty file. If start-up followed it, the banner
                // would end up there and the size check below would fail.
                fs::create_symlink(root_ / "elsewhere", log_file());
            }
            // The debug file is optional: start-up still succeeds without it.
            EXPECT_EQ(ch_start(), 0);
            EXPECT_EQ(ch_dbg_fp, nullptr);
            qel_dt_buffer *buf = nullptr;
            EXPECT_EQ(qel_dt_buffer_open(&buf, "callhome"), 2);
            if (plant_link) {
                EXPECT_EQ(fs::file_size(root_ / "elsewhere"), 0u);
            }
        });
        EXPECT_EQ(at("##########WOB start##########"), npos);
        EXPECT_NE(at("Call-home init done."), npos);
    }
}

TEST_F(Start, TheDebugFileIsAppendedTo) {
    in_child([&] {
        fs::create_directories(log_dir());
        std::ofstream(log_file()) << "earlier line\n";
        // With the umask cleared, the stream creates the file as 0666; this narrows it to the mode
        // the service gives its own log.
        ASSERT_EQ(::chmod(log_file().c_str(), 0600), 0);
        EXPECT_EQ(ch_start(), 0);
        std::ifstream in(log_file());
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "earlier line");
        // getline has consumed the first line, so the banner is looked for only in what follows
        // the earlier content.
        std::string rest((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(rest.find("##########WOB start##########"), npos);
    });
}

// Calls the handler directly, without ch_start, so it needs neither the fixture nor a child
// process.
TEST(MainTimers, ALeafOfAnotherTypeIsOnlyReported) {
    wob::test::TraceCapture trace;
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    ASSERT_NE(tree, nullptr);
    qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(tree, nullptr);
    qel_mgd_timer *leaf = qel_mgd_timer_leaf_alloc(tree, parent, 5, nullptr);
    ASSERT_NE(leaf, nullptr);
    process_timer_event(tree, leaf, nullptr);
    int unsupported = 0;
    for (const auto &l : trace.lines()) {
        if (l.message == "Unsupported timer type 5") {
            ++unsupported;
            EXPECT_EQ(l.tag, "CH-MAIN-ERROR");
            EXPECT_EQ(l.function, "process_timer_event");
        }
        // An unknown type must be turned away before the handler takes the database lock, so no
        // trace line may mention locking.
        EXPECT_EQ(l.message.find("lock call-home database"), npos) << l.message;
    }
    // Counted rather than merely found, so a message reported twice fails too.
    EXPECT_EQ(unsupported, 1);
    qel_mgd_timer_leaf_free(&leaf);
    qel_mgd_timer_parent_free(&parent);
    qel_mgd_timer_tree_free(&tree);
}

}  // namespace
