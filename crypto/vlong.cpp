// Unsigned big integers: 32-bit words with 64-bit products, so the same code
// runs on the 32-bit switch and on 64-bit hosts. Conversions to and from
// bytes go byte by byte; nothing depends on the processor's byte order.
#include "crypto/vlong.h"

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"

namespace {

// A scratch area of words from the heap, wiped and freed when it goes.
struct WordBuffer {
    uint32_t* words = nullptr;
    size_t count = 0;
    explicit WordBuffer(size_t n) : words(static_cast<uint32_t*>(CRYPTO_alloc(n * sizeof(uint32_t)))), count(n) {
        if (words != nullptr) {
            memset(words, 0, n * sizeof(uint32_t));
        }
    }
    WordBuffer(const WordBuffer&) = delete;
    WordBuffer& operator=(const WordBuffer&) = delete;
    ~WordBuffer() {
        if (words != nullptr) {
            CRYPTO_wipe(words, count * sizeof(uint32_t));
            CRYPTO_free(words);
        }
    }
};

// Makes room for at least count words; the value is kept.
int32_t vlong_reserve(vlong* v, uint32_t count) {
    if (v->allocated >= count) {
        return 0;
    }
    auto* words = static_cast<uint32_t*>(CRYPTO_alloc(size_t{count} * sizeof(uint32_t)));
    if (words == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    memset(words, 0, size_t{count} * sizeof(uint32_t));
    if (v->words != nullptr) {
        memcpy(words, v->words, size_t{v->used} * sizeof(uint32_t));
        CRYPTO_wipe(v->words, size_t{v->allocated} * sizeof(uint32_t));
        CRYPTO_free(v->words);
    }
    v->words = words;
    v->allocated = count;
    return 0;
}

uint32_t significant_words(const uint32_t* w, uint32_t count) {
    while (count > 0 && w[count - 1] == 0) {
        count--;
    }
    return count;
}

// Stores count words into v (leading zero words dropped).
int32_t vlong_set_words(vlong* v, const uint32_t* w, uint32_t count) {
    count = significant_words(w, count);
    int32_t status = vlong_reserve(v, count);
    if (status < 0) {
        return status;
    }
    if (count > 0) {
        memcpy(v->words, w, size_t{count} * sizeof(uint32_t));
    }
    if (v->allocated > count) {
        memset(v->words + count, 0, size_t{v->allocated - count} * sizeof(uint32_t));
    }
    v->used = count;
    return 0;
}

int clz32(uint32_t x) {
    int n = 0;
    while (n < 32 && (x & 0x80000000u) == 0) {
        x <<= 1;
        n++;
    }
    return n;
}

// The word formed by the top 32 bits of (hi:lo) << s, for 0 <= s < 32.
inline uint32_t shl_pair(uint32_t hi, uint32_t lo, int s) {
    return static_cast<uint32_t>(((uint64_t{hi} << 32) | lo) >> (32 - s));
}

// The low word of (hi:lo) >> s, for 0 <= s < 32.
inline uint32_t shr_pair(uint32_t hi, uint32_t lo, int s) {
    return static_cast<uint32_t>(((uint64_t{hi} << 32) | lo) >> s);
}

// rem = u mod v by long division (Knuth, TAOCP vol. 2, 4.3.1, algorithm D).
// u has m words, v has n words with v[n - 1] != 0, rem has room for n words.
int32_t mod_words(const uint32_t* u, uint32_t m, const uint32_t* v, uint32_t n, uint32_t* rem) {
    memset(rem, 0, size_t{n} * sizeof(uint32_t));
    if (m < n) {
        if (m > 0) {
            memcpy(rem, u, size_t{m} * sizeof(uint32_t));
        }
        return 0;
    }
    if (n == 1) {
        uint64_t r = 0;
        for (uint32_t i = m; i-- > 0;) {
            r = ((r << 32) | u[i]) % v[0];
        }
        rem[0] = static_cast<uint32_t>(r);
        return 0;
    }
    WordBuffer scratch(size_t{m} + 1 + n);
    if (scratch.words == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    uint32_t* un = scratch.words;     // m + 1 words
    uint32_t* vn = scratch.words + m + 1;  // n words
    const int s = clz32(v[n - 1]);
    for (uint32_t i = n - 1; i > 0; i--) {
        vn[i] = shl_pair(v[i], v[i - 1], s);
    }
    vn[0] = v[0] << s;
    un[m] = shl_pair(0, u[m - 1], s);
    for (uint32_t i = m - 1; i > 0; i--) {
        un[i] = shl_pair(u[i], u[i - 1], s);
    }
    un[0] = u[0] << s;

    constexpr uint64_t base = uint64_t{1} << 32;
    for (uint32_t j = m - n + 1; j-- > 0;) {
        uint64_t num = (uint64_t{un[j + n]} << 32) | un[j + n - 1];
        uint64_t qhat = num / vn[n - 1];
        uint64_t rhat = num % vn[n - 1];
        while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            qhat--;
            rhat += vn[n - 1];
            if (rhat >= base) {
                break;
            }
        }
        // Multiply and subtract.
        int64_t t = 0;
        int64_t k = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint64_t p = qhat * vn[i];
            t = static_cast<int64_t>(un[i + j]) - k - static_cast<int64_t>(p & 0xFFFFFFFFu);
            un[i + j] = static_cast<uint32_t>(t);
            k = static_cast<int64_t>(p >> 32) - (t >> 32);
        }
        t = static_cast<int64_t>(un[j + n]) - k;
        un[j + n] = static_cast<uint32_t>(t);
        if (t < 0) {
            // The estimate was one too large: add the divisor back.
            uint64_t carry = 0;
            for (uint32_t i = 0; i < n; i++) {
                uint64_t sum = uint64_t{un[i + j]} + vn[i] + carry;
                un[i + j] = static_cast<uint32_t>(sum);
                carry = sum >> 32;
            }
            un[j + n] += static_cast<uint32_t>(carry);
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        rem[i] = shr_pair(un[i + 1], un[i], s);
    }
    return 0;
}

// -n[0]^-1 mod 2^32 for odd n[0], by Newton's iteration.
uint32_t montgomery_n0inv(uint32_t n0) {
    uint32_t x = n0;  // correct to 3 bits for odd n0
    for (int i = 0; i < 5; i++) {
        x *= 2u - n0 * x;
    }
    return 0u - x;
}

bool words_ge(const uint32_t* a, const uint32_t* b, uint32_t k) {
    for (uint32_t i = k; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] > b[i];
        }
    }
    return true;
}

