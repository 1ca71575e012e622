// A logged-in store in a temporary directory, and helpers the store tests share.
#pragma once

#include <zarvodov/zarvodov.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dov::test {

// The identity text of every test machine, unless a test installs its own.
inline constexpr const char *test_identity = "02:00:00:00:00:01\n";

// Debug lines of the library, as the capturing hook formatted them.
std::vector<std::string> &debug_lines();
int capture_debug(uint32_t level, const char *format, va_list args);
uint32_t fixed_identity(char *buffer);

// A configuration with the capturing debug hook, the fixed identity and the
// store under dir; the other hooks are the defaults.
dov_config test_config(const std::filesystem::path &dir);

dov_object_attr make_attr(const std::string &name, uint32_t type = 1, uint32_t max_size = 4096);
dov_credential make_credential(const std::string &part1, const std::string &part2);

// The library's hash of a name (56 hexadecimal characters).
std::string name_hash(const std::string &name);
std::string to_hex(const void *data, size_t n);
std::vector<unsigned char> from_hex(const std::string &hex);
// Runs a shell command; its standard output, and the exit status in *status.
std::string run_command(const std::string &command, int *status = nullptr);

std::vector<unsigned char> read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::vector<unsigned char> &bytes);

// A counter that the test and the children it forks share.
class SharedCounter {
public:
    SharedCounter();
    ~SharedCounter();
    SharedCounter(const SharedCounter &) = delete;
    SharedCounter &operator=(const SharedCounter &) = delete;
    std::atomic<unsigned> *operator->() const { return count_; }

private:
    std::atomic<unsigned> *count_;
};

// A configuration installed (test_config) in a temporary directory.
class ConfiguredTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    qel::test::TempDir tmp_{"zarvodov"};
    std::filesystem::path store_;
};

// A context logged in as "testapp".
class StoreTest : public ConfiguredTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The store's file for name + suffix (hashed), as the library names it.
    std::filesystem::path file_of(const std::string &name, const std::string &suffix = "") const;
    std::filesystem::path app_dir() const;
    std::vector<std::string> listed_names();
    std::string key_hex() const { return to_hex(session_->key, 32); }

    // The client calls on one object, by name.
    uint32_t create(const std::string &name, uint32_t max_size = 4096);
    uint32_t write(const std::string &name, const std::string &data);
    uint32_t rename(const std::string &from, const std::string &to);
    uint32_t remove(const std::string &name);
    // The data, or the result code in *rc.
    std::string read(const std::string &name, uint32_t *rc);
    // A session of a process that starts now.
    void relogin();
    // The names in the application's directory, sorted.
    std::vector<std::string> files() const;
    // The write hook's temporary files among them.
    std::vector<std::string> temporaries() const;

    dov_context *ctx_ = nullptr;
    dov_session *session_ = nullptr;
};

}  // namespace dov::test
