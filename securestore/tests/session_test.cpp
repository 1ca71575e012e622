// Configuration, context and session lifecycle, and the derived key.
#include "store_fixture.h"

#include "build_settings.h"

#include <cstdlib>
#include <cstring>

namespace dov::test {
namespace {

using qel::test::TempDir;

// Tests of the configuration calls alone. No configuration is made in the fixture, so each test
// starts unconfigured and calls dov_initialize itself where it needs one.
class Config : public ::testing::Test {
protected:
    // Works after a test that has already uninitialized, because dov_uninitialize succeeds when no
    // configuration is set. Without it a leftover configuration would make the next test's
    // dov_initialize fail as already initialized.
    void TearDown() override { dov_uninitialize(); }
    TempDir tmp_{"zarvodov"};
};

// The length must lie in 2 to 4095. The table holds both edges and the nearest refused length on
// either side of them.
TEST_F(Config, StorageDirectoryLengthIsChecked) {
    dov_config cfg = test_config(tmp_.path());
    struct Case {
        size_t len;
        uint32_t rc;
    } cases[] = {{0, KRO_ERROR_INVALID_PARM}, {1, KRO_ERROR_INVALID_PARM}, {2, KRO_SUCCESS},
                 {4095, KRO_SUCCESS}, {4096, KRO_ERROR_INVALID_PARM}};
    for (const Case &c : cases) {
        // The whole array is refilled each round, which also removes the terminator of the round
        // before. A length that is not below the array size gets no terminator, so the callee sees
        // a full array without an end.
        std::memset(cfg.storage_dir, 'd', sizeof cfg.storage_dir);
        if (c.len < sizeof cfg.storage_dir) cfg.storage_dir[c.len] = '\0';
        EXPECT_EQ(dov_initialize(&cfg), c.rc) << c.len;
        EXPECT_EQ(dovpi_is_initialized(), c.rc == KRO_SUCCESS);
        // The next round's dov_initialize would otherwise be refused for the configuration of this
        // one.
        dov_uninitialize();
    }
    EXPECT_EQ(dov_initialize(nullptr), KRO_ERROR_INVALID_PARM);
}

// The value-initialized configuration leaves its hooks null, and dov_cfg must then show the
// defaults in their place. The path does not exist and is still accepted, so initialization does
// not require the directory to be there.
TEST_F(Config, NullHooksGetTheDefaultsAndASecondInitIsRefused) {
    dov_config cfg{};
    std::strcpy(cfg.storage_dir, "/nonexistent/store");
    ASSERT_EQ(dov_initialize(&cfg), KRO_SUCCESS);
    ASSERT_NE(dov_cfg, nullptr);
    EXPECT_STREQ(dovpi_get_storage_dir(), "/nonexistent/store");
    EXPECT_EQ(dov_cfg->debug, &dovpd_debug);
    EXPECT_EQ(dov_cfg->identity_read, &dovpd_identity_info_read);
    EXPECT_EQ(dov_cfg->moniker, &dovpi_get_default_moniker);
    EXPECT_EQ(dov_cfg->urandom, &dovpd_urandom);
    EXPECT_EQ(dov_cfg->create_storage, &dovpd_create_app_storage);
    EXPECT_EQ(dov_cfg->read_file, &dovpd_read_enc_file);
    EXPECT_EQ(dov_cfg->write_file, &dovpd_write_enc_file);
    EXPECT_EQ(dov_cfg->get_salt, &dovpd_get_salt);
    // The same configuration is refused while one is set and accepted again after
    // dov_uninitialize, which sets dov_cfg back to null. Uninitializing twice in a row is not an
    // error.
    EXPECT_EQ(dov_initialize(&cfg), KRO_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(dov_uninitialize(), KRO_SUCCESS);
    EXPECT_EQ(dov_cfg, nullptr);
    EXPECT_EQ(dov_uninitialize(), KRO_SUCCESS);
    EXPECT_EQ(dov_initialize(&cfg), KRO_SUCCESS);
}

// The handles passed here are null. With a configuration, kroc_delete_context and kroc_app_logout
// answer a null handle with KRO_ERROR_INVALID_PARM, so the result expected here shows that they
// check for the configuration before they check their arguments.
TEST_F(Config, EveryClientCallNeedsAConfiguration) {
    dov_context *ctx = nullptr;
    dov_session *s = nullptr;
    dov_caps *caps = nullptr;
    dov_object_attr a = make_attr("x"), *ap = nullptr;
    dov_object_list *list = nullptr;
    dov_credential cred = make_credential("u", "p");
    unsigned char *data = nullptr, byte = 1;
    uint32_t len = 0;
    uint16_t count = 0;
    char *id = nullptr;
    const uint32_t results[] = {
        kroc_init_context(&ctx, "app", nullptr),
        kroc_delete_context(&ctx),
        kroc_get_kros_caps(ctx, &caps),
        kroc_app_login(ctx, nullptr, &cred, &s),
        kroc_app_logout(&s),
        kroc_so_create(s, &a),
        kroc_so_get_attr(s, nullptr, "x", &ap),
        kroc_so_read(s, nullptr, "x", &data, &len),
        kroc_so_write(s, nullptr, "x", &byte, 1),
        kroc_so_set_attr(s, "x", &a),
        kroc_so_delete(s, nullptr, "x"),
        kroc_so_list(s, &list, &count),
        kroc_get_platform_id(s, &id),
    };
    // The index printed on failure is the position of the call in the list above, counted from 0.
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], KRO_ERROR_NOT_INITIALIZED) << i;
    EXPECT_EQ(kroc_enumerate_object_attr(list, 1), nullptr);
    kroc_so_list_context_free(&list);
    EXPECT_EQ(kro_platform_debug(KRO_DEBUG_ERROR, "no hook %d\n", 1), 0);
}

// Runs each test under a fresh configuration with its store in a temporary directory. Tests keep
// their handles in ctx_ and session_, so that an assertion that ends a test early still leaves
// TearDown something to release.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        debug_lines().clear();
        dov_config cfg = test_config(tmp_.path() / "store");
        ASSERT_EQ(dov_initialize(&cfg), KRO_SUCCESS);
    }
    void TearDown() override {
        // The order is session, context, configuration. Deleting the context first would detach
        // the session, and the client calls are refused once the configuration is gone.
        if (session_) dovpi_app_logout(&session_);
        if (ctx_) dovpi_delete_context(&ctx_);
        dov_uninitialize();
    }
    // Stores the result in session_, where TearDown finds it. A login meant to be refused beside a
    // live session needs its own variable, or it would overwrite that handle.
    uint32_t login(const dov_credential &cred) { return kroc_app_login(ctx_, nullptr, &cred, &session_); }

    TempDir tmp_{"zarvodov"};
    dov_context *ctx_ = nullptr;
    dov_session *session_ = nullptr;
    dov_credential cred_ = make_credential("user", "secret");
};

