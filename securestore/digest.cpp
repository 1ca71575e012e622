// One-shot message digests with the failure lines of their caller.
#include "internal.h"

#include <openssl/evp.h>

namespace dov {

namespace {
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

// Hashes the parts in order as one message, so {"ab", "c"} and {"abc"} give the same digest. out
// is written only on success.
uint32_t digest(const EVP_MD *md, std::initializer_list<std::string_view> parts, const DigestLines &lines,
                unsigned char *out, unsigned out_len) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        DOV_ERR("%s", lines.create);
        return KRO_ERROR_FAILURE;
    }
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        // This line is itself the format and receives the code, so it must hold one matching
        // conversion; the others are printed as plain text.
        DOV_ERR(lines.init, KRO_ERROR_FAILURE);
        return KRO_ERROR_FAILURE;
    }
    for (std::string_view part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            DOV_ERR("%s", lines.update);
            return KRO_ERROR_FAILURE;
        }
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1) {
        DOV_ERR("%s", lines.final);
        return KRO_ERROR_FAILURE;
    }
    // The length must match exactly: SHA-256 yields 32 bytes, so an out_len of 20 fails and
    // nothing is truncated.
    if (len != out_len) {
        DOV_ERR("%s", lines.length);
        return KRO_ERROR_FAILURE;
    }
    std::memcpy(out, d, len);
    wipe(d, sizeof d);
    return KRO_SUCCESS;
}

}  // namespace dov
