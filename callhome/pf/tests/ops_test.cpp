// Platform operations: path copies, actions, identity, limits, and the
// trust-pool wrappers over the stand-in library with a store per test.
#include <wob/ch_pf_ops.h>

#include <gtest/gtest.h>
#include <qel/qel_ppm.h>
#include <tp/tp_control.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "openssl_tool.h"
#include "test_support.h"

namespace {

using namespace wob::pf::test;
namespace fs = std::filesystem;

using PathFn = void (*)(char *, uint32_t);

// Copies into buffers of several sizes, with guard bytes after each.
void expect_path_copies(PathFn fn, const std::string &path) {
    // Size 0 allows no write at all, 1 has room for the NUL only, 5 cuts "./call-home" to "./ca"
    // plus the NUL, and 256 holds the whole path.
    for (uint32_t size : {0u, 1u, 5u, 256u}) {
        std::vector<char> buf(size + 8, '#');
        fn(buf.data(), size);
        const std::string want = size == 0 ? "" : path.substr(0, size - 1);
        if (size > 0) {
            EXPECT_EQ(std::string(buf.data()), want) << size;
            EXPECT_EQ(buf[want.size()], '\0') << size;
            // Every byte after the NUL must still be '#', within the given size as well as in the
            // 8 guard bytes, so a copy that pads the rest with zeros fails here.
            EXPECT_EQ(std::string(buf.data() + want.size() + 1, buf.size() - want.size() - 1),
                      std::string(buf.size() - want.size() - 1, '#'))
                << size;
        } else {
            EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(8, '#'));
        }
    }
}

TEST(PlatformOps, PathCopiesFitTheBufferWithTheirNul) {
    expect_path_copies(ch_pf_get_ds_path, "./call-home");
    expect_path_copies(ch_pf_get_dbg_file_path, "/var/log/callhome.log");
    char small[5];
    ch_pf_get_ds_path(small, sizeof small);
    EXPECT_STREQ(small, "./ca");
}

