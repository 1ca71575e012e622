// Hashed file and directory names: SHA-224 of the name and the name salt.
#include "internal.h"

#include "build_settings.h"

#include <openssl/evp.h>

namespace {

constexpr size_t name_bound = 4096;
constexpr unsigned sha224_size = 28;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

extern "C" uint32_t dovpi_hash_name(const char *name, char **hash) {
    if (hash) *hash = nullptr;
    if (!name || !hash) {
        DOV_ERR("Bad parms!\n");
        return KRO_ERROR_INVALID_PARM;
    }
    dov::CPtr<char> text(static_cast<char *>(std::malloc(DOV_NAME_HASH_SIZE)));
    if (!text) return KRO_ERROR_RESOURCE;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md) {
        DOV_ERR("Error creating name hash context.");
        return KRO_ERROR_FAILURE;
    }
    if (EVP_DigestInit_ex(md.get(), EVP_sha224(), nullptr) != 1) {
        DOV_ERR("Error Initializing name hash context.   : 0x%x\n", KRO_ERROR_FAILURE);
        return KRO_ERROR_FAILURE;
    }
    if (EVP_DigestUpdate(md.get(), name, strnlen(name, name_bound)) != 1 ||
        EVP_DigestUpdate(md.get(), dov::settings::name_salt, sizeof dov::settings::name_salt - 1) != 1) {
        DOV_ERR("Name hash update failed.\n");
        return KRO_ERROR_FAILURE;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
        DOV_ERR("name hash final failed.\n");
        return KRO_ERROR_FAILURE;
    }
    if (len != sha224_size) {
        DOV_ERR("incorrect name hash length\n");
        return KRO_ERROR_FAILURE;
    }
    dov::to_hex(digest, len, text.get());
    *hash = text.release();
    return KRO_SUCCESS;
}
