/*
 * Packs a request or reply object into one heap block and later makes that block usable as an
 * object in place. ch_create_ipc_data_pak measures the object, allocates a zeroed block and lets
 * ch_compose_ipc_data_pak copy in the object, then its strings, then its blobs, with the pointer
 * slots rewritten as offsets. ch_decompose_ipc_data_pak turns the offsets back into pointers and
 * must run once per pak, as a second run would read pointers as offsets. Measuring and composing
 * must agree on which slots are present, because composing checks no bounds.
 */
#include "ipc_obj.h"

#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

namespace {

// An absent slot in a data pak; decomposing reads only its low half.
constexpr uint64_t kAbsent = ~uint64_t{0};
constexpr uint32_t kAbsentLow = ~uint32_t{0};

bool valid(int index) { return index >= 0 && index < CH_IPC_OBJ_SLOTS; }

// Slots are pointers in an object and offsets in a data pak.
template <typename P>
void store_offset(P *slot, uint64_t value) {
    // The copy below writes eight bytes, so a build with narrower pointers has to stop here.
    static_assert(sizeof(P) == sizeof(uint64_t));
    std::memcpy(slot, &value, sizeof value);
}

template <typename P>
uint32_t load_offset(const P *slot) {
    uint64_t value;
    std::memcpy(&value, slot, sizeof value);
    // A pak stays within 32 bits, so the low half holds the whole offset; kAbsent cut this way
    // equals kAbsentLow.
    return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" {

void ch_set_ipc_obj_int(ch_ipc_obj *obj, int64_t value, int index) {
    if (obj != nullptr && valid(index)) obj->ints[index] = value;
}

int64_t ch_get_ipc_obj_int(const ch_ipc_obj *obj, int index) {
    return obj != nullptr && valid(index) ? obj->ints[index] : 0;
}

void ch_set_ipc_obj_str(ch_ipc_obj *obj, const char *text, int index) {
    if (obj != nullptr && valid(index)) obj->strs[index] = text;
}

const char *ch_get_ipc_obj_str(const ch_ipc_obj *obj, int index) {
    return obj != nullptr && valid(index) ? obj->strs[index] : nullptr;
}

void ch_set_ipc_obj_struct(ch_ipc_obj *obj, const void *data, int32_t len, int index) {
    if (obj == nullptr || !valid(index)) return;
    obj->blobs[index].data = data;
    obj->blobs[index].len = len;
}

const void *ch_get_ipc_obj_struct(const ch_ipc_obj *obj, int index) {
    return obj != nullptr && valid(index) ? obj->blobs[index].data : nullptr;
}

// With the string "ab" and a 4-byte blob the size is 152 + 3 + 4 = 159; composing then puts the
// string at offset 0 and the blob at 3.
uint64_t ch_calc_ipc_data_pak_size(const ch_ipc_obj *obj) {
    uint64_t size = sizeof(ch_ipc_data_pak);
    for (const char *s : obj->strs) {
        if (s != nullptr) size += std::strlen(s) + 1;
    }
    for (const ch_ipc_blob &b : obj->blobs) {
        if (b.data == nullptr) continue;
        // Composing casts the length to size_t, where a negative one would become a huge copy.
        if (b.len < 0) return 0;
        size += static_cast<uint64_t>(b.len);
    }
    // Offsets and the data length are 32-bit.
    return size <= UINT32_MAX ? size : 0;
}

void ch_compose_ipc_data_pak(const ch_ipc_obj *obj, ch_ipc_data_pak *pak) {
    // Integers, codes and blob lengths are final after this copy; the copied pointers are replaced
    // slot by slot below.
    std::memcpy(&pak->obj, obj, sizeof *obj);
    uint64_t pos = 0;
    for (int i = 0; i < CH_IPC_OBJ_SLOTS; ++i) {
        const char *s = obj->strs[i];
        if (s == nullptr) {
            store_offset(&pak->obj.strs[i], kAbsent);
            continue;
        }
        const size_t n = std::strlen(s) + 1;
        std::memcpy(pak->data + pos, s, n);
        store_offset(&pak->obj.strs[i], pos);
        pos += n;
    }
    for (int i = 0; i < CH_IPC_OBJ_SLOTS; ++i) {
        const ch_ipc_blob &b = obj->blobs[i];
        if (b.data == nullptr) {
            store_offset(&pak->obj.blobs[i].data, kAbsent);
            continue;
        }
        const auto n = static_cast<size_t>(b.len);
        // A present but empty blob still gets an offset, so it comes back as a non-null pointer
        // with length 0.
        if (n != 0) std::memcpy(pak->data + pos, b.data, n);
        store_offset(&pak->obj.blobs[i].data, pos);
        pos += n;
    }
}

ch_ipc_data_pak *ch_create_ipc_data_pak(const ch_ipc_obj *obj) {
    if (obj == nullptr) return nullptr;
    const uint64_t size = ch_calc_ipc_data_pak_size(obj);
    if (size == 0) {
        CH_TRACE(IPC, ERROR, "Refuse to compose data pak for req code %d", obj->req_code);
        return nullptr;
    }
    auto *pak = static_cast<ch_ipc_data_pak *>(std::calloc(1, size));
    if (pak == nullptr) {
        CH_TRACE(IPC, ERROR, "Calloc error for data pak of %llu bytes",
                 static_cast<unsigned long long>(size));
        return nullptr;
    }
    pak->data_len = static_cast<uint32_t>(size - sizeof(ch_ipc_data_pak));
    ch_compose_ipc_data_pak(obj, pak);
    return pak;
}

void ch_decompose_ipc_data_pak(ch_ipc_data_pak *pak) {
    for (int i = 0; i < CH_IPC_OBJ_SLOTS; ++i) {
        const uint32_t s = load_offset(&pak->obj.strs[i]);
        pak->obj.strs[i] =
            s == kAbsentLow ? nullptr : reinterpret_cast<const char *>(pak->data + s);
        const uint32_t b = load_offset(&pak->obj.blobs[i].data);
        pak->obj.blobs[i].data = b == kAbsentLow ? nullptr : pak->data + b;
    }
}

}  // extern "C"
