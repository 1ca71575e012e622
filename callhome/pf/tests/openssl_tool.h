// Running the openssl command-line tool in a scratch directory.
#pragma once

#include <filesystem>
#include <string>

namespace wob::pf::test {

// A fresh directory under the system temporary folder, removed on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::filesystem::path file(const std::string &name) const { return path_ / name; }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a shell command line; false (with the line on stderr) when it fails.
bool run(const std::string &cmd);
std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &bytes);

}  // namespace wob::pf::test