// Walks one context and one session through their whole life. The steps build on each other: the
// refusals of duplicates need the first context and session still alive.
TEST_F(Lifecycle, OneContextOneSession) {
    ASSERT_EQ(kroc_init_context(&ctx_, "app", &cred_), KRO_SUCCESS);
    EXPECT_NE(ctx_->cookie, 0);
    // The global active holds the live context's cookie and goes back to 0 when that context is
    // deleted.
    EXPECT_EQ(ctx_->cookie, active);
    EXPECT_EQ(ctx_->user_data, &cred_);
    // Starts as a non-null value, so the null found after the refused call proves that the call
    // cleared its output.
    dov_context *second = reinterpret_cast<dov_context *>(1);
    EXPECT_EQ(kroc_init_context(&second, "other", nullptr), KRO_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(second, nullptr);

    // A refused credential type must leave neither a session nor a trace in the context, otherwise
    // the valid login that follows would be refused as a second one.
    dov_credential wrong = cred_;
    wrong.type = 1;
    EXPECT_EQ(login(wrong), KRO_ERROR_UNSUPPORTED_CREDENTIAL);
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(ctx_->session, nullptr);

    ASSERT_EQ(login(cred_), KRO_SUCCESS);
    EXPECT_EQ(ctx_->session, session_);
    EXPECT_EQ(session_->context, ctx_);
    EXPECT_STREQ(session_->app_name, "app");
    EXPECT_EQ(std::strlen(session_->dir_name), 56u);
    // A separate handle keeps session_ pointing at the live session while the second login is
    // refused.
    dov_session *again = nullptr;
    EXPECT_EQ(kroc_app_login(ctx_, nullptr, &cred_, &again), KRO_ERROR_ALREADY_EXISTS);

    dov_caps *caps = nullptr;
    ASSERT_EQ(kroc_get_kros_caps(ctx_, &caps), KRO_SUCCESS);
    EXPECT_EQ(caps->words[0], 0u);
    EXPECT_EQ(caps->words[1], 0u);
    EXPECT_EQ(caps->words[2], 2u);
    // The caller owns the capabilities and releases them with free.
    std::free(caps);
    EXPECT_EQ(kroc_get_kros_caps(nullptr, &caps), KRO_ERROR_INVALID_PARM);

    // Logging out clears both ends, the caller's handle and the context's pointer. The repeated
    // call therefore passes a null session and gets an invalid parameter.
    EXPECT_EQ(kroc_app_logout(&session_), KRO_SUCCESS);
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(ctx_->session, nullptr);
    EXPECT_EQ(kroc_app_logout(&session_), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(kroc_delete_context(&ctx_), KRO_SUCCESS);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(kroc_delete_context(&ctx_), KRO_ERROR_INVALID_PARM);
}

// Deleting a context with a live session detaches the session: it is dead,
// and its logout touches no freed context (ASan watches).
TEST_F(Lifecycle, DeletedContextDetachesItsSession) {
    ASSERT_EQ(kroc_init_context(&ctx_, "app", nullptr), KRO_SUCCESS);
    // Kept for the comparison below, since the context that holds it is about to be deleted.
    int32_t old_cookie = ctx_->cookie;
    ASSERT_EQ(login(cred_), KRO_SUCCESS);
    ASSERT_EQ(kroc_delete_context(&ctx_), KRO_SUCCESS);
    EXPECT_EQ(session_->context, nullptr);

    // The new context has the same application name, yet the old session must not come back to
    // life through it: its calls still fail as an invalid session.
    ASSERT_EQ(kroc_init_context(&ctx_, "app", nullptr), KRO_SUCCESS);
    EXPECT_NE(ctx_->cookie, old_cookie);
    dov_object_attr a = make_attr("obj");
    EXPECT_EQ(kroc_so_create(session_, &a), KRO_ERROR_INVALID_SESSION);
    char *id = nullptr;
    EXPECT_EQ(kroc_get_platform_id(session_, &id), KRO_ERROR_INVALID_SESSION);
    // A detached session still has to be logged out by its owner, and that succeeds without a
    // context behind it.
    EXPECT_EQ(kroc_app_logout(&session_), KRO_SUCCESS);
    EXPECT_EQ(ctx_->session, nullptr);
    // The new context logs in afresh.
    EXPECT_EQ(login(cred_), KRO_SUCCESS);
}

// Cookies come from the cryptographic generator: the process's rand() sequence
// is left alone, and a cookie is never 0 nor the one before it.
TEST_F(Lifecycle, CookiesLeaveRandAlone) {
    // Records the first four values that follow the seed, then seeds again. If creating or
    // deleting a context called rand() or srand(), the values drawn after the loop would no longer
    // match.
    srand(1234);
    int expected[4];
    for (int &v : expected) v = rand();
    srand(1234);
    int32_t last = 0;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(kroc_init_context(&ctx_, "app", nullptr), KRO_SUCCESS);
        EXPECT_NE(ctx_->cookie, 0);
        EXPECT_NE(ctx_->cookie, last);
        last = ctx_->cookie;
        ASSERT_EQ(kroc_delete_context(&ctx_), KRO_SUCCESS);
    }
    for (int v : expected) EXPECT_EQ(rand(), v);
}

// Logs in once and returns the session key in hex, or an empty string if there is no session. It
// needs a configuration and no live context, and leaves ctx null so it can be called again. It
// uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
std::string derived_key(dov_context *&ctx, const dov_credential &cred) {
    dov_session *s = nullptr;
    EXPECT_EQ(kroc_init_context(&ctx, "app", nullptr), KRO_SUCCESS);
    EXPECT_EQ(kroc_app_login(ctx, nullptr, &cred, &s), KRO_SUCCESS);
    // Copied before the logout, which ends the session that holds the key.
    std::string key = s ? to_hex(s->key, sizeof s->key) : "";
    kroc_app_logout(&s);
    kroc_delete_context(&ctx);
    return key;
}

// Compares the session key with one computed independently by the openssl command: PBKDF2 with
// SHA-1, 4096 iterations and 64 bytes of output.
TEST_F(Lifecycle, KeyIsPbkdf2OfCredentialAndIdentity) {
    ASSERT_EQ(kroc_init_context(&ctx_, "app", nullptr), KRO_SUCCESS);
    ASSERT_EQ(login(cred_), KRO_SUCCESS);
    uint32_t len = 0;
    unsigned char *key = getSessionKey(&session_, &len);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(len, 64u);

    // User name, identity and password are joined in this order with no separator. They go to the
    // command as hex, so no character in them needs quoting for the shell.
    std::string password = std::string("user") + test_identity + "secret";
    std::string expected = run_command(std::string(ZARVODOV_TEST_OPENSSL) +
                                       " kdf -keylen 64 -kdfopt digest:SHA1 -kdfopt hexpass:" +
                                       to_hex(password.data(), password.size()) + " -kdfopt hexsalt:" +
                                       to_hex(settings::kdf_salt, sizeof settings::kdf_salt) +
                                       " -kdfopt iter:4096 PBKDF2");
    std::string hex;
    // Drops whatever is not a hex digit, such as separators and the line end, and lowers the case.
    // For example \"0A:FF\" becomes \"0aff\", the form compared with to_hex.
    for (char c : expected)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    EXPECT_EQ(to_hex(key, 64), hex);

    unsigned char replacement[64];
    // Gives 64 different values from 0 to 189, so a key copied short or shifted would not compare
    // equal.
    for (int i = 0; i < 64; ++i) replacement[i] = static_cast<unsigned char>(i * 3);
    EXPECT_EQ(setSessionKey(&session_, replacement), KRO_SUCCESS);
    EXPECT_EQ(std::memcmp(getSessionKey(&session_, &len), replacement, 64), 0);
    EXPECT_EQ(setSessionKey(&session_, nullptr), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(getSessionKey(&session_, nullptr), nullptr);
}

TEST_F(Lifecycle, SameCredentialSameKeyOtherwiseDifferent) {
    std::string k1 = derived_key(ctx_, cred_);
    EXPECT_EQ(derived_key(ctx_, cred_), k1);
    EXPECT_NE(derived_key(ctx_, make_credential("user", "secreT")), k1);
    EXPECT_NE(derived_key(ctx_, make_credential("usr", "secret")), k1);

    // Copied while dov_cfg is still set, because uninitializing makes it null. Just the identity
    // hook changes, so a different key can come from nothing but the identity.
    dov_config cfg = *dov_cfg;
    cfg.identity_read = [](char *buffer) {
        std::strcpy(buffer, "02:00:00:00:00:02\n");
        return KRO_SUCCESS;
    };
    dov_uninitialize();
    ASSERT_EQ(dov_initialize(&cfg), KRO_SUCCESS);
    EXPECT_NE(derived_key(ctx_, cred_), k1);
}

// Hooks that fail make the login fail without a session, and a login can follow.
TEST_F(Lifecycle, FailedLoginLeavesNoSession) {
    // Each row replaces one hook with a failing one and names the code that login must return,
    // which is the hook's own code passed on unchanged.
    struct Case {
        const char *what;
        void (*patch)(dov_config &);
        uint32_t rc;
    } cases[] = {
        {"identity", [](dov_config &c) { c.identity_read = [](char *) { return KRO_ERROR_RESOURCE; }; },
         KRO_ERROR_RESOURCE},
        {"salt", [](dov_config &c) { c.get_salt = [](unsigned char **, uint32_t *) { return KRO_ERROR_FAILURE; }; },
         KRO_ERROR_FAILURE},
        {"storage", [](dov_config &c) { c.create_storage = [](const char *) { return KRO_ERROR_RESOURCE; }; },
         KRO_ERROR_RESOURCE},
    };
    for (const Case &c : cases) {
        dov_config cfg = test_config(tmp_.path() / "store");
        c.patch(cfg);
        // A configuration is always set at this point, from SetUp or from the previous round, and
        // must go before the patched one is accepted.
        dov_uninitialize();
        ASSERT_EQ(dov_initialize(&cfg), KRO_SUCCESS);
        ASSERT_EQ(kroc_init_context(&ctx_, "app", nullptr), KRO_SUCCESS);
        EXPECT_EQ(login(cred_), c.rc) << c.what;
        EXPECT_EQ(session_, nullptr) << c.what;
        EXPECT_EQ(ctx_->session, nullptr) << c.what;
        ASSERT_EQ(kroc_delete_context(&ctx_), KRO_SUCCESS);
    }
}

TEST(KeyHelpers, WipeAndFree) {
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Wipes half of the buffer: the fourth byte becomes 0, and the fifth keeps its 5, so nothing
    // past the given length is touched.
    EXPECT_EQ(dov_zeroize_buffer(buf, 4), KRO_SUCCESS);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[4], 5);
    void *p = std::malloc(16);
    EXPECT_EQ(dov_free_z(&p, 16), KRO_SUCCESS);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(dov_free_z(nullptr, 16), KRO_SUCCESS);
    // Both a null session and a null address of one are accepted as nothing to free.
    dov_session *s = nullptr;
    EXPECT_EQ(dov_session_free(&s), KRO_SUCCESS);
    EXPECT_EQ(dov_session_free(nullptr), KRO_SUCCESS);
}

}  // namespace
}  // namespace dov::test
