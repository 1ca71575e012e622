// The pending replacements beside the name list and beside an object's data
// file, as readers in other processes meet them while a rename ends, and
// as calls meet files there that no write of the store leaves; and readers
// beside a process that rewrites the store's files in place.
#include "store_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dov::test {
namespace {

namespace fs = std::filesystem;

class Pending : public StoreTest {
protected:
    std::vector<std::string> sorted_names() {
        std::vector<std::string> names = listed_names();
        std::sort(names.begin(), names.end());
        return names;
    }
    // A list that may fail: its result, and on success the names, sorted.
    uint32_t try_list(std::vector<std::string> &names) {
        names.clear();
        dov_object_list *list = nullptr;
        uint16_t count = 0;
        const uint32_t rc = kroc_so_list(session_, &list, &count);
        for (uint32_t i = 1; dov_object_attr *a = kroc_enumerate_object_attr(list, i); ++i)
            names.emplace_back(a->name, strnlen(a->name, DOV_OBJECT_NAME_MAX));
        kroc_so_list_context_free(&list);
        std::sort(names.begin(), names.end());
        return rc;
    }
    fs::path list_pending() const { return app_dir() / (name_hash("testapp.namelist") + ".new"); }
    fs::path data_pending(const std::string &name) const { return app_dir() / (name_hash(name) + ".new"); }
    // A record sealed with the session's key, as the store writes them.
    std::vector<unsigned char> sealed(const void *data, uint32_t n) const {
        unsigned char *record = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(dovpi_aes_encrypt(session_->key, static_cast<const unsigned char *>(data), n, &record, &len),
                  KRO_SUCCESS);
        std::vector<unsigned char> out(record, record + len);
        std::free(record);
        return out;
    }
    void create_a() {
        ASSERT_EQ(create("a"), KRO_SUCCESS);
        ASSERT_EQ(write("a", "a-data"), KRO_SUCCESS);
    }
    // Things at a pending name that a change may not drop: readers pass over
    // them, and a change they stand in the way of refuses with a line naming
    // them; object a stays as it was.
    void expect_refused_over(const fs::path &at) {
        debug_lines().clear();
        EXPECT_EQ(write("a", "new a"), KRO_ERROR_FAILURE);
        EXPECT_TRUE(std::any_of(debug_lines().begin(), debug_lines().end(),
                                [&](const std::string &l) { return l.find(at.string()) != std::string::npos; }));
        uint32_t rc = 0;
        EXPECT_EQ(read("a", &rc), "a-data");
        EXPECT_EQ(rc, KRO_SUCCESS);
        EXPECT_EQ(sorted_names(), std::vector<std::string>{"a"});
    }
    // A whole name list of these names.
    std::vector<unsigned char> sealed_list(const std::vector<std::string> &names) const {
        std::vector<char> slots(names.size() * DOV_OBJECT_NAME_MAX, '\0');
        for (size_t i = 0; i < names.size(); ++i)
            std::memcpy(&slots[i * DOV_OBJECT_NAME_MAX], names[i].data(), names[i].size());
        return sealed(slots.data(), static_cast<uint32_t>(slots.size()));
    }
};

// The default write hook without its syncs: the same files and renames, at
// the pace a reader can meet every step of many renames.
uint32_t unsynced_write(const char *path, const unsigned char *data, uint32_t length) {
    const std::string temp = std::string(path) + ".w";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return KRO_ERROR_RESOURCE;
    const bool written = ::write(fd, data, length) == static_cast<ssize_t>(length);
    close(fd);
    return written && std::rename(temp.c_str(), path) == 0 ? KRO_SUCCESS : KRO_ERROR_RESOURCE;
}

// A reader beside a process that renames one object back and forth: every
// read of an object nobody touches and every list succeeds, and each list
// names the moving object once, under one of its names.
TEST_F(Pending, ReaderBesideARenamingWriter) {
    const std::string stable(3000, 's');
    ASSERT_EQ(create("stable"), KRO_SUCCESS);
    ASSERT_EQ(write("stable", stable), KRO_SUCCESS);
    ASSERT_EQ(create("mover_a"), KRO_SUCCESS);
    ASSERT_EQ(write("mover_a", "moving"), KRO_SUCCESS);
    SharedCounter renames;
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        dov_cfg->write_file = unsynced_write;
        for (unsigned i = 0;; ++i) {
            if (rename(i % 2 ? "mover_b" : "mover_a", i % 2 ? "mover_a" : "mover_b") != KRO_SUCCESS) _exit(1);
            renames->fetch_add(1);
        }
    }
    constexpr unsigned kRenames = 1500;
    unsigned failed_reads = 0, failed_lists = 0, wrong_lists = 0, rounds = 0;
    int status = 0;
    pid_t ended = 0;
    // The library's lines of the first round that went wrong.
    std::vector<std::string> first_failure;
    auto failed = [&](unsigned &count) {
        if (first_failure.empty()) first_failure = debug_lines();
        ++count;
    };
    while (renames->load() < kRenames && (ended = waitpid(writer, &status, WNOHANG)) == 0) {
        ++rounds;
        debug_lines().clear();
        uint32_t rc = 0;
        if (read("stable", &rc) != stable || rc != KRO_SUCCESS) failed(failed_reads);
        std::vector<std::string> names;
        if (try_list(names) != KRO_SUCCESS) {
            failed(failed_lists);
            continue;
        }
        if (names != std::vector<std::string>{"mover_a", "stable"} &&
            names != std::vector<std::string>{"mover_b", "stable"}) {
            debug_lines().push_back("listed:");
            debug_lines().insert(debug_lines().end(), names.begin(), names.end());
            failed(wrong_lists);
        }
    }
    if (ended == 0) {
        kill(writer, SIGKILL);
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
    }
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    EXPECT_EQ(failed_reads, 0u) << "of " << rounds;
    EXPECT_EQ(failed_lists, 0u) << "of " << rounds;
    EXPECT_EQ(wrong_lists, 0u) << "of " << rounds;
    for (const std::string &line : first_failure) ADD_FAILURE() << line;
}

