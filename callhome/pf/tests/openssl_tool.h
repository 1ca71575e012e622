// Running the openssl command-line tool in a scratch directory.
#pragma once

#include <filesystem>
#include <string>

#include "test_support.h"

namespace wob::pf::test {

inline std::filesystem::path file_in(const qel::test::TempDir &dir, const std::string &name) {
    return dir / name;
}

// Runs a shell command line; false (with the line on stderr) when it fails.
bool run(const std::string &cmd);
std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &bytes);

}  // namespace wob::pf::test
