#!/usr/bin/env python3
"""Writes rsa_vectors.h: fixed RSA keys and signatures for the crypto tests.

The signatures are made once, here, with the openssl command line tool, so
that the tests that check them need no OpenSSL and also run on the PowerPC
build. From the top of the source tree:

    python3 tests/crypto/data/make_rsa_vectors.py > tests/crypto/data/rsa_vectors.h

What it makes:
- with the committed test-keys/development_key.pem: a signature over
  "component payload", the public key as SubjectPublicKeyInfo DER, as
  PKCS#1 RSAPublicKey DER and its modulus, and the raw private operation
  on hand-made PKCS#1 v1.5 blocks around the SHA-256 digest of "payload";
- fresh 1024-, 3072- and 4096-bit keys (exponent 65537), each with one
  signature over "boot manager image";
- a fresh 2048-bit key with exponent 3, a genuine signature and a forgery
  made without the private key by taking cube roots.
Only the public halves of the fresh keys are kept, so running this again
replaces all of them; the tests take whatever it writes.
"""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
DEV_KEY = os.path.join(ROOT, "test-keys", "development_key.pem")
DEV_PUB = os.path.join(ROOT, "test-keys", "development_key.pub.pem")

SHA256_OID = "608648016503040201"
SHA1_OID = "2b0e03021a"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, stdout=subprocess.PIPE, check=True).stdout


def sha256(data):
    return openssl("dgst", "-sha256", "-binary", data=data)


def sign_sha256(key, message):
    return openssl("dgst", "-sha256", "-sign", key, data=message)


def private_raw(key, block):
    # block^d mod n: without padding, decryption is the bare private operation
    # (pkeyutl -sign wants a digest-sized input).
    return openssl("pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:none", data=block)


def generate(directory, bits, exponent):
    path = os.path.join(directory, "rsa%d_e%d.pem" % (bits, exponent))
    openssl("genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
            "-pkeyopt", "rsa_keygen_pubexp:%d" % exponent, "-out", path)
    return path


def public_pem(key):
    return openssl("pkey", "-in", key, "-pubout").decode()


def digest_info(oid_hex, parameters_hex, digest):
    oid = bytes.fromhex(oid_hex)
    alg = bytes([0x06, len(oid)]) + oid + bytes.fromhex(parameters_hex)
    body = bytes([0x30, len(alg)]) + alg + bytes([0x04, len(digest)]) + digest
    return bytes([0x30, len(body)]) + body


def pkcs1_block(k, payload):
    return b"\x00\x01" + b"\xff" * (k - 3 - len(payload)) + b"\x00" + payload


def with_padding(k, ff_count, payload):
    em = b"\x00\x01" + b"\xff" * ff_count + b"\x00" + payload
    return em + b"\x5a" * (k - len(em))  # filler never reached as payload


def hand_made_blocks(k, digest):
    """The blocks of the strict-padding tests, by the name the tests use."""
    good = digest_info(SHA256_OID, "0500", digest)
    long_form = good[:1] + bytes([0x81, good[1]]) + good[2:]
    inner_trailing = bytearray(good + b"\x00")
    inner_trailing[1] += 1  # the outer SEQUENCE takes in the extra byte
    bad_separator = bytearray(pkcs1_block(k, good))
    bad_separator[5] = 0xFE
    type2 = bytearray(pkcs1_block(k, good))
    type2[1] = 0x02
    lead = bytearray(pkcs1_block(k, good))
    lead[0] = 0x01
    no_separator = b"\x00\x01" + b"\xff" * (k - 2)
    return [
        ("Standard", pkcs1_block(k, good)),
        ("Sha1DigestInfo", pkcs1_block(k, digest_info(SHA1_OID, "0500", digest[:20]))),
        ("OtherSha2ArcEmptyDigest", pkcs1_block(k, digest_info("608648016503040209", "0500", b""))),
        ("UnknownAlgorithm", pkcs1_block(k, digest_info("2a0304", "0500", digest))),
        ("DigestOneByteShort", pkcs1_block(k, digest_info(SHA256_OID, "0500", digest[:-1]))),
        ("ParametersAbsent", pkcs1_block(k, digest_info(SHA256_OID, "", digest))),
        ("ParametersNotNull", pkcs1_block(k, digest_info(SHA256_OID, "0401aa", digest))),
        ("NullWithContents", pkcs1_block(k, digest_info(SHA256_OID, "0501aa", digest))),
        ("BytesAfterNull", pkcs1_block(k, digest_info(SHA256_OID, "05000000", digest))),
        ("LongFormLength", pkcs1_block(k, long_form)),
        ("ByteAfterDigestInfo", pkcs1_block(k, good + b"\x00")),
        ("ByteAfterDigestInsideDigestInfo", pkcs1_block(k, bytes(inner_trailing))),
        ("SevenFf", with_padding(k, 7, good)),
        ("EightFf", with_padding(k, 8, good)),
        ("OtherPaddingByte", bytes(bad_separator)),
        ("BlockType2", bytes(type2)),
        ("LeadingByteNotZero", bytes(lead)),
        ("NoSeparator", no_separator),
    ]


