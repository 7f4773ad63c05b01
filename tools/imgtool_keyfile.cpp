// imgtool keyfile: what a key file of a switch's /user decrypts to under a
// serial number, and whether the boot manager can use it; or a new one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "security/keystore.h"
#include "tools/image_sign.h"
#include "tools/imgtool.h"
#include "tools/tool_text.h"

namespace {

// The 12 serial-number bytes from --serial TEXT (1 to 12 characters, the
// rest zero, as simboard stores it) or --serial-hex HEX (24 hex digits).
bool parse_serial(const std::string& option, const std::string& value, uint8_t serial[KEY_SERIAL_SIZE],
                  std::string* error) {
    // Zero-filling first gives the padding for --serial: "AB12" becomes four text bytes followed
    // by eight zero bytes.
    memset(serial, 0, KEY_SERIAL_SIZE);
    if (option == "--serial") {
        // A 13-character text is refused here rather than cut down to 12.
        if (value.empty() || value.size() > KEY_SERIAL_SIZE) {
            *error = "the serial number has 1 to 12 characters";
            return false;
        }
        // No terminating NUL is stored, so a 12-character serial uses every byte.
        memcpy(serial, value.data(), value.size());
        return true;
    }
    std::vector<uint8_t> bytes;
    // Any option other than --serial lands here; the hex must decode to exactly KEY_SERIAL_SIZE
    // bytes, so 22 digits (11 bytes) are refused.
    if (option != "--serial-hex" || !imgtool_parse_hex_bytes(value, &bytes) || bytes.size() != KEY_SERIAL_SIZE) {
        *error = "--serial-hex takes 24 hex digits (12 bytes)";
        return false;
    }
    memcpy(serial, bytes.data(), KEY_SERIAL_SIZE);
    return true;
}

// Renders all KEY_SERIAL_SIZE bytes, zero padding included, through tool_printable_bytes for the
// summary lines.
std::string serial_text(const uint8_t serial[KEY_SERIAL_SIZE]) {
    return tool_printable_bytes(serial, KEY_SERIAL_SIZE);
}

}  // namespace