// A reader beside a process that cuts the attribute file and the name list
// in place and writes them back, as a write hook that rewrites in place or a
// repair tool would: a read may fail meanwhile, but the object is never
// taken for absent, and no list succeeds without it.
TEST_F(Pending, ReaderBesideAnInPlaceRewriter) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    ASSERT_EQ(write("obj", "obj-data"), KRO_SUCCESS);
    const fs::path attr = file_of("obj", ".kroAttr"), list = file_of("testapp", ".namelist");
    const std::vector<unsigned char> attr_bytes = read_file(attr), list_bytes = read_file(list);
    SharedCounter rewrites, stop;
    const pid_t rewriter = fork();
    ASSERT_GE(rewriter, 0);
    if (rewriter == 0) {
        alarm(60);  // never outlives the test
        while (stop->load() == 0) {
            for (const auto &[path, bytes] : {std::pair{&attr, &attr_bytes}, std::pair{&list, &list_bytes}}) {
                const int fd = open(path->c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ftruncate(fd, 100) != 0 ||
                    pwrite(fd, bytes->data(), bytes->size(), 0) != static_cast<ssize_t>(bytes->size()))
                    _exit(1);
                close(fd);
            }
            rewrites->fetch_add(1);
        }
        _exit(0);
    }
    constexpr unsigned kRounds = 10000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    unsigned rounds = 0, absent_attrs = 0, lists_without = 0, failed_attrs = 0, failed_lists = 0;
    while (rounds < kRounds && std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        debug_lines().clear();
        dov_object_attr *got = nullptr;
        const uint32_t rc = kroc_so_get_attr(session_, nullptr, "obj", &got);
        std::free(got);
        if (rc == KRO_ERROR_NOT_FOUND) ++absent_attrs;
        if (rc != KRO_SUCCESS) ++failed_attrs;
        std::vector<std::string> names;
        if (try_list(names) != KRO_SUCCESS) {
            ++failed_lists;
        } else if (names != std::vector<std::string>{"obj"}) {
            ++lists_without;
        }
    }
    stop->store(1);
    int status = 0;
    ASSERT_EQ(waitpid(rewriter, &status, 0), rewriter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rewriter failed on its own";
    EXPECT_GT(rewrites->load(), 0u);
    EXPECT_EQ(absent_attrs, 0u) << "of " << rounds << " (" << failed_attrs << " failed)";
    EXPECT_EQ(lists_without, 0u) << "of " << rounds << " (" << failed_lists << " failed)";
    // Written back whole: the object is as it was.
    uint32_t rc = 0;
    EXPECT_EQ(read("obj", &rc), "obj-data");
    EXPECT_EQ(rc, KRO_SUCCESS);
    EXPECT_EQ(sorted_names(), std::vector<std::string>{"obj"});
}

