// Processes that die inside an operation. A child ends itself before the
// N-th change an operation makes to the store's files (a write through the
// write hook, a step of the default write hook with its temporary file on
// disk, or one of the store's own renames, links and removals through the
// tests' seam), for every N the operation reaches; then a fresh session
// finds every object whole: its old or its new content, under one name,
// listed, deletable, and no file of the dead writer left. Deaths after which
// the change has happened, in a store then copied with cp -al or not. Then
// real SIGKILLs at random moments, and writers stopped, alive, inside the
// write hook.
#include "store_fixture.h"

#include "internal.h"
#include "store_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

namespace dov::test {
namespace {

namespace fs = std::filesystem;

constexpr int kDied = 86;

// The changes made since the arming; the process ends before the die_at-th.
int changes = 0, die_at = 0;
void change() {
    if (++changes == die_at) _exit(kDied);
}
uint32_t dying_write(const char *path, const unsigned char *data, uint32_t length) {
    change();
    return dovpd_write_enc_file(path, data, length);
}
void dying_change(const char *) { change(); }
// Only the changes at one file counted.
std::string die_path;
void dying_change_at(const char *path) {
    if (die_path == path) change();
}
// The same count, stopping the process (SIGSTOP) before the die_at-th.
void stopping_change(const char *) {
    if (++changes == die_at) raise(SIGSTOP);
}

const std::string kShort(100, 's'), kLong(3000, 'L'), kOther(100, 'o'), kMiddle(200, 'm');

// Runs op in a child whose seam ends it (kDied) before the n-th change the
// seam counts (and the write hook's calls, with count_writes); the child's
// exit code, or -1 when it did not exit.
int exit_of_dying(int n, void (*seam)(const char *), bool count_writes, const std::function<uint32_t()> &op) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        changes = 0;
        die_at = n;
        if (count_writes) dov_cfg->write_file = dying_write;
        dov_file_op_seam = seam;
        _exit(op() == KRO_SUCCESS ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class Crash : public StoreTest {
public:
    using StoreTest::app_dir;
    using StoreTest::create;
    using StoreTest::file_of;
    using StoreTest::listed_names;
    using StoreTest::read;
    using StoreTest::relogin;
    using StoreTest::remove;
    using StoreTest::rename;
    using StoreTest::write;
    void empty_store() {
        fs::remove_all(store_);
        relogin();
    }
    // Every listed object reads, and its recorded length is what it reads.
    std::vector<std::string> check_listed() {
        std::vector<std::string> names = listed_names();
        for (const std::string &n : names) {
            uint32_t rc = 0;
            const std::string data = read(n, &rc);
            EXPECT_EQ(rc, KRO_SUCCESS) << n;
            dov_object_attr *a = nullptr;
            EXPECT_EQ(kroc_so_get_attr(session_, nullptr, n.c_str(), &a), KRO_SUCCESS) << n;
            if (a) {
                EXPECT_EQ(a->data_len, data.size()) << n;
            }
            std::free(a);
        }
        return names;
    }
    // Reads as one of the contents, with success.
    void expect_one_of(const std::string &name, const std::string &old_data, const std::string &new_data,
                       bool finished) {
        uint32_t rc = 0;
        const std::string data = read(name, &rc);
        EXPECT_EQ(rc, KRO_SUCCESS) << name;
        if (finished) {
            EXPECT_EQ(data, new_data) << name;
        } else {
            EXPECT_TRUE(data == old_data || data == new_data) << name << " reads " << data.size() << " bytes";
        }
    }
    bool listed(const std::string &name) {
        auto names = listed_names();
        return std::count(names.begin(), names.end(), name) == 1;
    }
};

// An operation and what must hold after a death anywhere in it.
struct Death {
    const char *name;
    void (*setup)(Crash &);
    uint32_t (*op)(Crash &);
    void (*check)(Crash &, bool finished);
};

void PrintTo(const Death &d, std::ostream *os) { *os << d.name; }

void keep_and(Crash &c, const std::string &name, const std::string &data) {
    ASSERT_EQ(c.create("keep"), KRO_SUCCESS);
    ASSERT_EQ(c.write("keep", "kept"), KRO_SUCCESS);
    ASSERT_EQ(c.create(name), KRO_SUCCESS);
    if (!data.empty()) {
        ASSERT_EQ(c.write(name, data), KRO_SUCCESS);
    }
}

// A write from one content to another.
template <const std::string *Old, const std::string *New>
Death write_case(const char *name) {
    return {name, [](Crash &c) { keep_and(c, "obj", *Old); }, [](Crash &c) { return c.write("obj", *New); },
            [](Crash &c, bool finished) {
                c.expect_one_of("obj", *Old, *New, finished);
                EXPECT_TRUE(c.listed("obj"));
            }};
}

const std::string kNone;

// A renamed object reads with its content under exactly one of its names,
// and only that name is listed.
void check_renamed(Crash &c, bool finished, const std::string &content) {
    uint32_t old_rc = 0, new_rc = 0;
    const std::string old_data = c.read("old", &old_rc), new_data = c.read("new", &new_rc);
    EXPECT_NE(old_rc == KRO_SUCCESS, new_rc == KRO_SUCCESS) << "old " << old_rc << ", new " << new_rc;
    EXPECT_EQ(old_rc == KRO_SUCCESS ? new_rc : old_rc, KRO_ERROR_NOT_FOUND);
    EXPECT_EQ(old_rc == KRO_SUCCESS ? old_data : new_data, content);
    if (finished) {
        EXPECT_EQ(new_rc, KRO_SUCCESS);
    }
    const std::string survivor = old_rc == KRO_SUCCESS ? "old" : "new";
    auto names = c.listed_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep", survivor}));
}

// A deleted object is whole and listed, or gone; a new one of its name
// starts empty.
void check_deleted(Crash &c, bool finished, bool keep) {
    uint32_t rc = 0;
    const std::string data = c.read("obj", &rc);
    if (rc == KRO_SUCCESS) {
        EXPECT_FALSE(finished);
        EXPECT_EQ(data, kShort);
        EXPECT_TRUE(c.listed("obj"));
        return;
    }
    EXPECT_EQ(rc, KRO_ERROR_NOT_FOUND);
    EXPECT_EQ(c.listed_names(), keep ? std::vector<std::string>{"keep"} : std::vector<std::string>{});
    ASSERT_EQ(c.create("obj"), KRO_SUCCESS);
    EXPECT_EQ(c.read("obj", &rc), "");
    EXPECT_EQ(rc, KRO_SUCCESS);
}

const Death deaths[] = {
    {"create",
     [](Crash &c) { keep_and(c, "other", kShort); },
     [](Crash &c) { return c.create("obj"); },
     [](Crash &c, bool finished) {
         // Not created, or created whole; a create that died can be retried.
         const bool exists = c.listed("obj");
         EXPECT_TRUE(exists || !finished);
         EXPECT_EQ(c.create("obj"), exists ? KRO_ERROR_OBJECT_EXISTS : KRO_SUCCESS);
         EXPECT_TRUE(c.listed("obj"));
         c.expect_one_of("obj", "", "", true);
     }},
    write_case<&kNone, &kShort>("first_write"),
    write_case<&kLong, &kShort>("write_shorter"),
    write_case<&kShort, &kLong>("write_longer"),
    write_case<&kShort, &kOther>("write_same_length"),
    {"rename",
     [](Crash &c) { keep_and(c, "old", kLong); },
     [](Crash &c) { return c.rename("old", "new"); },
     [](Crash &c, bool finished) { check_renamed(c, finished, kLong); }},
    {"rename_never_written",
     [](Crash &c) { keep_and(c, "old", kNone); },
     [](Crash &c) { return c.rename("old", "new"); },
     [](Crash &c, bool finished) { check_renamed(c, finished, ""); }},
    {"delete",
     [](Crash &c) { keep_and(c, "obj", kShort); },
     [](Crash &c) { return c.remove("obj"); },
     [](Crash &c, bool finished) { check_deleted(c, finished, true); }},
    {"delete_the_last",
     [](Crash &c) {
         ASSERT_EQ(c.create("obj"), KRO_SUCCESS);
         ASSERT_EQ(c.write("obj", kShort), KRO_SUCCESS);
     },
     [](Crash &c) { return c.remove("obj"); },
     [](Crash &c, bool finished) { check_deleted(c, finished, false); }},
};

class InjectedDeath : public Crash, public ::testing::WithParamInterface<Death> {};

TEST_P(InjectedDeath, LeavesEveryObjectWhole) {
    const Death &d = GetParam();
    bool finished = false;
    for (int n = 1; !finished; ++n) {
        ASSERT_LT(n, 100) << "the operation never ended";
        SCOPED_TRACE("death before change " + std::to_string(n));
        empty_store();
        d.setup(*this);
        if (HasFatalFailure()) return;
        const int code = exit_of_dying(n, dying_change, true, [&] { return d.op(*this); });
        ASSERT_TRUE(code == 0 || code == kDied) << code;
        finished = code == 0;

        relogin();
        d.check(*this, finished);
        check_listed();
        // Every listed name deletes; then nothing of any object is left.
        for (const std::string &name : listed_names()) EXPECT_EQ(remove(name), KRO_SUCCESS) << name;
        EXPECT_TRUE(listed_names().empty());
        for (const char *name : {"obj", "old", "new", "keep", "other"}) remove(name);
        EXPECT_EQ(files(), std::vector<std::string>{}) << "files left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(All, InjectedDeath, ::testing::ValuesIn(deaths),
                         [](const auto &info) { return std::string(info.param.name); });

// A death inside a change after which the change has happened, and where:
// before the nth change at one file.
struct CrashPoint {
    const char *name;
    void (*setup)(Crash &);
    uint32_t (*op)(Crash &);
    fs::path (*file)(const Crash &);
    int nth;
    // The files are as a death at that point leaves them.
    bool (*left)(const Crash &);
    // The name and content the object then has.
    const char *name_after;
    const std::string *content;
};

void PrintTo(const CrashPoint &p, std::ostream *os) { *os << p.name; }

fs::path pending_of(const Crash &c, const std::string &name) { return c.file_of(name).string() + ".new"; }

const CrashPoint crash_points[] = {
    {"write_before_its_move",
     [](Crash &c) { keep_and(c, "obj", kShort); },
     [](Crash &c) { return c.write("obj", kMiddle); },
     // The pending data file's changes: the write hook's two steps, then the move.
     [](const Crash &c) { return pending_of(c, "obj"); }, 3,
     [](const Crash &c) { return fs::exists(pending_of(c, "obj")); }, "obj", &kMiddle},
    {"rename_after_its_move",
     [](Crash &c) { keep_and(c, "old", kLong); },
     [](Crash &c) { return c.rename("old", "new"); },
     // The old record's removal follows the data's move.
     [](const Crash &c) { return c.file_of("old", ".kroAttr"); }, 1,
     [](const Crash &c) {
         return !fs::exists(c.file_of("old")) && fs::exists(c.file_of("new")) &&
                fs::exists(pending_of(c, "testapp.namelist"));
     },
     "new", &kLong},
};

// The store copied with cp -al after the death (every file then has a second
// name outside it), or not.
using CrashThenSnapshot = std::tuple<CrashPoint, bool>;

class DeathThenSnapshot : public Crash, public ::testing::WithParamInterface<CrashThenSnapshot> {
protected:
    // The object reads the content under its name, the one listed beside "keep".
    void expect_committed(const std::string &name, const std::string &content) {
        uint32_t rc = 0;
        EXPECT_EQ(read(name, &rc), content) << name;
        EXPECT_EQ(rc, KRO_SUCCESS) << name;
        auto names = listed_names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"keep", name}));
    }
};

// The next login, a change and a second login find what the change that
// died committed, under exactly one listed name.
TEST_P(DeathThenSnapshot, KeepsTheCommittedResult) {
    const auto &[p, snapshot] = GetParam();
    p.setup(*this);
    if (HasFatalFailure()) return;
    die_path = p.file(*this);
    ASSERT_EQ(exit_of_dying(p.nth, dying_change_at, false, [&] { return p.op(*this); }), kDied);
    ASSERT_TRUE(p.left(*this)) << "the death came at another point";
    if (snapshot) {
        int status = -1;
        run_command("cp -al '" + app_dir().string() + "' '" + (tmp_.path() / "snapshot").string() + "'", &status);
        ASSERT_EQ(status, 0);
    }
    relogin();
    expect_committed(p.name_after, *p.content);
    ASSERT_EQ(rename(p.name_after, "moved"), KRO_SUCCESS);
    relogin();
    expect_committed("moved", *p.content);
}

INSTANTIATE_TEST_SUITE_P(All, DeathThenSnapshot,
                         ::testing::Combine(::testing::ValuesIn(crash_points), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_cp_al" : "_no_snapshot");
                         });

// A writer, renamer and deleter killed at random moments, round after round:
// after each kill a fresh session finds every object readable.
TEST_F(Crash, RealKillsLeaveEveryObjectReadable) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    ASSERT_EQ(write("obj", kShort), KRO_SUCCESS);
    ASSERT_EQ(create("mover-a"), KRO_SUCCESS);
    ASSERT_EQ(write("mover-a", "moving"), KRO_SUCCESS);
    SharedCounter rounds;
    std::mt19937 random(12345);
    for (int kill_no = 0; kill_no < 16; ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        rounds->store(0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            uint32_t rc = 0;
            read("mover-a", &rc);
            std::string mover = rc == KRO_SUCCESS ? "mover-a" : "mover-b";
            remove("scratch");
            for (unsigned i = 0;; ++i) {
                const std::string next = mover == "mover-a" ? "mover-b" : "mover-a";
                if (write("obj", i % 2 ? kShort : kLong) != KRO_SUCCESS || rename(mover, next) != KRO_SUCCESS ||
                    create("scratch") != KRO_SUCCESS || write("scratch", "s") != KRO_SUCCESS ||
                    remove("scratch") != KRO_SUCCESS)
                    _exit(1);
                mover = next;
                rounds->fetch_add(1);
            }
        }
        // One round shows how long a round takes; the kill comes anywhere in the next.
        int status = 0;
        pid_t ended = 0;
        auto wait_rounds = [&](unsigned k) {
            while (rounds->load() < k && (ended = waitpid(pid, &status, WNOHANG)) == 0) std::this_thread::yield();
        };
        wait_rounds(1);
        const auto start = std::chrono::steady_clock::now();
        wait_rounds(2);
        const auto round = std::chrono::steady_clock::now() - start;
        if (ended == 0) {
            std::this_thread::sleep_for(round * std::uniform_real_distribution<>(0, 1)(random));
            kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own";

        relogin();
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        auto names = check_listed();
        expect_one_of("obj", kShort, kLong, false);
        uint32_t a_rc = 0, b_rc = 0;
        const std::string a = read("mover-a", &a_rc), b = read("mover-b", &b_rc);
        EXPECT_NE(a_rc == KRO_SUCCESS, b_rc == KRO_SUCCESS) << a_rc << " " << b_rc;
        EXPECT_EQ(a_rc == KRO_SUCCESS ? a : b, "moving");
        uint32_t scratch_rc = 0;
        read("scratch", &scratch_rc);
        EXPECT_TRUE(scratch_rc == KRO_SUCCESS || scratch_rc == KRO_ERROR_NOT_FOUND) << scratch_rc;
        EXPECT_EQ(std::count(names.begin(), names.end(), "scratch"), scratch_rc == KRO_SUCCESS ? 1 : 0);
        if (HasFailure()) break;
    }
}

// A writer stopped before each change of a write, its temporary files on
// disk among them, is alive: a fresh session keeps its files, and the write
// then completes.
TEST_F(Crash, StoppedWritersFilesStay) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    ASSERT_EQ(write("obj", kShort), KRO_SUCCESS);
    bool finished = false, stopped_with_temporary = false;
    for (int n = 1; !finished; ++n) {
        ASSERT_LT(n, 100) << "the write never ended";
        SCOPED_TRACE("stop before change " + std::to_string(n));
        const std::string &data = n % 2 ? kLong : kShort;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            changes = 0;
            die_at = n;
            dov_file_op_seam = stopping_change;
            _exit(write("obj", data) == KRO_SUCCESS ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        finished = !WIFSTOPPED(status);
        if (!finished) {
            const std::vector<std::string> before = files();
            stopped_with_temporary |= !temporaries().empty();
            relogin();
            EXPECT_EQ(files(), before);
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        relogin();
        uint32_t rc = 0;
        EXPECT_EQ(read("obj", &rc), data);
        EXPECT_EQ(rc, KRO_SUCCESS);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    EXPECT_TRUE(stopped_with_temporary);
}

// A login removes exactly the write hook's temporary files of the store's
// files whose writer is gone, or that bear this process's id (a predecessor
// with its id left them), in its own directory: regular files only.
TEST_F(Crash, LoginRemovesOnlyDeadWritersTemporaryFiles) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), hash = name_hash("obj");
    auto temp = [](const std::string &base, const std::string &pid, const std::string &n = "0") {
        return "." + base + "." + pid + "." + n + ".tmp";
    };
    const std::vector<std::string> gone = {temp(hash, dead), temp(hash + ".new", dead),
                                           temp(hash, dead, "4294967295"),
                                           // this process's: no write of it is under way
                                           temp(hash, std::to_string(getpid()))};
    std::string upper = hash;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<std::string> kept = {
        temp(hash, std::to_string(getppid())), // a live writer's
        temp(hash, "1"),                       // alive, perhaps another user's
        temp(hash, "0" + dead), temp(hash, dead, "01"), temp(hash, "+" + dead), temp(hash, "-" + dead),
        temp(hash, "0"), temp(hash, "2147483648"), temp(hash, dead, "4294967296"), temp(hash, dead, ""),
        temp(hash, dead, "x"), temp(hash, dead) + ".tmp", temp(hash, dead) + "x", temp(hash, dead).substr(1),
        "." + hash + "." + dead + ".tmp", temp(hash, dead).substr(0, temp(hash, dead).size() - 4),
        temp(upper, dead), temp(hash.substr(1), dead), temp(hash + "0", dead), temp(hash + ".old", dead),
        temp("other", dead), temp("", dead),
    };
    const fs::path dir = app_dir();
    for (const auto &name : gone) write_file(dir / name, {1, 2, 3});
    for (const auto &name : kept) write_file(dir / name, {1, 2, 3});
    // Links and directories of the exact pattern, and exact files elsewhere.
    const std::string link = temp(hash, dead, "1"), subdir = temp(hash, dead, "2");
    const fs::path target = tmp_.path() / "target", level = store_ / "1" / temp(hash, dead),
                   other_app = store_ / "1" / name_hash("otherapp");
    write_file(target, {1});
    fs::create_symlink(target, dir / link);
    fs::create_directory(dir / subdir);
    write_file(level, {1});
    fs::create_directory(other_app);
    fs::permissions(other_app, fs::perms::owner_all);
    write_file(other_app / temp(hash, dead), {1});

    relogin();
    std::vector<std::string> expected = kept;
    expected.push_back(link);
    expected.push_back(subdir);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(level));
    EXPECT_TRUE(fs::exists(other_app / temp(hash, dead)));
}

