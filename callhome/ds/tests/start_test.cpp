// The engine's start, its threads and command handlers. A started engine
// runs for the life of its process, so each start runs in a child of its
// own, in a fresh working directory (the signature directory is relative).
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qel/qel_mgd_timer.h>
#include <qel/qel_ppm.h>
#include <wob/ch_db.h>
#include <wob/ch_ds.h>

#include "dm_test_util.h"
#include "ds/db_view.h"
#include "ds/mgr/mgr.h"
#include "ds/command_queue.h"
#include "ds/run/requisite.h"
#include "ds/start/start.h"
#include "ds/store/file.h"
#include "ds_fixture.h"
#include "em/core.h"
#include "signed_doc.h"
#include "test_support.h"
#include "trace_capture.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_standby{false};
std::atomic<bool> g_fail_register{false};  // queue registrations on a QDM fail with 12
std::atomic<bool> g_fail_timer{false};     // timer trees cannot be attached to a QDM
std::mutex g_log_mutex;
std::vector<std::string> g_log;  // what the wrapped steps were asked, in order
std::string g_bringup_name;      // the start-up load thread's name, as it ran

void log(std::string entry) {
    std::lock_guard lock(g_log_mutex);
    g_log.push_back(std::move(entry));
}

std::vector<std::string> logged() {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

}  // namespace

extern "C" {
bool __real_ch_shim_is_rf_duplex(void);
bool __wrap_ch_shim_is_rf_duplex(void) { return g_standby || __real_ch_shim_is_rf_duplex(); }
bool __real_ch_shim_is_rf_active(void);
bool __wrap_ch_shim_is_rf_active(void) { return !g_standby && __real_ch_shim_is_rf_active(); }
int __real_qel_dm_watched_queue_register(qel_dm_handle qdm, qel_dm_watched_queue wq, qel_dm_wq_handler handler,
                                         void *ctx);
int __wrap_qel_dm_watched_queue_register(qel_dm_handle qdm, qel_dm_watched_queue wq, qel_dm_wq_handler handler,
                                         void *ctx) {
    if (g_fail_register) return 12;
    return __real_qel_dm_watched_queue_register(qdm, wq, handler, ctx);
}
int __real_qel_mgd_timer_attach_qdm(qel_mgd_timer *tree, qel_dm_handle qdm, qel_mgd_timer_handler handler);
int __wrap_qel_mgd_timer_attach_qdm(qel_mgd_timer *tree, qel_dm_handle qdm, qel_mgd_timer_handler handler) {
    if (g_fail_timer) return 12;
    return __real_qel_mgd_timer_attach_qdm(tree, qdm, handler);
}
int __real_call_home_ds_requisite_do(ds_action_t *action);
int __wrap_call_home_ds_requisite_do(ds_action_t *action) {
    log("requisite");
    return __real_call_home_ds_requisite_do(action);
}
uint32_t __real_call_home_ds_mgr_deinstall(const char *id);
uint32_t __wrap_call_home_ds_mgr_deinstall(const char *id) {
    log(std::string("deinstall ") + (id != nullptr ? id : "all"));
    return __real_call_home_ds_mgr_deinstall(id);
}
void *__real_call_home_ds_file_bringup(void *arg);
void *__wrap_call_home_ds_file_bringup(void *arg) {
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    {
        std::lock_guard lock(g_log_mutex);
        g_bringup_name = name;
    }
    return __real_call_home_ds_file_bringup(arg);
}
int __real_call_home_ds_update_thread_create(int32_t req_type, int32_t dnld_type, uint32_t id_count,
                                             const char *const *ids);
int __wrap_call_home_ds_update_thread_create(int32_t req_type, int32_t dnld_type, uint32_t id_count,
                                             const char *const *ids) {
    log("download " + std::to_string(req_type) + " " + std::to_string(dnld_type) + " " + std::to_string(id_count));
    return __real_call_home_ds_update_thread_create(req_type, dnld_type, id_count, ids);
}
}

