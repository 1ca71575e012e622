// The platform id: monikers, then the SHA-256 digest of the identity text.
#include "internal.h"

#include <openssl/evp.h>

#include <cstdio>

namespace {

// Derives a printable id from the identity text: the text is hashed, words of the digest choose
// the monikers, and the whole digest follows in hex. The raw identity stays in a SecretBuf, and
// the finished string reaches the caller only when each step has succeeded.
constexpr unsigned sha256_size = 32;
constexpr uint32_t digest_words = sha256_size / 4;

uint32_t identity_digest(const char *identity, unsigned char (&digest)[sha256_size]) {
    static constexpr dov::DigestLines lines = {
        "Error creating platform id hash context.", "Error Initializing platform id hash context.   : 0x%x\n",
        "Platform id hash update failed.\n", "Platform id hash final failed.\n", "Platform id hash final failed.\n"};
    return dov::digest(EVP_sha256(), {dov::bounded(identity, DOV_IDENTITY_SIZE)}, lines, digest, sha256_size);
}

uint32_t compose(const unsigned char (&digest)[sha256_size], char *out) {
    size_t at = 0;
    // The digest has eight words: a hook that never says "none" stops there.
    for (uint32_t i = 0; i < digest_words; ++i) {
        // Bytes are joined lowest first whatever the host's byte order: 01 02 00 00 gives 0x0201,
        // or 513.
        uint32_t word = uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 |
                        uint32_t(digest[4 * i + 2]) << 16 | uint32_t(digest[4 * i + 3]) << 24;
        const char *moniker = dovpi_get_moniker(word, i);
        if (!moniker) break;
        int n = std::snprintf(out + at, DOV_PLATFORM_ID_SIZE - at, "%s-", moniker);
        if (n < 0) return KRO_ERROR_FAILURE;
        // snprintf returns the length it wanted, so a cut moniker pushes the offset to the buffer
        // size or past it. The loop must then end, or the remaining size would wrap around.
        at += static_cast<size_t>(n);
        if (at >= DOV_PLATFORM_ID_SIZE) break;
    }
    // The 64 hex digits and a terminator must still fit; a cut moniker fails here too.
    if (at + 2 * sha256_size > DOV_PLATFORM_ID_SIZE - 1) {
        DOV_ERR("Not enough room in platform id for monikers and hash\n");
        return KRO_ERROR_FAILURE;
    }
    dov::to_hex(digest, sha256_size, out + at);
    return KRO_SUCCESS;
}

}  // namespace

// On success the caller owns the string, which comes from calloc. On failure *platform_id is null.
extern "C" uint32_t dovpi_get_platform_id(dov_session *session, char **platform_id) {
    if (!platform_id) return KRO_ERROR_INVALID_PARM;
    *platform_id = nullptr;
    if (!session) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::SecretBuf identity(DOV_IDENTITY_SIZE);
    dov::CPtr<char> text(static_cast<char *>(std::calloc(1, DOV_PLATFORM_ID_SIZE)));
    if (!identity || !text) return KRO_ERROR_RESOURCE;
    char *id = reinterpret_cast<char *>(identity.get());
    // The default identity reader refuses a buffer that does not start out empty.
    std::memset(id, 0, DOV_IDENTITY_SIZE);
    if (uint32_t rc = dovpi_platform_info_read(id); rc != KRO_SUCCESS) {
        DOV_ERR("Failed get platform identity info. Error 0x%x.\n", rc);
        return rc;
    }
    unsigned char digest[sha256_size];
    uint32_t rc = identity_digest(id, digest);
    if (rc == KRO_SUCCESS) rc = compose(digest, text.get());
    if (rc != KRO_SUCCESS) {
        DOV_ERR("Failed derive platform identity from info. Error 0x%x.\n", rc);
        return rc;
    }
    *platform_id = text.release();
    return KRO_SUCCESS;
}
