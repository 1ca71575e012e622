// The exported ch_ds_ API over the real engine, database and HA records:
// one table of calls and their results, the records handed out compared
// byte by byte, the prompt checks' messages, and every entry called from
// many threads at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wob/ch_db.h>
#include <wob/ch_ds.h>

#include "ds/db_view.h"
#include "ds/lock.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/register_all.h"
#include "ds/mgr/run.h"
#include "ds/model/config.h"
#include "ds/store/file.h"
#include "ds_fixture.h"
#include "parse_fixture.h"
#include "signed_doc.h"
#include "test_support.h"
#include "trace_capture.h"

namespace fs = std::filesystem;

// Runs once between the copy of a signature's prompt variables and the
// update with the new values.
std::function<void()> g_before_prompt_update;
// The linker's wrap option sends calls of the function to the __wrap_ name and keeps the original
// under __real_. Both need C linkage, because the linker matches the plain, unmangled names.
extern "C" uint32_t __real_call_home_ds_mgr_prompt_var_queue_update(const char *id, const ds_prompt_var_t *array);
extern "C" uint32_t __wrap_call_home_ds_mgr_prompt_var_queue_update(const char *id, const ds_prompt_var_t *array) {
    // The hook is taken out before it runs. It fires once, and an update made from inside it would
    // go straight to the real function instead of recursing.
    if (auto f = std::exchange(g_before_prompt_update, nullptr)) f();
    return __real_call_home_ds_mgr_prompt_var_queue_update(id, array);
}

