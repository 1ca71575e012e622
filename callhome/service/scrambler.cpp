/*
 * Turns a backend password into its scrambled form in place, and provides the MD5 text helper that
 * makes the key. generate_encrypted_pwd adds the build's salt and hands over to scramble_password,
 * which hashes salt and account id and writes two hex digits per password byte. Because the result
 * doubles in length and must fit the same field, the length is checked before anything is written.
 */
#include "scrambler.h"

#include <qel/qel_md5.h>
#include <safec/smemzero_s.h>
#include <wob/ch_backend.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstring>

#include "db/result.h"
#include "service_build_settings.h"

namespace {

constexpr std::size_t kPasswordField = sizeof(ch_backend_request::password);
constexpr std::size_t kKeyTextMax = 63;
constexpr char kHex[] = "0123456789abcdef";

int hex_value(char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; }

}  // namespace

void generate_md5_hash(const char *text, char out[33]) {
    qel_md5_ctx ctx;
    qel_md5_init(&ctx);
    qel_md5_update(&ctx, text, static_cast<uint32_t>(std::strlen(text)));
    uint8_t digest[QEL_MD5_DIGEST_LEN];
    qel_md5_finish(digest, &ctx);
    for (std::size_t i = 0; i < QEL_MD5_DIGEST_LEN; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    out[32] = '\0';
    smemzero_s(digest, sizeof digest);
}

namespace wob::db {

int scramble_password(char *password, const char *account_id, const char *salt) {
    const std::size_t len = strnlen(password, kPasswordField);
    if (len == 0) return kOk;
    if (len > CH_BACKEND_PASSWORD_MAX) {
        // Cutting it would send a password the backend cannot check.
        CH_TRACE(API, ERROR, "password too long!");
        smemzero_s(password, kPasswordField);
        return kInvalidParam;
    }
    char key_text[kKeyTextMax + 1];
    // Cut at 63 characters, so only the beginning of a long account id counts towards the key.
    std::snprintf(key_text, sizeof key_text, "%s%s", salt, account_id);
    char key[33];
    generate_md5_hash(key_text, key);

    char out[kPasswordField] = {};
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned byte = static_cast<unsigned char>(password[i]);
        // For 's' (0x73) the nibbles are 3 and 7. With key digits 'a' and '1' they become 3 ^ 10 =
        // 9 and 7 ^ 1 = 6, written as "96".
        const unsigned nibbles[2] = {byte & 0xf, byte >> 4};
        for (std::size_t half = 0; half < 2; ++half) {
            const std::size_t n = 2 * i + half;
            const unsigned k = n < 32 ? static_cast<unsigned>(hex_value(key[n])) : 0;
            out[n] = kHex[nibbles[half] ^ k];
        }
    }
    std::memcpy(password, out, kPasswordField);
    smemzero_s(out, sizeof out);
    smemzero_s(key, sizeof key);
    smemzero_s(key_text, sizeof key_text);
    return kOk;
}

}  // namespace wob::db

int generate_encrypted_pwd(char *password, const char *account_id) {
    return wob::db::scramble_password(password, account_id, WOB_BACKEND_SALT);
}
