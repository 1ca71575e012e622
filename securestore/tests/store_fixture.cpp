#include "store_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace dov::test {

std::vector<std::string> &debug_lines() {
    static std::vector<std::string> lines;
    return lines;
}

int capture_debug(uint32_t, const char *format, va_list args) {
    char line[8192];
    std::vsnprintf(line, sizeof line, format, args);
    debug_lines().emplace_back(line);
    return 1;
}

uint32_t fixed_identity(char *buffer) {
    std::strcpy(buffer, test_identity);
    return KRO_SUCCESS;
}

dov_config test_config(const std::filesystem::path &dir) {
    dov_config cfg{};
    std::snprintf(cfg.storage_dir, sizeof cfg.storage_dir, "%s", dir.c_str());
    cfg.debug = capture_debug;
    cfg.identity_read = fixed_identity;
    return cfg;
}

dov_object_attr make_attr(const std::string &name, uint32_t type, uint32_t max_size) {
    dov_object_attr a;
    std::memset(&a, 0xa5, sizeof a);  // bytes the store must keep as they are
    a.max_size = max_size;
    a.data_len = 0;
    a.type = type;
    std::memset(a.name, 0, sizeof a.name);
    std::memcpy(a.name, name.data(), name.size() < sizeof a.name ? name.size() : sizeof a.name);
    return a;
}

dov_credential make_credential(const std::string &part1, const std::string &part2) {
    dov_credential c{};
    c.type = DOV_CREDENTIAL_PASSWORD;
    std::snprintf(c.part1, sizeof c.part1, "%s", part1.c_str());
    std::snprintf(c.part2, sizeof c.part2, "%s", part2.c_str());
    return c;
}

std::string name_hash(const std::string &name) {
    char *h = nullptr;
    EXPECT_EQ(dovpi_hash_name(name.c_str(), &h), KRO_SUCCESS);
    std::string s = h ? h : "";
    std::free(h);
    return s;
}

std::string to_hex(const void *data, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned b = static_cast<const unsigned char *>(data)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string run_command(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

std::vector<unsigned char> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ConfiguredTest::SetUp() {
    debug_lines().clear();
    store_ = tmp_.path() / "store";
    dov_config cfg = test_config(store_);
    ASSERT_EQ(dov_initialize(&cfg), KRO_SUCCESS);
}

void ConfiguredTest::TearDown() { dov_uninitialize(); }

void StoreTest::SetUp() {
    ConfiguredTest::SetUp();
    ASSERT_EQ(kroc_init_context(&ctx_, "testapp", nullptr), KRO_SUCCESS);
    dov_credential cred = make_credential("user", "secret");
    ASSERT_EQ(kroc_app_login(ctx_, nullptr, &cred, &session_), KRO_SUCCESS);
}

void StoreTest::TearDown() {
    if (session_) kroc_app_logout(&session_);
    if (ctx_) kroc_delete_context(&ctx_);
    ConfiguredTest::TearDown();
}

std::filesystem::path StoreTest::app_dir() const { return store_ / "1" / session_->dir_name; }

std::filesystem::path StoreTest::file_of(const std::string &name, const std::string &suffix) const {
    return app_dir() / name_hash(name + suffix);
}

std::vector<std::string> StoreTest::listed_names() {
    dov_object_list *list = nullptr;
    uint16_t count = 0;
    std::vector<std::string> names;
    EXPECT_EQ(kroc_so_list(session_, &list, &count), KRO_SUCCESS);
    for (uint32_t i = 1; dov_object_attr *a = kroc_enumerate_object_attr(list, i); ++i)
        names.emplace_back(a->name, strnlen(a->name, DOV_OBJECT_NAME_MAX));
    EXPECT_EQ(count, names.size());
    kroc_so_list_context_free(&list);
    return names;
}

}  // namespace dov::test
