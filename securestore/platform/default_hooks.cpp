// The default debug, random-bytes and salt hooks.
#include "internal.h"

#include "build_settings.h"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

// Prints timestamped debug text to stdout, fills buffers from OpenSSL's RAND_bytes and hands out a
// heap copy of the built-in KDF salt. The three hooks share no state. The random and salt hooks
// answer with KRO codes, and their output is meant for use only after KRO_SUCCESS.
extern "C" int dovpd_debug(uint32_t, const char *format, va_list args) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) && strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local))
        std::fputs(stamp, stdout);
    std::vfprintf(stdout, format, args);
    return 1;
}

extern "C" uint32_t dovpd_urandom(unsigned char *buffer, uint32_t length) {
    if (!buffer || length == 0) {
        DOV_ERR("Invalid parameter RAND_bytes\n");
        return KRO_ERROR_INVALID_PARM;
    }
    // RAND_bytes takes an int length.
    for (uint32_t done = 0; done < length;) {
        // A request of 0x50000000 bytes takes two calls, 0x40000000 and then 0x10000000, so the
        // cast to int cannot overflow.
        uint32_t chunk = length - done < 0x40000000u ? length - done : 0x40000000u;
        if (RAND_bytes(buffer + done, static_cast<int>(chunk)) != 1) {
            DOV_ERR("Error geting RAND_bytes\n");
            return KRO_ERROR_FAILURE;
        }
        done += chunk;
    }
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpd_get_salt(unsigned char **salt, uint32_t *length) {
    if (!salt || !length) return DOV_BAD_PARM();
    *salt = nullptr;
    *length = 0;
    constexpr uint32_t size = sizeof dov::settings::kdf_salt;
    auto *copy = static_cast<unsigned char *>(std::malloc(size));
    if (!copy) return KRO_ERROR_RESOURCE;
    std::memcpy(copy, dov::settings::kdf_salt, size);
    // A salt with a zero byte anywhere is refused, and the outputs stay null and 0.
    if (std::memchr(copy, 0, size)) {
        dov::wipe(copy, size);
        std::free(copy);
        return KRO_ERROR_INVALID_PARM;
    }
    *salt = copy;
    *length = size;
    return KRO_SUCCESS;
}
