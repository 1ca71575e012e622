// The directories and files on disk: modes, planted links and owners, and
// atomic replacement under a writer killed mid-write.
#include "store_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace dov::test {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode rather than its target's. The 07777 mask drops the
// file type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Runs the store under the umask given as the parameter. The mask belongs to the whole process, so
// it has to be put back for the tests that follow.
class Modes : public StoreTest, public ::testing::WithParamInterface<mode_t> {
protected:
    void SetUp() override {
        // Set before the base set-up, so that whatever that creates is made under this mask too.
        old_mask_ = umask(GetParam());
        StoreTest::SetUp();
    }
    void TearDown() override {
        StoreTest::TearDown();
        umask(old_mask_);
    }
    mode_t old_mask_ = 0;
};

// The shared directories follow the umask, while the application's directory and its files do not.
// With mask 077 the store gets 0770 & ~077 = 0700, and with mask 0 it stays 0770. The other modes
// are 0700 and 0600 in both runs.
TEST_P(Modes, DirectoriesAndFiles) {
    const mode_t mask = GetParam();
    dov_object_attr a = make_attr("obj");
    ASSERT_EQ(kroc_so_create(session_, &a), KRO_SUCCESS);
    const unsigned char data[] = "data";
    ASSERT_EQ(kroc_so_write(session_, nullptr, "obj", data, sizeof data), KRO_SUCCESS);
    EXPECT_EQ(mode_of(store_), 0770 & ~mask);
    EXPECT_EQ(mode_of(store_ / "1"), 0770 & ~mask);
    EXPECT_EQ(mode_of(app_dir()), 0700u);
    for (const fs::path &f : {file_of("obj"), file_of("obj", ".kroAttr"), file_of("testapp", ".namelist")})
        EXPECT_EQ(mode_of(f), 0600u) << f;
    // Writing leaves the process's mask alone, and leaves no temporary file behind.
    EXPECT_EQ(umask(mask), mask);
    // The three entries are the object's data, its attributes and the name list. A leftover
    // temporary file would make a fourth.
    EXPECT_EQ(std::distance(fs::directory_iterator(app_dir()), fs::directory_iterator()), 3);
}

INSTANTIATE_TEST_SUITE_P(Umask, Modes, ::testing::Values(mode_t{0}, mode_t{077}));

// A directory of the layout that someone else could change is refused, and a
// link in its place is never followed.
struct Planted {
    // Becomes the test's name suffix, so it may hold just letters, digits and underscores.
    const char *name;
    // Called when the store and its level \"1\" exist and the application's directory does not
    // yet, so a row can create something in its place.
    void (*plant)(const fs::path &store, const fs::path &app, const fs::path &elsewhere);
};

const Planted planted[] = {
    {"app_dir_symlink", [](auto &, auto &app, auto &elsewhere) { fs::create_directory_symlink(elsewhere, app); }},
    {"app_dir_other_owner",
     [](auto &, auto &app, auto &) {
         fs::create_directory(app);
         // The mode is the right one, which leaves the foreign owner as the reason for the
         // refusal. Giving a directory away with chown needs root.
         chmod(app.c_str(), 0700);
         ASSERT_EQ(chown(app.c_str(), 65534, 65534), 0);
     }},
    {"app_dir_0755",
     [](auto &, auto &app, auto &) {
         fs::create_directory(app);
         // Set with chmod because the mode from create_directory depends on the umask.
         chmod(app.c_str(), 0755);
     }},
    {"level_world_writable", [](auto &store, auto &, auto &) { chmod((store / "1").c_str(), 0777); }},
    {"level_symlink",
     [](auto &store, auto &, auto &elsewhere) {
         // The level is still empty here, so remove can delete it and free its name for the link.
         fs::remove(store / "1");
         fs::create_directory_symlink(elsewhere, store / "1");
     }},
    {"store_world_writable", [](auto &store, auto &, auto &) { chmod(store.c_str(), 0777); }},
};

class PlantedDirs : public ConfiguredTest, public ::testing::WithParamInterface<Planted> {};

