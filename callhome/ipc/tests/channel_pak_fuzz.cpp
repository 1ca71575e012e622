// Data paks as they arrive on a request channel, of any bytes and length:
// a pak the check takes must have every slot inside its own block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> in(data, data + size);  // exactly the message's bytes
    ch_ipc_data_pak *pak = wob::ipc::channel_take_pak(in.data(), uint32_t(size));
    if (pak == nullptr) return 0;
    const auto *begin = pak->data, *end = pak->data + pak->data_len;
    for (int i = 0; i < CH_IPC_OBJ_SLOTS; ++i) {
        if (const char *s = ch_get_ipc_obj_str(&pak->obj, i)) {
            const auto *u = reinterpret_cast<const uint8_t *>(s);
            if (u < begin || u >= end || std::memchr(u, 0, size_t(end - u)) == nullptr) std::abort();
        }
        if (const auto *b = static_cast<const uint8_t *>(ch_get_ipc_obj_struct(&pak->obj, i)))
            if (b < begin || pak->obj.blobs[i].len < 0 || b + pak->obj.blobs[i].len > end)
                std::abort();
    }
    std::free(pak);
    return 0;
}
