// Login (key derivation and the application's storage) and logout.
#include "internal.h"

#include <openssl/evp.h>
#include <safe_str_lib.h>

namespace {

constexpr size_t part1_size = sizeof(dov_credential::part1);
constexpr size_t part2_size = sizeof(dov_credential::part2);
// The three sizes add up to the worst case: a cut first part, a full identity buffer and a second
// part with its terminator still fit.
constexpr size_t password_size = part1_size + DOV_IDENTITY_SIZE + part2_size;
// The count, the hash and the password layout all shape the key. Changing one gives another key,
// and records sealed before then fail their tag check.
constexpr int kdf_iterations = 4096;

// Credential first part, identity text and credential second part, back to back.
uint32_t build_password(const dov_credential *cred, dov::SecretBuf &password, size_t &len) {
    password = dov::SecretBuf(password_size);
    if (!password) return KRO_ERROR_RESOURCE;
    char *pw = reinterpret_cast<char *>(password.get());
    // The zeros give the identity hook its empty buffer and let the length scans below find an
    // end.
    std::memset(pw, 0, password_size);
    if (strncpy_s(pw, part1_size, cred->part1, part1_size - 1) != EOK) return KRO_ERROR_STRING_COPY;
    size_t at = strnlen_s(pw, part1_size);
    // The identity hook fills an empty buffer of DOV_IDENTITY_SIZE bytes.
    uint32_t rc = dovpi_platform_info_read(pw + at);
    if (rc != KRO_SUCCESS) return rc;
    // Measured from the start, so it covers both texts: 10 characters of first part and 20 of
    // identity give 30, where the second part goes.
    at = strnlen_s(pw, part1_size + DOV_IDENTITY_SIZE);
    if (strncpy_s(pw + at, part2_size, cred->part2, part2_size - 1) != EOK) return KRO_ERROR_STRING_COPY;
    len = strnlen_s(pw, password_size);
    return KRO_SUCCESS;
}

// Builds the password, fetches the salt and lets PBKDF2 write straight into the session's key.
// key_len is set only after success, so after a failure it keeps the zero from login's calloc.
uint32_t derive_key(const dov_credential *cred, dov_session *s) {
    dov::SecretBuf password;
    size_t password_len = 0;
    uint32_t rc = build_password(cred, password, password_len);
    if (rc != KRO_SUCCESS) return rc;

    dov::wipe(s->key, sizeof s->key);
    unsigned char *salt_raw = nullptr;
    uint32_t salt_len = 0;
    rc = dovpi_get_salt(&salt_raw, &salt_len);
    // Takes ownership before rc is looked at, so that a buffer handed out along with an error is
    // released too.
    dov::SecretBuf salt(salt_raw, salt_raw ? salt_len : 0);
    if (rc != KRO_SUCCESS) return rc;
    if (!salt) return KRO_ERROR_KEY_DERIVATION;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.get()), static_cast<int>(password_len),
                          salt.get(), static_cast<int>(salt_len), kdf_iterations, EVP_sha1(),
                          static_cast<int>(sizeof s->key), s->key) != 1) {
        DOV_ERR("PBKDF2 key derivation failed\n");
        return KRO_ERROR_KEY_DERIVATION;
    }
    s->key_len = sizeof s->key;
    return KRO_SUCCESS;
}

// Fills dir_name from the hash of the application's name. This must come before any call to
// store_path or app_dir_path, which build on that field.
uint32_t open_storage(dov_session *s) {
    char *hash = nullptr;
    uint32_t rc = dovpi_hash_name(s->app_name, &hash);
    if (rc != KRO_SUCCESS) return rc;
    dov::CPtr<char> owned(hash);
    if (strncpy_s(s->dir_name, sizeof s->dir_name, hash, sizeof s->dir_name - 1) != EOK)
        return KRO_ERROR_STRING_COPY;
    if ((rc = dovpi_create_app_storage(s->dir_name)) != KRO_SUCCESS) return rc;
    // Once a session, not at every write: the directory may hold tens of
    // thousands of files.
    char dir[dov::path_size];
    // A path that cannot be built only skips the sweep; the login still succeeds.
    if (dov::app_dir_path(s, dir) == KRO_SUCCESS) dov::remove_dead_writers_files(dir);
    return KRO_SUCCESS;
}

}  // namespace

extern "C" uint32_t dovpi_app_login(dov_context *context, void *, const dov_credential *credential,
                                    dov_session **session) {
    if (!context || !credential || !session) return DOV_BAD_PARM();
    *session = nullptr;
    // The separate zero test refuses a zero cookie even while active is zero too.
    if (context->cookie == 0 || context->cookie != active) {
        DOV_ERR("Invalid session\n");
        return KRO_ERROR_INVALID_SESSION;
    }
    if (context->session) {
        DOV_ERR("App already logged in\n");
        return KRO_ERROR_ALREADY_EXISTS;
    }
    if (credential->type != DOV_CREDENTIAL_PASSWORD) {
        DOV_ERR("Unsupported credential type 0x%x\n", credential->type);
        return KRO_ERROR_UNSUPPORTED_CREDENTIAL;
    }
    auto *s = static_cast<dov_session *>(std::calloc(1, sizeof(dov_session)));
    if (!s) return KRO_ERROR_RESOURCE;
    // Copying at most one byte less than the field leaves calloc's last zero as the terminator.
    std::memcpy(s->app_name, context->app_name, dov::bounded(context->app_name, sizeof s->app_name - 1).size());
    s->context = context;
    s->cookie = context->cookie;
    context->session = s;

    uint32_t rc = derive_key(credential, s);
    if (rc == KRO_SUCCESS) rc = open_storage(s);
    if (rc != KRO_SUCCESS) {
        // The context already points at the session, so it must let go before the free; otherwise
        // it would keep a dangling pointer and refuse the next login.
        context->session = nullptr;
        dov_session_free(&s);
        return rc;
    }
    *session = s;
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpi_app_logout(dov_session **session) {
    if (!session || !*session) return DOV_BAD_PARM();
    dov_session *s = *session;
    // Clearing this lets the same context log in again.
    if (s->context) s->context->session = nullptr;
    dov_session_free(session);
    return KRO_SUCCESS;
}
