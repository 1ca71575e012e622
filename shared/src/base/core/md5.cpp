// MD5 (RFC 1321). The context keeps each 32-bit quantity in a 64-bit word;
// the arithmetic is done in 32 bits.
#include <qel/qel_md5.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Row is the round, column the step modulo 4: step 17 is in round 1, column 1, and rotates by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, since n = 0 would shift right by 32, which is undefined; kShift holds 4 to
// 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembled byte by byte, so the input needs no alignment and the host's byte order does not
// matter.
inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void transform(uint64_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    uint32_t a = uint32_t(state[0]), b = uint32_t(state[1]), c = uint32_t(state[2]),
             d = uint32_t(state[3]);
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            // The word index wraps within the block: step 16 reads word 81 % 16 = 1, step 17 reads
            // word 86 % 16 = 6.
            case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        const uint32_t next = b + rotl(a + f + kT[i] + x[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The cast drops the carry above bit 31, so the 64-bit state word keeps a zero upper half.
    state[0] = uint32_t(state[0] + a);
    state[1] = uint32_t(state[1] + b);
    state[2] = uint32_t(state[2] + c);
    state[3] = uint32_t(state[3] + d);
}

// Bytes already buffered, from the bit count.
inline uint32_t buffered(const qel_md5_ctx *ctx) { return uint32_t((ctx->count[0] >> 3) & 0x3f); }

// Keeps the message length in bits as two 32-bit halves, low half first. With count[0] at
// 0xfffffff8, one more byte adds 8: low becomes 0x100000000, count[0] becomes 0 and the carry
// raises count[1] by 1.
void add_bits(qel_md5_ctx *ctx, uint32_t len) {
    const uint64_t bits = uint64_t(len) << 3;
    const uint64_t low = ctx->count[0] + (bits & 0xffffffffu);
    ctx->count[0] = low & 0xffffffffu;
    ctx->count[1] = (ctx->count[1] + (bits >> 32) + (low >> 32)) & 0xffffffffu;
}

}  // namespace

extern "C" {

QEL_API void qel_md5_init(qel_md5_ctx *ctx) {
    if (!ctx) return;
    std::memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < 4; ++i) ctx->state[i] = kInit[i];
}

QEL_API void qel_md5_update(qel_md5_ctx *ctx, const void *data, uint32_t len) {
    if (!ctx || (!data && len)) return;
    const auto *in = static_cast<const uint8_t *>(data);
    // Read before add_bits, because the fill level is derived from the count that add_bits
    // changes.
    uint32_t have = buffered(ctx);
    add_bits(ctx, len);
    if (have) {
        // With 60 bytes buffered and 10 coming in, 4 complete the block and 6 are left for the
        // code below.
        const uint32_t take = len < 64 - have ? len : 64 - have;
        std::memcpy(ctx->buffer + have, in, take);
        in += take;
        len -= take;
        have += take;
        if (have < 64) return;
        transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; in += 64, len -= 64) transform(ctx->state, in);
    // The buffer is empty or just consumed at this point, so the remainder starts at its
    // beginning.
    if (len) std::memcpy(ctx->buffer, in, len);
}

QEL_API int qel_md5_finish(uint8_t digest[QEL_MD5_DIGEST_LEN], qel_md5_ctx *ctx) {
    if (!digest || !ctx) return EINVAL;
    // The length is saved before padding, since the padding goes through qel_md5_update and would
    // be counted too.
    uint8_t length[8];
    store_le32(length, uint32_t(ctx->count[0]));
    store_le32(length + 4, uint32_t(ctx->count[1]));
    static const uint8_t kPadding[64] = {0x80};
    const uint32_t have = buffered(ctx);
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes buffered it
    // adds 53; with 56 it adds 64 and so runs into a second block. The result is 1 to 64, so the
    // 0x80 byte fits in each case and kPadding is never overrun.
    qel_md5_update(ctx, kPadding, have < 56 ? 56 - have : 120 - have);
    qel_md5_update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, uint32_t(ctx->state[i]));
    // The wiped state is zero, not kInit, so the context needs qel_md5_init before it is used for
    // another message.
    std::memset(ctx, 0, sizeof *ctx);
    return 0;
}

}  // extern "C"