namespace {

using namespace wob::ds::test;

// One prompt for each kind of check: an integer from 1 to 5, a string of 1 to 4 characters, and a
// text that must match a regular expression.
const std::string kPrompts =
    el("Prompts", el("Prompt", "How many", " Var=\"ds_count\" Type=\"integer\" Range=\"1..5\"") +
                      el("Prompt", "Whose", " Var=\"ds_who\" Type=\"string\" Range=\"1..4\"") +
                      el("Prompt", "Where", " Var=\"ds_at\" Regexp=\"^[0-9.]+$\""));

// The engine as the service leaves it after start-up, with a signature
// profile "lab" (no HTTP address: downloads start no thread) and two
// signatures loaded from files: 21 with three prompts, 22 without.
class Api : public EngineTest {
protected:
    // The order matters. The database and its profiles must exist before the engine reads its
    // configuration, the store path must be set before a signature is loaded, and profile "lab"
    // must be chosen before the loads.
    void SetUp() override {
        EngineTest::SetUp();
        wob::test::name_time_zone();
        open_database();
        set_mandatory(true);
        ch_get_profile(builtin_profile().c_str())->enabled = 1;
        add_profile("lab", true, false);
        call_home_ds_cfg_init();
        // The steps up to here work on the database directly. The exported calls that follow run
        // with it unlocked, and TearDown takes the lock again before closing.
        ch_database_unlock();
        wob::ds::unregister_all_step();
        // Points the store at the test's own directory, so that nothing is written elsewhere.
        // TearDown clears the path again.
        wob::ds::ds_path_set((dir_ / "call-home").c_str());
        ASSERT_EQ(ch_ds_set_profile("lab"), 0);
        ASSERT_EQ(load("21", signature_body("21") + kPrompts), 0);
        ASSERT_EQ(load("22", signature_body("22", "2.0")), 0);
    }
    void TearDown() override {
        // The engine is reset first, while the database is still open.
        EngineTest::TearDown();
        ch_database_lock();
        close_database();
        wob::ds::ds_path_set("");
    }
    // Signs the body, writes it and returns the result of loading the file. The name is just the
    // file's name; the id comes from the body, so "21v2" can hold another version of 21. The
    // stream is a temporary that closes at the end of its statement, before the load reads the
    // file.
    int load(const std::string &name, const std::string &body) {
        const fs::path p = dir_ / (name + ".in");
        std::ofstream(p, std::ios::binary) << signed_doc(body);
        return ch_ds_load_file(p.c_str());
    }
    qel::test::TempDir dir_{"wob_ds_api"};
};

struct Call {
    const char *name;
    std::function<int()> call;
    int want;
};

// The record is zeroed and one byte per field is left out of the copy, so a name or value that is
// too long is cut and still terminated.
ds_prompt_value_t prompt_value(const char *name, const char *value) {
    ds_prompt_value_t r{};
    std::strncpy(r.name, name, sizeof r.name - 1);
    std::strncpy(r.value, value, sizeof r.value - 1);
    return r;
}

// In order: later rows see what earlier ones changed.
const std::vector<Call> &calls() {
    // Results seen here: 0 is success, 4 means the call changed nothing, 1005 an unknown variable,
    // 1017 an unknown signature id, 1031 an unknown prompt name. "LAB" gives 4 because profile
    // names are compared without regard to case. The last row empties the engine, so a row that
    // needs signature 21 has to stand before it.
    static const std::vector<Call> rows = {
        {"profile unchanged", [] { return ch_ds_set_profile("LAB"); }, 4},
        {"status unchanged", [] { return ch_ds_set_global_status(true); }, 4},
        {"default status unchanged", [] { return ch_ds_set_default_global_status(); }, 4},
        {"not default (profile)", [] { return int(ch_ds_is_default_config()); }, 0},
        {"variable set", [] { return ch_ds_set_env_var(true, "ds_site", "lab"); }, 0},
        {"variable count", [] { return int(ch_ds_get_env_var_cnt()); }, 1},
        {"variable with no value", [] { return ch_ds_set_env_var(true, "ds_x", ""); }, 1},
        {"unknown variable unset", [] { return ch_ds_set_env_var(false, "ds_none", nullptr); }, 1005},
        {"variable unset", [] { return ch_ds_set_default_env_var("ds_site"); }, 0},
        {"all unset with none", [] { return ch_ds_set_default_env_var("ALL"); }, 4},
        {"default profile", [] { return ch_ds_set_default_profile(); }, 0},
        {"default again", [] { return ch_ds_set_all_default(); }, 4},
        {"default now", [] { return int(ch_ds_is_default_config()); }, 1},
        {"status off", [] { return ch_ds_set_global_status(false); }, 0},
        {"status read", [] { return int(ch_ds_get_global_status()); }, 0},
        {"all default", [] { return ch_ds_set_all_default(); }, 0},
        {"status back", [] { return int(ch_ds_get_global_status()); }, 1},
        {"profile lab", [] { return ch_ds_set_profile("lab"); }, 0},
        {"load unreadable", [] { return ch_ds_load_file("/nonexistent/1.ds"); }, 1},
        {"load no path", [] { return ch_ds_load_file(nullptr); }, 1},
        {"deinstall unknown", [] { return ch_ds_deinstall("99"); }, 1017},
        {"download one", [] { return ch_ds_download("12345678"); }, 0},
        {"download all", [] { return ch_ds_download(nullptr); }, 0},
        {"immediate, not immediate", [] { return ch_ds_install_immediate("22"); }, 0},
        {"immediate unknown", [] { return ch_ds_install_immediate("99"); }, 1017},
        {"prompts unknown", [] {
             ds_prompt_value_t *a = nullptr;
             // Starts at 7 so that the zero checked below must have been written by the call. The
             // -1 returned on a mismatch is not an expected result of a row, so the row fails.
             uint32_t n = 7;
             const int rc = ch_ds_get_all_prompt_var("99", &a, &n);
             return rc == 1017 && a == nullptr && n == 0 ? rc : -1;
         }, 1017},
        {"prompts none", [] {
             ds_prompt_value_t *a = nullptr;
             // Here the id is known but has no prompts: success, with a null array and a count of
             // 0, where an unknown id gives 1017.
             uint32_t n = 7;
             const int rc = ch_ds_get_all_prompt_var("22", &a, &n);
             return a == nullptr && n == 0 ? rc : -1;
         }, 0},
        {"set no prompts", [] { return ch_ds_set_prompt_var("21", nullptr, 0); }, 0},
        {"set unknown id", [] {
             const auto r = prompt_value("ds_count", "3");
             return ch_ds_set_prompt_var("99", &r, 1);
         }, 1017},
        {"verify unknown id", [] {
             auto r = prompt_value("ds_count", "3");
             return ch_ds_verify_prompt_var("99", &r);
         }, 1017},
        {"verify unknown name", [] {
             auto r = prompt_value("ds_nope", "3");
             return ch_ds_verify_prompt_var("21", &r);
         }, 1031},
        {"show kind 7", [] {
             // A pointer that is neither null nor usable shows that the call clears the output
             // itself when it rejects the kind. It is compared and not freed.
             char *out = reinterpret_cast<char *>(1);
             const int rc = ch_ds_show_content(&out, "21", 7);
             return out == nullptr ? rc : -1;
         }, 1},
        {"show content", [] {
             // The call allocates the text and the caller frees it. The result counts only if the
             // text mentions the signature's id.
             char *out = nullptr;
             const int rc = ch_ds_show_content(&out, "21", 0);
             const bool named = out != nullptr && std::strstr(out, "21") != nullptr;
             std::free(out);
             return named ? rc : -1;
         }, 0},
        {"deinstall", [] { return ch_ds_deinstall("22"); }, 0},
        {"deinstall again", [] { return ch_ds_deinstall("22"); }, 1017},
        {"deinstall all", [] { return ch_ds_deinstall(nullptr); }, 0},
    };
    return rows;
}

TEST_F(Api, EveryCallInTurnGivesItsResult) {
    // EXPECT and not ASSERT, so one wrong result does not hide the later rows. The row's name
    // tells which call it was.
    for (const Call &c : calls()) EXPECT_EQ(c.call(), c.want) << c.name;
    ds_base_info_t *a = nullptr;
    // Starts at 9 so that the count of 0 below must come from the call; the table's last row has
    // removed the remaining signatures.
    uint32_t n = 9;
    EXPECT_EQ(ch_ds_get_all_base_info(&a, &n), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(n, 0u);
}

template <class T>
void expect_bytes(const T &got, const T &want, const std::string &what) {
    // Compares whole records, including the bytes behind the end of a text, so a record handed out
    // with leftovers in its unused bytes fails even if its strings are right. A record passed here
    // must therefore be set up from zero.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof(T)), 0) << what;
}

TEST_F(Api, BaseInformationRecords) {
    ds_base_info_t *a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_all_base_info(&a, &n), 0);
    ASSERT_EQ(n, 2u);
    for (uint32_t i = 0; i < n; ++i) {
        ds_base_info_t want{};
        std::strcpy(want.id, i == 0 ? "21" : "22");
        std::strcpy(want.name, i == 0 ? "sig 21" : "sig 22");
        std::strcpy(want.version, i == 0 ? "1.0" : "2.0");
        // The status and the update time are taken from the result because the test does not fix
        // them. The bytes behind the status text are still compared, since strcpy stops at its
        // end.
        std::strcpy(want.status, a[i].status);
        EXPECT_NE(a[i].last_update_sec, 0);
        want.last_update_sec = a[i].last_update_sec;
        want.last_update_nsec = a[i].last_update_nsec;
        expect_bytes(a[i], want, want.id);
    }
    std::free(a);
}

TEST_F(Api, FailureRecordsNameTheirStages) {
    // Indexed by stage minus one. Stages 1 to 6 have names and 7 stands for a number without one.
    const char *words[] = {"Download", "File Save", "Parse", "Sign Verify", "Register", "Action", "Unknown"};
    for (uint32_t stage = 1; stage <= 7; ++stage) {
        const std::string id = std::to_string(100 + stage);
        ds_failure_record_t r{};
        std::strcpy(r.id, id.c_str());
        std::strcpy(r.name, ("n" + id).c_str());
        r.stage = stage;
        std::strcpy(r.stage_text, "X");  // the standby does not read it
        std::strcpy(r.error, "went wrong");
        r.time_sec = 1700000000 + stage;
        r.time_nsec = 42;
        ch_ds_apply_ds_failure(&r);
    }
    ds_failure_record_t *a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_failure(&a, &n), 0);
    ASSERT_EQ(n, 7u);
    for (uint32_t i = 0; i < n; ++i) {
        // The records come back in the order of their ids, so index 0 is stage 1 with id "101".
        const uint32_t stage = i + 1;
        const std::string id = std::to_string(100 + stage);
        ds_failure_record_t want{};
        std::strcpy(want.id, id.c_str());
        std::strcpy(want.name, ("n" + id).c_str());
        want.stage = stage;
        std::strcpy(want.stage_text, words[i]);
        std::strcpy(want.error, "went wrong");
        want.time_sec = 1700000000 + stage;
        want.time_nsec = 42;
        expect_bytes(a[i], want, id);
    }
    std::free(a);
    // Stage 0 removes the signature's entry; the clear removes the rest.
    ds_failure_record_t del{};
    // The stage stays 0 from the initialisation. With seven records before, six remain and "102"
    // moves to the front.
    std::strcpy(del.id, "101");
    ch_ds_apply_ds_failure(&del);
    ASSERT_EQ(ch_ds_get_failure(&a, &n), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_STREQ(a[0].id, "102");
    std::free(a);
    ch_ds_clear_failure();
    ASSERT_EQ(ch_ds_get_failure(&a, &n), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(Api, RunStatisticsFromTheStandbyAndTheirClear) {
    ds_run_stats_record_t in{};
    std::strcpy(in.id, "21");
    in.deinstall = 1;   // not applied
    in.exec_limit = 9;  // not applied
    in.exec_count = 3;
    in.avg_run_time = 20;
    in.max_run_time = 30;
    // The standby's record changes only the counters of a signature that is already loaded, here
    // 21.
    ch_ds_apply_run_stats(&in);
    ds_run_stats_record_t *a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_run_stats(&a, &n), 0);
    ASSERT_EQ(n, 2u);
    // The name comes from the loaded signature, as the record applied above had none. The fields
    // deinstall and exec_limit stay 0 here, although 1 and 9 were sent.
    ds_run_stats_record_t want{};
    std::strcpy(want.id, "21");
    std::strcpy(want.name, "sig 21");
    want.exec_count = 3;
    want.avg_run_time = 20;
    want.max_run_time = 30;
    expect_bytes(a[0], want, "21");
    // A signature that has not run is listed too, with its name and zero counters, so the count
    // follows the signatures and not the runs.
    ds_run_stats_record_t none{};
    std::strcpy(none.id, "22");
    std::strcpy(none.name, "sig 22");
    expect_bytes(a[1], none, "22");
    std::free(a);
    ch_ds_clear_run_stats();
    ASSERT_EQ(ch_ds_get_run_stats(&a, &n), 0);
    // Clearing resets the numbers but keeps a record for each signature.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(a[0].exec_count, 0u);
    EXPECT_EQ(a[0].max_run_time, 0u);
    std::free(a);
}

TEST_F(Api, DownloadStatisticsFromTheStandbyAndTheirClear) {
    ds_dnld_stats_record_t in{};
    in.kind = 1;
    std::strcpy(in.kind_text, "ignored");
    in.success = 2;
    in.in_queue = 1;
    in.failed = 3;
    in.last_sec = 1234;
    in.last_nsec = 5678;
    ch_ds_apply_dnld_stats(&in);
    ds_dnld_stats_record_t *a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_dnld_stats(&a, &n), 0);
    ASSERT_EQ(n, 2u);
    // There is one record per kind, at the index of its number: 0 is periodic and 1 on demand.
    // Applying kind 1 must leave the periodic record untouched.
    ds_dnld_stats_record_t periodic{};
    std::strcpy(periodic.kind_text, "Periodic");
    expect_bytes(a[0], periodic, "periodic");
    ds_dnld_stats_record_t ondemand = in;
    // The whole text field is cleared first so that the expected record holds no byte of the text
    // that was sent.
    std::memset(ondemand.kind_text, 0, sizeof ondemand.kind_text);
    std::strcpy(ondemand.kind_text, "Ondemand");
    expect_bytes(a[1], ondemand, "on demand");
    std::free(a);
    ch_ds_clear_dnld_stats();
    ASSERT_EQ(ch_ds_get_dnld_stats(&a, &n), 0);
    EXPECT_EQ(a[1].success + a[1].failed + a[1].in_queue, 0u);
    std::free(a);
}

// A new version with more prompts installed while a client sets a value:
// the update reads no further than the client's copy.
TEST_F(Api, APromptSetRacingAReplacementReadsOnlyItsCopy) {
    std::string prompts = el("Prompt", "How many", " Var=\"ds_count\" Type=\"integer\" Range=\"1..5\"");
    for (const char *v : {"ds_a", "ds_b", "ds_c", "ds_d", "ds_e"})
        prompts += el("Prompt", v, std::string(" Var=\"") + v + "\" Type=\"string\" Range=\"1..4\"");
    // Runs at the point where the set call has already copied the three prompts of version 1.0.
    // The load then installs six, so an update going by the new count would read past that copy.
    g_before_prompt_update = [&] { EXPECT_EQ(load("21v2", signature_body("21", "2.0") + el("Prompts", prompts)), 0); };
    const ds_prompt_value_t set[] = {prompt_value("ds_count", "3")};
    EXPECT_EQ(ch_ds_set_prompt_var("21", set, 1), 0);
    ds_prompt_value_t *a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_all_prompt_var("21", &a, &n), 0);
    // Six prompts prove that the new version was in place when the value was stored.
    ASSERT_EQ(n, 6u);
    // The value went to the prompt of the same name in the new version, although the copy was made
    // from the old one. Prompts that the client did not name stay empty.
    EXPECT_STREQ(a[0].value, "3");
    EXPECT_STREQ(a[1].value, "");
    std::free(a);
}

