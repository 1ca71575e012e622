// The encrypted file record: AES-256-GCM of data, pad and pad length, then IV and tag.
#include "internal.h"

#include "build_settings.h"

#include <openssl/evp.h>

namespace {

constexpr uint32_t iv_size = DOV_RECORD_IV_SIZE;
constexpr uint32_t tag_size = DOV_RECORD_TAG_SIZE;
constexpr uint32_t pad_len_size = 4;
// EVP takes int lengths: longer input goes in pieces of this size.
constexpr uint32_t evp_piece = 1u << 30;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

uint32_t pad_length(uint32_t n, uint32_t r) {
    using namespace dov;
    return n < short_data ? r % pad_spread + short_data + long_pad_base - n : r % pad_spread + long_pad_base;
}

void put_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool random_fill(unsigned char *p, uint32_t n) {
    if (dovpi_urandom(p, n) == KRO_SUCCESS) return true;
    DOV_ERR("Couldn't get random data.\n");
    return false;
}

// GCM turns every input byte into one output byte at once (out may be in).
bool cipher_update(EVP_CIPHER_CTX *c, bool encrypt, unsigned char *out, const unsigned char *in, uint32_t n) {
    for (uint32_t done = 0; done < n;) {
        const int piece = static_cast<int>(n - done < evp_piece ? n - done : evp_piece);
        int len = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(c, out + done, &len, in + done, piece)
                               : EVP_DecryptUpdate(c, out + done, &len, in + done, piece);
        if (ok != 1 || len != piece) return false;
        done += static_cast<uint32_t>(piece);
    }
    return true;
}

bool encrypt_part(EVP_CIPHER_CTX *c, unsigned char *&out, const unsigned char *in, uint32_t n) {
    if (!cipher_update(c, true, out, in, n)) return false;
    out += n;
    return true;
}

}  // namespace

extern "C" uint32_t dovpi_aes_encrypt(const unsigned char *key, const unsigned char *data, uint32_t n,
                                      unsigned char **record, uint32_t *record_len) {
    if (!key || !data || n == 0 || !record || !record_len) return DOV_BAD_PARM();
    unsigned char iv[iv_size];
    uint32_t r = 0;
    if (!random_fill(iv, sizeof iv) || !random_fill(reinterpret_cast<unsigned char *>(&r), sizeof r))
        return KRO_ERROR_FAILURE;
    uint32_t p = pad_length(n, r);
    // The record length is 32-bit: refuse data that cannot have one.
    if (n > UINT32_MAX - p - DOV_RECORD_OVERHEAD) return DOV_BAD_PARM();
    uint32_t total = n + p + DOV_RECORD_OVERHEAD;

    dov::CPtr<unsigned char> pad(static_cast<unsigned char *>(std::malloc(p + pad_len_size)));
    if (!pad) return KRO_ERROR_FAILURE;
    if (!random_fill(pad.get(), p)) return KRO_ERROR_FAILURE;
    put_le32(pad.get() + p, p);

    CipherCtx c(EVP_CIPHER_CTX_new());
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) != 1) {
        DOV_ERR("Couldn't set iv length to encrypt file\n");
        return KRO_ERROR_FAILURE;
    }
    if (EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IV_FIXED, -1, iv) != 1) {
        DOV_ERR("Couldn't set iv fixed to encrypt file\n");
        return KRO_ERROR_FAILURE;
    }
    unsigned char used_iv[iv_size];
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_IV_GEN, iv_size, used_iv) != 1) {
        DOV_ERR("Couldn't set iv gen to encrypt file\n");
        return KRO_ERROR_FAILURE;
    }
    int len = 0;
    if (EVP_EncryptUpdate(c.get(), nullptr, &len, dov::settings::record_aad, sizeof dov::settings::record_aad) != 1) {
        DOV_ERR("Couldn't add AAD during encrypt file\n");
        return KRO_ERROR_FAILURE;
    }
    dov::CPtr<unsigned char> out(static_cast<unsigned char *>(std::malloc(total)));
    if (!out) return KRO_ERROR_RESOURCE;
    unsigned char *w = out.get();
    if (!encrypt_part(c.get(), w, data, n) || !encrypt_part(c.get(), w, pad.get(), p + pad_len_size) ||
        EVP_EncryptFinal_ex(c.get(), w, &len) != 1 || len != 0) {
        DOV_ERR("Couldn't encrypt file\n");
        return KRO_ERROR_FAILURE;
    }
    std::memcpy(w, used_iv, iv_size);
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, tag_size, w + iv_size) != 1) {
        DOV_ERR("Couldn't get tag to encrypt file\n");
        return KRO_ERROR_FAILURE;
    }
    *record = out.release();
    *record_len = total;
    return KRO_SUCCESS;
}

