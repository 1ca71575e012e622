// Signature runs end to end: signed signatures installed through the
// manager, events published to the real event manager (it has no stop:
// each case runs in a child process), the engine's handler threads, the
// network-OS stand-in answering the commands. The steps that open and
// close a run, the statistics, prompt values and the immediate install.
#include <dirent.h>

#include <gtest/gtest.h>

#include <qel/qel_ppm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wob/ch_db.h>
#include <wob/ch_ds.h>
#include <wob/ch_em.h>
#include <wob/ch_error.h>
#include <wob/ch_pf_ops.h>

#include "db/event_group.h"
#include "ds/db_view.h"
#include "ds/handler/handler.h"
#include "ds/lock.h"
#include "ds/mgr/file_install.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/run.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/model/run_stats.h"
#include "ds/store/file.h"
#include "ds/vars/var_ops.h"
#include "ds_fixture.h"
#include "em/callback.h"
#include "em/core.h"
#include "em/lock.h"
#include "em/registry.h"
#include "nos_standin.h"
#include "parse_fixture.h"
#include "signed_doc.h"
#include "test_support.h"
#include "trace_capture.h"

// Every done step the handler threads take, with its result; and a gate the
// action runs may be held at (see the link options).
namespace {

struct Done {
    std::string id;
    uint32_t run_ms;
    uint32_t result;
    bool ran;
    uint32_t rc;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Done> g_done;
bool g_hold = false;   // action runs wait while set
int g_held = 0;        // runs waiting at the gate

// Each read of the platform's system information: whether the signature
// mutex was free, and how many requests the stand-in had had by then.
struct SysInfoRead {
    bool unlocked;
    size_t asked;
};
std::vector<SysInfoRead> g_sys_reads;

}  // namespace

extern "C" {
uint32_t __real_call_home_ds_mgr_cb_done(ds_cb_notify_t *copy, uint32_t run_ms, uint32_t result, bool ran);
uint32_t __wrap_call_home_ds_mgr_cb_done(ds_cb_notify_t *copy, uint32_t run_ms, uint32_t result, bool ran) {
    const uint32_t rc = __real_call_home_ds_mgr_cb_done(copy, run_ms, result, ran);
    std::lock_guard lock(g_mu);
    g_done.push_back({copy->ds_id, run_ms, result, ran, rc});
    g_cv.notify_all();
    return rc;
}
void __real_ch_pf_get_sys_info(ch_pf_sys_info *out);
void __wrap_ch_pf_get_sys_info(ch_pf_sys_info *out) {
    const bool unlocked = pthread_mutex_trylock(&wob::ds::g_ds_mutex) == 0;
    if (unlocked) pthread_mutex_unlock(&wob::ds::g_ds_mutex);
    const size_t asked = nos::log().size();
    __real_ch_pf_get_sys_info(out);
    std::lock_guard lock(g_mu);
    g_sys_reads.push_back({unlocked, asked});
}
int __real_call_home_ds_action_do(ds_cb_notify_t *copy);
int __wrap_call_home_ds_action_do(ds_cb_notify_t *copy) {
    {
        std::unique_lock lock(g_mu);
        ++g_held;
        g_cv.notify_all();
        g_cv.wait(lock, [] { return !g_hold; });
        --g_held;
    }
    return __real_call_home_ds_action_do(copy);
}
}

namespace {

using namespace std::chrono_literals;
using namespace wob::ds::test;
namespace fs = std::filesystem;

// A bound for waits on the machine's progress, not on timing.
constexpr auto kPatience = 45s;  // inside the child's own bound

template <class Pred>
bool wait_for(Pred pred) {
    std::unique_lock lock(g_mu);
    return g_cv.wait_for(lock, kPatience, pred);
}
bool wait_done(size_t n) {
    return wait_for([n] { return g_done.size() >= n; });
}
std::vector<Done> dones() {
    std::lock_guard lock(g_mu);
    return g_done;
}
void hold(bool on) {
    std::lock_guard lock(g_mu);
    g_hold = on;
    g_cv.notify_all();
}

// Polls until pred holds; false after the bound.
bool poll(const std::function<bool()> &pred) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Threads of this process whose name begins with prefix (the kernel keeps
// 15 characters).
int threads_named(const std::string &prefix) {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        n += name.rfind(prefix, 0) == 0;
    }
    closedir(d);
    return n;
}

ch_event syslog_event(const std::string &text) {
    ch_event e;
    std::memset(&e, 0, sizeof e);
    std::strcpy(e.type, "syslog");
    e.severity = 7;
    std::snprintf(e.description, sizeof e.description, "%s", text.c_str());
    return e;
}

// A signature body: the event signature e1 on syslog lines holding pattern,
// inside an event detection with attrs, then actions.
std::string body(const std::string &id, const std::string &pattern, const std::string &detect_attrs,
                 const std::string &actions, const std::string &qualifier = "", const std::string &version = "1.0") {
    return signature_body(id, version) +
           el("EventDetection",
              el("EventSignature", el("SyslogPattern", pattern) + qualifier, " eTag=\"e1\" Type=\"syslog\""),
              detect_attrs) +
           el("ActionOrderedList", actions);
}
std::string cmd_action(const std::string &inner) { return el("CmdActionElement", inner); }
std::string data(const std::string &cmd) { return el("DataElement", cmd); }

ds_run_stats_t stats_of(const char *id) {
    wob::ds::DsLock lock;
    const ds_info_t *info = call_home_ds_info_lkup(id);
    return info != nullptr ? info->run_stats : ds_run_stats_t{};
}
struct RunState {
    int32_t running;
    uint32_t status;
};
RunState state_of(const char *id) {
    wob::ds::DsLock lock;
    const ds_info_t *info = call_home_ds_info_lkup(id);
    return info != nullptr ? RunState{info->running_cb, info->status} : RunState{-1, 99};
}
std::string failure_of(const char *id) {
    ds_failure_t *a = nullptr;
    uint32_t n = 0;
    call_home_ds_mgr_failure_copy(&a, &n);
    std::string out;
    for (uint32_t i = 0; i < n; ++i)
        if (std::strcmp(a[i].id, id) == 0) out = std::to_string(a[i].stage) + " " + a[i].error;
    std::free(a);
    return out;
}

class Handler : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        wob::test::name_time_zone();
        open_database();
        call_home_ds_sys_var_templates_create();
        set_mandatory(true);
        ch_get_profile(builtin_profile().c_str())->enabled = 1;
        call_home_ds_cfg_init();
        call_home_ds_global_status_set(1);
        ch_database_unlock();
        char tmpl[] = "/tmp/ds_handler_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        wob::ds::ds_path_set((root_ / "call-home").c_str());
        nos::install();
        ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 0), 0);
        g_done.clear();
        g_sys_reads.clear();
        g_hold = false;
        g_held = 0;
    }
    void TearDown() override {
        nos::uninstall();
        ch_database_lock();
        call_home_ds_env_all_unset();
        close_database();
        EngineTest::TearDown();
        fs::remove_all(root_);
    }

    // In the child: the event manager with the engine as its signature
    // subscriber.
    static void start_em() {
        ASSERT_EQ(ch_init_event(), 0);
        ASSERT_EQ(ch_init_em(), 0);
        ch_em_wait_for_init_done();
        ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS, ch_ds_handle_event);
        ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS_MULTI, ch_ds_handle_event);
    }
    static uint32_t install(const std::string &signature) {
        const std::string text = signed_doc(signature);
        return call_home_ds_file_parse(DS_SRC_LOAD, text.c_str(), static_cast<uint32_t>(text.size()));
    }
    static void publish(const std::string &text) {
        const ch_event e = syslog_event(text);
        ASSERT_EQ(ch_em_publish_event(&e), 0);
    }

    fs::path root_;
};

