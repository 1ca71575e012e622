/*
 * Fixtures and helpers that let a test drive the store library through its client calls and then
 * check the files it leaves on disk. The base fixture initialises the library on a temporary
 * directory; the derived one adds a context and a logged-in session, which its object calls and
 * path helpers use. Debug output goes through a hook into one process-wide list, emptied at each
 * set-up. Paths are rebuilt from the session's directory name and the library's own name hash, so
 * tests can find an object's file.
 */
#include "store_fixture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include <sys/mman.h>

namespace dov::test {

std::vector<std::string> &debug_lines() {
    static std::vector<std::string> lines;
    return lines;
}

// Ignores the level, so lines of every level are kept; text beyond 8191 characters is cut.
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
    // A name that fills the field leaves no terminating null, so readers must bound their scan by
    // the field's size.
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
    // The expectation above does not stop the function, so a failed call can still arrive here
    // with a null pointer.
    std::string s = h ? h : "";
    std::free(h);
    return s;
}

std::string to_hex(const void *data, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // Going through unsigned char keeps the index in range: 0xf3 gives 15 and 3, hence "f3",
        // where a signed char could give a negative value.
        unsigned b = static_cast<const unsigned char *>(data)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> out;
    // Comparing i + 1 avoids wrapping below zero on an empty string, and drops an odd last digit:
    // "0a1" yields the single byte 0x0a.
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
    // This is the wait status, not the bare exit code: on Linux a command that exits with 1 gives
    // 256.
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

SharedCounter::SharedCounter() {
    // A shared anonymous mapping stays common to parent and children after fork; ordinary heap
    // memory would be copied, and a child's increments would be lost to the parent.
    void *p = mmap(nullptr, sizeof(std::atomic<unsigned>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    count_ = new (p) std::atomic<unsigned>(0);
}

SharedCounter::~SharedCounter() { munmap(count_, sizeof(std::atomic<unsigned>)); }

void ConfiguredTest::SetUp() {
    // Cleared before the library starts, so that lines logged during initialisation belong to this
    // test.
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
    // Either pointer is still null if set-up stopped at a failed assertion. The session goes
    // before its context, and both before the library is shut down.
    if (session_) kroc_app_logout(&session_);
    if (ctx_) kroc_delete_context(&ctx_);
    ConfiguredTest::TearDown();
}

std::filesystem::path StoreTest::app_dir() const { return store_ / "1" / session_->dir_name; }

// The suffix is joined to the name before hashing, so "a" with ".x" gives the hash of "a.x", not a
// hash followed by ".x". Needs a live session.
std::filesystem::path StoreTest::file_of(const std::string &name, const std::string &suffix) const {
    return app_dir() / name_hash(name + suffix);
}

std::vector<std::string> StoreTest::listed_names() {
    dov_object_list *list = nullptr;
    uint16_t count = 0;
    std::vector<std::string> names;
    EXPECT_EQ(kroc_so_list(session_, &list, &count), KRO_SUCCESS);
    // Indexes start at 1 and a null entry ends the loop; the count reported by the library is then
    // checked against what was found.
    for (uint32_t i = 1; dov_object_attr *a = kroc_enumerate_object_attr(list, i); ++i)
        names.emplace_back(a->name, strnlen(a->name, DOV_OBJECT_NAME_MAX));
    EXPECT_EQ(count, names.size());
    kroc_so_list_context_free(&list);
    return names;
}

uint32_t StoreTest::create(const std::string &name, uint32_t max_size) {
    dov_object_attr a = make_attr(name, 1, max_size);
    return kroc_so_create(session_, &a);
}

uint32_t StoreTest::write(const std::string &name, const std::string &data) {
    return kroc_so_write(session_, nullptr, name.c_str(), reinterpret_cast<const unsigned char *>(data.data()),
                         static_cast<uint32_t>(data.size()));
}

uint32_t StoreTest::rename(const std::string &from, const std::string &to) {
    // The attributes also carry make_attr's defaults, type 1 and maximum size 4096, so the call
    // passes more than the new name.
    dov_object_attr a = make_attr(to);
    return kroc_so_set_attr(session_, from.c_str(), &a);
}

uint32_t StoreTest::remove(const std::string &name) { return kroc_so_delete(session_, nullptr, name.c_str()); }

std::string StoreTest::read(const std::string &name, uint32_t *rc) {
    unsigned char *data = nullptr;
    uint32_t len = 0;
    *rc = kroc_so_read(session_, nullptr, name.c_str(), &data, &len);
    // Built with an explicit length, so null bytes in the data survive. An empty result can mean
    // no data or a failure; only *rc tells them apart.
    std::string s = data ? std::string(reinterpret_cast<char *>(data), len) : "";
    std::free(data);
    return s;
}

void StoreTest::relogin() {
    // The context is kept and only the session is replaced, so paths taken from session_
    // afterwards follow the new login.
    ASSERT_EQ(kroc_app_logout(&session_), KRO_SUCCESS);
    dov_credential cred = make_credential("user", "secret");
    ASSERT_EQ(kroc_app_login(ctx_, nullptr, &cred, &session_), KRO_SUCCESS);
}

std::vector<std::string> StoreTest::files() const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(app_dir())) names.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting lets tests compare whole listings.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> StoreTest::temporaries() const {
    std::vector<std::string> names = files();
    std::erase_if(names, [](const std::string &n) { return !n.ends_with(".tmp"); });
    return names;
}

}  // namespace dov::test