namespace {

using namespace wob::ds::test;
using namespace std::chrono_literals;

using qel::test::eventually;

std::vector<std::string> installed_ids() {
    ds_base_info_t *array = nullptr;
    uint32_t count = 0;
    std::vector<std::string> ids;
    if (ch_ds_get_all_base_info(&array, &count) == 0)
        for (uint32_t i = 0; i < count; ++i) ids.emplace_back(array[i].id);
    std::free(array);
    return ids;
}

void write_all(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// A started engine's process: the database ready for signatures, the event
// manager started, stored files in ./call-home.
class EngineStart : public ::testing::Test {
protected:
    // Runs fn in a child, in a fresh working directory holding the stored
    // files, after the service's steps before the engine start.
    void in_child(const std::function<void()> &fn) {
        const auto r = qel::test::run_in_child([&] {
            ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
            wob::test::name_time_zone();
            ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 0), 0);
            trusted_key();
            open_database();
            set_mandatory(true);
            ch_get_profile(builtin_profile().c_str())->enabled = 1;
            ch_database_unlock();
            ASSERT_EQ(ch_init_em(), 0);
            fn();
        });
        EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    }
    void store(const std::string &name, const std::string &text) {
        fs::create_directories(dir_ / "call-home");
        write_all(dir_ / "call-home" / name, text);
    }
    void store_two() {
        store("11.ds", signed_doc(signature_body("11")));
        store("12.ds", signed_doc(signature_body("12", "2.0")));
        // Neither is loaded: an unverifiable document, a file of another name.
        static const wob::pf::test::SigningKey other(2048);
        store("13.ds", signed_doc(signature_body("13"), &other));
        store("14.txt", signed_doc(signature_body("14")));
    }
    qel::test::TempDir dir_{"wob_ds_start"};
};

TEST_F(EngineStart, NamesItsThreadsAndLoadsTheStoredSignatures) {
    store_two();
    in_child([] {
        ch_ds_init();
        ASSERT_TRUE(eventually([] { return installed_ids().size() == 2; }));
        EXPECT_EQ(installed_ids(), (std::vector<std::string>{"11", "12"}));
        // Each thread names itself once it runs.
        EXPECT_TRUE(eventually([] {
            const auto names = qel::test::thread_names();
            return names.count("Call Home DS") == 1 && names.count("Call Home DSfil") == 1;
        })) << ::testing::PrintToString(qel::test::thread_names());
        std::lock_guard lock(g_log_mutex);
        EXPECT_EQ(g_bringup_name, "Call Home DSFil");
    });
}

// The engine thread serves engine commands, the file thread file commands.
TEST_F(EngineStart, ThreadsServeTheirQueues) {
    store_two();
    in_child([this] {
        ch_ds_init();
        ASSERT_TRUE(eventually([] { return installed_ids().size() == 2; }));
        call_home_ds_main_cmd_send(DS_MAIN_CMD_DEINSTALL, "12");
        ASSERT_TRUE(eventually([] { return installed_ids() == std::vector<std::string>{"11"}; }));
        EXPECT_TRUE(eventually([this] { return !fs::exists(dir_ / "call-home" / "12.ds"); }));
        EXPECT_TRUE(fs::exists(dir_ / "call-home" / "11.ds"));
        EXPECT_EQ(logged(), (std::vector<std::string>{"deinstall 12"}));
    });
}

// Settings the service applies right after the start (its load of the saved
// configuration) survive the engine's threads starting up.
TEST_F(EngineStart, SavedSettingsAreNeverUndone) {
    store("11.ds", signed_doc(signature_body("11")));
    for (int round = 0; round < 12; ++round) {
        in_child([] {
            ch_ds_init();
            ch_ds_parse_nvconfig("<?xml version=\"1.0\"?><call_home_nvconfig><ds_status>False</ds_status>"
                                 "<ds_profile>saved</ds_profile><ds_var name=\"ds_site\">lab</ds_var>"
                                 "</call_home_nvconfig>");
            // The engine thread has done its start once the stored file is in.
            ASSERT_TRUE(eventually([] { return installed_ids().size() == 1; }));
            EXPECT_FALSE(ch_ds_get_global_status());
            char profile[32] = {};
            ch_ds_get_profile(profile);
            EXPECT_STREQ(profile, "saved");
            EXPECT_EQ(ch_ds_get_env_var_cnt(), 1u);
        });
        if (HasFailure()) break;
    }
}