// The write hook's temporary file names of a file: ".<file>.<pid>.<n>.tmp".
std::string temp_name(const std::string &file, pid_t pid, unsigned long n) {
    return "." + file + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
}

// The highest number in this process's temporary file names seen at the
// seam, and the directory it looks in.
unsigned long own_highest = 0;
std::string seam_dir;
void note_own_temporaries(const char *) {
    const std::string mark = "." + std::to_string(getpid()) + ".";
    for (const auto &e : fs::directory_iterator(seam_dir)) {
        const std::string n = e.path().filename();
        const size_t at = n.rfind(mark);
        if (n.ends_with(".tmp") && at != n.npos)
            own_highest = std::max(own_highest, std::stoul(n.substr(at + mark.size())));
    }
}

// A write meets names its predecessor with the same pid left at the numbers
// it takes (regular files, and a directory that cannot go): it takes the
// files' names over, passes the directory and succeeds.
TEST_F(Crash, WriteTakesOverTheNamesOfAPredecessorWithItsPid) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    EXPECT_IN_CHILD({
        seam_dir = app_dir();
        dov_file_op_seam = note_own_temporaries;
        ASSERT_EQ(write("obj", kShort), KRO_SUCCESS);
        dov_file_op_seam = nullptr;
        const std::string pending = name_hash("obj") + ".new";
        const fs::path dir = app_dir() / temp_name(pending, getpid(), own_highest + 1);
        fs::create_directory(dir);
        for (unsigned long n = own_highest + 2; n < own_highest + 200; ++n)
            write_file(app_dir() / temp_name(pending, getpid(), n), {1});
        ASSERT_EQ(write("obj", kLong), KRO_SUCCESS);
        uint32_t rc = 0;
        EXPECT_EQ(read("obj", &rc), kLong);
        EXPECT_FALSE(fs::exists(app_dir() / temp_name(pending, getpid(), own_highest + 2)));
        relogin();
        EXPECT_EQ(temporaries(), std::vector<std::string>{dir.filename()});
    });
}

