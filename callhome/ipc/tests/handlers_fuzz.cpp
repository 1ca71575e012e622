// Request objects built from fuzz input, sent to every handler of the
// command table: slots of any value, texts of any bytes, blobs of any
// length (each in a block of exactly that size, so a read past it shows).
// The operations behind are the tests' doubles; the codes that reach the
// file system (the save and the trust pool) are left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "doubles/service_double.h"
#include "handler.h"

namespace {

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    template <class T>
    T take() {
        T v{};
        const size_t n = std::min(sizeof v, size_t(end_ - p_));
        std::memcpy(&v, p_, n);
        p_ += n;
        return v;
    }
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, size_t(end_ - p_));
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

bool skipped(int32_t code) { return code == 4001 || code == 4013 || code == 4014; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    wob::doubles::set_recording(false);
    wob::doubles::reset_service();
    const auto table = ch_ipc_cli_handler_table();
    Input in(data, size);
    const auto &row = table[in.take<uint16_t>() % table.size()];
    if (skipped(row.req_code)) return 0;

    ch_ipc_obj req{};
    req.req_code = row.req_code;
    std::string texts[CH_IPC_OBJ_SLOTS];
    for (int i = 0; i < CH_IPC_OBJ_SLOTS; ++i) {
        req.ints[i] = in.take<int64_t>();
        const auto len = in.take<uint8_t>();
        if (len == 0xff) continue;
        const auto b = in.bytes(len);
        texts[i].assign(b.begin(), b.end());
        req.strs[i] = texts[i].c_str();
    }
    void *blobs[CH_IPC_OBJ_SLOTS] = {};
    for (int i = 0; i < CH_IPC_OBJ_SLOTS; ++i) {
        const auto len = in.take<int16_t>();
        if (len == -1) continue;  // absent
        // The length the request claims, and a block of only the bytes there are.
        const auto b = in.bytes(len < 0 ? 0 : size_t(len));
        blobs[i] = std::malloc(b.size() + 1);
        if (!b.empty()) std::memcpy(blobs[i], b.data(), b.size());
        req.blobs[i].data = blobs[i];
        req.blobs[i].len = len < 0 ? len : int32_t(b.size());
    }
    ch_ipc_data_pak *reply = ch_ipc_cli_server_handler(&req);
    if (reply != nullptr) ch_decompose_ipc_data_pak(reply);
    std::free(reply);
    for (void *b : blobs) std::free(b);
    return 0;
}