TEST_F(EngineStart, StandbyLoadsNothingAtStart) {
    store_two();
    in_child([] {
        g_standby = true;
        wob::test::TraceCapture capture;
        ch_ds_init();
        ASSERT_TRUE(eventually([&] { return capture.text().find("Skip DS file bringup on standby side.") !=
                                            std::string::npos; }));
        EXPECT_TRUE(installed_ids().empty());
        std::lock_guard lock(g_log_mutex);
        EXPECT_EQ(g_bringup_name, "");
    });
}

// A thread whose queue cannot be registered says so and ends; commands
// sent to it afterwards are dropped with a trace.
TEST_F(EngineStart, ThreadsWithoutTheirQueueEnd) {
    in_child([] {
        g_fail_register = true;
        wob::test::TraceCapture capture;
        ch_ds_init();
        ASSERT_TRUE(eventually([&] {
            const std::string t = capture.text();
            return t.find("ds process failed to init dm, rc 12") != std::string::npos &&
                   t.find("fail to init call home file qdm, rc 12") != std::string::npos;
        }));
        EXPECT_NE(capture.text().find("failed to register watched queue for ds (12)"), std::string::npos);
        EXPECT_NE(capture.text().find("fail to register in file process(12)"), std::string::npos);
        EXPECT_TRUE(eventually([] {
            const auto names = qel::test::thread_names();
            return names.count("Call Home DS") == 0 && names.count("Call Home DSfil") == 0;
        }));
        call_home_ds_main_cmd_send(DS_MAIN_CMD_DEINSTALL, "1");
        EXPECT_NE(capture.text().find("process ds enqueue error"), std::string::npos);
    });
}

// Without its update timer the engine thread ends as well, and its queue
// goes with it.
TEST_F(EngineStart, EngineThreadWithoutItsTimerEndsAndDropsItsQueue) {
    in_child([] {
        g_fail_timer = true;
        wob::test::TraceCapture capture;
        ch_ds_init();
        ASSERT_TRUE(eventually([&] {
            return capture.text().find("ERROR! Unable to create ds managed timer tree for Call Home") !=
                   std::string::npos;
        }));
        EXPECT_TRUE(eventually([] { return qel::test::thread_names().count("Call Home DS") == 0; }));
        call_home_ds_main_cmd_send(DS_MAIN_CMD_DEINSTALL, "1");
        EXPECT_NE(capture.text().find("process ds enqueue error"), std::string::npos);
        EXPECT_TRUE(logged().empty());
    });
}

// The monthly trigger's timer starts one regular, periodic download of all
// signatures on the engine thread.
TEST_F(EngineStart, UpdateTimerStartsThePeriodicDownload) {
    in_child([] {
        ch_ds_init();
        ASSERT_TRUE(eventually([] { return qel::test::thread_names().count("Call Home DS") == 1; }));
        // The timer is made before the engine thread waits for the event
        // manager, which is up already: poll until a start arms it.
        ASSERT_TRUE(eventually([] {
            call_home_ds_update_timer_start();
            return !logged().empty();
        }));
        EXPECT_EQ(logged().front(), "download 0 0 0");
    });
}

// Handlers on a fresh engine, called as the dispatch managers call them.
class Handlers : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 0), 0);
        std::lock_guard lock(g_log_mutex);
        g_log.clear();
    }
    void TearDown() override {
        for (ds_info_t *info : infos_) call_home_ds_info_free(info);
        EngineTest::TearDown();
    }
    ds_info_t *info(const std::string &id) {
        infos_.push_back(make_info(id.c_str()));
        return infos_.back();
    }
    std::vector<ds_info_t *> infos_;
};