// Executions and Deinstall: each run counts, also those of 0 ms; the run
// that reaches the limit queues the deinstall (1000) or the terminate
// (1001); a run past the limit is refused by the clone step.
TEST_F(Handler, ExecutionLimit) {
    struct Row {
        const char *attrs;
        int32_t opcode;
    } rows[] = {{" Executions=\"2\" Deinstall=\"yes\"", DS_MAIN_CMD_DEINSTALL},
                {" Executions=\"2\"", DS_MAIN_CMD_TERMINATE}};
    for (const Row &row : rows) {
        EXPECT_IN_CHILD({
            start_em();
            nos::add({"show a", "a-out"});
            ASSERT_EQ(install(body("7", "LIMIT", row.attrs, cmd_action(data("show a")))), 0u);
            publish("LIMIT one");
            ASSERT_TRUE(wait_done(1));
            EXPECT_TRUE(take_main_cmds().empty());
            publish("LIMIT two");
            ASSERT_TRUE(wait_done(2));
            for (const Done &d : dones()) {
                EXPECT_TRUE(d.ran);
                EXPECT_EQ(d.rc, 0u);
                EXPECT_EQ(d.result, 0u);
            }
            EXPECT_EQ(stats_of("7").exec_count, 2u);
            EXPECT_EQ(take_main_cmds(), (std::vector<MainCmd>{{row.opcode, "7"}}));
            wob::test::TraceCapture trace;
            publish("LIMIT three");
            ASSERT_TRUE(poll([&] { return trace.contains("fail to handle callback event, rc 1011"); }));
            EXPECT_EQ(dones().size(), 2u);
            EXPECT_EQ(stats_of("7").exec_count, 2u);
            EXPECT_EQ(state_of("7").running, 0);
            EXPECT_EQ(state_of("7").status, static_cast<uint32_t>(DS_STATUS_REGISTERED));
            EXPECT_EQ(nos::log().size(), 2u);
        });
    }
}