// The layout is built by hand before the first login, so that login meets the planted entry.
// Creating the context still succeeds, and the refusal comes from kroc_app_login.
TEST_P(PlantedDirs, LoginIsRefused) {
    fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // With a private mode and the process's own ownership, the target would pass as a directory.
    // Being reached through a link is what has to get it refused.
    chmod(elsewhere.c_str(), 0700);
    fs::create_directories(store_ / "1");
    // Must be the same path that the login derives from the application name, or the planted entry
    // would never be met.
    fs::path app = store_ / "1" / name_hash("testapp");
    GetParam().plant(store_, app, elsewhere);

    dov_context *ctx = nullptr;
    dov_session *s = nullptr;
    dov_credential cred = make_credential("user", "secret");
    ASSERT_EQ(kroc_init_context(&ctx, "testapp", nullptr), KRO_SUCCESS);
    EXPECT_EQ(kroc_app_login(ctx, nullptr, &cred, &s), KRO_ERROR_RESOURCE);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "followed a planted link";
    kroc_delete_context(&ctx);
}

INSTANTIATE_TEST_SUITE_P(All, PlantedDirs, ::testing::ValuesIn(planted),
                         [](const auto &info) { return std::string(info.param.name); });

// The storage directory and its level are a group's: two applications run by
// different users of one group keep their stores side by side, whoever made
// the shared directories.
class SharedGroup : public ConfiguredTest {
protected:
    // Logs app in as uid (group gid) in a child process, and writes and
    // reads back one object there.
    void use_store_as(uid_t uid, const char *app) {
        // Runs in a child because giving up root cannot be undone, and the test still needs root
        // for the second user.
        auto r = qel::test::run_in_child([&] {
            // Groups first, user last: once setuid has left root, the process may no longer change
            // its groups.
            ASSERT_EQ(setgroups(0, nullptr), 0);
            ASSERT_EQ(setgid(kGroup), 0);
            ASSERT_EQ(setuid(uid), 0);
            // Takes away nothing from the group, so a level made here gets 0770 & ~007 = 0770 and
            // the other user can work in it.
            umask(007);
            dov_context *ctx = nullptr;
            dov_session *s = nullptr;
            dov_credential cred = make_credential("user", "secret");
            ASSERT_EQ(kroc_init_context(&ctx, app, nullptr), KRO_SUCCESS);
            ASSERT_EQ(kroc_app_login(ctx, nullptr, &cred, &s), KRO_SUCCESS);
            dov_object_attr a = make_attr("obj");
            ASSERT_EQ(kroc_so_create(s, &a), KRO_SUCCESS);
            const unsigned char data[] = "mine";
            ASSERT_EQ(kroc_so_write(s, nullptr, "obj", data, sizeof data), KRO_SUCCESS);
            unsigned char *got = nullptr;
            uint32_t n = 0;
            ASSERT_EQ(kroc_so_read(s, nullptr, "obj", &got, &n), KRO_SUCCESS);
            EXPECT_EQ(n, sizeof data);
            std::free(got);
            kroc_app_logout(&s);
            kroc_delete_context(&ctx);
        });
        // Failures inside the child do not reach this process by themselves, so its result is
        // turned into one here.
        EXPECT_TRUE(r.ok()) << app << ": " << qel::test::describe(r);
    }
    static constexpr gid_t kGroup = 65534;
};