// Six requisite runs: five, then the command queued after the first, then
// the sixth in a batch of its own.
TEST_F(Handlers, RequisitesRunInBatchesOfFive) {
    ASSERT_EQ(call_home_ds_requisite_add_and_notify(info("1"), DS_REQ_PRE), 0);
    call_home_ds_main_cmd_send(DS_MAIN_CMD_DEINSTALL, "999");
    for (const char *id : {"2", "3", "4", "5", "6"})
        ASSERT_EQ(call_home_ds_requisite_add_and_notify(info(id), DS_REQ_POST), 0);
    wob::test::TraceCapture capture;
    ds_watched_queue_handle(wob::ds::engine().main_queue, nullptr);
    EXPECT_EQ(logged(), (std::vector<std::string>{"requisite", "requisite", "requisite", "requisite",
                                                  "requisite", "deinstall 999", "requisite"}));
    const std::string text = capture.text();
    for (int n = 1; n <= 5; ++n)
        EXPECT_NE(text.find("-requisite, counter #" + std::to_string(n)), std::string::npos) << n;
    EXPECT_NE(text.find("ds 1 version 1.0 pre-requisite, counter #1"), std::string::npos);
    EXPECT_NE(text.find("ds 6 version 1.0 post-requisite, counter #1"), std::string::npos);
    EXPECT_NE(text.find("ds requisite queue is not empty yet"), std::string::npos);
    EXPECT_EQ(call_home_ds_req_queue_size(), 0u);
    EXPECT_TRUE(take_main_cmds().empty());
}

TEST_F(Handlers, EngineCommandsOfEveryOpcode) {
    call_home_ds_main_cmd_send(DS_MAIN_CMD_TERMINATE, "7");
    call_home_ds_main_cmd_send(77, "7");
    call_home_ds_main_cmd_send(DS_MAIN_CMD_REQUISITE, nullptr);  // none queued
    call_home_ds_main_cmd_send(DS_MAIN_CMD_DEINSTALL, "7");
    wob::test::TraceCapture capture;
    ds_watched_queue_handle(wob::ds::engine().main_queue, nullptr);
    EXPECT_EQ(logged(), (std::vector<std::string>{"deinstall 7"}));
    EXPECT_NE(capture.text().find("Unknown opcode=77"), std::string::npos);
    EXPECT_TRUE(take_main_cmds().empty());
    ds_watched_queue_handle(0, nullptr);
    EXPECT_NE(capture.text().find("queue is NULL"), std::string::npos);
}

TEST_F(Handlers, FileCommandsWriteAndRemoveInOrder) {
    qel::test::TempDir dir{"wob_ds_file_cmd"};
    wob::ds::ds_path_set(dir.path().c_str());
    call_home_ds_file_cmd_send(DS_FILE_CMD_WRITE, "5", strdup("signed text"), 11);
    ds_file_queue_handle(wob::ds::engine().file_queue, nullptr);
    std::ifstream in(dir / "5.ds");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "signed text");
    // The content of a command of no known opcode is freed too.
    call_home_ds_file_cmd_send(9, "5", strdup("other"), 6);
    call_home_ds_file_cmd_send(DS_FILE_CMD_WRITE, "6", strdup("six"), 4);
    call_home_ds_file_cmd_send(DS_FILE_CMD_REMOVE, "5", nullptr, 0);
    wob::test::TraceCapture capture;
    ds_file_queue_handle(wob::ds::engine().file_queue, nullptr);
    EXPECT_FALSE(fs::exists(dir / "5.ds"));
    EXPECT_TRUE(fs::exists(dir / "6.ds"));
    EXPECT_NE(capture.text().find("Unknown opcode=9"), std::string::npos);
    wob::ds::ds_path_set("");
}

}  // namespace
