// AES, byte-oriented: the state is 16 bytes in column order, round keys are
// 32-bit words assembled big-endian from the key bytes. Nothing depends on
// the processor's byte order or alignment. Speed is of no concern here: the
// key store ciphers a few hundred bytes.
#include "crypto/aes.h"

#include <array>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

namespace {

// Doubles x in GF(2^8): shifts left and, when bit 7 falls out, reduces by 0x1B. For example,
// xtime(0x80) gives 0x1B, and xtime(0x57) gives 0xAE.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

// Shift-and-add multiplication in GF(2^8). For each set bit of b it XORs in the matching multiple
// of a, doubling a at every step. For example, gf_mul(a, 9) is a ^ 8a.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// The cast drops the bits pushed past bit 7, so the bits that fall off the top come back in from
// the bottom.
constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// S-box: walk p through the powers of 3 and q through the powers of 3^-1
// (so q = p^-1), and apply the affine map to q.
constexpr std::array<uint8_t, 256> make_sbox() {
    std::array<uint8_t, 256> s{};
    uint8_t p = 1, q = 1;
    do {
        // Multiplies p by 3 (p ^ 2p, reduced). Because 3 generates all 255 nonzero bytes, the loop
        // fills each of them exactly once before p returns to 1.
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        // These three shifts and the 0x09 correction divide q by 3, so that q keeps step with p.
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80) {
            q ^= 0x09;
        }
        // The affine map: q XOR its rotations by 1 to 4 places, XOR 0x63.
        s[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // 0 has no inverse and the walk never reaches it, so its entry is set here by hand.
    s[0] = 0x63;
    return s;
}

// The S-box is a permutation, so setting inv[s[i]] = i fills every entry exactly once.
constexpr std::array<uint8_t, 256> make_inv_sbox(const std::array<uint8_t, 256>& s) {
    std::array<uint8_t, 256> inv{};
    for (int i = 0; i < 256; i++) {
        inv[s[static_cast<size_t>(i)]] = static_cast<uint8_t>(i);
    }
    return inv;
}

constexpr auto kSbox = make_sbox();
constexpr auto kInvSbox = make_inv_sbox(kSbox);
// A wrong table stops the build here rather than producing ciphertext nobody else can read.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kInvSbox[0x63] == 0x00);

uint32_t sub_word(uint32_t w) {
    return (uint32_t{kSbox[w >> 24]} << 24) | (uint32_t{kSbox[(w >> 16) & 0xFF]} << 16) |
           (uint32_t{kSbox[(w >> 8) & 0xFF]} << 8) | uint32_t{kSbox[w & 0xFF]};
}

// Key expansion of FIPS 197: (rounds + 1) * 4 words.
void expand_key(const uint8_t* key, int32_t key_words, int32_t rounds, uint32_t* w) {
    // The first key_words words are the key itself, read four bytes at a time in big-endian order.
    for (int32_t i = 0; i < key_words; i++) {
        w[i] = (uint32_t{key[4 * i]} << 24) | (uint32_t{key[4 * i + 1]} << 16) | (uint32_t{key[4 * i + 2]} << 8) |
               uint32_t{key[4 * i + 3]};
    }
    uint8_t rcon = 0x01;
    // Each later word is the word key_words places back XOR a transformed copy of the previous
    // word. rcon doubles at each use (01, 02, …, 80, 1B, 36). For a 128-bit key this gives 44
    // words and uses rcon 10 times.
    for (int32_t i = key_words; i < 4 * (rounds + 1); i++) {
        uint32_t t = w[i - 1];
        if (i % key_words == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
            rcon = xtime(rcon);
        } else if (key_words > 6 && i % key_words == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - key_words] ^ t;
    }
}

// Column c takes word c, with its top byte going to row 0.
void add_round_key(uint8_t* s, const uint32_t* rk) {
    for (int c = 0; c < 4; c++) {
        s[4 * c] ^= static_cast<uint8_t>(rk[c] >> 24);
        s[4 * c + 1] ^= static_cast<uint8_t>(rk[c] >> 16);
        s[4 * c + 2] ^= static_cast<uint8_t>(rk[c] >> 8);
        s[4 * c + 3] ^= static_cast<uint8_t>(rk[c]);
    }
}

// Row r of the state is s[r], s[r + 4], s[r + 8], s[r + 12]; ShiftRows moves
// it r places to the left.
void shift_rows(uint8_t* s, bool inverse) {
    uint8_t t[16];
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            // Forward: output column c of row r comes from column c + r, which moves the row left
            // by r. The + 4 in the inverse keeps the operand non-negative, so % gives 0 to 3.
            int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
            t[4 * c + r] = s[4 * from + r];
        }
    }
    // The shift is built in t first, because shifting in place would overwrite bytes that are
    // still to be read.
    memcpy(s, t, 16);
}

void sub_bytes(uint8_t* s, const std::array<uint8_t, 256>& box) {
    for (int i = 0; i < 16; i++) {
        s[i] = box[s[i]];
    }
}

