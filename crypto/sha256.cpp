// SHA-256. Words are assembled from bytes big-endian one byte at a time, so
// the code gives the same digests on the switch and on any host.
#include <cstring>

#include "crypto/crypto.h"

namespace {

// The standard SHA-256 round constants, one per round; the compression loop takes them sixteen at
// a time through the pointer k.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The starting chaining value that SHA256_init copies into each new context.
constexpr uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Valid only for 0 < n < 32, because a 32-bit shift by 32 is undefined; every caller here passes a
// constant in that range.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so bytes 01 02 03 04 give 0x01020304 on any processor.
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Inverse of load_be32: the top byte of v is written first.
inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One round; the eight working variables rotate by renaming, so the macro
// is expanded with the names shifted one place each round. Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)), and b ^ c is the previous round's a ^ b, kept in
// bc between rounds.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                                      \
    do {                                                                                \
        uint32_t t1 = (h) + rotr(rotr(rotr((e), 14) ^ (e), 5) ^ (e), 6) +           \
                      ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (w);                          \
        uint32_t ab = (a) ^ (b);                                                        \
        uint32_t t2 = rotr(rotr(rotr((a), 9) ^ (a), 11) ^ (a), 2) + ((b) ^ (ab & bc)); \
        bc = ab;                                                                        \
        (d) += t1;                                                                      \
        (h) = t1 + t2;                                                                  \
    } while (0)

// Message schedule word i (i >= 16) in a ring of 16.
#define SHA256_SCHEDULE(w, i)                                                                   \
    ((w)[(i)&15] += (rotr((w)[((i) + 14) & 15], 17) ^ rotr((w)[((i) + 14) & 15], 19) ^         \
                     ((w)[((i) + 14) & 15] >> 10)) +                                            \
                    (w)[((i) + 9) & 15] +                                                      \
                    (rotr((w)[((i) + 1) & 15], 7) ^ rotr((w)[((i) + 1) & 15], 18) ^            \
                     ((w)[((i) + 1) & 15] >> 3)))

// Compresses `blocks` consecutive 64-byte blocks into state, so data must hold 64 * blocks bytes.
// The working variables stay in locals between blocks and are written back after each block.
void sha256_blocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t w[16];
    while (blocks-- > 0) {
        // The first sixteen rounds use these message words directly; later rounds overwrite this
        // ring of 16 in place.
        for (int i = 0; i < 16; i++) {
            w[i] = load_be32(data + 4 * i);
        }
        const uint32_t* k = kRoundConstants;
        // Seeds bc with b ^ c for the first round; after that, each SHA256_ROUND keeps bc up to
        // date itself.
        uint32_t bc = b ^ c;
        // Each call shifts the names one place instead of moving values, so after eight rounds
        // they line up as at the start. The nest rotr(rotr(rotr(e,14)^e,5)^e,6) equals
        // rotr(e,25)^rotr(e,11)^rotr(e,6).
        SHA256_ROUND(a, b, c, d, e, f, g, h, k[0], w[0]);
        SHA256_ROUND(h, a, b, c, d, e, f, g, k[1], w[1]);
        SHA256_ROUND(g, h, a, b, c, d, e, f, k[2], w[2]);
        SHA256_ROUND(f, g, h, a, b, c, d, e, k[3], w[3]);
        SHA256_ROUND(e, f, g, h, a, b, c, d, k[4], w[4]);
        SHA256_ROUND(d, e, f, g, h, a, b, c, k[5], w[5]);
        SHA256_ROUND(c, d, e, f, g, h, a, b, k[6], w[6]);
        SHA256_ROUND(b, c, d, e, f, g, h, a, k[7], w[7]);
        SHA256_ROUND(a, b, c, d, e, f, g, h, k[8], w[8]);
        SHA256_ROUND(h, a, b, c, d, e, f, g, k[9], w[9]);
        SHA256_ROUND(g, h, a, b, c, d, e, f, k[10], w[10]);
        SHA256_ROUND(f, g, h, a, b, c, d, e, k[11], w[11]);
        SHA256_ROUND(e, f, g, h, a, b, c, d, k[12], w[12]);
        SHA256_ROUND(d, e, f, g, h, a, b, c, k[13], w[13]);
        SHA256_ROUND(c, d, e, f, g, h, a, b, k[14], w[14]);
        SHA256_ROUND(b, c, d, e, f, g, h, a, k[15], w[15]);
        // Three passes of sixteen cover rounds 16 to 63. SHA256_SCHEDULE reduces indices mod 16,
        // so i+14, i+9 and i+1 address schedule words i-2, i-7 and i-15, while w[i&15] still holds
        // word i-16 until it is overwritten.
        for (int r = 16; r < 64; r += 16) {
            k = kRoundConstants + r;
            SHA256_ROUND(a, b, c, d, e, f, g, h, k[0], SHA256_SCHEDULE(w, 0));
            SHA256_ROUND(h, a, b, c, d, e, f, g, k[1], SHA256_SCHEDULE(w, 1));
            SHA256_ROUND(g, h, a, b, c, d, e, f, k[2], SHA256_SCHEDULE(w, 2));
            SHA256_ROUND(f, g, h, a, b, c, d, e, k[3], SHA256_SCHEDULE(w, 3));
            SHA256_ROUND(e, f, g, h, a, b, c, d, k[4], SHA256_SCHEDULE(w, 4));
            SHA256_ROUND(d, e, f, g, h, a, b, c, k[5], SHA256_SCHEDULE(w, 5));
            SHA256_ROUND(c, d, e, f, g, h, a, b, k[6], SHA256_SCHEDULE(w, 6));
            SHA256_ROUND(b, c, d, e, f, g, h, a, k[7], SHA256_SCHEDULE(w, 7));
            SHA256_ROUND(a, b, c, d, e, f, g, h, k[8], SHA256_SCHEDULE(w, 8));
            SHA256_ROUND(h, a, b, c, d, e, f, g, k[9], SHA256_SCHEDULE(w, 9));
            SHA256_ROUND(g, h, a, b, c, d, e, f, k[10], SHA256_SCHEDULE(w, 10));
            SHA256_ROUND(f, g, h, a, b, c, d, e, k[11], SHA256_SCHEDULE(w, 11));
            SHA256_ROUND(e, f, g, h, a, b, c, d, k[12], SHA256_SCHEDULE(w, 12));
            SHA256_ROUND(d, e, f, g, h, a, b, c, k[13], SHA256_SCHEDULE(w, 13));
            SHA256_ROUND(c, d, e, f, g, h, a, b, k[14], SHA256_SCHEDULE(w, 14));
            SHA256_ROUND(b, c, d, e, f, g, h, a, k[15], SHA256_SCHEDULE(w, 15));
        }
        // Feed-forward: each variable gets the block's starting chaining value added, and the sums
        // are kept both in the locals for the next block and in state.
        a += state[0];
        b += state[1];
        c += state[2];
        d += state[3];
        e += state[4];
        f += state[5];
        g += state[6];
        h += state[7];
        state[0] = a;
        state[1] = b;
        state[2] = c;
        state[3] = d;
        state[4] = e;
        state[5] = f;
        state[6] = g;
        state[7] = h;
        data += SHA256_BLOCK_SIZE;
    }
    // The schedule words are derived from the message, so they are wiped before return.
    CRYPTO_wipe(w, sizeof w);
}

