// Key records come with the signature engine's files: any bytes must parse
// or fail without reading out of bounds.
#include <cstddef>
#include <cstdint>

#include "key_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    (void)wob::pf::parse_key_tlv_buf({data, size});
    return 0;
}