void mix_columns(uint8_t* s) {
    for (int c = 0; c < 4; c++) {
        uint8_t* col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        // Each column is multiplied by the rows of the matrix 2 3 1 1 (rotated one place per row).
        // xtime(a) ^ a is 3·a.
        col[0] = static_cast<uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
        col[1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
        col[2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
        col[3] = static_cast<uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
    }
}

void inv_mix_columns(uint8_t* s) {
    for (int c = 0; c < 4; c++) {
        uint8_t* col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        // The inverse matrix has rows 14 11 13 9, again rotated one place per row.
        col[0] = static_cast<uint8_t>(gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9));
        col[1] = static_cast<uint8_t>(gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13));
        col[2] = static_cast<uint8_t>(gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11));
        col[3] = static_cast<uint8_t>(gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14));
    }
}

// One initial key addition, then rounds - 1 full rounds. The last round leaves out MixColumns.
void encipher(const AESCtx* ctx, uint8_t* s) {
    const uint32_t* rk = ctx->round_keys;
    add_round_key(s, rk);
    for (int32_t round = 1; round < ctx->rounds; round++) {
        sub_bytes(s, kSbox);
        shift_rows(s, false);
        mix_columns(s);
        add_round_key(s, rk + 4 * round);
    }
    sub_bytes(s, kSbox);
    shift_rows(s, false);
    add_round_key(s, rk + 4 * ctx->rounds);
}

// The decryption schedule holds the encryption round keys last round first.
void decipher(const AESCtx* ctx, uint8_t* s) {
    const uint32_t* rk = ctx->round_keys;
    add_round_key(s, rk);
    for (int32_t round = 1; round < ctx->rounds; round++) {
        shift_rows(s, true);
        sub_bytes(s, kInvSbox);
        add_round_key(s, rk + 4 * round);
        inv_mix_columns(s);
    }
    shift_rows(s, true);
    sub_bytes(s, kInvSbox);
    add_round_key(s, rk + 4 * ctx->rounds);
}

// Largest piece DoAES hands to the block functions, so that the length in
// bits always fits in 32 bits.
constexpr int32_t kDoAesChunk = 1 << 20;

}  // namespace

// The round count follows from the key size: 128, 192 or 256 bits give 10, 12 or 14 rounds.
// key_bits / 32 gives the key length in words.
int32_t AES_initKey(AESCtx* ctx, int32_t key_bits, const uint8_t* key, int32_t encrypt, int32_t mode) {
    if (ctx == nullptr || key == nullptr) {
        return ERR_NULL_POINTER;
    }
    int32_t rounds = 0;
    switch (key_bits) {
    case 128:
        rounds = 10;
        break;
    case 192:
        rounds = 12;
        break;
    case 256:
        rounds = 14;
        break;
    default:
        return ERR_AES_BAD_KEY_LENGTH;
    }
    // The flag is reduced to 0 or 1 because AES_encryptBlocks tests for exactly 1.
    ctx->encrypt = encrypt != 0 ? 1 : 0;
    ctx->mode = mode;
    ctx->key_bits = key_bits;
    ctx->rounds = rounds;
    expand_key(key, key_bits / 32, rounds, ctx->enc_round_keys);
    if (ctx->encrypt) {
        memcpy(ctx->round_keys, ctx->enc_round_keys, sizeof ctx->round_keys);
    } else {
        // Round slot r takes encryption round key rounds - r. With 10 rounds, slot 0 gets words 40
        // to 43.
        for (int32_t round = 0; round <= rounds; round++) {
            memcpy(ctx->round_keys + 4 * round, ctx->enc_round_keys + 4 * (rounds - round), 4 * sizeof(uint32_t));
        }
    }
    return 0;
}

AESCtx* CreateAESCtx(const uint8_t* key, int32_t key_length, int32_t encrypt) {
    // key_length counts bytes. Contexts made here are always set to CBC mode.
    if (key == nullptr || (key_length != 16 && key_length != 24 && key_length != 32)) {
        return nullptr;
    }
    auto* ctx = static_cast<AESCtx*>(CRYPTO_alloc(sizeof(AESCtx)));
    if (ctx == nullptr) {
        return nullptr;
    }
    memset(ctx, 0, sizeof *ctx);
    if (AES_initKey(ctx, key_length * 8, key, encrypt, AES_MODE_CBC) < 0) {
        // Releasing through ReleaseAESCtx wipes the partly filled context before it is freed.
        ReleaseAESCtx(&ctx);
        return nullptr;
    }
    return ctx;
}

// The context is wiped before it is freed so that the key schedule does not stay in freed memory.
// The caller's pointer is set to null, so a second call does nothing.
int32_t ReleaseAESCtx(AESCtx** ctx) {
    if (ctx != nullptr && *ctx != nullptr) {
        CRYPTO_wipe(*ctx, sizeof(AESCtx));
        CRYPTO_free(*ctx);
        *ctx = nullptr;
    }
    return 0;
}

