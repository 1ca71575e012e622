// The whole check: input is a 2-byte key record size, a 2-byte signature
// size, the key record, then the buffer whose tail is the signature text.
#include <wob/ch_pf_verify.h>
#include <wob/ch_trace.h>

#include <cstddef>
#include <cstdint>

// Error lines for every bad input would only slow the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t key_size = (std::size_t{data[0]} << 8) | data[1];
    const int sig_size = (data[2] << 8) | data[3];
    if (size - 4 < key_size) return 0;
    const uint8_t *key = data + 4;
    const uint8_t *buf = key + key_size;
    const int buf_size = static_cast<int>(size - 4 - key_size);
    (void)ch_pf_verify_base64_rsa_signature_buffer(buf, buf_size, buf_size - sig_size, sig_size,
                                                   key, static_cast<int>(key_size));
    return 0;
}
