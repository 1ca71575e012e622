// A private shared-memory namespace for one test process: sets the tunable
// "qel.shm.root" to "/qeltest.<pid>.<random>." before anything opens a
// segment, and removes every /dev/shm entry under that prefix at the end.
// Forked children inherit the setting, so their segments are removed too.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

class ShmRoot {
public:
    ShmRoot();
    ~ShmRoot();
    ShmRoot(const ShmRoot &) = delete;
    ShmRoot &operator=(const ShmRoot &) = delete;

    // The tunable's value, leading slash included.
    const std::string &prefix() const { return prefix_; }
    // The file behind the segment that the name (without slash) opens.
    std::string path(std::string_view name) const;
    // Names, without the prefix, of the entries that exist under it now.
    std::vector<std::string> entries() const;
    // Removes every entry under the prefix (also done by the destructor).
    void remove_all() const;

private:
    std::string prefix_;
};

// One ShmRoot for a whole test program, made before its first test and
// removed after its last. Register it from a namespace-scope initialiser:
//   [[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();
class ShmRootEnvironment : public ::testing::Environment {
public:
    // Registers the environment with gtest on the first call (gtest owns it);
    // every call returns the same one.
    static ShmRootEnvironment *instance();
    // The program's root; exists from the environment's SetUp to its TearDown.
    static ShmRoot &root();

    void SetUp() override;
    void TearDown() override;

private:
    ShmRootEnvironment() = default;

    std::unique_ptr<ShmRoot> root_;
};

}  // namespace qel::test
