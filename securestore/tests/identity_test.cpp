// The default identity text from /sys/class/net in a private network namespace,
// the platform id, and the other default hooks.
#include "store_fixture.h"

#include "build_settings.h"

#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <cstring>
#include <regex>

namespace dov::test {
namespace {

// Checks the path from machine to platform id: interface addresses become the identity text, and
// 32-bit words of the text's SHA-256 digest pick the monikers put before the hex digest. The
// Identity cases build their interfaces in a child process and read the text there. PlatformId
// works out the expected id from test_identity on its own and swaps hooks in the shared dov_cfg;
// id_with puts the moniker hook back after each call. The DefaultHooks tests call the moniker,
// salt and random functions directly.
struct Machine {
    const char *name;
    const char *links;  // ip commands run in the namespace, ";"-separated
    uint32_t rc;
    const char *identity;
};

// A veth link comes as a pair, so a row that wants one usable interface calls the other end peer0,
// whose address must not turn up in the text. With lo alone the read fails and leaves the buffer
// empty.
const Machine machines[] = {
    {"eth0_and_eth1",
     "link add eth0 address 02:00:00:00:0e:01 type veth peer name eth1 address 02:00:00:00:0e:02",
     KRO_SUCCESS, "02:00:00:00:0e:01\n02:00:00:00:0e:02\n"},
    {"eth1_only", "link add eth1 address 02:00:00:00:0e:02 type veth peer name peer0", KRO_SUCCESS,
     "02:00:00:00:0e:02\n"},
    {"enp0s1_fallback", "link add enp0s1 address 02:00:00:00:0e:03 type veth peer name peer0", KRO_SUCCESS,
     "02:00:00:00:0e:03\n"},
    {"lo_alone", "", KRO_ERROR_RESOURCE, ""},
};

class Identity : public ConfiguredTest, public ::testing::WithParamInterface<Machine> {};

// Runs in a child: its own network and mount namespaces, sysfs remounted so
// that /sys/class/net shows only the namespace's interfaces.
TEST_P(Identity, FromTheInterfaces) {
    const Machine m = GetParam();
    // The order matters: a sysfs mount shows the network namespace of the process that mounts it,
    // so unshare comes first. Making / private keeps the new mount from propagating out of the
    // child's mount namespace.
    EXPECT_IN_CHILD({
        ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
        if (*m.links) {
            int status = 0;
            run_command(std::string(ZARVODOV_TEST_IP) + " " + m.links, &status);
            ASSERT_EQ(status, 0) << m.links;
        }
        char buffer[DOV_IDENTITY_SIZE] = {};
        EXPECT_EQ(dovpd_identity_info_read(buffer), m.rc);
        EXPECT_STREQ(buffer, m.identity);
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, Identity, ::testing::ValuesIn(machines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfiguredTest, IdentityHookWantsAnEmptyBuffer) {
    // A first byte other than NUL is enough for a refusal, which is why the interface cases pass a
    // zeroed buffer.
    char buffer[DOV_IDENTITY_SIZE] = "x";
    EXPECT_EQ(dovpd_identity_info_read(buffer), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(dovpd_identity_info_read(nullptr), KRO_ERROR_INVALID_PARM);
}

std::string sha256_hex(const std::string &text) {
    unsigned char d[32];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr), 1);
    return to_hex(d, len);
}

// Reads 8 hex characters as a little-endian word: index 1 takes characters 8 to 15, and "01020304"
// gives 0x04030201. The casts come before the shifts so that a top byte of 0x80 or more does not
// overflow int.
uint32_t word(const std::string &digest_hex, int index) {
    auto b = from_hex(digest_hex.substr(8 * index, 8));
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

class PlatformId : public StoreTest {
protected:
    // The id, or the result code in its place, with another moniker hook.
    std::string id_with(dov_moniker_fn moniker, uint32_t *rc_out = nullptr) {
        dov_moniker_fn saved = dov_cfg->moniker;
        // A null moniker keeps the hook already installed, so id_with(nullptr) tests the
        // configured one.
        if (moniker) dov_cfg->moniker = moniker;
        char *id = nullptr;
        uint32_t rc = kroc_get_platform_id(session_, &id);
        dov_cfg->moniker = saved;
        if (rc_out) *rc_out = rc;
        std::string s = id ? id : "";
        std::free(id);
        return s;
    }
};

TEST_F(PlatformId, DefaultMonikersAndDigest) {
    std::string digest = sha256_hex(test_identity);
    // Word 0 has no say in the text, since index 0 gives "zarvo" for it; words 1 and 2 are reduced
    // modulo the table sizes, and index 3 ends the monikers.
    std::string expected = std::string("zarvo-") + adjectives[word(digest, 1) % 136] + "-" +
                           animals[word(digest, 2) % 106] + "-" + digest;
    EXPECT_EQ(id_with(nullptr), expected);

    // Starts as a bogus non-null pointer, so the last check proves that the refused call cleared
    // it.
    char *id = reinterpret_cast<char *>(1);
    EXPECT_EQ(kroc_get_platform_id(session_, nullptr), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(kroc_get_platform_id(nullptr, &id), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(id, nullptr);
}

TEST_F(PlatformId, MonikerHooks) {
    const std::string digest = sha256_hex(test_identity);
    uint32_t rc = 0;
    EXPECT_EQ(id_with([](uint32_t, uint32_t) -> const char * { return nullptr; }), digest);
    // A hook that never says "none" is asked once per digest word.
    EXPECT_EQ(id_with([](uint32_t, uint32_t) -> const char * { return "ab"; }),
              "ab-ab-ab-ab-ab-ab-ab-ab-" + digest);
    // 63 characters of monikers and dashes fit beside the digest; 64 do not.
    EXPECT_EQ(id_with([](uint32_t, uint32_t i) -> const char * {
                  // 62 characters and a dash make 63, and the 64 of the digest bring the id to
                  // 127.
                  return i == 0 ? "12345678901234567890123456789012345678901234567890123456789012" : nullptr;
              }, &rc).size(), 127u);
    EXPECT_EQ(rc, KRO_SUCCESS);
    EXPECT_EQ(id_with([](uint32_t, uint32_t i) -> const char * {
                  // Two monikers of 31 characters with a dash each make 64, one too many.
                  return i < 2 ? "1234567890123456789012345678901" : nullptr;
              }, &rc), "");
    EXPECT_EQ(rc, KRO_ERROR_FAILURE);
    EXPECT_EQ(id_with([](uint32_t, uint32_t) -> const char * {
                  return "a moniker far longer than the whole platform id could ever hold, so the text is cut "
                         "short where it stops";
              }, &rc), "");
    EXPECT_EQ(rc, KRO_ERROR_FAILURE);

    // The identity hook's own code comes through unchanged. The hook stays replaced, so steps that
    // need an id belong above this one.
    dov_cfg->identity_read = [](char *) { return KRO_ERROR_RESOURCE; };
    EXPECT_EQ(id_with(nullptr, &rc), "");
    EXPECT_EQ(rc, KRO_ERROR_RESOURCE);
}

TEST(DefaultHooks, MonikerTables) {
    // Words wrap at the table size: 136 % 136 is 0 and gives the first adjective, while 135 gives
    // the last; the animals wrap at 106 in the same way.
    EXPECT_STREQ(dovpi_get_default_moniker(5, 0), "zarvo");
    EXPECT_STREQ(dovpi_get_default_moniker(136, 1), "adored");
    EXPECT_STREQ(dovpi_get_default_moniker(106, 2), "aardvark");
    EXPECT_STREQ(dovpi_get_default_moniker(135, 1), "zealous");
    EXPECT_STREQ(dovpi_get_default_moniker(105, 2), "zebra");
    EXPECT_STREQ(dovpi_get_default_moniker(42, 1), "happy");
    EXPECT_STREQ(dovpi_get_default_moniker(68, 2), "otter");
    EXPECT_EQ(dovpi_get_default_moniker(0, 3), nullptr);
}

TEST(DefaultHooks, SaltRandomAndDebug) {
    unsigned char *salt = nullptr, *again = nullptr;
    uint32_t len = 0, len2 = 0;
    // Each call hands out a buffer of its own that the caller frees, with the same content both
    // times.
    ASSERT_EQ(dovpd_get_salt(&salt, &len), KRO_SUCCESS);
    ASSERT_EQ(dovpd_get_salt(&again, &len2), KRO_SUCCESS);
    ASSERT_EQ(len, 16u);
    EXPECT_EQ(len2, 16u);
    EXPECT_EQ(std::memcmp(salt, settings::kdf_salt, 16), 0);
    EXPECT_EQ(std::memcmp(salt, again, 16), 0);
    std::free(salt);
    std::free(again);

    unsigned char a[32] = {}, b[32] = {};
    EXPECT_EQ(dovpd_urandom(a, sizeof a), KRO_SUCCESS);
    EXPECT_EQ(dovpd_urandom(b, sizeof b), KRO_SUCCESS);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(dovpd_urandom(nullptr, 4), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(dovpd_urandom(a, 0), KRO_ERROR_INVALID_PARM);

    // A child keeps dov_initialize out of the test process and lets the printed line be captured.
    auto child = qel::test::run_in_child([] {
        dov_config cfg{};
        std::strcpy(cfg.storage_dir, "/nonexistent");
        ASSERT_EQ(dov_initialize(&cfg), KRO_SUCCESS);
        EXPECT_EQ(kro_platform_debug(KRO_DEBUG_INFO, "line %d\n", 7), 1);
        std::fflush(stdout);
    });
    ASSERT_TRUE(child.ok()) << qel::test::describe(child);
    // regex_match has to cover the whole output, so anything printed beside the one time-stamped
    // line fails the test.
    EXPECT_TRUE(std::regex_match(child.output, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d line 7\n")))
        << child.output;
}

}  // namespace
}  // namespace dov::test