#undef SHA256_ROUND
#undef SHA256_SCHEDULE

}  // namespace

// Must come before SHA256_update, which uses state, total_bytes and block_used as it finds them.
int32_t SHA256_init(SHA256Ctx* ctx) {
    if (ctx == nullptr) {
        return ERR_NULL_POINTER;
    }
    memcpy(ctx->state, kInitialHash, sizeof ctx->state);
    ctx->total_bytes = 0;
    ctx->block_used = 0;
    return 0;
}

int32_t SHA256_update(SHA256Ctx* ctx, const uint8_t* data, size_t length) {
    // A null data pointer is allowed only with length 0, and a block_used of 64 or more is
    // rejected; these functions keep block_used below 64 between calls.
    if (ctx == nullptr || (data == nullptr && length != 0) || ctx->block_used >= SHA256_BLOCK_SIZE) {
        return ERR_NULL_POINTER;
    }
    // The count includes bytes that are only buffered; SHA256_final turns it into the bit length.
    ctx->total_bytes += length;
    // Fills the partial block first. If the new input cannot complete it, the call returns with
    // the block still partial: 10 buffered bytes plus 20 new leave 30 buffered.
    if (ctx->block_used > 0) {
        size_t take = SHA256_BLOCK_SIZE - ctx->block_used;
        if (take > length) {
            take = length;
        }
        memcpy(ctx->block + ctx->block_used, data, take);
        ctx->block_used += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (ctx->block_used < SHA256_BLOCK_SIZE) {
            return 0;
        }
        sha256_blocks(ctx->state, ctx->block, 1);
        ctx->block_used = 0;
    }
    // Whole blocks are hashed directly from the caller's data without copying. For example, 10
    // buffered bytes plus 150 new: 54 complete the buffer, one whole block follows, and 32 bytes
    // are buffered.
    size_t whole = length / SHA256_BLOCK_SIZE;
    if (whole > 0) {
        sha256_blocks(ctx->state, data, whole);
        data += whole * SHA256_BLOCK_SIZE;
        length -= whole * SHA256_BLOCK_SIZE;
    }
    // The remainder is under 64 bytes and block_used is 0 at this point, so it is stored at the
    // start of block.
    if (length > 0) {
        memcpy(ctx->block, data, length);
        ctx->block_used = static_cast<uint32_t>(length);
    }
    return 0;
}

