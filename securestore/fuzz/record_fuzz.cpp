// Files of an application's store as read back from disk: the name list, an
// attribute file and a data file. Each is either taken raw (a record that must
// fail its tag or its length checks) or sealed here with the session key, so
// that what lies behind a valid tag (pad length, slots, attribute content,
// recorded length) is fuzzed as well.
#include <zarvodov/zarvodov.h>

#include "build_settings.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

dov_session *session = nullptr;
std::string scratch, app_dir;
// The name list, the attribute file of "a", the data file of "a", and the
// files a rename and a write leave pending: the new name list, a's new data.
std::string paths[5];

int quiet(uint32_t, const char *, va_list) { return 1; }
uint32_t identity(char *buffer) {
    std::strcpy(buffer, "02:00:00:00:00:01\n");
    return KRO_SUCCESS;
}

std::string hashed(const char *name) {
    char *h = nullptr;
    if (dovpi_hash_name(name, &h) != KRO_SUCCESS) abort();
    std::string s = app_dir + "/" + h;
    std::free(h);
    return s;
}

std::vector<unsigned char> seal(const uint8_t *plain, size_t n) {
    std::vector<unsigned char> out(n + 28);
    const unsigned char iv[12] = {7};
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, session->key, iv);
    EVP_EncryptUpdate(c, nullptr, &len, dov::settings::record_aad, sizeof dov::settings::record_aad);
    if (n) EVP_EncryptUpdate(c, out.data(), &len, plain, static_cast<int>(n));
    EVP_EncryptFinal_ex(c, out.data() + n, &len);
    std::memcpy(out.data() + n, iv, 12);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + 12);
    EVP_CIPHER_CTX_free(c);
    return out;
}

void put(const std::string &path, const unsigned char *data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    if (n && write(fd, data, n) != static_cast<ssize_t>(n)) abort();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/zarvodov-fuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    scratch = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    });
    dov_config cfg{};
    std::snprintf(cfg.storage_dir, sizeof cfg.storage_dir, "%s/store", dir);
    cfg.debug = quiet;
    cfg.identity_read = identity;
    dov_context *ctx = nullptr;
    dov_credential cred{};
    cred.type = DOV_CREDENTIAL_PASSWORD;
    std::strcpy(cred.part1, "fuzz");
    if (dov_initialize(&cfg) != KRO_SUCCESS || kroc_init_context(&ctx, "fuzzapp", nullptr) != KRO_SUCCESS ||
        kroc_app_login(ctx, nullptr, &cred, &session) != KRO_SUCCESS)
        abort();
    app_dir = std::string(cfg.storage_dir) + "/1/" + session->dir_name;
    paths[0] = hashed("fuzzapp.namelist");
    paths[1] = hashed("a.kroAttr");
    paths[2] = hashed("a");
    paths[3] = paths[0] + ".new";
    paths[4] = paths[2] + ".new";
    return 0;
}

// Input: a flag byte (bit i: seal file i; bit 3 + i: leave file i absent;
// bit 6: delete "a" at the end; bit 7: the pending files follow), two 16-bit
// lengths, with bit 7 a second flag byte (bit i: seal pending file i; bit 2:
// rename "a" to "b" before reading) and two more 16-bit lengths, then the
// files' contents back to back (the last takes the rest).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char *out = nullptr;
    uint32_t n = 0;
    if (dovpi_aes_decrypt(session->key, data, static_cast<uint32_t>(size), &out, &n) == KRO_SUCCESS) std::free(out);
    if (size < 5) return 0;
    const uint8_t flags = data[0];
    const bool pending = (flags & 0x80) && size >= 10;
    const uint8_t flags2 = pending ? data[5] : 0;
    const int files = pending ? 5 : 3;
    const uint8_t *header = data + 1;
    const uint8_t *at = data + (pending ? 10 : 5);
    size_t lens[5] = {}, rest = size - static_cast<size_t>(at - data);
    for (int i = 0; i + 1 < files; ++i, header += i == 2 ? 3 : 2) {
        lens[i] = (header[0] | header[1] << 8) % (rest + 1);
        rest -= lens[i];
    }
    lens[files - 1] = rest;
    for (int i = 0; i < 5; ++i) {
        const bool sealed = i < 3 ? flags & (1 << i) : flags2 & (1 << (i - 3));
        if (i >= files || (i < 3 && (flags & (8 << i)))) {
            unlink(paths[i].c_str());
        } else if (sealed) {
            std::vector<unsigned char> rec = seal(at, lens[i]);
            put(paths[i], rec.data(), rec.size());
        } else {
            put(paths[i], at, lens[i]);
        }
        if (i < files) at += lens[i];
    }
    unlink(hashed("b.kroAttr").c_str());
    unlink(hashed("b").c_str());
    if (flags2 & 4) {
        dov_object_attr to{};
        std::strcpy(to.name, "b");
        kroc_so_set_attr(session, "a", &to);
    }

    dov_object_list *list = nullptr;
    uint16_t count = 0;
    if (kroc_so_list(session, &list, &count) == KRO_SUCCESS) {
        for (uint32_t i = 1; dov_object_attr *a = kroc_enumerate_object_attr(list, i); ++i) {
            unsigned char *d = nullptr;
            uint32_t len = 0;
            char name[DOV_OBJECT_NAME_MAX + 1] = {};
            std::memcpy(name, a->name, DOV_OBJECT_NAME_MAX);
            if (kroc_so_read(session, nullptr, name, &d, &len) == KRO_SUCCESS) std::free(d);
        }
        kroc_so_list_context_free(&list);
    }
    dov_object_attr *attr = nullptr;
    if (kroc_so_get_attr(session, nullptr, "a", &attr) == KRO_SUCCESS) std::free(attr);
    unsigned char *d = nullptr;
    uint32_t len = 0;
    if (kroc_so_read(session, nullptr, "a", &d, &len) == KRO_SUCCESS) std::free(d);
    if (flags & 0x40) kroc_so_delete(session, nullptr, "a");
    return 0;
}