// Things at a pending file's name that no write of the store leaves.
enum class Kind { link_to_file, hard_link, link_to_dir, directory, fifo, other_users_file, oversized };
enum class Place { name_list, object_data };

struct Planted {
    Kind kind;
    Place place;
};

std::string kind_name(Kind k) {
    switch (k) {
    case Kind::link_to_file: return "link_to_file";
    case Kind::hard_link: return "hard_link";
    case Kind::link_to_dir: return "link_to_dir";
    case Kind::directory: return "directory";
    case Kind::fifo: return "fifo";
    case Kind::other_users_file: return "other_users_file";
    case Kind::oversized: return "oversized";
    }
    return "?";
}

std::string planted_name(const Planted &p) {
    return kind_name(p.kind) + (p.place == Place::name_list ? "_beside_the_list" : "_beside_the_data");
}

void PrintTo(const Planted &p, std::ostream *os) { *os << planted_name(p); }

enum class Call { login, list, read, write, remove, rename };
constexpr Call kCalls[] = {Call::login, Call::list, Call::read, Call::write, Call::remove, Call::rename};
const char *call_name(Call c) {
    constexpr const char *names[] = {"login", "list", "read", "write", "delete", "rename"};
    return names[static_cast<int>(c)];
}

// Every call passes over such a file: readers as if it were absent, changing
// calls drop it (a link itself, never its target). None waits on it.
class PlantedPending : public Pending, public ::testing::WithParamInterface<Planted> {
protected:
    void SetUp() override {
        Pending::SetUp();
        if (GetParam().kind == Kind::other_users_file && geteuid() != 0)
            GTEST_SKIP() << "another user's file needs root to make";
    }
    // Objects a and b with data, and the planted thing at the pending name.
    void plant() {
        fs::remove_all(store_);
        relogin();
        const Planted &p = GetParam();
        // Beside the list, a hard link's target is b's data, which then holds
        // the slots of a list that renames a to c.
        const std::string slots_b_c = std::string("b") + std::string(31, '\0') + "c" + std::string(31, '\0');
        b_data_ = p.kind == Kind::hard_link && p.place == Place::name_list ? slots_b_c : "b-data";
        ASSERT_EQ(create("a"), KRO_SUCCESS);
        ASSERT_EQ(write("a", "a-data"), KRO_SUCCESS);
        ASSERT_EQ(create("b"), KRO_SUCCESS);
        ASSERT_EQ(write("b", b_data_), KRO_SUCCESS);
        at_ = p.place == Place::name_list ? list_pending() : data_pending("a");
        // What a reader would take for a rename of a to c, or for a written
        // content of a, were it read.
        lure_ = p.place == Place::name_list ? sealed_list({"b", "c"}) : sealed("A-DATA", 6);
        target_ = tmp_.path() / "target";
        fs::remove_all(target_);
        switch (p.kind) {
        case Kind::link_to_file:
            write_file(target_, lure_);
            fs::create_symlink(target_, at_);
            break;
        case Kind::hard_link:
            // A second name of another file of the store: object b's data
            // (beside the data, of a's length).
            target_ = file_of("b");
            lure_ = read_file(target_);
            fs::create_hard_link(target_, at_);
            break;
        case Kind::link_to_dir:
            fs::create_directory(target_);
            write_file(target_ / "inside", {1});
            fs::create_directory_symlink(target_, at_);
            break;
        case Kind::directory:
            fs::create_directory(at_);
            break;
        case Kind::fifo:
            ASSERT_EQ(mkfifo(at_.c_str(), 0600), 0);
            break;
        case Kind::other_users_file:
            write_file(at_, lure_);
            ASSERT_EQ(chown(at_.c_str(), 65534, 65534), 0);
            break;
        case Kind::oversized:
            write_file(at_, lure_);
            fs::resize_file(at_, 3000000000);  // sparse
            break;
        }
    }
    // A link's target stays as it was.
    void check_target() {
        if (GetParam().kind == Kind::link_to_file || GetParam().kind == Kind::hard_link) {
            EXPECT_EQ(read_file(target_), lure_);
        }
        if (GetParam().kind == Kind::hard_link) {
            uint32_t rc = 0;
            EXPECT_EQ(read("b", &rc), b_data_);
            EXPECT_EQ(rc, KRO_SUCCESS);
        }
        if (GetParam().kind == Kind::link_to_dir) {
            EXPECT_TRUE(fs::exists(target_ / "inside"));
        }
    }
    uint32_t call(Call c) {
        uint32_t rc = KRO_SUCCESS;
        switch (c) {
        case Call::login:
            relogin();
            break;
        case Call::list:
            EXPECT_EQ(sorted_names(), (std::vector<std::string>{"a", "b"}));
            break;
        case Call::read:
            EXPECT_EQ(read("a", &rc), "a-data");
            if (rc == KRO_SUCCESS) {
                EXPECT_EQ(read("b", &rc), b_data_);
            }
            break;
        case Call::write:
            if ((rc = write("a", "new a")) == KRO_SUCCESS) {
                EXPECT_EQ(read("a", &rc), "new a");
            }
            break;
        case Call::remove:
            if ((rc = remove("a")) == KRO_SUCCESS) {
                EXPECT_EQ(sorted_names(), std::vector<std::string>{"b"});
            }
            break;
        case Call::rename:
            if ((rc = rename("a", "c")) == KRO_SUCCESS) {
                EXPECT_EQ(read("c", &rc), "a-data");
                EXPECT_EQ(sorted_names(), (std::vector<std::string>{"b", "c"}));
            }
            break;
        }
        return rc;
    }
    fs::path at_, target_;
    std::vector<unsigned char> lure_;
    std::string b_data_;
};