TEST(PlatformOps, DebugFileLiesBelowTheRootTunable) {
    // The lambda ends its process with _Exit, so it needs a child, which also keeps the changed
    // tunable out of the other tests. Exit code 2 means the tunable was not accepted, 1 a
    // different path.
    const auto r = qel::test::run_in_child([] {
        if (qel_ppm_set_string("wob.pf.root", "/tmp/wob_pf_root") != 0) std::_Exit(2);
        char buf[256];
        ch_pf_get_dbg_file_path(buf, sizeof buf);
        std::_Exit(std::string(buf) == "/tmp/wob_pf_root/var/log/callhome.log" ? 0 : 1);
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

TEST(PlatformOps, ActionsOfTypeCommandOrFileYieldTheFixedText) {
    const std::string fixed = "this is for test. it should be cli result or file content";
    for (int type : {0, 1, 2, -1}) {
        ch_event_action action{};
        action.type = type;
        std::strcpy(action.param, "show version");
        // Starts as null, so types 2 and -1 pass whether the call leaves it alone or sets it to
        // null. The caller frees what it gets.
        ch_pf_action_output *out = nullptr;
        ch_pf_run_event_action(0, &action, &out, nullptr, 0);
        if (type == 0 || type == 1) {
            ASSERT_NE(out, nullptr) << type;
            EXPECT_EQ(out->len, fixed.size() + 1);
            EXPECT_EQ(std::string(out->text), fixed);
        } else {
            EXPECT_EQ(out, nullptr) << type;
        }
        std::free(out);
    }
}

TEST(PlatformOps, FixedAnswersOfTheLinuxLayer) {
    int tty = -1;
    EXPECT_EQ(ch_pf_create_tty(&tty), 0);
    EXPECT_EQ(tty, 0);
    ch_pf_destory_tty(tty);
    EXPECT_EQ(ch_pf_run_script(2, "rm -rf /"), 0);
    uint8_t flag = 0;
    ch_pf_get_support_feature(&flag);
    EXPECT_EQ(flag, 1);
    uint32_t limits[2] = {};
    ch_pf_get_rlimit(limits);
    EXPECT_EQ(limits[0], 3145728u);
    EXPECT_EQ(limits[1], 200u);

    ch_pf_sys_info info;
    // Filling with 'x' leaves no NUL behind, so a text field the call skips cannot pass for an
    // empty or terminated one.
    std::memset(&info, 'x', sizeof info);
    ch_pf_get_sys_info(&info);
    EXPECT_EQ(std::string(info.system_object_id).rfind("1.3.6.1.4.1.32473.", 0), 0u);
    EXPECT_STREQ(info.oid, "");
    EXPECT_GT(std::strlen(info.serial_number), 0u);
    EXPECT_LT(strnlen(info.description, sizeof info.description), sizeof info.description);
    ch_pf_sys_info module;
    EXPECT_EQ(ch_pf_get_module_info("slot 1", &module), 0);
    // Compares raw bytes, padding included. info was filled with 'x' and module was never
    // initialised, so a match counts on both calls setting the whole struct.
    EXPECT_EQ(std::memcmp(&module, &info, sizeof info), 0);

    int count = -1;
    // A non-null pointer that is never followed: the null check below holds only if the call
    // resets it.
    ch_pf_card_info *cards = reinterpret_cast<ch_pf_card_info *>(&info);
    ch_pf_get_all_module_info(&count, &cards);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cards, nullptr);
}

// Certificates made at test time, and a store per test.
class TrustPool : public ::testing::Test {
protected:
    // Runs once for the suite, since making RSA keys is slow; the tests only read from certs_. A
    // failed ASSERT_TRUE returns at once, before the bundle is written.
    static void SetUpTestSuite() {
        certs_ = new qel::test::TempDir;
        for (const char *name : {"a", "b"})
            ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + std::string(name) +
                            " -days 2 -keyout " + file_in(*certs_, std::string(name) + ".key").string() +
                            " -out " + file_in(*certs_, std::string(name) + ".pem").string()));
        write_file(file_in(*certs_, "bundle.pem"),
                   read_file(file_in(*certs_, "a.pem")) + read_file(file_in(*certs_, "b.pem")));
    }
    static void TearDownTestSuite() { delete certs_; }

    void SetUp() override {
        // This path does not exist yet, so ch_pf_tp_init has to create it. It is set before init
        // so that each test gets a store of its own.
        store_ = file_in(dir_, "store");
        tp_control_set_store(store_.c_str());
        ASSERT_EQ(ch_pf_tp_init(), 0);
    }

    static std::string cert(const std::string &name) { return file_in(*certs_, name).string(); }

    qel::test::TempDir dir_;
    fs::path store_;
    static inline qel::test::TempDir *certs_ = nullptr;
};

TEST_F(TrustPool, InitMakesTheStoreAndFailsWhereItCannot) {
    EXPECT_TRUE(fs::is_directory(store_));
    EXPECT_EQ(ch_pf_tp_init(), 0);  // again: already there
    write_file(file_in(dir_, "plain"), "x");
    // A regular file stands where the store should be. In the next case that file is the store's
    // parent, so no directory can be made there either.
    tp_control_set_store(file_in(dir_, "plain").c_str());
    EXPECT_EQ(ch_pf_tp_init(), 1);
    tp_control_set_store(file_in(dir_, "plain/sub").c_str());
    EXPECT_EQ(ch_pf_tp_init(), 1);
}

TEST_F(TrustPool, DownloadCountsCallsAndGivesOneOnFailure) {
    // The counter may already hold calls from other tests, so only the difference is checked.
    const int before = tp_control_download_calls();
    tp_control_set_download_result(0);
    EXPECT_EQ(ch_pf_tp_auto_download(), 0);
    tp_control_set_download_result(7);
    EXPECT_EQ(ch_pf_tp_auto_download(), 1);
    // Put back to success, since ConcurrentCallsKeepEachBundleWhole counts a failed download as an
    // error.
    tp_control_set_download_result(0);
    EXPECT_EQ(tp_control_download_calls(), before + 2);
}