// Finishes the digest and wipes the context, so SHA256_init is needed before the context is used
// again.
int32_t SHA256_final(SHA256Ctx* ctx, uint8_t* out) {
    if (ctx == nullptr || out == nullptr || ctx->block_used >= SHA256_BLOCK_SIZE) {
        return ERR_NULL_POINTER;
    }
    uint64_t bit_length = ctx->total_bytes * 8;
    size_t used = ctx->block_used;
    // used is below 64 after the entry check, so the 0x80 marker always fits.
    ctx->block[used++] = 0x80;
    // If fewer than 8 bytes remain after the marker, this block is zero-filled and hashed, and the
    // length goes into a fresh block. 56 buffered bytes make used 57 and need two blocks; 55 make
    // used 56 and need one.
    if (used > SHA256_BLOCK_SIZE - 8) {
        memset(ctx->block + used, 0, SHA256_BLOCK_SIZE - used);
        sha256_blocks(ctx->state, ctx->block, 1);
        used = 0;
    }
    memset(ctx->block + used, 0, SHA256_BLOCK_SIZE - 8 - used);
    // The 64-bit bit length fills the last 8 bytes big-endian, its lowest byte at index 63.
    for (int i = 0; i < 8; i++) {
        ctx->block[SHA256_BLOCK_SIZE - 1 - i] = static_cast<uint8_t>(bit_length >> (8 * i));
    }
    sha256_blocks(ctx->state, ctx->block, 1);
    // The digest is the eight state words in big-endian order, 32 bytes in all.
    for (int i = 0; i < 8; i++) {
        store_be32(out + 4 * i, ctx->state[i]);
    }
    // Clears the buffered input and the chaining state as well as the counters.
    CRYPTO_wipe(ctx, sizeof *ctx);
    return 0;
}

// The init and update results go unchecked because the pointers were validated here and a fresh
// context has block_used 0; only the final status is returned.
int32_t SHA256_digest(const uint8_t* data, size_t length, uint8_t* out) {
    if (out == nullptr || (data == nullptr && length != 0)) {
        return ERR_NULL_POINTER;
    }
    SHA256Ctx ctx;
    SHA256_init(&ctx);
    SHA256_update(&ctx, data, length);
    return SHA256_final(&ctx, out);
}
