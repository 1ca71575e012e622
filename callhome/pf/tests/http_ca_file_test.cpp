// The layer's directories and its CA file: written byte for byte from the
// built-in bundle, a trusted existing one kept, and anything another user
// could have planted or swapped left unused.
#include <wob/ch_pf_http.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http_case.h"
#include "http_server.h"

namespace {

using namespace wob::pf::test;

mode_t mode_of(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

bool https_works() {
    HttpServer server(Tls::kTrusted);
    return post("<m/>", server.url()).rc == 0;
}

TEST(HttpCaFile, WrittenFromTheBuiltInBundleWithExactModes) {
    run_http_case(
        [](const LayerDirs &dirs) {
            EXPECT_EQ(ca_file_is_created, 1);
            const std::string bundle = slurp(WOB_PF_TEST_CA_BUNDLE);
            ASSERT_FALSE(bundle.empty());
            EXPECT_EQ(std::string(ch_pf_ca_content), bundle);
            EXPECT_EQ(std::string(ch_pf_dflt_ca_get()), bundle);
            EXPECT_EQ(ch_pf_curl_ca_dflt_get(), ch_pf_dflt_ca_get());
            EXPECT_EQ(slurp(dirs.ca_file()), bundle);
            EXPECT_EQ(mode_of(dirs.ca_file()), 0644u);
            EXPECT_EQ(mode_of(dirs.root / "tmp"), 01777u);
            for (const char *d : {"software", "software/dapo", "software/dapo/QX"})
                EXPECT_EQ(mode_of(dirs.root / d), 0755u) << d;
        },
        false, [](const LayerDirs &) { ::umask(0); });
}

TEST(HttpCaFile, ATrustedExistingFileIsKeptAsItIs) {
    run_http_case([](const LayerDirs &dirs) {
        EXPECT_EQ(ca_file_is_created, 1);
        EXPECT_EQ(slurp(dirs.ca_file()), TestPki::get().ca_pem());
        EXPECT_TRUE(https_works());
    });
}

// Each holds the test CA where only a trusted file would be read: none may
// be used, nor replaced.
TEST(HttpCaFile, FilesOthersCouldHavePlantedAreNotUsed) {
    struct Case {
        const char *name;
        std::function<void(const LayerDirs &)> plant;
        bool file_kept;  // the planted file still holds the test CA
    };
    const Case cases[] = {
        {"group-writable file", [](const LayerDirs &d) { ::chmod(d.ca_file().c_str(), 0664); }, true},
        {"other-writable file", [](const LayerDirs &d) { ::chmod(d.ca_file().c_str(), 0646); }, true},
        {"foreign file", [](const LayerDirs &d) { ASSERT_EQ(::chown(d.ca_file().c_str(), 4321, 4321), 0); }, true},
        {"link to a file",
         [](const LayerDirs &d) {
             fs::rename(d.ca_file(), d.root / "elsewhere");
             fs::create_symlink(d.root / "elsewhere", d.ca_file());
         },
         false},
        {"open working directory", [](const LayerDirs &d) { ::chmod(d.work().c_str(), 0777); }, true},
        {"open parent", [](const LayerDirs &d) { ::chmod((d.root / "software").c_str(), 0775); }, true},
        {"foreign parent",
         [](const LayerDirs &d) { ASSERT_EQ(::chown((d.root / "software/dapo").c_str(), 4321, 0), 0); }, true},
        {"linked working directory",
         [](const LayerDirs &d) {
             fs::rename(d.work(), d.root / "QX.real");
             fs::create_symlink(d.root / "QX.real", d.work());
         },
         false},
    };
    for (const Case &c : cases) {
        run_http_case(
            [&c](const LayerDirs &dirs) {
                EXPECT_EQ(ca_file_is_created, 0) << c.name;
                EXPECT_FALSE(https_works()) << c.name;
                if (c.file_kept) {
                    EXPECT_EQ(slurp(dirs.ca_file()), TestPki::get().ca_pem()) << c.name;
                }
                ch_pf_curl_destroy();
                EXPECT_TRUE(fs::exists(fs::symlink_status(dirs.ca_file()))) << c.name;
            },
            true, c.plant);
    }
}

// A file that holds no certificate (empty or cut short by a crash while it
// was written, or anything else) is written again from the built-in bundle;
// the new file takes its place whole, with nothing left beside it.
TEST(HttpCaFile, AFileWithoutACertificateIsWrittenAgain) {
    const std::string pem = TestPki::get().ca_pem();
    const struct {
        const char *name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"cut in the middle", pem.substr(0, pem.size() / 2)},
        {"text", "no certificates here\n"},
    };
    for (const auto &c : cases) {
        run_http_case(
            [&c](const LayerDirs &dirs) {
                EXPECT_EQ(ca_file_is_created, 1) << c.name;
                EXPECT_EQ(slurp(dirs.ca_file()), std::string(ch_pf_ca_content)) << c.name;
                EXPECT_EQ(mode_of(dirs.ca_file()), 0644u) << c.name;
                std::vector<std::string> names;
                for (const auto &e : fs::directory_iterator(dirs.work()))
                    names.push_back(e.path().filename().string());
                EXPECT_EQ(names, std::vector<std::string>{"call_home_ca"}) << c.name;
            },
            true, [&c](const LayerDirs &dirs) { spit(dirs.ca_file(), c.content); });
    }
}

// A start-up killed while writing the file left a temporary copy: the next
// one removes it, but not the copy of a writer still running (pid 1's).
TEST(HttpCaFile, StartUpRemovesTheCopiesOfKilledWrites) {
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string stale = ".call_home_ca." + std::to_string(dead) + ".0", live = ".call_home_ca.1.0";
    run_http_case(
        [&](const LayerDirs &dirs) {
            EXPECT_EQ(ca_file_is_created, 1);
            EXPECT_FALSE(fs::exists(dirs.work() / stale));
            EXPECT_TRUE(fs::exists(dirs.work() / live));
        },
        false,
        [&](const LayerDirs &dirs) {
            fs::create_directories(dirs.work());
            for (const std::string &name : {stale, live}) spit(dirs.work() / name, "-----BEGIN CERT");
        });
}

TEST(HttpCaFile, DestroyRemovesIt) {
    run_http_case([](const LayerDirs &dirs) {
        ASSERT_TRUE(fs::exists(dirs.ca_file()));
        ch_pf_curl_destroy();
        EXPECT_FALSE(fs::exists(dirs.ca_file()));
        EXPECT_EQ(ca_file_is_created, 0);
    });
}

TEST(HttpCaFile, AWorkingDirectoryThatCannotBeMadeLeavesHttpsOnTheDefaultStore) {
    run_http_case(
        [](const LayerDirs &dirs) {
            EXPECT_EQ(ca_file_is_created, 0);
            EXPECT_FALSE(fs::exists(dirs.ca_file()));
            HttpServer server;
            EXPECT_EQ(post("<m/>", server.url()).rc, 0);
        },
        false, [](const LayerDirs &d) { spit(d.root / "software", "not a directory"); });
}

// The parsed file is kept only while it is the same file. Each check meets
// a new server: a TLS session resumed from the share is not checked again.
TEST(HttpCaFile, ChangesAfterInitAreSeenAtTheNextTransfer) {
    run_http_case([](const LayerDirs &dirs) {
        const auto sent = [](Tls tls) {
            HttpServer server(tls);
            return post("<m/>", server.url()).rc == 0;
        };
        EXPECT_TRUE(sent(Tls::kTrusted));
        EXPECT_FALSE(sent(Tls::kUnknownCa));
        // Replaced by a file naming the other CA only.
        const fs::path next = dirs.work() / "next";
        spit(next, TestPki::get().untrusted_ca_pem());
        fs::rename(next, dirs.ca_file());
        EXPECT_FALSE(sent(Tls::kTrusted));
        EXPECT_TRUE(sent(Tls::kUnknownCa));
        // Rewritten in place, then opened to others.
        spit(dirs.ca_file(), TestPki::get().ca_pem());
        EXPECT_TRUE(sent(Tls::kTrusted));
        ::chmod(dirs.ca_file().c_str(), 0666);
        EXPECT_FALSE(sent(Tls::kTrusted));
        ::chmod(dirs.ca_file().c_str(), 0644);
        EXPECT_TRUE(sent(Tls::kTrusted));
        // Not a bundle: nothing trusted.
        spit(dirs.ca_file(), "no certificates here\n");
        EXPECT_FALSE(sent(Tls::kTrusted));
    });
}

// A hashed certificate directory where libcurl looks by default holds the CA
// of the "unknown" server: with the CA file named it must not count.
TEST(HttpCaFile, TheCaFileAloneDecidesTrust) {
    for (bool named : {true, false}) {
        run_http_case(
            [named](const LayerDirs &) {
                EXPECT_EQ(ca_file_is_created, named ? 1 : 0);
                HttpServer other(Tls::kUnknownCa);
                EXPECT_EQ(post("<m/>", other.url()).rc, named ? 34 : 0);
            },
            true,
            [named](const LayerDirs &dirs) {
                ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
                ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
                ASSERT_TRUE(qel::test::mount_tmpfs_keeping("/etc/ssl/certs", QEL_TEST_BUILD_DIR));
                // libcurl's default file (another CA) and its default directory.
                spit("/etc/ssl/certs/ca-certificates.crt", TestPki::get().ca_pem());
                spit(fs::path("/etc/ssl/certs") / (TestPki::get().untrusted_ca_hash() + ".0"),
                     TestPki::get().untrusted_ca_pem());
                if (!named) ::chmod(dirs.ca_file().c_str(), 0664);
            });
    }
}

}  // namespace
