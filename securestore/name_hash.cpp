// Hashed file and directory names: SHA-224 of the name and the name salt.
#include "internal.h"

#include "build_settings.h"

#include <openssl/evp.h>

namespace {

// Turns a name into a fixed-length text: SHA-224 runs over the bounded name and then the salt, and
// the digest goes to the caller as hex.
constexpr size_t name_bound = 4096;
constexpr unsigned sha224_size = 28;

}  // namespace

extern "C" uint32_t dovpi_hash_name(const char *name, char **hash) {
    if (hash) *hash = nullptr;
    if (!name || !hash) {
        DOV_ERR("Bad parms!\n");
        return KRO_ERROR_INVALID_PARM;
    }
    // DOV_NAME_HASH_SIZE must cover the 56 hex digits of a 28-byte digest. The buffer frees itself
    // on the failure paths until release hands it to the caller, who frees it.
    dov::CPtr<char> text(static_cast<char *>(std::malloc(DOV_NAME_HASH_SIZE)));
    if (!text) return KRO_ERROR_RESOURCE;
    static constexpr dov::DigestLines lines = {
        "Error creating name hash context.", "Error Initializing name hash context.   : 0x%x\n",
        "Name hash update failed.\n", "name hash final failed.\n", "incorrect name hash length\n"};
    unsigned char digest[sha224_size];
    uint32_t rc = dov::digest(EVP_sha224(), {dov::bounded(name, name_bound), dov::settings::name_salt}, lines,
                              digest, sha224_size);
    if (rc != KRO_SUCCESS) return rc;
    dov::to_hex(digest, sizeof digest, text.get());
    *hash = text.release();
    return KRO_SUCCESS;
}