TEST_P(PlantedPending, EveryCallPassesOverIt) {
    for (Call c : kCalls) {
        SCOPED_TRACE(call_name(c));
        plant();
        if (HasFatalFailure()) return;
        // A call that waits on the file fails by the alarm, never hangs.
        auto r = qel::test::run_in_child(
            [&] {
                alarm(10);
                EXPECT_EQ(call(c), KRO_SUCCESS);
                alarm(0);
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(r.ok()) << qel::test::describe(r);
        // Readers change nothing; every change here passes the planted name.
        const bool reader = c == Call::login || c == Call::list || c == Call::read;
        EXPECT_EQ(fs::symlink_status(at_).type() != fs::file_type::not_found, reader) << at_;
        check_target();
    }
}

std::vector<Planted> all_planted() {
    std::vector<Planted> rows;
    for (Place place : {Place::name_list, Place::object_data})
        for (Kind kind : {Kind::link_to_file, Kind::hard_link, Kind::link_to_dir, Kind::directory, Kind::fifo,
                          Kind::other_users_file, Kind::oversized})
            rows.push_back({kind, place});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(All, PlantedPending, ::testing::ValuesIn(all_planted()),
                         [](const auto &info) { return planted_name(info.param); });

// A directory that holds a file cannot be dropped.
TEST_F(Pending, UndroppableDirectoryIsNamedByTheRefusal) {
    ASSERT_NO_FATAL_FAILURE(create_a());
    for (const fs::path &at : {list_pending(), data_pending("a")}) {
        SCOPED_TRACE(at.filename().string());
        fs::create_directory(at);
        write_file(at / "inside", {1});
        expect_refused_over(at);
        EXPECT_TRUE(fs::exists(at / "inside"));
        fs::remove_all(at);
    }
}

// A file whose second name in the directory is none of the store's may be
// what a write left or another's: neither read nor dropped, the other name
// kept too.
TEST_F(Pending, FileWithAForeignNameBesideItIsNamedByTheRefusal) {
    ASSERT_NO_FATAL_FAILURE(create_a());
    const fs::path other = app_dir() / "copy";
    for (const auto &[at, lure] : {std::pair{list_pending(), sealed_list({"c"})},
                                   std::pair{data_pending("a"), sealed("A-DATA", 6)}}) {
        SCOPED_TRACE(at.filename().string());
        write_file(other, lure);
        fs::create_hard_link(other, at);
        expect_refused_over(at);
        EXPECT_EQ(read_file(at), lure);
        EXPECT_EQ(read_file(other), lure);
        fs::remove(at);
        fs::remove(other);
    }
}

}  // namespace
}  // namespace dov::test