namespace {

// Opens ct_len bytes of ciphertext into out (which may be ct itself). On success
// the first n bytes of out are the data and the pad behind them is wiped.
uint32_t gcm_open(const unsigned char *key, const unsigned char *ct, uint32_t ct_len, const unsigned char *iv,
                  const unsigned char *tag, unsigned char *out, uint32_t &n) {
    CipherCtx c(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, tag_size, const_cast<unsigned char *>(tag)) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &len, dov::settings::record_aad, sizeof dov::settings::record_aad) != 1 ||
        !cipher_update(c.get(), false, out, ct, ct_len)) {
        DOV_ERR("Couldn't decrypt file\n");
        return KRO_ERROR_FAILURE;
    }
    // Nothing of the plaintext is looked at before the tag verifies.
    if (EVP_DecryptFinal_ex(c.get(), out + ct_len, &len) != 1) {
        DOV_ERR("Encrypted file failed its integrity check\n");
        return KRO_ERROR_INTEGRITY;
    }
    const uint32_t record_len = ct_len + iv_size + tag_size;
    uint32_t p = get_le32(out + ct_len - pad_len_size);
    if (p > DOV_RECORD_MAX_PAD || p > record_len - DOV_RECORD_OVERHEAD) {
        DOV_ERR("Encrypted file has a bad pad length %u\n", p);
        return KRO_ERROR_INTEGRITY;
    }
    n = record_len - p - DOV_RECORD_OVERHEAD;
    dov::wipe(out + n, p + pad_len_size);
    return KRO_SUCCESS;
}

// Shorter than pad length, IV and tag: no encryption writes this.
bool too_short(uint32_t record_len) {
    if (record_len >= DOV_RECORD_OVERHEAD) return false;
    DOV_ERR("Encrypted file too short (%u bytes)\n", record_len);
    return true;
}

}  // namespace

extern "C" uint32_t dovpi_aes_decrypt(const unsigned char *key, const unsigned char *record, uint32_t record_len,
                                      unsigned char **data, uint32_t *data_len) {
    if (data) *data = nullptr;
    if (data_len) *data_len = 0;
    if (!key || !record || record_len == 0 || !data || !data_len) return DOV_BAD_PARM();
    if (too_short(record_len)) return KRO_ERROR_INTEGRITY;
    const uint32_t ct_len = record_len - iv_size - tag_size;
    dov::SecretBuf plain(ct_len);
    if (!plain) return KRO_ERROR_RESOURCE;
    uint32_t n = 0;
    uint32_t rc = gcm_open(key, record, ct_len, record + ct_len, record + ct_len + iv_size, plain.get(), n);
    if (rc != KRO_SUCCESS) return rc;
    *data = plain.release();
    *data_len = n;
    return KRO_SUCCESS;
}

namespace dov {

uint32_t seal(const dov_session *s, const unsigned char *data, uint32_t n, CPtr<unsigned char> &record,
              uint32_t &record_len) {
    unsigned char *out = nullptr;
    uint32_t rc = dovpi_aes_encrypt(s->key, data, n, &out, &record_len);
    record.reset(out);
    return rc;
}

uint32_t open_record(const dov_session *s, SecretBuf &record, uint32_t &n) {
    n = 0;
    if (!record || record.size() == 0) {
        record.reset();
        return DOV_BAD_PARM();
    }
    // No file of the store is longer (the default read hook refuses one unread).
    if (record.size() > max_record_len) {
        DOV_ERR("Encrypted file too long (%zu bytes)\n", record.size());
        record.reset();
        return KRO_ERROR_FAILURE;
    }
    const auto record_len = static_cast<uint32_t>(record.size());
    if (too_short(record_len)) {
        record.reset();
        return KRO_ERROR_INTEGRITY;
    }
    // In place: a second buffer of the record's size would cost as much as the cipher.
    const uint32_t ct_len = record_len - iv_size - tag_size;
    unsigned char iv[iv_size], tag[tag_size];
    std::memcpy(iv, record.get() + ct_len, iv_size);
    std::memcpy(tag, record.get() + ct_len + iv_size, tag_size);
    uint32_t rc = gcm_open(s->key, record.get(), ct_len, iv, tag, record.get(), n);
    if (rc != KRO_SUCCESS) {
        record.reset();  // unauthenticated plaintext is wiped with it
        return rc;
    }
    std::memset(record.get() + ct_len, 0, iv_size + tag_size);
    return KRO_SUCCESS;
}

uint32_t read_record(const char *path, SecretBuf &record) {
    record.reset();
    const FileMark seen = file_mark(path);
    if (!seen.present) return KRO_ERROR_NOT_FOUND;
    uint32_t rc = KRO_SUCCESS;
    // The store itself never changes a file in place: the same file failing
    // was changed by another, or is damaged. Read once more, and let that
    // stand, so that a damaged file stays an error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned char *raw = nullptr;
        uint32_t raw_len = 0;
        rc = dovpi_read_enc_file(path, &raw, &raw_len);
        record = SecretBuf(raw, raw ? raw_len : 0);
        if (rc == KRO_SUCCESS) return rc;
        // A file that another took the place of is gone too: a fast writer's
        // next change may have put a new one there already.
        if (!(file_mark(path) == seen)) {
            record.reset();
            return KRO_ERROR_NOT_FOUND;
        }
    }
    return rc;
}

}  // namespace dov