// A sweep while a write of this process is under way leaves this process's
// files alone, the write's own among them; the next login removes what a
// predecessor with its pid left.
unsigned sweeps = 0;
std::vector<std::string> after_sweep;
void sweep_once(const char *) {
    if (sweeps++) return;
    dov::remove_dead_writers_files(seam_dir.c_str());
    for (const auto &e : fs::directory_iterator(seam_dir)) after_sweep.push_back(e.path().filename());
}

TEST_F(Crash, SweepSparesAWriteUnderWay) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    const std::string left = temp_name(name_hash("obj"), getpid(), 7);
    write_file(app_dir() / left, {1});
    seam_dir = app_dir();
    sweeps = 0;
    after_sweep.clear();
    dov_file_op_seam = sweep_once;
    const uint32_t rc = write("obj", kShort);
    dov_file_op_seam = nullptr;
    ASSERT_EQ(rc, KRO_SUCCESS);
    std::erase_if(after_sweep, [](const std::string &n) { return !n.ends_with(".tmp"); });
    EXPECT_EQ(after_sweep.size(), 2u) << "the write's and the predecessor's";
    EXPECT_EQ(std::count(after_sweep.begin(), after_sweep.end(), left), 1);
    EXPECT_EQ(temporaries(), std::vector<std::string>{left});
    relogin();
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Runs fn as pid 1 of a new PID namespace (in a user namespace of its own
// where the process is not root); fn's exit code, or -1 when the machine
// gives no such namespace.
int as_pid1(const std::function<int()> &fn) {
    const auto r = qel::test::run_as_pid1([&] { _exit(fn()); });
    if (!r) return -1;
    return r->exited ? r->exit_code : 1000;
}

// Writers that are each pid 1 of a fresh PID namespace (a container's daemon
// started again after each kill) die with their temporary file on disk: the
// files do not pile up, and the object is written again.
TEST_F(Crash, WritersThatAreAlwaysPid1LeaveNoPile) {
    const std::string big(64 * 1024, 'b'), last(64 * 1024, 'l');
    ASSERT_EQ(create("obj", DOV_OBJECT_MAX_SIZE), KRO_SUCCESS);
    auto killed_writer = [&] {
        relogin();
        changes = 0;
        die_at = 2;  // the temporary file written whole, not yet renamed
        dov_file_op_seam = dying_change;
        write("obj", big);
        return 1;
    };
    for (int kill_no = 0; kill_no < 120; ++kill_no) {
        const int code = as_pid1(killed_writer);
        if (code == -1) GTEST_SKIP() << "no PID namespace here: unshare(CLONE_NEWPID) was refused";
        ASSERT_EQ(code, kDied) << "kill " << kill_no << ", with " << temporaries().size() << " temporary files";
    }
    EXPECT_LE(temporaries().size(), 1u);
    EXPECT_EQ(as_pid1([&] {
                  relogin();
                  return write("obj", last) == KRO_SUCCESS ? 0 : 1;
              }),
              0);
    uint32_t rc = 0;
    EXPECT_EQ(read("obj", &rc), last);
    EXPECT_EQ(rc, KRO_SUCCESS);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace dov::test