int32_t AES_encryptBlocks(AESCtx* ctx, uint8_t* iv, const uint8_t* input, int32_t input_bits, uint8_t* output,
                          int32_t* bits_processed) {
    if (ctx == nullptr || bits_processed == nullptr) {
        return ERR_NULL_POINTER;
    }
    if (ctx->encrypt != 1) {
        return ERR_AES_BAD_DIRECTION;
    }
    if (ctx->mode != AES_MODE_ECB && ctx->mode != AES_MODE_CBC) {
        return ERR_AES_BAD_MODE;
    }
    *bits_processed = 0;
    // Only whole 128-bit blocks are processed, and any trailing bits are left untouched. For
    // example, 300 bits gives 2 blocks and a bits_processed of 256.
    int32_t blocks = input_bits > 0 ? input_bits / 128 : 0;
    if (blocks == 0) {
        return 0;
    }
    // The buffers are checked only once there is work to do, so a zero length with null buffers
    // still succeeds.
    if (input == nullptr || output == nullptr || (ctx->mode == AES_MODE_CBC && iv == nullptr)) {
        return ERR_NULL_POINTER;
    }
    uint8_t block[AES_BLOCK_SIZE];
    for (int32_t i = 0; i < blocks; i++) {
        // Working on a copy lets input and output be the same buffer, which is how DoAES calls
        // this.
        memcpy(block, input + AES_BLOCK_SIZE * i, AES_BLOCK_SIZE);
        if (ctx->mode == AES_MODE_CBC) {
            for (int j = 0; j < AES_BLOCK_SIZE; j++) {
                block[j] ^= iv[j];
            }
        }
        encipher(ctx, block);
        memcpy(output + AES_BLOCK_SIZE * i, block, AES_BLOCK_SIZE);
        if (ctx->mode == AES_MODE_CBC) {
            // The ciphertext becomes the new iv, so the caller's iv carries the CBC chain on into
            // the next call.
            memcpy(iv, block, AES_BLOCK_SIZE);
        }
    }
    CRYPTO_wipe(block, sizeof block);
    *bits_processed = blocks * 128;
    return 0;
}

int32_t AES_decryptBlocks(AESCtx* ctx, uint8_t* iv, const uint8_t* input, int32_t input_bits, uint8_t* output,
                          int32_t* bits_processed) {
    if (ctx == nullptr || bits_processed == nullptr) {
        return ERR_NULL_POINTER;
    }
    if (ctx->encrypt != 0 && ctx->mode != 3) {
        return ERR_AES_BAD_DIRECTION;
    }
    if (ctx->mode != AES_MODE_ECB && ctx->mode != AES_MODE_CBC) {
        return ERR_AES_BAD_DIRECTION;
    }
    *bits_processed = 0;
    int32_t blocks = input_bits > 0 ? input_bits / 128 : 0;
    if (blocks == 0) {
        return 0;
    }
    if (input == nullptr || output == nullptr || (ctx->mode == AES_MODE_CBC && iv == nullptr)) {
        return ERR_NULL_POINTER;
    }
    uint8_t cipher[AES_BLOCK_SIZE];
    uint8_t block[AES_BLOCK_SIZE];
    for (int32_t i = 0; i < blocks; i++) {
        // The ciphertext is saved before output overwrites it (the buffers may be the same),
        // because it becomes the next iv.
        memcpy(cipher, input + AES_BLOCK_SIZE * i, AES_BLOCK_SIZE);
        memcpy(block, cipher, AES_BLOCK_SIZE);
        decipher(ctx, block);
        if (ctx->mode == AES_MODE_CBC) {
            for (int j = 0; j < AES_BLOCK_SIZE; j++) {
                block[j] ^= iv[j];
            }
            memcpy(iv, cipher, AES_BLOCK_SIZE);
        }
        memcpy(output + AES_BLOCK_SIZE * i, block, AES_BLOCK_SIZE);
    }
    CRYPTO_wipe(block, sizeof block);
    *bits_processed = blocks * 128;
    return 0;
}

// Ciphers length bytes in place. iv carries the chain from one piece to the next, so the result is
// the same as one long call.
int32_t DoAES(AESCtx* ctx, uint8_t* data, int32_t length, int32_t encrypt, uint8_t* iv) {
    if (length % AES_BLOCK_SIZE != 0) {
        return ERR_AES_BAD_LENGTH;
    }
    int32_t status = 0;
    int32_t done = 0;
    // At least one call, so that a zero length still checks the context.
    do {
        // piece is the smaller of the bytes left and kDoAesChunk. kDoAesChunk (2^20 bytes) is 2^23
        // bits, which fits in int32.
        int32_t piece = length - done > kDoAesChunk ? kDoAesChunk : (length > done ? length - done : 0);
        int32_t bits = 0;
        uint8_t* at = data == nullptr ? nullptr : data + done;
        status = encrypt ? AES_encryptBlocks(ctx, iv, at, piece * 8, at, &bits)
                         : AES_decryptBlocks(ctx, iv, at, piece * 8, at, &bits);
        if (status < 0) {
            TRACE_printString(TRACE_CLASS_AES, "DoAES: cipher failed, error = ");
            TRACE_printInteger(TRACE_CLASS_AES, status);
            TRACE_printString(TRACE_CLASS_AES, "\r\n");
            return status;
        }
        done += piece;
    } while (done < length);
    return status;
}