// A failing action writes the failure entry of stage 6 with its code's
// text; the next run that ends with 0 removes it. A qualifier that does not
// hold runs nothing and counts nothing.
TEST_F(Handler, FailureEntryAndQualifier) {
    EXPECT_IN_CHILD({
        start_em();
        nos::add({"show ok", "fine"});
        nos::add({"show q", "state=down"});
        const std::string too_long(130, 'x');
        // The second action fails (a command over 127 characters), the last
        // one succeeds: the list's result is the last action's.
        ASSERT_EQ(install(body("11", "FAILING", "", cmd_action(data(too_long)))), 0u);
        ASSERT_EQ(install(body("12", "MIXED", "", cmd_action(data(too_long)) + cmd_action(data("show ok")))), 0u);
        ASSERT_EQ(install(body("13", "QUAL", "", cmd_action(data("show ok")),
                               el("Command", "show q") + el("RegexpMatch") + el("Regexp", "state=up"))),
                  0u);
        publish("FAILING now");
        ASSERT_TRUE(wait_done(1));
        EXPECT_EQ(dones()[0].result, 1001u);
        EXPECT_EQ(failure_of("11"), std::string("6 ") + ch_get_error_string(1001));
        EXPECT_EQ(stats_of("11").exec_count, 1u);

        publish("MIXED now");
        ASSERT_TRUE(wait_done(2));
        EXPECT_EQ(dones()[1].result, 0u);
        EXPECT_EQ(failure_of("12"), "");
        EXPECT_EQ(nos::log().size(), 1u);  // the refused command never reached it

        publish("QUAL now");
        ASSERT_TRUE(wait_done(3));
        const Done q = dones()[2];
        EXPECT_FALSE(q.ran);
        EXPECT_EQ(q.result, 0u);
        EXPECT_EQ(stats_of("13").exec_count, 0u);
        EXPECT_EQ(state_of("13").running, 0);
        EXPECT_EQ(state_of("13").status, static_cast<uint32_t>(DS_STATUS_REGISTERED));
        EXPECT_EQ(nos::log().back().text, "show q");
    });
}

