/*
 * Helpers that let tests call shell commands and move whole files: run() discards the command's
 * stderr and takes only status 0 as success, while the file helpers use binary mode so bytes pass
 * unchanged.
 */
#include "openssl_tool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace wob::pf::test {

bool run(const std::string &cmd) {
    const int rc = std::system((cmd + " 2>/dev/null").c_str());
    if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return rc == 0;
}

std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &p, const std::string &bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

}  // namespace wob::pf::test
