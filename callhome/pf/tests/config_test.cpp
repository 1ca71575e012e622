// The configuration file (each case in a child whose working directory is its
// own), the built-in profile's block and its periodic times.
#include <wob/ch_pf_config.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "duv_profile.h"
#include "test_support.h"

// The calls a save makes once its temporary file exists, watched through
// --wrap: its mode, its sync, the rename, the directory's sync. A process
// dies at the die_at-th of them, or waits at the stop_at-th until told to go.
namespace {
int g_die_at = 0, g_stop_at = 0, g_calls = 0;
int g_stopped_fd = -1, g_go_fd = -1;

void save_step() {
    ++g_calls;
    if (g_calls == g_die_at) ::raise(SIGKILL);
    if (g_calls == g_stop_at) {
        char c = 's';
        if (::write(g_stopped_fd, &c, 1) != 1 || ::read(g_go_fd, &c, 1) != 1) ::_exit(4);
    }
}
}  // namespace

extern "C" {
int __real_fchmod(int fd, mode_t mode);
int __real_fsync(int fd);
int __real_renameat(int olddir, const char *oldpath, int newdir, const char *newpath);
int __wrap_fchmod(int fd, mode_t mode) {
    save_step();
    return __real_fchmod(fd, mode);
}
int __wrap_fsync(int fd) {
    save_step();
    return __real_fsync(fd);
}
int __wrap_renameat(int olddir, const char *oldpath, int newdir, const char *newpath) {
    save_step();
    return __real_renameat(olddir, oldpath, newdir, newpath);
}
}

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What load hands out, or "(untouched)" when it left the pointer alone.
std::string load() {
    static char untouched[] = "(untouched)";
    char *text = untouched;
    ch_pf_load_config(&text);
    std::string out = text;
    if (text != untouched) std::free(text);
    return out;
}

class ConfigFile : public ::testing::Test {
protected:
    // Runs fn in a child working in dir_; its trace output comes back.
    qel::test::ChildResult in_dir(const std::function<void()> &fn) {
        const auto r = qel::test::run_in_child([&] {
            ASSERT_EQ(chdir(dir_.path().c_str()), 0);
            fn();
        });
        EXPECT_TRUE(r.ok()) << qel::test::describe(r);
        return r;
    }
    // Nothing but the document itself is left in the directory.
    void expect_only_config() {
        for (const auto &e : fs::directory_iterator(dir_.path()))
            EXPECT_EQ(e.path().filename(), "ch_config");
    }
    qel::test::TempDir dir_{"wob_pf_config"};
};

TEST_F(ConfigFile, RoundTripEmptyAndMissing) {
    const auto missing = in_dir([] { EXPECT_EQ(load(), "(untouched)"); });
    EXPECT_EQ(missing.output.find("ERROR"), std::string::npos) << missing.output;

    const std::string doc = "<config>\n<ds_status>True</ds_status>\n</config>\n";
    in_dir([&] {
        ch_pf_save_config(doc.c_str());
        EXPECT_EQ(load(), doc);
        ch_pf_save_config(nullptr);  // writes nothing
        EXPECT_EQ(load(), doc);
        EXPECT_EQ(ch_pf_save_config_rc(nullptr), 26);
        EXPECT_EQ(load(), doc);
        EXPECT_EQ(ch_pf_save_config_rc(""), 0);
        EXPECT_EQ(load(), "");
    });
    struct stat st{};
    ASSERT_EQ(stat((dir_ / "ch_config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    expect_only_config();
}

TEST_F(ConfigFile, FailedSaveKeepsTheOldDocument) {
    // A directory in the document's place can be neither replaced nor read.
    fs::create_directory(dir_ / "ch_config");
    const auto r = in_dir([] {
        ch_pf_save_config("<config/>");
        EXPECT_EQ(load(), "(untouched)");
        EXPECT_EQ(ch_pf_save_config_rc("<config/>"), 1);  // the failure is the caller's to see
    });
    EXPECT_NE(r.output.find("Fail to get file size."), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_directory(dir_ / "ch_config"));
    expect_only_config();
}

TEST_F(ConfigFile, KilledWhileSavingLeavesOneWholeDocument) {
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            if (chdir(dir_.path().c_str()) != 0) _exit(2);
            for (int i = 0;; ++i) {
                ch_pf_save_config((i % 2 == 0 ? a : b).c_str());
                if (write(ready[1], "x", 1) != 1) _exit(3);
            }
        }
        close(ready[1]);
        // Killed at once after a few saves, most likely in the middle of one.
        char c;
        for (int saved = 0; saved < 2 + round; ++saved) ASSERT_EQ(read(ready[0], &c, 1), 1);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(ready[0]);
        const std::string got = slurp(dir_ / "ch_config");
        EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
    }
}

// The temporary files in dir, by name.
std::set<std::string> temps_in(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != "ch_config") out.insert(e.path().filename());
    return out;
}