// A syslog line that puts a hostile value into a variable of a command or
// of a file path: the command never reaches the stand-in, the file is never
// read, the run ends with 1001 and an Action failure entry; for the command
// a harmless line then runs it and clears the entry.
TEST_F(Handler, HostileSyslogValueNeverRuns) {
    struct Row {
        const char *name;
        std::string action;
        const char *value;
        const char *harmless;  // or null
    };
    const std::string secret = "/tmp/ds_handler_secret";
    const Row rows[] = {
        {"command", cmd_action(data("show interface $ds_if")), "a;reload", "Gi0/1"},
        {"file path",
         el("CallhomeActionElement", el("FileElement", "/tmp/$ds_if") + data("show after")),
         "../../tmp/ds_handler_secret", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_IN_CHILD({
            start_em();
            nos::add({"show interface Gi0/1", "up"});
            nos::add({"show after", "after"});
            const std::string sig =
                signature_body("15") +
                el("EventSignature", el("SyslogPattern", "HOSTILE Interface ([^,]*),", " Var=\"ds_if\""),
                   " eTag=\"e1\" Type=\"syslog\"") +
                el("ActionOrderedList", row.action);
            ASSERT_EQ(install(sig), 0u);
            wob::test::TraceCapture trace(CH_DBG_ERROR);
            publish(std::string("HOSTILE Interface ") + row.value + ", changed");
            ASSERT_TRUE(wait_done(1));
            EXPECT_EQ(dones()[0].result, 1001u);
            EXPECT_TRUE(nos::log().empty());
            EXPECT_EQ(failure_of("15"), std::string("6 ") + ch_get_error_string(1001));
            EXPECT_TRUE(trace.contains("ds var ds_if")) << trace.text();
            for (const std::string &m : trace.messages()) {
                EXPECT_EQ(m.find("reload"), std::string::npos) << m;
                EXPECT_EQ(m.find(secret), std::string::npos) << m;
            }
            if (row.harmless == nullptr) return;
            publish(std::string("HOSTILE Interface ") + row.harmless + ", changed");
            ASSERT_TRUE(wait_done(2));
            EXPECT_EQ(dones()[1].result, 0u);
            ASSERT_EQ(nos::log().size(), 1u);
            EXPECT_EQ(nos::log()[0].text, std::string("show interface ") + row.harmless);
            EXPECT_EQ(failure_of("15"), "");
        });
    }
}

// The platform's system information is read once a run, after the clone
// step has let go of the locks and before the qualifier asks anything.
TEST_F(Handler, SystemInfoReadOutsideTheLocks) {
    EXPECT_IN_CHILD({
        start_em();
        nos::add({"show q", "state=up"});
        ASSERT_EQ(install(body("16", "SYSINFO", "", cmd_action(data("show a")),
                               el("Command", "show q") + el("RegexpMatch") + el("Regexp", "state=up"))),
                  0u);
        {
            std::lock_guard lock(g_mu);
            g_sys_reads.clear();
        }
        publish("SYSINFO now");
        ASSERT_TRUE(wait_done(1));
        EXPECT_TRUE(dones()[0].ran);
        std::lock_guard lock(g_mu);
        ASSERT_EQ(g_sys_reads.size(), 1u);
        EXPECT_TRUE(g_sys_reads[0].unlocked);
        EXPECT_EQ(g_sys_reads[0].asked, 0u);
    });
}

// 200 matched events while every run is held: at most 48 handler threads,
// every batch beyond them dropped with a trace; the held runs then finish
// and the threads stay for the next batch.
TEST_F(Handler, BurstIsBoundedByTheHandlerPool) {
    EXPECT_IN_CHILD({
        start_em();
        nos::add({"show b", "b"});
        ASSERT_EQ(install(body("21", "BURST", "", cmd_action(data("show b")))), 0u);
        wob::test::TraceCapture trace(CH_DBG_ERROR);
        const std::string dropped = "DS event handler thread count reaches limit 48";
        const std::string em_dropped = "event cb thread count reaches limit";
        auto count = [&](const std::string &needle) {
            int n = 0;
            for (const std::string &m : trace.messages()) n += m.find(needle) != std::string::npos;
            return n;
        };
        hold(true);
        // The first 48 one after the other, each held before the next, so
        // that the event manager's own limit drops none of them; then the
        // rest at once, onto a full pool.
        constexpr int kLimit = wob::ds::kHandlerThreadLimit;
        for (int i = 0; i < 200; ++i) {
            // A full dispatcher slot refuses (60) until the dispatcher catches up.
            const ch_event e = syslog_event("BURST " + std::to_string(i));
            int rc;
            while ((rc = ch_em_publish_event(&e)) == 60) std::this_thread::yield();
            ASSERT_EQ(rc, 0);
            if (i < kLimit) {
                ASSERT_TRUE(wait_for([i] { return g_held == i + 1; }));
            }
        }
        // A marker published after the burst is matched after it; once its
        // match is seen and no callback of the event manager is left, every
        // batch was handed over or dropped.
        const ch_event_spec marker = [] {
            ch_event_spec m{};
            std::strcpy(m.event_type, "syslog");
            std::strcpy(m.event_subtype, "~settle");
            return m;
        }();
        const uint32_t marker_id = ch_em_mgr_reg_event(&marker, CH_EM_SUBSCRIBER_EM_OWN, "settle");
        ASSERT_NE(marker_id, 0u);
        ch_event e = syslog_event("settle");
        std::strcpy(e.subtype, "~settle");
        ASSERT_TRUE(poll([&] { return ch_em_publish_event(&e) == 0; }));
        ASSERT_TRUE(poll([&] {
            return ch_em_locked([&] {
                const ch_em_reg_entry *reg = ch_em_find_reg(marker_id);
                return reg != nullptr && reg->last_hit.tv_sec != 0 && ch_em_event_cb_thread_cnt() == 0;
            });
        }));
        const int drops = count(dropped), em_drops = count(em_dropped);
        // Every event either waits at the gate or was dropped by the engine
        // or, before it, by the event manager.
        EXPECT_TRUE(wait_for([&] { return g_held + drops + em_drops == 200; }))
            << g_held << " held, " << drops << " dropped, " << em_drops << " dropped by the event manager";
        const int held = g_held;
        EXPECT_EQ(held, kLimit);
        EXPECT_GT(drops, 0);
        EXPECT_EQ(threads_named("Call home DS ev"), kLimit);
        EXPECT_EQ(wob::ds::handler_threads(), kLimit);
        hold(false);
        ASSERT_TRUE(wait_done(static_cast<size_t>(held)));
        EXPECT_TRUE(poll([] { return stats_of("21").exec_count == dones().size(); }));
        const int made = wob::ds::handler_threads();
        publish("BURST again");
        ASSERT_TRUE(wait_done(static_cast<size_t>(held) + 1));
        EXPECT_EQ(wob::ds::handler_threads(), made);
    });
}

// A signature replaced or deinstalled while its run is in progress: the
// run goes on with its own copy, its done step finds the record gone
// (1017) and leaves the new version's counters alone.
TEST_F(Handler, SignatureChangedDuringItsRun) {
    for (const bool replace : {true, false}) {
        EXPECT_IN_CHILD({
            start_em();
            nos::add({"show r", "r"});
            ASSERT_EQ(install(body("31", "RUN", "", cmd_action(data("show r") + data("show r $ds_signature_id")))), 0u);
            hold(true);
            publish("RUN once");
            ASSERT_TRUE(wait_for([] { return g_held == 1; }));
            EXPECT_EQ(state_of("31").status, static_cast<uint32_t>(DS_STATUS_RUNNING));
            if (replace)
                ASSERT_EQ(install(body("31", "RUN", "", cmd_action(data("show r")), "", "2.0")), 0u);
            else
                ASSERT_EQ(call_home_ds_mgr_deinstall("31"), 0u);
            hold(false);
            ASSERT_TRUE(wait_done(1));
            const Done d = dones()[0];
            EXPECT_EQ(d.rc, 1017u);
            EXPECT_TRUE(d.ran);
            EXPECT_EQ(d.result, 0u);
            EXPECT_EQ(nos::log().size(), 2u);
            EXPECT_EQ(nos::log()[1].text, "show r 31");
            if (replace) {
                EXPECT_EQ(stats_of("31").exec_count, 0u);
                EXPECT_EQ(state_of("31").running, 0);
                EXPECT_EQ(state_of("31").status, static_cast<uint32_t>(DS_STATUS_REGISTERED));
            } else {
                EXPECT_EQ(state_of("31").running, -1);
            }
        });
    }
}

// Many runs of a few signatures at once, each with its own copy and
// command cache, while statistics are read and cleared.
TEST_F(Handler, ManyRunsAtOnce) {
    EXPECT_IN_CHILD({
        start_em();
        nos::add({"show m", "m", false, 5ms});
        for (const char *id : {"41", "42", "43"})
            ASSERT_EQ(install(body(id, std::string("MANY") + id, "",
                                   cmd_action(data("show m") + data("show m")) + cmd_action(data("show m")))),
                      0u);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) {
                ds_run_stats_t *a = nullptr;
                uint32_t n = 0;
                call_home_ds_mgr_statistics_copy(&a, &n);
                std::free(a);
                std::this_thread::yield();
            }
        });
        constexpr int kEach = 12;
        for (int i = 0; i < kEach; ++i)
            for (const char *id : {"41", "42", "43"}) publish(std::string("MANY") + id);
        ASSERT_TRUE(wait_done(3 * kEach));
        stop = true;
        reader.join();
        for (const char *id : {"41", "42", "43"}) {
            EXPECT_EQ(stats_of(id).exec_count, static_cast<uint32_t>(kEach)) << id;
            EXPECT_EQ(state_of(id).running, 0);
        }
        // Every run asked each of its three commands.
        EXPECT_EQ(nos::log().size(), 3u * kEach * 3);
    });
}