// Shows what a key file (from a switch's /user, or a simulated board's)
// decrypts to under a serial number, as the boot manager's key store loads
// it; or, with --create, makes one from a public key.
int imgtool_keyfile(int argc, char** argv) {
    const char* keyfile = nullptr;
    const char* serial_option = nullptr;
    const char* serial_value = nullptr;
    const char* create = nullptr;
    int exit_code = 0;
    // Arguments are read in order: --serial, --serial-hex and --create each take the next
    // argument, and a repeat of one replaces its earlier value; every other argument must be the
    // single KEYFILE, so options may come before or after it.
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--serial" || arg == "--serial-hex" || arg == "--create") {
            // An option given as the last argument has no value to take.
            if (i + 1 >= argc) {
                return imgtool_usage_error("keyfile",
                                           arg + (arg == "--create" ? " needs a PUBLIC.pem file" : " needs a value"));
            }
            if (arg == "--create") {
                // The PUBLIC.pem name gets the same operand check as KEYFILE before it is
                // accepted.
                if (!imgtool_file_operand_ok("keyfile", argv[i + 1], &exit_code)) {
                    return exit_code;
                }
                create = argv[++i];
            } else {
                serial_option = argv[i];
                serial_value = argv[++i];
            }
        } else if (!imgtool_file_operand_ok("keyfile", argv[i], &exit_code)) {
            return exit_code;
        } else if (keyfile != nullptr) {
            return imgtool_usage_error("keyfile", "unexpected argument '" + arg + "' after KEYFILE " + keyfile);
        } else {
            keyfile = argv[i];
        }
    }
    if (keyfile == nullptr) {
        return imgtool_usage_error("keyfile", "no KEYFILE given");
    }
    if (serial_option == nullptr) {
        return imgtool_usage_error("keyfile", "no --serial TEXT or --serial-hex HEX given");
    }
    uint8_t serial[KEY_SERIAL_SIZE];
    std::string error;
    // The serial is parsed before either mode starts, so a bad serial fails before any file is
    // read or written.
    if (!parse_serial(serial_option, serial_value, serial, &error)) {
        return imgtool_fail(error);
    }
    // In create mode KEYFILE is the output, and the file named by --create is the input.
    if (create != nullptr) {
        std::vector<uint8_t> pem;
        if (!tool_read_file(create, &pem, &error)) {
            return imgtool_fail(error);
        }
        // A private key is refused before anything is encrypted or written.
        if (imgtool_looks_like_private_key(pem)) {
            return imgtool_fail(std::string(create) + " is a private key: give its public half (openssl pkey -in " +
                                create + " -pubout -out PUBLIC.pem)");
        }
        pem.push_back(0);  // the key store encrypts the text with its NUL
        size_t length = 0;
        // A null buffer means failure; otherwise length gives the byte count, which need not equal
        // pem.size().
        ByteBuffer cipher = imgsign_encrypt(serial, pem, &length);
        if (!cipher) {
            return imgtool_fail("encryption failed");
        }
        if (!imgtool_write_file(keyfile, std::vector<uint8_t>(cipher.get(), cipher.get() + length), &error)) {
            return imgtool_fail(error);
        }
        printf("%s: %zu bytes, %s encrypted under serial \"%s\"\n", keyfile, length, create,
               serial_text(serial).c_str());
        return 0;
    }
    std::vector<uint8_t> file;
    if (!tool_read_file(keyfile, &file, &error)) {
        return imgtool_fail(error);
    }
    // This line is printed before the size checks, so a refused file still shows its size and
    // serial.
    printf("%s: %zu bytes, under serial \"%s\"\n", keyfile, file.size(), serial_text(serial).c_str());
    // The size limit is checked before the 16-byte alignment, so an oversized file is reported as
    // too long even when it is also misaligned.
    if (file.size() > KEY_FILE_MAX_SIZE) {
        return imgtool_fail("longer than " + std::to_string(KEY_FILE_MAX_SIZE) +
                            " bytes: the boot manager refuses it and has no key");
    }
    // A 100-byte file, for instance, is reported here, since 100 is not a multiple of 16.
    if (file.size() % 16 != 0) {
        return imgtool_fail("not a multiple of 16 bytes: the boot manager loads it as an empty key");
    }
    size_t length = 0;
    ByteBuffer plain = imgsign_decrypt(serial, file, &length);
    if (!plain) {
        return imgtool_fail("decryption failed");
    }
    printf("decrypts to %zu bytes of key text:\n", length);
    std::string shown;
    // Printable ASCII and newlines are printed as they are; every other byte, and the backslash
    // itself, becomes \xNN. A literal backslash in the key text cannot then be mistaken for an
    // escape, and the trailing NUL stored by --create shows as \x00.
    for (size_t i = 0; i < length; i++) {
        uint8_t c = plain[i];
        char b[8];
        snprintf(b, sizeof b, (c >= 0x20 && c < 0x7F && c != '\\') || c == '\n' ? "%c" : "\\x%02x", c);
        shown += b;
    }
    fputs(shown.c_str(), stdout);
    // The output always ends with a newline, so the following line starts on its own.
    if (shown.empty() || shown.back() != '\n') {
        putchar('\n');
    }
    // The toolkit is initialised before CA_MGMT_convertPublicKey is called.
    CRYPTO_init();
    AsymmetricKey key = {0, nullptr};
    // The decrypted text is parsed as the key store would, with the full decrypted length,
    // including any trailing NUL.
    int32_t status = CA_MGMT_convertPublicKey(plain.get(), static_cast<uint32_t>(length), &key);
    uint32_t modulus_bytes = 0;
    if (status == 0) {
        // The modulus size is read only after a successful parse, when key.rsa has been filled in.
        VLONG_byteStringFromVlong(key.rsa->n, nullptr, &modulus_bytes);
    }
    // The key is released on both paths before either outcome is reported.
    KEY_release(&key);
    // Everything printed so far is flushed before the failure or result line.
    fflush(stdout);
    if (status != 0) {
        return imgtool_fail("that is not a public key the boot manager can use (" + imgtool_crypto_status_text(status) +
                            "): signature checks with it fail; wrong serial number?");
    }
    // Bits are the modulus bytes times 8; for example, 256 bytes give a 2048-bit modulus.
    printf("an RSA public key with a %u-bit modulus\n", modulus_bytes * 8);
    return 0;
}
