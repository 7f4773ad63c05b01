// Unsigned big integers for the RSA public operation.
#pragma once

#include <cstdint>

// Held as 32-bit words, least significant first; used counts the words in
// use (no leading zero words; zero has none).
struct vlong {
    uint32_t* words;
    uint32_t used;
    uint32_t allocated;
};

// New zero-valued vlong.
int32_t VLONG_allocVlong(vlong** out);
// Wipes and frees *v and sets it to nullptr; returns 0.
int32_t VLONG_freeVlong(vlong** v);

// New vlong from big-endian bytes (leading zeros allowed).
int32_t VLONG_fromByteString(const uint8_t* bytes, uint32_t length, vlong** out);

// With buffer nullptr: stores the minimal big-endian length of v in *length.
// Otherwise *length is the buffer size: v is written big-endian, left-padded
// with zeros to exactly that size; ERR_BUFFER_TOO_SMALL if it does not fit.
int32_t VLONG_byteStringFromVlong(const vlong* v, uint8_t* buffer, uint32_t* length);

// Number of significant bits of v (0 for zero).
uint32_t VLONG_bitLength(const vlong* v);

// -1, 0 or 1 as a is less than, equal to or greater than b.
int32_t VLONG_compare(const vlong* a, const vlong* b);

// New vlong base^exponent mod modulus; ERR_DIVIDE_BY_ZERO for a zero modulus.
// Odd moduli (every RSA modulus) use Montgomery multiplication.
int32_t VLONG_modExp(const vlong* base, const vlong* exponent, const vlong* modulus, vlong** result);