// The hand-over's and the handler's failures: no memory for the copies,
// an unknown subscriber kind, an event id nothing registered.
TEST_F(Handler, HandOverFailures) {
    EXPECT_IN_CHILD({
        ch_em_event_ctx_info ctx{};
        ctx.event_id = 4242;
        ctx.event = syslog_event("x");
        ch_em_event_cb_info info{CH_EM_SUBSCRIBER_DS, 1, &ctx};
        wob::test::TraceCapture trace;
        struct Row {
            int fail_after;
            int32_t kind;
            std::vector<std::string> lines;
        } rows[] = {
            {0, CH_EM_SUBSCRIBER_DS, {"Calloc fail on event cb info"}},
            {1, CH_EM_SUBSCRIBER_DS, {"Calloc fail on event ctx"}},
            {-1, 5, {"Unrecognized client id 5", "Fail to get DS notify info"}},
            {-1, CH_EM_SUBSCRIBER_DS,
             {"no such eid 4242 exists in active list", "fail to clone action info, rc 1006",
              "fail to handle callback event, rc 1006"}},
        };
        for (const Row &row : rows) {
            trace.clear();
            info.subscriber_kind = row.kind;
            wob::ds::fail_allocations_after(row.fail_after);
            ch_ds_handle_event(&info);
            wob::ds::fail_allocations_after(-1);
            for (const std::string &l : row.lines)
                EXPECT_TRUE(poll([&] { return trace.contains(l); })) << l;
        }
        EXPECT_TRUE(dones().empty());
    });
}