// A save killed at any of its steps, then a start-up or another save: the
// killed save's temporary copy is gone, while a second save that is still
// running keeps its own and completes.
TEST_F(ConfigFile, KilledSavesLeaveNoCopyBehindALiveOneKeepsItsOwn) {
    struct Step {
        const char *what;
        bool leaves_copy;
        bool renamed;
    };
    const Step steps[] = {{"before its mode is set", true, false},
                          {"before it is synced", true, false},
                          {"before the rename", true, false},
                          {"before the directory is synced", false, true}};
    const std::string old_doc(300 << 10, 'o'), new_doc(700 << 10, 'n'), live_doc = "<live/>", later = "<later/>";
    for (int at = 1; at <= 4; ++at) {
        const Step &step = steps[at - 1];
        for (const bool by_save : {false, true}) {
            SCOPED_TRACE(std::string(step.what) + (by_save ? ", then a save" : ", then a start-up"));
            in_dir([&] { ASSERT_EQ(ch_pf_save_config_rc(old_doc.c_str()), 0); });
            const auto killed = qel::test::run_in_child([&] {
                if (chdir(dir_.path().c_str()) != 0) return;
                g_die_at = at;
                ch_pf_save_config(new_doc.c_str());
            });
            EXPECT_EQ(killed.signal, SIGKILL) << qel::test::describe(killed);
            const std::set<std::string> left = temps_in(dir_.path());
            EXPECT_EQ(left.size(), step.leaves_copy ? 1u : 0u);
            EXPECT_EQ(slurp(dir_ / "ch_config"), step.renamed ? new_doc : old_doc);

            // A second writer, stopped at its rename with its copy written.
            int stopped[2], go[2];
            ASSERT_EQ(pipe(stopped), 0);
            ASSERT_EQ(pipe(go), 0);
            const pid_t live = fork();
            ASSERT_GE(live, 0);
            if (live == 0) {
                if (chdir(dir_.path().c_str()) != 0) _exit(2);
                g_stopped_fd = stopped[1];
                g_go_fd = go[0];
                g_stop_at = 3;
                _exit(ch_pf_save_config_rc(live_doc.c_str()) == 0 ? 0 : 3);
            }
            char c;
            ASSERT_EQ(read(stopped[0], &c, 1), 1);
            std::set<std::string> live_copy = temps_in(dir_.path());
            for (const std::string &name : left) live_copy.erase(name);
            ASSERT_EQ(live_copy.size(), 1u);

            in_dir([&] {
                if (by_save)
                    EXPECT_EQ(ch_pf_save_config_rc(later.c_str()), 0);
                else
                    EXPECT_EQ(load(), step.renamed ? new_doc : old_doc);
            });
            EXPECT_EQ(temps_in(dir_.path()), live_copy);

            ASSERT_EQ(write(go[1], "g", 1), 1);
            int status = 0;
            ASSERT_EQ(waitpid(live, &status, 0), live);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            for (int fd : {stopped[0], stopped[1], go[0], go[1]}) close(fd);
            EXPECT_EQ(slurp(dir_ / "ch_config"), live_doc);
            expect_only_config();
        }
    }
}

struct CronCase {
    const char *serial;
    const char *a;
    const char *b;
};

TEST(DuvProfile, PeriodicTimesFromTheSerialNumber) {
    const CronCase cases[] = {
        {"A1", "54 11 3 * *", "9 12 3 * *"},
        {"", "0 9 1 * *", "15 9 1 * *"},
        {"SMP0000001", "37 10 18 * *", "52 10 18 * *"},  // the sample identity's
        {"/", "47 16 20 * *", "2 17 20 * *"},            // B moves into hour 17
        {"\xff", "15 16 4 * *", "30 16 4 * *"},          // characters count as signed
    };
    for (const auto &c : cases) {
        char a[81], b[81];
        wob::pf::duv_profile_cron_strings(c.serial, a, b);
        EXPECT_STREQ(a, c.a) << c.serial;
        EXPECT_STREQ(b, c.b) << c.serial;
    }
}

TEST(DuvProfile, BlockHoldsTheFixedPartThenSixSubscriptions) {
    void *block = reinterpret_cast<void *>(1);
    ch_pf_get_duv_profile_param(&block);
    ASSERT_NE(block, nullptr);
    const auto *p = static_cast<const ch_duv_profile_param *>(block);
    EXPECT_EQ(p->status, 0);
    EXPECT_STREQ(p->name, "ZarvoDUV-1");
    EXPECT_EQ(p->message_format, 0u);
    EXPECT_EQ(p->transport_method, 2);
    EXPECT_STREQ(p->default_email, WOB_PF_DUV_EMAIL);
    EXPECT_STREQ(p->default_http, "https://" WOB_PF_DUV_HTTP_HOST "/its/service/okmpr/services/KmprService");
    EXPECT_EQ(p->message_size_limit, 3145728u);
    ASSERT_EQ(p->spec_count, 6u);
    struct Row {
        const char *type, *subtype;
        uint16_t kind;
        uint32_t severity;
        const char *param;
    } const rows[] = {
        {"environment", "", 1, 4, ""},        {"crash", "system crash", 1, 1, ""},
        {"inventory", "delta", 1, 1, ""},      {"syslog", "", 2, 5, ".*"},
        {"inventory", "full", 4, 1, "37 10 18 * *"}, {"configuration", "full", 4, 1, "52 10 18 * *"},
    };
    // The subscriptions follow the fixed part directly, zero-filled around
    // their texts so that they compare byte by byte.
    const auto *specs = reinterpret_cast<const ch_event_spec *>(static_cast<const char *>(block) + 452);
    for (int i = 0; i < 6; ++i) {
        ch_event_spec want{};
        std::strcpy(want.event_type, rows[i].type);
        std::strcpy(want.event_subtype, rows[i].subtype);
        want.event_subscribed_type = rows[i].kind;
        want.event_severity = rows[i].severity;
        std::strcpy(want.event_param, rows[i].param);
        EXPECT_EQ(std::memcmp(&specs[i], &want, sizeof want), 0) << "row " << i + 1;
    }
    // Every call gives the same block.
    void *again = nullptr;
    ch_pf_get_duv_profile_param(&again);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::memcmp(block, again, 452 + 6 * sizeof(ch_event_spec)), 0);
    std::free(block);
    std::free(again);
}

}  // namespace
