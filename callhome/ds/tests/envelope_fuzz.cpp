// Fuzzes the split of signed signature files (from disk, the HA peer, the
// backend): any text must split or refuse without reading past it, and
// nothing unsigned may verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <wob/ch_trace.h>

#include "ds/sign/signature.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    char *parse_text = nullptr;
    // No key is built into the fuzz build: a text that splits fails the check.
    const uint32_t rc = wob::ds::signature_verify(text.c_str(), &parse_text);
    if ((rc != 1 && rc != 2 && rc != 1032) || parse_text != nullptr) std::abort();
    return 0;
}