def integer_cube_root(x):
    """Largest s with s**3 <= x."""
    lo, hi = 0, 1 << (x.bit_length() // 3 + 2)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if mid ** 3 <= x:
            lo = mid
        else:
            hi = mid - 1
    return lo


def cube_root_mod_power_of_two(target, bits):
    """x with x**3 == target modulo 2**bits, for odd target."""
    x = 1
    for i in range(1, bits):
        if ((x ** 3) >> i) & 1 != (target >> i) & 1:
            x |= 1 << i
    return x


def forge(k, digest):
    """A signature for digest under any k-byte key with exponent 3, made
    without the private key: the DigestInfo hides 194 free bytes in its
    algorithm parameters, the high end of the cube fixes the padding and the
    start of the DigestInfo, the low end the digest."""
    prefix = bytes.fromhex("0001" + "ff" * 8 + "00" + "3081f2" + "3081cd0609" + SHA256_OID)
    suffix = b"\x04\x20" + digest
    assert len(prefix) + 194 + len(suffix) == k
    low_bits = 8 * len(suffix)
    free_bits = 8 * (k - len(prefix))
    high = (int.from_bytes(prefix, "big") << free_bits) | (1 << (free_bits - 1))
    s = (integer_cube_root(high) >> low_bits) << low_bits
    s += cube_root_mod_power_of_two(int.from_bytes(suffix, "big"), low_bits)
    cube = (s ** 3).to_bytes(k, "big")
    assert cube.startswith(prefix) and cube.endswith(suffix)
    return s.to_bytes(k, "big")


def c_bytes(name, data, comment=None):
    lines = []
    if comment:
        lines.append("// " + comment)
    lines.append("inline constexpr uint8_t %s[%d] = {" % (name, len(data)))
    for at in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[at:at + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def c_text(name, text, comment=None):
    lines = []
    if comment:
        lines.append("// " + comment)
    lines.append("inline constexpr char %s[] =" % name)
    for line in text.splitlines(keepends=True):
        lines.append('    "%s"' % line.replace("\n", "\\n"))
    lines[-1] += ";"
    return "\n".join(lines)


def main():
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        message = b"component payload"
        out.append(c_bytes("kComponentDigest", sha256(message), 'SHA-256 of "component payload".'))
        out.append(c_bytes("kComponentSignature", sign_sha256(DEV_KEY, message),
                           "Its PKCS#1 v1.5 SHA-256 signature by the development test key."))
        out.append(c_bytes("kDevelopmentSpkiDer", openssl("pkey", "-pubin", "-in", DEV_PUB, "-outform", "DER"),
                           "The development public key as SubjectPublicKeyInfo DER."))
        out.append(c_bytes("kDevelopmentPkcs1Der",
                           openssl("rsa", "-pubin", "-in", DEV_PUB, "-RSAPublicKey_out", "-outform", "DER"),
                           "The development public key as PKCS#1 RSAPublicKey DER."))
        modulus = openssl("rsa", "-pubin", "-in", DEV_PUB, "-noout", "-modulus").decode().strip()
        out.append(c_bytes("kDevelopmentModulus", bytes.fromhex(modulus.split("=", 1)[1]),
                           "Its modulus."))

        digest = sha256(b"payload")
        out.append(c_bytes("kPayloadDigest", digest, 'SHA-256 of "payload".'))
        for name, block in hand_made_blocks(256, digest):
            assert len(block) == 256
            out.append(c_bytes("kBlock" + name, private_raw(DEV_KEY, block),
                               "Hand-made block %s, through the development private key." % name))

        message = b"boot manager image"
        out.append(c_bytes("kImageDigest", sha256(message), 'SHA-256 of "boot manager image".'))
        for bits in (1024, 3072, 4096):
            key = generate(tmp, bits, 65537)
            out.append(c_text("kPublicKey%d" % bits, public_pem(key), "A %d-bit public key." % bits))
            out.append(c_bytes("kImageSignature%d" % bits, sign_sha256(key, message),
                               "Its signature over the image."))

        for i in range(1000):
            message = b"replacement kernel %d" % i
            digest = sha256(message)
            if digest[31] & 1:  # an odd suffix has a cube root modulo 2^n
                break
        key = generate(tmp, 2048, 3)
        out.append(c_text("kExponent3PublicKey", public_pem(key), "A 2048-bit public key with exponent 3."))
        out.append(c_bytes("kReplacementDigest", digest, 'SHA-256 of "%s".' % message.decode()))
        out.append(c_bytes("kReplacementSignature", sign_sha256(key, message),
                           "Its genuine signature by the exponent-3 key."))
        out.append(c_bytes("kReplacementForgery", forge(256, digest),
                           "A forgery for the same digest, made without the private key."))

    sys.stdout.write(
        "// Fixed RSA keys and signatures for the crypto tests, made with OpenSSL.\n"
        "// Generated by tests/crypto/data/make_rsa_vectors.py; do not edit. From the\n"
        "// top of the source tree:\n"
        "//   python3 tests/crypto/data/make_rsa_vectors.py > tests/crypto/data/rsa_vectors.h\n"
        "#pragma once\n\n#include <cstdint>\n\nnamespace rsa_vectors {\n\n"
        + "\n\n".join(out) + "\n\n}  // namespace rsa_vectors\n")


if __name__ == "__main__":
    main()