void words_sub(uint32_t* a, const uint32_t* b, uint32_t k) {
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < k; i++) {
        uint64_t d = uint64_t{a[i]} - b[i] - borrow;
        a[i] = static_cast<uint32_t>(d);
        borrow = static_cast<uint32_t>(d >> 63);
    }
}

// out = a * b * 2^(-32k) mod n (Montgomery product), for a, b < n and n odd
// of k words. t is scratch of k + 2 words; out may be a or b.
void montgomery_mul(const uint32_t* a, const uint32_t* b, const uint32_t* n, uint32_t k, uint32_t n0inv,
                    uint32_t* t, uint32_t* out) {
    memset(t, 0, (size_t{k} + 2) * sizeof(uint32_t));
    for (uint32_t i = 0; i < k; i++) {
        const uint64_t bi = b[i];
        // t += a * b[i], and m chosen so that t + m * n is divisible by 2^32;
        // both products are added in one pass and t shifted down one word.
        uint64_t s = a[0] * bi + t[0];
        uint64_t c1 = s >> 32;
        const uint32_t t0 = static_cast<uint32_t>(s);
        const uint64_t m = static_cast<uint32_t>(t0 * n0inv);
        uint64_t s2 = m * n[0] + t0;
        uint64_t c2 = s2 >> 32;
        for (uint32_t j = 1; j < k; j++) {
            s = a[j] * bi + t[j] + c1;
            c1 = s >> 32;
            s2 = m * n[j] + static_cast<uint32_t>(s) + c2;
            c2 = s2 >> 32;
            t[j - 1] = static_cast<uint32_t>(s2);
        }
        s = uint64_t{t[k]} + c1 + c2;
        t[k - 1] = static_cast<uint32_t>(s);
        t[k] = t[k + 1] + static_cast<uint32_t>(s >> 32);
        t[k + 1] = 0;
    }
    // t < 2n: one subtraction at most.
    if (t[k] != 0 || words_ge(t, n, k)) {
        words_sub(t, n, k);
    }
    memcpy(out, t, size_t{k} * sizeof(uint32_t));
}

