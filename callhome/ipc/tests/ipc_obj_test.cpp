// The request object's slots and the data pak: byte layouts, absent slots,
// refused blobs, random round trips and one free for the whole reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipc_obj.h"

namespace {

// Frees a pak with plain std::free. After decompose its slots point back into the same allocation,
// so nothing inside needs its own release.
struct PakDeleter {
    void operator()(ch_ipc_data_pak *p) const { std::free(p); }
};
using Pak = std::unique_ptr<ch_ipc_data_pak, PakDeleter>;

ch_ipc_obj empty_obj() {
    ch_ipc_obj o;
    // memset clears padding as well as fields, which the whole-object memcmp in
    // AccessorsIgnoreBadIndexes relies on.
    std::memset(&o, 0, sizeof o);
    return o;
}

// The raw 64-bit value of a string or blob slot in a composed pak.
uint64_t raw(const void *slot) {
    uint64_t v;
    // Until decompose runs, a slot holds an offset rather than an address, so its bytes are copied
    // out instead of being read as a pointer.
    std::memcpy(&v, slot, sizeof v);
    return v;
}

// Offset 0 is valid, as the first item of the data has it, so zero cannot mark an absent slot; all
// ones does.
constexpr uint64_t kAbsent = ~uint64_t{0};

TEST(IpcObj, AccessorsIgnoreBadIndexes) {
    ch_ipc_obj o = empty_obj();
    const char text[] = "x";
    const int blob = 5;
    // The valid indexes are 0 to 3, so these are the nearest bad ones on each side. Setters must
    // drop the write, getters must answer 0 or null.
    for (int i : {-1, 4}) {
        ch_set_ipc_obj_int(&o, 9, i);
        ch_set_ipc_obj_str(&o, text, i);
        ch_set_ipc_obj_struct(&o, &blob, 4, i);
        EXPECT_EQ(ch_get_ipc_obj_int(&o, i), 0);
        EXPECT_EQ(ch_get_ipc_obj_str(&o, i), nullptr);
        EXPECT_EQ(ch_get_ipc_obj_struct(&o, i), nullptr);
    }
    // Comparing every byte also catches a write one slot outside an array that landed in a
    // neighbouring field.
    const ch_ipc_obj zero = empty_obj();
    EXPECT_EQ(std::memcmp(&o, &zero, sizeof o), 0);

    ch_set_ipc_obj_int(&o, -7, 3);
    ch_set_ipc_obj_str(&o, text, 1);
    ch_set_ipc_obj_struct(&o, &blob, 4, 2);
    EXPECT_EQ(ch_get_ipc_obj_int(&o, 3), -7);
    EXPECT_EQ(ch_get_ipc_obj_str(&o, 1), text);  // the pointer, not a copy
    EXPECT_EQ(ch_get_ipc_obj_struct(&o, 2), &blob);
    EXPECT_EQ(o.blobs[2].len, 4);
}

TEST(IpcDataPak, StringsLayout) {
    ch_ipc_obj o = empty_obj();
    o.req_code = 1001;
    o.result_code = 4;
    // INT64_MIN has only its top bit set, so a value cut to 32 bits on the way would come back as
    // 0.
    ch_set_ipc_obj_int(&o, INT64_MIN, 0);
    ch_set_ipc_obj_str(&o, "ab", 0);
    ch_set_ipc_obj_str(&o, "", 2);
    // 152 fixed bytes, plus 3 for "ab" with its NUL and 1 for the empty string's NUL.
    EXPECT_EQ(ch_calc_ipc_data_pak_size(&o), 156u);
    Pak pak(ch_create_ipc_data_pak(&o));
    ASSERT_NE(pak, nullptr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(pak.get());
    EXPECT_EQ(pak->data_len, 4u);
    // The data starts at byte 148, inside the 152 fixed bytes, so 4 data bytes end at 152 and 4
    // more follow them up to the size of 156.
    EXPECT_EQ(std::memcmp(bytes + 148, "ab\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 152, "\0\0\0\0", 4), 0);  // reserved tail
    // Slots hold offsets into the data: "ab" at 0, and the empty string at 3, just behind the
    // first NUL.
    EXPECT_EQ(raw(bytes + 40), 0u);
    EXPECT_EQ(raw(bytes + 56), 3u);
    // Absent slots are all ones, blob data slots included.
    for (size_t off : {48u, 64u, 80u, 96u, 112u, 128u}) EXPECT_EQ(raw(bytes + off), kAbsent) << off;
    // These 8 bytes follow the last blob data slot (128 to 135) and must go out as zeros, not as
    // leftover memory.
    for (size_t off = 136; off < 144; ++off) EXPECT_EQ(bytes[off], 0) << off;

    // Decompose rewrites the slots in place from offsets to pointers, so the raw checks above have
    // to come first.
    ch_decompose_ipc_data_pak(pak.get());
    EXPECT_EQ(pak->obj.req_code, 1001);
    EXPECT_EQ(pak->obj.result_code, 4);
    EXPECT_EQ(ch_get_ipc_obj_int(&pak->obj, 0), INT64_MIN);
    EXPECT_STREQ(ch_get_ipc_obj_str(&pak->obj, 0), "ab");
    EXPECT_STREQ(ch_get_ipc_obj_str(&pak->obj, 2), "");
    // An absent string comes back as null, while the present but empty one in slot 2 stays a
    // readable "".
    EXPECT_EQ(ch_get_ipc_obj_str(&pak->obj, 1), nullptr);
    EXPECT_EQ(ch_get_ipc_obj_struct(&pak->obj, 0), nullptr);
}

TEST(IpcDataPak, BlobsLayout) {
    // One event-sized blob alone: offset 0, 672 data bytes.
    std::vector<unsigned char> event(672);
    // The step of 7 runs through all 256 byte values before repeating, so a copy shifted by a few
    // bytes would not match.
    for (size_t i = 0; i < event.size(); ++i) event[i] = static_cast<unsigned char>(i * 7);
    ch_ipc_obj o = empty_obj();
    ch_set_ipc_obj_struct(&o, event.data(), 672, 0);
    o.blobs[3].len = 55;  // an absent blob's length is kept
    Pak pak(ch_create_ipc_data_pak(&o));
    ASSERT_NE(pak, nullptr);
    EXPECT_EQ(pak->data_len, 672u);
    EXPECT_EQ(raw(&pak->obj.blobs[0].data), 0u);
    EXPECT_EQ(std::memcmp(pak->data, event.data(), 672), 0);
    ch_decompose_ipc_data_pak(pak.get());
    EXPECT_EQ(pak->obj.blobs[3].len, 55);
    EXPECT_EQ(pak->obj.blobs[3].data, nullptr);

    // A present blob of length 0 points where the next blob, or the end, begins.
    const char a[] = "xyz";
    o = empty_obj();
    ch_set_ipc_obj_str(&o, "s", 1);
    ch_set_ipc_obj_struct(&o, a, 3, 0);
    ch_set_ipc_obj_struct(&o, a, 0, 1);
    ch_set_ipc_obj_struct(&o, a, 2, 2);
    ch_set_ipc_obj_struct(&o, a, 0, 3);
    Pak p2(ch_create_ipc_data_pak(&o));
    ASSERT_NE(p2, nullptr);
    // Strings are packed ahead of blobs with no padding: "s" and its NUL take 2 bytes, then the
    // blobs take 3, 0, 2 and 0, giving 7.
    EXPECT_EQ(p2->data_len, 2u + 3u + 2u);
    ch_decompose_ipc_data_pak(p2.get());
    // The blobs start at 2, 5, 5 and 7. Blob 1 is empty and shares its address with blob 2; blob 3
    // points at the end of the data, so it is non-null but has no byte to read.
    EXPECT_EQ(ch_get_ipc_obj_struct(&p2->obj, 0), p2->data + 2);
    EXPECT_EQ(ch_get_ipc_obj_struct(&p2->obj, 1), p2->data + 5);
    EXPECT_EQ(ch_get_ipc_obj_struct(&p2->obj, 2), p2->data + 5);
    EXPECT_EQ(ch_get_ipc_obj_struct(&p2->obj, 3), p2->data + 7);
    EXPECT_EQ(std::memcmp(ch_get_ipc_obj_struct(&p2->obj, 2), "xy", 2), 0);
}

TEST(IpcDataPak, DecomposeReadsOnlyTheLowHalfForAbsent) {
    ch_ipc_obj o = empty_obj();
    ch_set_ipc_obj_str(&o, "q", 0);
    Pak pak(ch_create_ipc_data_pak(&o));
    ASSERT_NE(pak, nullptr);
    // A sender that wrote only the low 32 bits of ones still means absent.
    const uint64_t low_only = 0xffffffffu;
    // This has to happen between create and decompose, while the slot still holds the all-ones
    // value that create wrote.
    std::memcpy(&pak->obj.strs[1], &low_only, sizeof low_only);
    ch_decompose_ipc_data_pak(pak.get());
    EXPECT_EQ(pak->obj.strs[1], nullptr);
    EXPECT_STREQ(pak->obj.strs[0], "q");
}

TEST(IpcDataPak, RefusesNegativeAndOversizedBlobs) {
    const char a[] = "abc";
    ch_ipc_obj o = empty_obj();
    ch_set_ipc_obj_str(&o, "text", 0);
    ch_set_ipc_obj_struct(&o, a, -1, 1);
    // A size of 0 is the refusal, and create answers it with null. One bad blob refuses the whole
    // object, valid string included.
    EXPECT_EQ(ch_calc_ipc_data_pak_size(&o), 0u);
    EXPECT_EQ(ch_create_ipc_data_pak(&o), nullptr);
    // Negative length without data is an absent blob: fine.
    ch_set_ipc_obj_struct(&o, nullptr, -1, 1);
    Pak ok(ch_create_ipc_data_pak(&o));
    ASSERT_NE(ok, nullptr);
    // "text" and its NUL; the -1 of the absent blob must not be added to the sum.
    EXPECT_EQ(ok->data_len, 5u);

    // Two blobs of INT32_MAX: the sum is counted in 64 bits and refused
    // before anything is read or allocated.
    o = empty_obj();
    // With the 152 fixed bytes the sum is 4294967446, which would wrap to a harmless-looking 150
    // in 32 bits. The source has only 4 bytes, so copying it at this length would read far past
    // it.
    ch_set_ipc_obj_struct(&o, a, INT32_MAX, 0);
    ch_set_ipc_obj_struct(&o, a, INT32_MAX, 1);
    EXPECT_EQ(ch_calc_ipc_data_pak_size(&o), 0u);
    EXPECT_EQ(ch_create_ipc_data_pak(&o), nullptr);
    // Four such blobs make 8589934740 bytes, which would wrap to 148 in 32 bits.
    ch_set_ipc_obj_struct(&o, a, INT32_MAX, 2);
    ch_set_ipc_obj_struct(&o, a, INT32_MAX, 3);
    EXPECT_EQ(ch_calc_ipc_data_pak_size(&o), 0u);
    EXPECT_EQ(ch_create_ipc_data_pak(nullptr), nullptr);
}

TEST(IpcDataPak, RandomObjectsRoundTrip) {
    // The fixed seed repeats the same objects on every run, so a failing round can be reproduced.
    std::mt19937 rng(1226);
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    for (int round = 0; round < 300; ++round) {
        // These own the memory that the object's slots point to, so they must live until create
        // has copied it and the comparisons are done.
        std::vector<std::string> texts(4);
        std::vector<std::vector<unsigned char>> blobs(4);
        ch_ipc_obj o = empty_obj();
        o.req_code = pick(1000, 4014);
        o.result_code = pick(0, 61);
        for (int i = 0; i < 4; ++i) {
            ch_set_ipc_obj_int(&o, (int64_t{pick(INT32_MIN, INT32_MAX)} << 32) ^ pick(0, INT32_MAX),
                               i);
            // About two in three slots are filled, which mixes present and absent ones in a round.
            if (pick(0, 2) != 0) {
                texts[i].resize(static_cast<size_t>(pick(0, 300)));
                // Zero is left out because a NUL would end the string early and break the expected
                // size.
                for (char &c : texts[i]) c = static_cast<char>(pick(1, 255));
                ch_set_ipc_obj_str(&o, texts[i].c_str(), i);
            }
            // Gives an absent blob a length too, negative ones included, which must survive the
            // trip. A blob set below overwrites it.
            o.blobs[i].len = pick(-5, 5);
            if (pick(0, 2) != 0) {
                blobs[i].resize(static_cast<size_t>(pick(0, 800)));
                for (auto &b : blobs[i]) b = static_cast<unsigned char>(pick(0, 255));
                ch_set_ipc_obj_struct(&o, blobs[i].data(), static_cast<int32_t>(blobs[i].size()),
                                      i);
            }
        }
        uint64_t expected = 152;
        for (int i = 0; i < 4; ++i) {
            if (o.strs[i] != nullptr) expected += texts[i].size() + 1;
            // Presence is read from the slot, not from the pick: an empty vector's data() may be
            // null, which makes the blob absent.
            if (o.blobs[i].data != nullptr) expected += blobs[i].size();
        }
        ASSERT_EQ(ch_calc_ipc_data_pak_size(&o), expected);
        ch_ipc_data_pak *pak = ch_create_ipc_data_pak(&o);
        ASSERT_NE(pak, nullptr);
        EXPECT_EQ(pak->data_len, expected - 152);
        ch_decompose_ipc_data_pak(pak);
        EXPECT_EQ(pak->obj.req_code, o.req_code);
        EXPECT_EQ(pak->obj.result_code, o.result_code);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(pak->obj.ints[i], o.ints[i]);
            EXPECT_EQ(pak->obj.blobs[i].len, o.blobs[i].len);
            if (o.strs[i] == nullptr) {
                EXPECT_EQ(pak->obj.strs[i], nullptr);
            } else {
                EXPECT_EQ(std::string(pak->obj.strs[i]), texts[i]);
                // The string must now lie inside the pak, not at the sender's address.
                EXPECT_NE(pak->obj.strs[i], o.strs[i]);
            }
            if (o.blobs[i].data == nullptr) {
                EXPECT_EQ(pak->obj.blobs[i].data, nullptr);
            } else if (!blobs[i].empty()) {
                EXPECT_EQ(std::memcmp(pak->obj.blobs[i].data, blobs[i].data(), blobs[i].size()), 0);
            }
        }
        std::free(pak);  // one free releases everything; ASan reports what would leak
    }
}

}  // namespace