TEST_F(SharedGroup, TwoUsersOfOneGroupShareTheStore) {
    // The store as an administrator sets it up for the group; the first
    // application makes the level below it.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
    fs::create_directory(store_);
    // Root owns the store, and both users get in through the group bits alone.
    ASSERT_EQ(chown(store_.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(store_.c_str(), 0770), 0);
    // The first user creates the level \"1\" and the second finds it there, owned by somebody
    // else. The checks below confirm that owner 65534 and mode 0770, and that the second
    // application's own directory is private to 65533.
    use_store_as(65534, "first");
    use_store_as(65533, "second");
    struct stat st {};
    ASSERT_EQ(stat((store_ / "1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    ASSERT_EQ(stat((store_ / "1" / name_hash("second")).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Starts with an object that has been created but not written, and a file outside the store for
// links to point at. The object then has an attribute file and no data file, which leaves the data
// file's name free for a link.
class PlantedFiles : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        target_ = tmp_.path() / "target";
        write_file(target_, {'k', 'e', 'e', 'p'});
        dov_object_attr a = make_attr("obj");
        ASSERT_EQ(kroc_so_create(session_, &a), KRO_SUCCESS);
    }
    fs::path target_;
};

TEST_F(PlantedFiles, LinkAtTheDataFileIsReplacedNotFollowed) {
    fs::create_symlink(target_, file_of("obj"));
    const unsigned char data[] = "new data";
    ASSERT_EQ(kroc_so_write(session_, nullptr, "obj", data, sizeof data), KRO_SUCCESS);
    EXPECT_FALSE(fs::is_symlink(file_of("obj")));
    // The target's old content shows that the write replaced the link itself instead of writing
    // through it.
    EXPECT_EQ(read_file(target_), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    unsigned char *got = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kroc_so_read(session_, nullptr, "obj", &got, &n), KRO_SUCCESS);
    EXPECT_EQ(n, sizeof data);
    std::free(got);
}

TEST_F(PlantedFiles, LinkOrForeignFileIsNotRead) {
    // A link to a valid record of this store: still not followed.
    fs::rename(file_of("obj", ".kroAttr"), target_);
    // The target holds the genuine attribute record, so a reader that followed the link would
    // succeed. The error can come just from the refusal of the link.
    fs::create_symlink(target_, file_of("obj", ".kroAttr"));
    dov_object_attr *a = nullptr;
    EXPECT_EQ(kroc_so_get_attr(session_, nullptr, "obj", &a), KRO_ERROR_RESOURCE);
    EXPECT_EQ(a, nullptr);

    fs::remove(file_of("obj", ".kroAttr"));
    // A regular file with the same bytes takes the link's place. It is refused while user 65534
    // owns it and read once root owns it again, so the owner alone decides.
    fs::copy_file(target_, file_of("obj", ".kroAttr"));
    ASSERT_EQ(chown(file_of("obj", ".kroAttr").c_str(), 65534, 65534), 0);
    EXPECT_EQ(kroc_so_get_attr(session_, nullptr, "obj", &a), KRO_ERROR_RESOURCE);
    ASSERT_EQ(chown(file_of("obj", ".kroAttr").c_str(), 0, 0), 0);
    EXPECT_EQ(kroc_so_get_attr(session_, nullptr, "obj", &a), KRO_SUCCESS);
    std::free(a);
}

// A FIFO in a file's place is refused unopened: no reader waits for a writer
// of it (the alarm ends a call that does).
TEST_F(PlantedFiles, FifoIsRefusedWithoutWaiting) {
    const unsigned char data[] = "data";
    // Creates the data file, so that both names in the loop below exist when they are replaced by
    // FIFOs.
    ASSERT_EQ(kroc_so_write(session_, nullptr, "obj", data, sizeof data), KRO_SUCCESS);
    for (const fs::path &at : {file_of("obj"), file_of("testapp", ".namelist")}) {
        fs::remove(at);
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    }
    // The alarm's signal would end the whole process, so the calls run in a child and a blocked
    // read shows up as a failed test.
    EXPECT_IN_CHILD({
        alarm(10);
        unsigned char *got = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(kroc_so_read(session_, nullptr, "obj", &got, &n), KRO_ERROR_RESOURCE);
        EXPECT_EQ(got, nullptr);
        dov_object_list *list = nullptr;
        uint16_t count = 0;
        EXPECT_EQ(kroc_so_list(session_, &list, &count), KRO_ERROR_RESOURCE);
        EXPECT_EQ(list, nullptr);
    });
}

// The link leads to the very directory the session was using, with the right owner and mode. The
// write must still fail, so the check made at login is not enough and the path has to be checked
// again when writing.
TEST_F(PlantedFiles, SwappedAppDirectoryIsNotWrittenThrough) {
    fs::path app = app_dir();
    fs::rename(app, tmp_.path() / "moved");
    fs::create_directory_symlink(tmp_.path() / "moved", app);
    const unsigned char data[] = "x";
    EXPECT_EQ(kroc_so_write(session_, nullptr, "obj", data, sizeof data), KRO_ERROR_RESOURCE);
}

// A file longer than any the store writes is refused before anything is
// allocated or read, however long: sparse files past 2 GiB, read in a
// process that may not map 1 GiB (the sanitizers' shadow needs more).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCapAddressSpace = false;
#else
constexpr bool kCapAddressSpace = true;
#endif

// The longest file the store writes: a name list of 65535 names with the
// largest pad.
constexpr uint64_t kLongestRecord = 65535 * 32 + 2047 + 32;

// Returns the rchar counter, the bytes this process has so far obtained through read calls.
// Reading the counter adds to it as well, so a difference between two calls is slightly above what
// the code between them read.
uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Chooses which client call reads the enlarged file.
enum class Reader { read, get_attr, list };

struct Oversized {
    const char *name;
    const char *file;  // whose file: "obj" (data), "obj.kroAttr", "testapp.namelist"
    uint64_t size;
    Reader reader;
    uint32_t rc;
};

// The sizes sit just past the points where narrower integers fail. 2147483700 is 2^31 + 52 and
// negative as a signed 32-bit value, while 2^32 + 100 cut to 32 bits is 100 and would look like a
// small file. The last two rows are the limit itself, 2099199 bytes, and one more.
const Oversized oversized[] = {
    {"data_past_2GiB", "obj", 2147483700, Reader::read, KRO_ERROR_FAILURE},
    {"data_past_int", "obj", 3000000000, Reader::read, KRO_ERROR_FAILURE},
    {"data_past_4GiB", "obj", (uint64_t{1} << 32) + 100, Reader::read, KRO_ERROR_FAILURE},
    {"attr_past_2GiB", "obj.kroAttr", 2147483700, Reader::get_attr, KRO_ERROR_FAILURE},
    {"list_past_2GiB", "testapp.namelist", 2147483700, Reader::list, KRO_ERROR_FAILURE},
    {"one_past_the_longest", "obj", kLongestRecord + 1, Reader::read, KRO_ERROR_FAILURE},
    // Read, and refused by its tag.
    {"the_longest", "obj", kLongestRecord, Reader::read, KRO_ERROR_INTEGRITY},
};

// GoogleTest finds this by its name and argument type and prints the row's name in place of its
// raw bytes.
void PrintTo(const Oversized &o, std::ostream *os) { *os << o.name; }

class OversizedFile : public StoreTest, public ::testing::WithParamInterface<Oversized> {};

TEST_P(OversizedFile, IsRefusedUnread) {
    const Oversized &row = GetParam();
    dov_object_attr a = make_attr("obj");
    ASSERT_EQ(kroc_so_create(session_, &a), KRO_SUCCESS);
    const unsigned char data[] = "data";
    ASSERT_EQ(kroc_so_write(session_, nullptr, "obj", data, sizeof data), KRO_SUCCESS);
    // The name is hashed with its suffix, as for the store's own files. Extending the file appends
    // zeros as a hole, so even 4 GiB takes almost no disk space. The valid record at the start is
    // no longer the whole file, which is why the longest allowed size fails on its tag.
    fs::resize_file(app_dir() / name_hash(row.file), row.size);  // sparse

    // The address space limit and the emptied debug lines stay in the child and do not affect
    // later tests.
    auto r = qel::test::run_in_child([&] {
        if (kCapAddressSpace) {
            // One GiB is 2^30 bytes, so a buffer for a file past 2 GiB could not be mapped here.
            rlimit cap{1u << 30, 1u << 30};
            ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
        }
        debug_lines().clear();
        const uint64_t before = bytes_read_so_far();
        uint32_t rc = 0;
        if (row.reader == Reader::read) {
            unsigned char *out = nullptr;
            uint32_t n = 0;
            rc = kroc_so_read(session_, nullptr, "obj", &out, &n);
            EXPECT_EQ(out, nullptr);
            std::free(out);
        } else if (row.reader == Reader::get_attr) {
            dov_object_attr *got = nullptr;
            rc = kroc_so_get_attr(session_, nullptr, "obj", &got);
            std::free(got);
        } else {
            dov_object_list *list = nullptr;
            uint16_t count = 0;
            rc = kroc_so_list(session_, &list, &count);
            kroc_so_list_context_free(&list);
        }
        const uint64_t read = bytes_read_so_far() - before;
        EXPECT_EQ(rc, row.rc);
        if (row.size > kLongestRecord) {
            // The bound is 1 MiB, less than half of the smallest refused file, so reading such a
            // file even once would exceed it. It leaves room for the small reads of other files
            // and of the counter.
            EXPECT_LT(read, uint64_t{1} << 20) << "read the file";
            // KRO_ERROR_FAILURE alone does not tell why the call failed. The EFBIG text in the
            // debug output shows that the size was the reason and not, for instance, a failed
            // allocation.
            EXPECT_TRUE(std::any_of(debug_lines().begin(), debug_lines().end(), [](const std::string &l) {
                return l.find(std::strerror(EFBIG)) != std::string::npos;
            }));
        } else {
            // Here the opposite is wanted: a file of exactly the longest size must be read to its
            // end before its tag is refused.
            EXPECT_GE(read, row.size);
        }
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

INSTANTIATE_TEST_SUITE_P(All, OversizedFile, ::testing::ValuesIn(oversized),
                         [](const auto &info) { return std::string(info.param.name); });

// A writer killed at any moment leaves one whole content, and a reader running
// beside it never sees a partial file.
class Atomic : public StoreTest {};

TEST_F(Atomic, KilledWriterLeavesOneContent) {
    // Equal lengths and a single repeated letter make a mixture of the two visible in the text,
    // even when its length is right.
    const std::string first(3000, 'a'), second(3000, 'b');
    dov_object_attr a = make_attr("obj", 1, 4096);
    ASSERT_EQ(kroc_so_create(session_, &a), KRO_SUCCESS);
    auto put = [&](const std::string &s) {
        return kroc_so_write(session_, nullptr, "obj", reinterpret_cast<const unsigned char *>(s.data()),
                             static_cast<uint32_t>(s.size()));
    };
    ASSERT_EQ(put(first), KRO_SUCCESS);
    // Accepts either content, because the reader cannot know how far the writer has got. Returns
    // false when the read itself failed, which stops the loop below.
    auto check_read = [&] {
        unsigned char *d = nullptr;
        uint32_t n = 0;
        uint32_t rc = kroc_so_read(session_, nullptr, "obj", &d, &n);
        std::string got = d ? std::string(reinterpret_cast<char *>(d), n) : "";
        std::free(d);
        EXPECT_EQ(rc, KRO_SUCCESS);
        EXPECT_TRUE(got == first || got == second) << "a mixed or partial content";
        return rc == KRO_SUCCESS;
    };

    // Lives in memory shared across fork, so the parent sees the writes that the child counts.
    SharedCounter writes;
    for (unsigned round = 0; round < 4; ++round) {
        // Reset before the fork; afterwards the child may already be counting.
        writes->store(0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (unsigned i = 0;; ++i) {
                // Starts with the second content and alternates from there. A failed write leaves
                // through _exit, which skips the exit handlers and buffered output inherited from
                // the test process.
                if (put(i % 2 ? first : second) != KRO_SUCCESS) _exit(1);
                writes->fetch_add(1);
            }
        }
        // Read beside the writer until it has replaced the object a few times,
        // then kill it wherever it is.
        unsigned reads = 0;
        int status = 0;
        pid_t ended = 0;
        // Goes on until the writer has made 3 + round writes, so 3 to 6 over the four rounds, and
        // the reader at least 3 reads. It also stops when the writer ends early, in which case
        // waitpid has already reaped it and ended is no longer 0.
        while ((writes->load() < 3 + round || reads < 3) && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
            if (!check_read()) break;
            ++reads;
        }
        // A writer that is still running is killed and then reaped. One reaped in the loop must
        // not be signalled, since its process id may belong to another process by now.
        if (ended == 0) {
            kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        // Death by SIGKILL counts as signalled, while the _exit(1) after a failed write does not
        // and fails the test.
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        // Reads once more with the writer dead, so whatever the kill interrupted must still leave
        // one whole content behind.
        check_read();
    }
}

}  // namespace
}  // namespace dov::test