// out (2k words) = a * b, a and b of k words.
void multiply_words(const uint32_t* a, const uint32_t* b, uint32_t k, uint32_t* out) {
    memset(out, 0, size_t{2} * k * sizeof(uint32_t));
    for (uint32_t i = 0; i < k; i++) {
        uint64_t carry = 0;
        for (uint32_t j = 0; j < k; j++) {
            uint64_t s = uint64_t{a[j]} * b[i] + out[i + j] + carry;
            out[i + j] = static_cast<uint32_t>(s);
            carry = s >> 32;
        }
        out[i + k] = static_cast<uint32_t>(carry);
    }
}

bool exponent_bit(const vlong* e, uint32_t bit) { return (e->words[bit / 32] >> (bit % 32)) & 1u; }

// x = b^e mod n with Montgomery products; n odd, k words, b < n, e != 0.
int32_t modexp_montgomery(const uint32_t* b, const vlong* e, const uint32_t* n, uint32_t k, uint32_t* x) {
    // Scratch: R^2 mod n, b in Montgomery form, t (k + 2), the dividend
    // 2^(64k) (2k + 1 words), the constant 1.
    WordBuffer scratch(size_t{k} * 3 + 2 + (size_t{2} * k + 1) + k);
    if (scratch.words == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    uint32_t* rr = scratch.words;
    uint32_t* bm = rr + k;
    uint32_t* t = bm + k;
    uint32_t* r2 = t + k + 2;
    uint32_t* one = r2 + 2 * k + 1;
    r2[2 * k] = 1;
    int32_t status = mod_words(r2, 2 * k + 1, n, k, rr);
    if (status < 0) {
        return status;
    }
    const uint32_t n0inv = montgomery_n0inv(n[0]);
    montgomery_mul(b, rr, n, k, n0inv, t, bm);
    memcpy(x, bm, size_t{k} * sizeof(uint32_t));
    for (uint32_t bit = VLONG_bitLength(e) - 1; bit-- > 0;) {
        montgomery_mul(x, x, n, k, n0inv, t, x);
        if (exponent_bit(e, bit)) {
            montgomery_mul(x, bm, n, k, n0inv, t, x);
        }
    }
    one[0] = 1;
    montgomery_mul(x, one, n, k, n0inv, t, x);
    return 0;
}

// x = b^e mod n by plain products and long division (even moduli).
int32_t modexp_plain(const uint32_t* b, const vlong* e, const uint32_t* n, uint32_t k, uint32_t* x) {
    WordBuffer product(size_t{2} * k);
    if (product.words == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    memcpy(x, b, size_t{k} * sizeof(uint32_t));
    for (uint32_t bit = VLONG_bitLength(e) - 1; bit-- > 0;) {
        multiply_words(x, x, k, product.words);
        int32_t status = mod_words(product.words, 2 * k, n, k, x);
        if (status < 0) {
            return status;
        }
        if (exponent_bit(e, bit)) {
            multiply_words(x, b, k, product.words);
            status = mod_words(product.words, 2 * k, n, k, x);
            if (status < 0) {
                return status;
            }
        }
    }
    return 0;
}

}  // namespace

int32_t VLONG_allocVlong(vlong** out) {
    if (out == nullptr) {
        return ERR_NULL_POINTER;
    }
    auto* v = static_cast<vlong*>(CRYPTO_alloc(sizeof(vlong)));
    if (v == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    v->words = nullptr;
    v->used = 0;
    v->allocated = 0;
    *out = v;
    return 0;
}

int32_t VLONG_freeVlong(vlong** v) {
    if (v != nullptr && *v != nullptr) {
        if ((*v)->words != nullptr) {
            CRYPTO_wipe((*v)->words, size_t{(*v)->allocated} * sizeof(uint32_t));
            CRYPTO_free((*v)->words);
        }
        CRYPTO_wipe(*v, sizeof(vlong));
        CRYPTO_free(*v);
        *v = nullptr;
    }
    return 0;
}

int32_t VLONG_fromByteString(const uint8_t* bytes, uint32_t length, vlong** out) {
    if (out == nullptr || (bytes == nullptr && length != 0)) {
        return ERR_NULL_POINTER;
    }
    while (length > 0 && bytes[0] == 0) {
        bytes++;
        length--;
    }
    vlong* v = nullptr;
    int32_t status = VLONG_allocVlong(&v);
    if (status < 0) {
        return status;
    }
    uint32_t count = length / 4 + (length % 4 != 0 ? 1 : 0);
    status = vlong_reserve(v, count);
    if (status < 0) {
        VLONG_freeVlong(&v);
        return status;
    }
    // The last byte is the least significant.
    for (uint32_t i = 0; i < length; i++) {
        uint32_t pos = length - 1 - i;  // byte significance
        v->words[pos / 4] |= uint32_t{bytes[i]} << (8 * (pos % 4));
    }
    v->used = count;
    *out = v;
    return 0;
}

int32_t VLONG_byteStringFromVlong(const vlong* v, uint8_t* buffer, uint32_t* length) {
    if (v == nullptr || length == nullptr) {
        return ERR_NULL_POINTER;
    }
    uint32_t minimal = (VLONG_bitLength(v) + 7) / 8;
    if (buffer == nullptr) {
        *length = minimal;
        return 0;
    }
    if (*length < minimal) {
        return ERR_BUFFER_TOO_SMALL;
    }
    uint32_t size = *length;
    for (uint32_t pos = 0; pos < size; pos++) {  // pos: byte significance
        uint8_t byte = 0;
        if (pos / 4 < v->used) {
            byte = static_cast<uint8_t>(v->words[pos / 4] >> (8 * (pos % 4)));
        }
        buffer[size - 1 - pos] = byte;
    }
    return 0;
}

uint32_t VLONG_bitLength(const vlong* v) {
    if (v == nullptr) {
        return 0;
    }
    uint32_t used = significant_words(v->words, v->used);
    if (used == 0) {
        return 0;
    }
    return 32 * used - static_cast<uint32_t>(clz32(v->words[used - 1]));
}

int32_t VLONG_compare(const vlong* a, const vlong* b) {
    uint32_t ua = significant_words(a->words, a->used);
    uint32_t ub = significant_words(b->words, b->used);
    if (ua != ub) {
        return ua > ub ? 1 : -1;
    }
    for (uint32_t i = ua; i-- > 0;) {
        if (a->words[i] != b->words[i]) {
            return a->words[i] > b->words[i] ? 1 : -1;
        }
    }
    return 0;
}

int32_t VLONG_modExp(const vlong* base, const vlong* exponent, const vlong* modulus, vlong** result) {
    if (base == nullptr || exponent == nullptr || modulus == nullptr || result == nullptr) {
        return ERR_NULL_POINTER;
    }
    const uint32_t k = significant_words(modulus->words, modulus->used);
    if (k == 0) {
        return ERR_DIVIDE_BY_ZERO;
    }
    const uint32_t* n = modulus->words;
    // x: the result; b: the base reduced mod n.
    WordBuffer scratch(size_t{2} * k);
    if (scratch.words == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    uint32_t* x = scratch.words;
    uint32_t* b = scratch.words + k;
    int32_t status = mod_words(base->words, significant_words(base->words, base->used), n, k, b);
    if (status < 0) {
        return status;
    }
    if (VLONG_bitLength(exponent) == 0) {
        // b^0 = 1, which is 0 modulo 1.
        x[0] = (k == 1 && n[0] == 1) ? 0 : 1;
    } else if (n[0] & 1u) {
        status = modexp_montgomery(b, exponent, n, k, x);
    } else {
        status = modexp_plain(b, exponent, n, k, x);
    }
    if (status < 0) {
        return status;
    }
    vlong* r = nullptr;
    status = VLONG_allocVlong(&r);
    if (status < 0) {
        return status;
    }
    status = vlong_set_words(r, x, k);
    if (status < 0) {
        VLONG_freeVlong(&r);
        return status;
    }
    *result = r;
    return 0;
}
