// Streaming DER reader (ITU-T X.690, definite lengths) for the toolkit's
// parsers. Every length is checked against what remains of the input.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t DER_INTEGER = 0x02;
constexpr uint8_t DER_BIT_STRING = 0x03;
constexpr uint8_t DER_OCTET_STRING = 0x04;
constexpr uint8_t DER_NULL = 0x05;
constexpr uint8_t DER_OID = 0x06;
constexpr uint8_t DER_SEQUENCE = 0x30;

struct DerReader {
    const uint8_t* at;
    size_t left;
};

struct DerElement {
    uint8_t tag;
    const uint8_t* content;
    size_t length;
};

// Reads the next element. Short-form lengths and long-form lengths of one to
// four bytes are accepted; with minimal_lengths only the shortest form of
// each length is. Indefinite lengths, longer length fields, multi-byte tags
// and contents running past the input are refused (false).
inline bool der_next(DerReader& r, DerElement& e, bool minimal_lengths = false) {
    if (r.left < 2) {
        return false;
    }
    const uint8_t tag = r.at[0];
    if ((tag & 0x1F) == 0x1F) {
        return false;
    }
    const uint8_t first = r.at[1];
    size_t header = 2;
    size_t length = first;
    if (first & 0x80) {
        const size_t count = first & 0x7F;
        if (count == 0 || count > 4 || r.left - 2 < count) {
            return false;
        }
        length = 0;
        for (size_t i = 0; i < count; i++) {
            length = (length << 8) | r.at[2 + i];
        }
        if (minimal_lengths && (length < 0x80 || r.at[2] == 0)) {
            return false;
        }
        header += count;
    }
    if (r.left - header < length) {
        return false;
    }
    e.tag = tag;
    e.content = r.at + header;
    e.length = length;
    r.at += header + length;
    r.left -= header + length;
    return true;
}

inline DerReader der_contents(const DerElement& e) { return DerReader{e.content, e.length}; }

// Reads the next element and checks that it is a tag element: false when
// there is none, it is malformed or it has another tag.
inline bool der_expect(DerReader& r, uint8_t tag, DerElement& e, bool minimal_lengths = false) {
    return der_next(r, e, minimal_lengths) && e.tag == tag;
}

// Reads the next element and checks that it is an empty NULL.
inline bool der_expect_null(DerReader& r, bool minimal_lengths = false) {
    DerElement e{};
    return der_expect(r, DER_NULL, e, minimal_lengths) && e.length == 0;
}