// The clone step on a registered event: id and event tag, the executable
// check, the run counted.
TEST_F(Handler, CloneStep) {
    EXPECT_IN_CHILD({
        start_em();
        ASSERT_EQ(install(body("51", "CLONE", " Executions=\"1\"", cmd_action(data("show c")))), 0u);
        uint32_t eid = 0;
        {
            wob::ds::DsLock lock;
            ds_info_t *info = call_home_ds_info_lkup("51");
            eid = static_cast<ds_event_entry_t *>(qel_queue_peek_head(&info->content->event_sigs[0].entries))
                      ->active.event_id;
        }
        ASSERT_NE(eid, 0u);
        ch_em_event_ctx_info ctx[2]{};
        ctx[0].event_id = ctx[1].event_id = eid;
        struct Row {
            uint32_t count;
            std::function<void(ds_info_t *)> before;
            uint32_t rc;
            const char *etag;
        } rows[] = {
            {1, [](ds_info_t *) {}, 0, "e1"},
            {2, [](ds_info_t *) {}, 0, "multi-events"},
            {1, [](ds_info_t *i) { i->run_stats.exec_count = 1; }, 1011, ""},
            {1, [](ds_info_t *i) { i->content->flags |= DS_FLAG_IMMEDIATE; }, 0, "e1"},
            {1, [](ds_info_t *i) { i->content->flags &= ~DS_FLAG_IMMEDIATE; i->run_stats.exec_count = 0; ++i->content->refs_total; },
             1028, ""},
        };
        int32_t running = 0;
        for (const Row &row : rows) {
            {
                wob::ds::DsLock lock;
                row.before(call_home_ds_info_lkup("51"));
            }
            ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
            copy->ctx = ctx;
            copy->ctx_count = row.count;
            EXPECT_EQ(call_home_ds_mgr_cb_clone(copy), row.rc);
            if (row.rc == 0) {
                ++running;
                EXPECT_STREQ(copy->ds_id, "51");
                EXPECT_STREQ(copy->etag, row.etag);
                EXPECT_EQ(qel_queue_size(&copy->actions.queue), 1);
            }
            EXPECT_EQ(state_of("51").running, running);
            call_home_ds_cb_notify_free(copy);
        }
        EXPECT_EQ(state_of("51").status, static_cast<uint32_t>(DS_STATUS_RUNNING));
    });
}

