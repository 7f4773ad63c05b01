// Base64 and PEM decoding of public-key text.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "crypto/rsa.h"

// Needs the table built by CRYPTO_init. The caller frees *out with free(). Example: "TWE=" is one
// group with padding 1, giving 3 bytes of buffer and out_length 2.
int32_t BASE64_decode(const uint8_t* text, uint32_t length, uint8_t** out, uint32_t* out_length) {
    if (text == nullptr || out == nullptr || out_length == nullptr) {
        return ERR_NULL_POINTER;
    }
    const uint8_t* table = crypto_toolkit.base64_table;
    if (table == nullptr) {
        return ERR_BASE64_UNINITIALIZED;
    }
    if (length < 4 || length % 4 != 0) {
        return ERR_BASE64_BAD_INPUT;
    }
    const uint32_t groups = length / 4;
    // "=" only in the last group: as its fourth character, or as its third
    // and fourth.
    uint32_t padding = 0;
    // Padding is detected only at the end. An '=' anywhere else has table entry 0 and is rejected
    // in the loop.
    if (text[length - 1] == '=') {
        padding = text[length - 2] == '=' ? 2 : 1;
    }
    // The CryptoPtr frees the buffer on every error return. release() hands it over only on
    // success.
    CryptoPtr<uint8_t> buffer(static_cast<uint8_t*>(CRYPTO_alloc(size_t{groups} * 3)));
    if (!buffer) {
        return ERR_MEM_ALLOC_FAIL;
    }
    uint8_t* o = buffer.get();
    for (uint32_t g = 0; g < groups; g++) {
        const uint8_t* in = text + 4 * g;
        const bool last = g + 1 == groups;
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; i++) {
            uint32_t sextet = 0;
            // With padding 2 the positions i = 2 and 3 add zero sextets, and with padding 1 only i
            // = 3 does.
            if (last && i >= 4 - padding) {
                sextet = 0;  // a padding position, checked above
            } else {
                // Entries are alphabet index + 1, so 0 marks an invalid byte and entry - 1 is the
                // sextet.
                uint8_t entry = table[in[i]];
                if (entry == 0) {
                    CRYPTO_wipe(buffer.get(), size_t{groups} * 3);
                    return ERR_BASE64_BAD_INPUT;
                }
                sextet = entry - 1u;
            }
            value = (value << 6) | sextet;
        }
        // Splits the 24-bit group into three bytes. Bytes produced by padding are written but left
        // out of out_length.
        o[3 * g] = static_cast<uint8_t>(value >> 16);
        o[3 * g + 1] = static_cast<uint8_t>(value >> 8);
        o[3 * g + 2] = static_cast<uint8_t>(value);
    }
    *out_length = groups * 3 - padding;
    *out = buffer.release();
    return 0;
}

// Keeps only the Base64 characters, then decodes them. Zero-length text returns
// ERR_MEM_ALLOC_FAIL.
int32_t PEM_decode(const uint8_t* text, uint32_t length, uint8_t** der, uint32_t* der_length) {
    if (text == nullptr || der == nullptr || der_length == nullptr) {
        return ERR_NULL_POINTER;
    }
    if (length == 0) {
        return ERR_MEM_ALLOC_FAIL;
    }
    // At most one kept byte per input byte, so length bytes always suffice.
    CryptoPtr<uint8_t> kept(static_cast<uint8_t*>(CRYPTO_alloc(length)));
    if (!kept) {
        return ERR_MEM_ALLOC_FAIL;
    }
    uint32_t count = 0;
    bool after_space = true;  // the start of the text counts as after white space
    uint32_t i = 0;
    while (i < length) {
        const uint8_t c = text[i];
        // A '-' starts an armour line only at the start of the text or after white space.
        // Elsewhere it is kept and later fails Base64 decoding.
        if (c == '-' && after_space) {
            // An armour line ("-----BEGIN ...-----"): dropped up to and with
            // its line end.
            while (i < length && text[i] != '\r' && text[i] != '\n') {
                i++;
            }
            while (i < length && (text[i] == '\r' || text[i] == '\n')) {
                i++;
            }
            after_space = true;
            continue;
        }
        // A tab is dropped only after white space. After a kept character it is kept itself and so
        // fails decoding.
        if (c == ' ' || c == '\r' || c == '\n') {
            after_space = true;
        } else if (c == '\t' && after_space) {
            // dropped, still after white space
        } else {
            kept.get()[count++] = c;
            after_space = false;
        }
        i++;
    }
    // The kept buffer is freed on return. For "-----BEGIN X-----\nTWE=\n-----END X-----\n" the
    // kept text is "TWE=" and count is 4.
    return BASE64_decode(kept.get(), count, der, der_length);
}