TEST_F(Api, PromptValuesAreReadSetAndAppliedByName) {
    ds_prompt_value_t *a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_all_prompt_var("21", &a, &n), 0);
    ASSERT_EQ(n, 3u);
    const char *names[] = {"ds_count", "ds_who", "ds_at"};
    const char *texts[] = {"How many", "Whose", "Where"};
    for (uint32_t i = 0; i < n; ++i) {
        // Value and message are expected empty: a freshly loaded signature has prompts but no
        // answers yet.
        ds_prompt_value_t want{};
        std::strcpy(want.name, names[i]);
        std::strcpy(want.prompt, texts[i]);
        expect_bytes(a[i], want, names[i]);
    }
    std::free(a);
    // An unknown name is skipped; the others are set.
    const ds_prompt_value_t set[] = {prompt_value("ds_count", "3"), prompt_value("ds_bogus", "x"),
                                     prompt_value("ds_who", "bob")};
    wob::test::TraceCapture capture;
    // The result is 0 even though one of the three names is unknown; the trace line is the only
    // sign of it.
    EXPECT_EQ(ch_ds_set_prompt_var("21", set, 3), 0);
    EXPECT_NE(capture.text().find("Not find prompt var ds_bogus"), std::string::npos);
    const auto at = prompt_value("ds_at", "10.0.0.1");
    // The standby's call takes one record at a time and returns nothing, so its effect is read
    // back below. The two values set before must survive it.
    ch_ds_apply_prompt_var("21", &at);
    ASSERT_EQ(ch_ds_get_all_prompt_var("21", &a, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(a[0].value, "3");
    EXPECT_STREQ(a[1].value, "bob");
    EXPECT_STREQ(a[2].value, "10.0.0.1");
    std::free(a);
}

struct Check {
    const char *name;
    const char *value;
    int want;
    const char *message;
};

TEST_F(Api, VerifiedPromptValuesAndTheirMessages) {
    const Check rows[] = {
        {"ds_count", "3", 0, ""},
        {"ds_count", "9", 1030, "Prompt variable ds_count should be an integer in the range of \"1..5\""},
        {"ds_count", "x", 1030, "Prompt variable ds_count should be an integer in the range of \"1..5\""},
        {"ds_who", "bob", 0, ""},
        {"ds_who", "bobby", 1030,
         "Prompt variable ds_who should be a string with character count in the range of \"1..4\""},
        {"ds_at", "10.1", 0, ""},
        {"ds_at", "ten", 1030, "Prompt variable ds_at should follow the regular expression \"^[0-9.]+$\""},
    };
    // Each range is tried inside and outside. For "1..5" both 9 and x fail with the same message.
    // For "1..4" the number of characters counts, so "bob" passes with 3 and "bobby" fails with 5.
    for (const Check &c : rows) {
        auto r = prompt_value(c.name, c.value);
        // Filling the field beforehand shows that a value that passes ends with an empty message
        // and not with old text.
        std::memset(r.message, 'z', sizeof r.message);  // cleared first
        EXPECT_EQ(ch_ds_verify_prompt_var("21", &r), c.want) << c.name << " " << c.value;
        EXPECT_STREQ(r.message, c.message) << c.name << " " << c.value;
    }
}

// Fields a client filled to the last byte are read as terminated texts; a
// long message is cut to the field.
TEST_F(Api, UnterminatedFieldsAndLongMessages) {
    ds_prompt_value_t r;
    // No field holds a NUL, so reading the name as a plain C string would run into the next field
    // and beyond the record. The answer is the ordinary one for an unknown name.
    std::memset(&r, 'A', sizeof r);
    EXPECT_EQ(ch_ds_verify_prompt_var("21", &r), 1031);
    const std::string id = "23";
    // 122 characters with both anchors, long enough that the message quoting the expression does
    // not fit its field.
    const std::string regexp = "^" + std::string(120, 'a') + "$";
    ASSERT_EQ(load(id, signature_body(id) +
                           el("Prompts", el("Prompt", "P", " Var=\"ds_long\" Regexp=\"" + regexp + "\""))),
              0);
    r = prompt_value("ds_long", "b");
    EXPECT_EQ(ch_ds_verify_prompt_var(id.c_str(), &r), 1030);
    // The message fills the field up to the last byte, which is left for the NUL.
    EXPECT_EQ(std::strlen(r.message), sizeof r.message - 1);
    // Searching backwards from position 0 can match only at the start, so this checks how the
    // message begins.
    EXPECT_EQ(std::string(r.message).rfind("Prompt variable ds_long should follow the regular expression \"^aaa", 0),
              0u);
}

TEST_F(Api, HaFileApplyInstallsAndAnEmptyTextDeinstalls) {
    ch_ds_apply_ds_file("31", signed_doc(signature_body("31")).c_str());
    ch_ds_apply_ds_file("77", "");  // not installed: nothing
    ds_base_info_t *a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_all_base_info(&a, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(a[2].id, "31");
    std::free(a);
    // Ids are compared as numbers here, so "031" removes 31. The null text in the next call works
    // like an empty one and removes 21, which leaves 22.
    ch_ds_apply_ds_file("031", "");  // the same signature by its value
    ch_ds_apply_ds_file("21", nullptr);
    ASSERT_EQ(ch_ds_get_all_base_info(&a, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(a[0].id, "22");
    std::free(a);
}

// Every entry from eight threads at once (run under ThreadSanitizer too):
// the engine's state stays whole and each call gives one of its results.
TEST_F(Api, ConcurrentCallsFromManyThreads) {
    const std::string doc = signed_doc(signature_body("40"));
    const fs::path file = dir_ / "40.in";
    std::ofstream(file, std::ios::binary) << doc;
    std::vector<std::thread> threads;
    // The threads only count wrong results here, and the main thread checks the sum after joining
    // them. The counter is atomic because eight threads add to it.
    std::atomic<int> bad{0};
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                ds_base_info_t *b = nullptr;
                ds_failure_record_t *f = nullptr;
                ds_run_stats_record_t *r = nullptr;
                ds_dnld_stats_record_t *d = nullptr;
                ds_prompt_value_t *p = nullptr;
                uint32_t n = 0;
                if (ch_ds_get_all_base_info(&b, &n) != 0) ++bad;
                std::free(b);
                if (ch_ds_get_failure(&f, &n) != 0) ++bad;
                std::free(f);
                if (ch_ds_get_run_stats(&r, &n) != 0) ++bad;
                std::free(r);
                if (ch_ds_get_dnld_stats(&d, &n) != 0) ++bad;
                std::free(d);
                if (ch_ds_get_all_prompt_var("21", &p, &n) != 0) ++bad;
                std::free(p);
                // Odd rounds use "2", which lies in the range 1..5, and even rounds use "8", which
                // must give 1030.
                auto v = prompt_value("ds_count", i % 2 ? "2" : "8");
                if (ch_ds_verify_prompt_var("21", &v) != (i % 2 ? 0 : 1030)) ++bad;
                // Setting does not check the range, so "8" is stored with result 0 although the
                // verification just refused it.
                if (ch_ds_set_prompt_var("21", &v, 1) != 0) ++bad;
                // With a variable name per thread, no other thread can remove it between the set
                // and the unset. Both calls must therefore return 0, and no variable is left at
                // the end.
                const std::string var = "ds_t" + std::to_string(t);
                if (ch_ds_set_env_var(true, var.c_str(), "v") != 0) ++bad;
                if (ch_ds_set_env_var(false, var.c_str(), nullptr) != 0) ++bad;
                // Two threads share each of the four cases, so a call also meets another copy of
                // itself.
                switch (t % 4) {
                case 0: {
                    const int rc = ch_ds_load_file(file.c_str());
                    if (rc != 0) ++bad;
                    const int gone = ch_ds_deinstall("40");
                    // The other thread of this case may have removed 40 in the meantime, so 1017
                    // is a correct answer as well.
                    if (gone != 0 && gone != 1017) ++bad;
                    break;
                }
                case 1: {
                    const int rc = ch_ds_set_global_status(i % 2 == 0);
                    // Another thread may have just set the same status, in which case the call
                    // changes nothing and returns 4.
                    if (rc != 0 && rc != 4) ++bad;
                    break;
                }
                case 2: {
                    ds_dnld_stats_record_t s{};
                    s.kind = static_cast<uint32_t>(i % 2);
                    s.success = static_cast<uint32_t>(i);
                    ch_ds_apply_dnld_stats(&s);
                    ds_failure_record_t fr{};
                    std::strcpy(fr.id, "21");
                    // Runs from 0 to 6, so entries for signature 21 are added and, at 0, removed
                    // again while other threads read the list.
                    fr.stage = static_cast<uint32_t>(i % 7);
                    ch_ds_apply_ds_failure(&fr);
                    break;
                }
                default: {
                    char *out = nullptr;
                    ch_ds_show_statistics(&out);
                    std::free(out);
                    ch_ds_show_global(&out);
                    std::free(out);
                    // The kinds 0 to 6 must succeed; 7 is the one the table above expects to be
                    // refused. Signature 21 is not removed in this test, so there is something to
                    // show in each round.
                    if (ch_ds_show_content(&out, "21", i % 7) != 0) ++bad;
                    std::free(out);
                    break;
                }
                }
            }
        });
    // The threads use locals of this test, so they have to end before it goes on to read the
    // counter and the engine's state.
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ch_ds_get_env_var_cnt(), 0u);
    ds_base_info_t *b = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ch_ds_get_all_base_info(&b, &n), 0);
    // Signatures 21 and 22 are not removed by any thread, so fewer than two would mean lost state.
    // The check also admits 40.
    EXPECT_TRUE(n == 2 || n == 3) << n;
    std::free(b);
}

}  // namespace