// The done step's arithmetic: the running count and status, statistics
// only for runs that ran (0 ms too), the average over 64 bits.
TEST_F(Handler, DoneStepStatistics) {
    ASSERT_EQ(install(body("61", "DONE", "", cmd_action(data("show d")))), 0u);
    ds_cb_notify_t copy{};
    std::strcpy(copy.ds_id, "61");
    {
        wob::ds::DsLock lock;
        ds_info_t *info = call_home_ds_info_lkup("61");
        copy.ds_serial = info->serial;
        info->running_cb = 2;
        info->status = DS_STATUS_RUNNING;
    }
    // Not run: only the count.
    EXPECT_EQ(call_home_ds_mgr_cb_done(&copy, 0, 0, false), 0u);
    EXPECT_EQ(stats_of("61").exec_count, 0u);
    EXPECT_EQ(state_of("61").running, 1);
    EXPECT_EQ(state_of("61").status, static_cast<uint32_t>(DS_STATUS_RUNNING));
    // 20 and 30 ms, then 10: count 3, average 20, maximum 30.
    for (uint32_t ms : {20u, 30u, 10u}) EXPECT_EQ(call_home_ds_mgr_cb_done(&copy, ms, 0, true), 0u);
    ds_run_stats_t s = stats_of("61");
    EXPECT_EQ(s.exec_count, 3u);
    EXPECT_EQ(s.avg_run_time, 20u);
    EXPECT_EQ(s.max_run_time, 30u);
    EXPECT_EQ(state_of("61").running, 0);
    EXPECT_EQ(state_of("61").status, static_cast<uint32_t>(DS_STATUS_REGISTERED));
    // A 0 ms run counts.
    EXPECT_EQ(call_home_ds_mgr_cb_done(&copy, 0, 0, true), 0u);
    EXPECT_EQ(stats_of("61").exec_count, 4u);
    EXPECT_EQ(stats_of("61").avg_run_time, 15u);
    // 5,000,000 runs of 1,000 ms on average and one more of 1,000 ms.
    call_home_ds_mgr_statistics_update("61", 5000000, 1000, 4000);
    EXPECT_EQ(call_home_ds_mgr_cb_done(&copy, 1000, 0, true), 0u);
    s = stats_of("61");
    EXPECT_EQ(s.exec_count, 5000001u);
    EXPECT_EQ(s.avg_run_time, 1000u);
    EXPECT_EQ(s.max_run_time, 4000u);
    // A record made after the run opened is not the run's.
    copy.ds_serial += 1000;
    EXPECT_EQ(call_home_ds_mgr_cb_done(&copy, 5, 0, true), 1017u);
    EXPECT_EQ(stats_of("61").exec_count, 5000001u);
    std::strcpy(copy.ds_id, "62");
    EXPECT_EQ(call_home_ds_mgr_cb_done(&copy, 5, 0, true), 1017u);
    {
        wob::test::TraceCapture trace;
        call_home_ds_mgr_statistics_update("62", 1, 1, 1);
        EXPECT_TRUE(trace.contains("not found."));
    }
    EXPECT_EQ(call_home_ds_mgr_syslog_throttle(&copy), 0);
}

// Clearing keeps the counters of signatures with an execution limit; the
// HA apply past the limit queues the limit's command.
TEST_F(Handler, StatisticsClearAndApply) {
    ASSERT_EQ(install(body("71", "KEEP", " Executions=\"5\"", cmd_action(data("show k")))), 0u);
    ASSERT_EQ(install(body("72", "ZERO", "", cmd_action(data("show z")))), 0u);
    take_main_cmds();
    call_home_ds_mgr_statistics_update("71", 3, 7, 9);
    call_home_ds_mgr_statistics_update("72", 3, 7, 9);
    EXPECT_TRUE(take_main_cmds().empty());
    call_home_ds_mgr_statistics_clear();
    EXPECT_EQ(stats_of("71").exec_count, 3u);
    EXPECT_EQ(stats_of("71").max_run_time, 9u);
    EXPECT_EQ(stats_of("72").exec_count, 0u);
    EXPECT_EQ(stats_of("72").avg_run_time, 0u);
    EXPECT_EQ(stats_of("72").max_run_time, 0u);
    call_home_ds_mgr_statistics_update("71", 5, 7, 9);
    EXPECT_EQ(take_main_cmds(), (std::vector<MainCmd>{{DS_MAIN_CMD_TERMINATE, "71"}}));
}