TEST_F(TrustPool, ImportStoresOnlyPemCertificateFiles) {
    EXPECT_EQ(ch_pf_tp_import_private_bundle(cert("a.pem").c_str()), 0);
    EXPECT_EQ(read_file(store_ / "a.pem"), read_file(cert("a.pem")));
    struct stat st;
    ASSERT_EQ(::stat((store_ / "a.pem").c_str(), &st), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky, so none of those may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ch_pf_tp_import_private_bundle(cert("bundle.pem").c_str()), 0);
    EXPECT_EQ(read_file(store_ / "bundle.pem"), read_file(cert("bundle.pem")));

    // A good certificate followed by 1 MiB of newlines: the file grows past 1 MiB while its PEM
    // block stays intact.
    write_file(file_in(dir_, "big.pem"), read_file(cert("a.pem")) + std::string((1 << 20), '\n'));
    write_file(file_in(dir_, "junk.pem"), "hello\n" + read_file(cert("a.pem")));
    std::string broken = read_file(cert("a.pem"));
    broken[100] = broken[100] == 'A' ? 'B' : 'A';
    write_file(file_in(dir_, "broken.pem"), broken);
    write_file(file_in(dir_, "empty.pem"), "");
    // Every refusal gives the same 61, whether the path is a private key, a missing file or a
    // directory. /dev/zero has no end, so an import that read up to end of file would never
    // return.
    for (const std::string &path : {cert("a.key"), std::string("/dev/zero"), std::string("/etc/passwd"),
                                   file_in(dir_, "big.pem").string(), file_in(dir_, "junk.pem").string(),
                                   file_in(dir_, "empty.pem").string(), file_in(dir_, "missing.pem").string(),
                                   certs_->path().string(), certs_->path().string() + "/"})
        EXPECT_EQ(ch_pf_tp_import_private_bundle(path.c_str()), 61) << path;
    // Refused imports must leave nothing in the store, partial or temporary files included.
    // Directory order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(store_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.pem", "bundle.pem"}));
}

TEST_F(TrustPool, RemoveTakesPlainNamesAndNeverFollowsLinks) {
    ASSERT_EQ(ch_pf_tp_import_private_bundle(cert("a.pem").c_str()), 0);
    write_file(file_in(dir_, "outside"), "keep");
    fs::create_symlink(file_in(dir_, "outside"), store_ / "link");
    // Makes "a/b" a real file in the store, so its refusal below cannot be put down to a missing
    // file.
    fs::create_directory(store_ / "a");
    write_file(store_ / "a" / "b", "x");
    for (const char *name : {"../outside", "/etc/passwd", "a/b", "", ".", "..", "missing"})
        EXPECT_EQ(ch_pf_tp_remove_private_bundle(name), 61) << name;
    EXPECT_TRUE(fs::exists(store_ / "a" / "b"));
    EXPECT_EQ(ch_pf_tp_remove_private_bundle("link"), 0);
    EXPECT_FALSE(fs::is_symlink(store_ / "link"));
    EXPECT_EQ(read_file(file_in(dir_, "outside")), "keep");
    EXPECT_EQ(ch_pf_tp_remove_private_bundle("a.pem"), 0);
    EXPECT_FALSE(fs::exists(store_ / "a.pem"));
}

TEST_F(TrustPool, ConcurrentCallsKeepEachBundleWhole) {
    std::vector<std::string> sources;
    for (int t = 0; t < 4; ++t) {
        sources.push_back(file_in(dir_, "t" + std::to_string(t) + ".pem").string());
        write_file(sources.back(), read_file(cert(t % 2 ? "a.pem" : "bundle.pem")));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread imports and removes a name of its own, so no thread takes away a file
            // that another is about to remove or compare.
            const std::string name = "t" + std::to_string(t) + ".pem";
            for (int i = 0; i < 20; ++i) {
                if (ch_pf_tp_import_private_bundle(sources[t].c_str()) != 0) ++failures;
                if (ch_pf_tp_auto_download() != 0) ++failures;
                // Removes happen at i = 0, 2 and so on up to 18. The last round, i = 19, imports
                // without removing, so each file is there for the final comparison.
                if (i % 2 == 0 && ch_pf_tp_remove_private_bundle(name.c_str()) != 0) ++failures;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(read_file(store_ / ("t" + std::to_string(t) + ".pem")), read_file(sources[t]));
}

}  // namespace
