// A child's slot and a node's result are outside input: the summary is read
// within its claimed length (taken from the first four bytes) and its size.
#include "results.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t claimed = 0;
    if (size >= sizeof claimed) {
        std::memcpy(&claimed, data, sizeof claimed);
        data += sizeof claimed;
        size -= sizeof claimed;
    }
    if (size > PYM_RESULTS_SUMMARY_SIZE) size = PYM_RESULTS_SUMMARY_SIZE;
    // Exactly the bytes given, so that any read past them is caught.
    std::vector<uint8_t> summary(data, data + size);
    pym::OutBuffer out;
    pym::summary_print(out, summary.data(), claimed < size ? claimed : size,
                       {1, 2, size % 2 ? "10.0.0.1" : nullptr});
    return 0;
}