// Each step takes the lock its table gives: the prompt update and the
// immediate install reach the feature state, so they wait for the call-home
// database lock like the clone step; the statistics steps need the signature
// mutex alone and go on while that lock is held elsewhere.
TEST_F(Handler, StepsTakeTheirLocks) {
    struct Row {
        const char *name;
        uint32_t (*call)();
        bool all_lock;
    } rows[] = {
        {"prompt update", [] { return call_home_ds_mgr_prompt_var_queue_update("99", nullptr); }, true},
        {"immediate install", [] { return call_home_ds_mgr_immediate_install("99"); }, true},
        {"clone", [] {
             ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
             const uint32_t rc = call_home_ds_mgr_cb_clone(copy);
             call_home_ds_cb_notify_free(copy);
             return rc;
         }, true},
        {"prompt copy", [] {
             ds_prompt_var_t *a = nullptr;
             uint32_t n = 0;
             return call_home_ds_mgr_prompt_var_queue_clone("99", &a, &n);
         }, false},
        {"statistics update", [] {
             call_home_ds_mgr_statistics_update("99", 1, 1, 1);
             return uint32_t{1017};
         }, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> done{false};
        uint32_t rc = 0;
        ch_database_lock();
        std::thread t([&] {
            rc = row.call();
            done = true;
        });
        if (row.all_lock) {
            // Nothing to wait for: the step must still be waiting a while on.
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(done);
        } else {
            EXPECT_TRUE(poll([&] { return done.load(); }));
        }
        ch_database_unlock();
        t.join();
        EXPECT_EQ(rc, row.name == std::string("clone") ? 1006u : 1017u);
    }
}

// Prompt values: the copy, the first complete set registering the events,
// a second set re-registering them; the immediate install.
TEST_F(Handler, PromptValuesAndImmediateInstall) {
    EXPECT_IN_CHILD({
        start_em();
        const std::string prompt = el("Prompts", el("Prompt", "P", " Var=\"ds_p\""));
        ASSERT_EQ(install(signature_body("81") + prompt +
                          el("EventDetection", el("EventSignature", el("SyslogPattern", "PROMPT"),
                                                  " eTag=\"e1\" Type=\"syslog\"")) +
                          el("ActionOrderedList", cmd_action(data("show $ds_p")))),
                  0u);
        auto registered = [] {
            wob::ds::DsLock lock;
            return (call_home_ds_info_lkup("81")->content->flags & DS_FLAG_REGISTERED) != 0;
        };
        EXPECT_FALSE(registered());
        ds_prompt_var_t *array = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(call_home_ds_mgr_prompt_var_queue_clone("99", &array, &n), 1017u);
        ASSERT_EQ(call_home_ds_mgr_prompt_var_queue_clone("81", &array, &n), 0u);
        ASSERT_EQ(n, 1u);
        std::strcpy(array[0].var.value, "one");
        EXPECT_EQ(call_home_ds_mgr_prompt_var_queue_update("99", array), 1017u);
        EXPECT_EQ(call_home_ds_mgr_prompt_var_queue_update("81", array), 0u);
        EXPECT_TRUE(registered());
        std::strcpy(array[0].var.value, "two");
        EXPECT_EQ(call_home_ds_mgr_prompt_var_queue_update("81", array), 0u);
        EXPECT_TRUE(registered());
        std::free(array);
        nos::add({"show two", "2"});
        publish("PROMPT");
        ASSERT_TRUE(wait_done(1));
        EXPECT_EQ(nos::log().at(0).text, "show two");

        EXPECT_EQ(call_home_ds_mgr_immediate_install("99"), 1017u);
        EXPECT_EQ(call_home_ds_mgr_immediate_install("81"), 1003u);
        ASSERT_EQ(install(signature_body("82") +
                          el("EventDetection", el("EventSignature", "", " eTag=\"i\" Type=\"Immediate\"")) +
                          el("ActionOrderedList", cmd_action(data("show i")))),
                  0u);
        EXPECT_EQ(call_home_ds_mgr_immediate_install("82"), 0u);
    });
}

}  // namespace
