/*
 * Ties shared-memory names to files: the constructor hands its prefix to the library through the
 * tunable, and the same string without its leading slash is what paths are built from and
 * directory entries are matched against. Cleanup lists first and then removes, and the gtest
 * environment bounds the root's life by SetUp and TearDown.
 */
#include "shm_root.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include <qel/qel_ppm.h>

namespace qel::test {

namespace {

const std::filesystem::path kShmDir = "/dev/shm";

}  // namespace

ShmRoot::ShmRoot() {
    std::random_device rd;
    char buf[QEL_PPM_STRING_MAX + 1];
    // The random part keeps a reused pid from matching entries that an earlier process left
    // behind.
    std::snprintf(buf, sizeof buf, "/qeltest.%d.%08x.", static_cast<int>(getpid()),
                  static_cast<unsigned>(rd()));
    prefix_ = buf;
    if (qel_ppm_set_string("qel.shm.root", prefix_.c_str()) != 0)
        throw std::runtime_error("cannot set qel.shm.root");
}

ShmRoot::~ShmRoot() { remove_all(); }

std::string ShmRoot::path(std::string_view name) const {
    return (kShmDir / (prefix_.substr(1) + std::string(name))).string();
}

std::vector<std::string> ShmRoot::entries() const {
    const std::string head = prefix_.substr(1);
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty list rather than an exception.
    for (const auto &e : std::filesystem::directory_iterator(kShmDir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.compare(0, head.size(), head) == 0) names.push_back(n.substr(head.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void ShmRoot::remove_all() const {
    std::error_code ec;
    // entries() is complete before the first removal, and a removal that fails does not stop the
    // others.
    for (const std::string &n : entries()) std::filesystem::remove(path(n), ec);
}

ShmRootEnvironment *ShmRootEnvironment::instance() {
    static ShmRootEnvironment *const env = static_cast<ShmRootEnvironment *>(
        ::testing::AddGlobalTestEnvironment(new ShmRootEnvironment));
    return env;
}

ShmRoot &ShmRootEnvironment::root() { return *instance()->root_; }

void ShmRootEnvironment::SetUp() { root_ = std::make_unique<ShmRoot>(); }

void ShmRootEnvironment::TearDown() { root_.reset(); }

}  // namespace qel::test
