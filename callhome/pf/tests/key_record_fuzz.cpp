// Key records come with the signature engine's files: any bytes must parse
// or fail without reading out of bounds.
#include <wob/ch_trace.h>

#include <cstddef>
#include <cstdint>

#include "key_record.h"

// Error lines for every bad input would only slow the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    (void)wob::pf::parse_key_tlv_buf({data, size});
    return 0;
}
