// Key store: the production and development public keys against which image
// signatures are checked. Each is a file on /user, AES-128-CBC encrypted
// under a key made from the unit's 12-byte serial number; both are also
// built in (security/README.md), to create a missing file and to stand in
// for the files on a unit whose serial number is blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "board/handles.h"

constexpr const char* PRODUCTION_KEY_PATH = "/user/production_key.pub.pem";
constexpr const char* DEVELOPMENT_KEY_PATH = "/user/development_key.pub.pem";

// A built-in key: 451 characters of PEM text and its terminating NUL.
constexpr size_t BUILTIN_KEY_LENGTH = 451;
constexpr size_t BUILTIN_KEY_SIZE = BUILTIN_KEY_LENGTH + 1;
extern const char BUILTIN_PRODUCTION_KEY[BUILTIN_KEY_SIZE];
extern const char BUILTIN_DEVELOPMENT_KEY[BUILTIN_KEY_SIZE];

// Longest key file load_key reads.
constexpr size_t KEY_FILE_MAX_SIZE = 500;
constexpr size_t KEY_TEXT_SIZE = 506;
// The serial-number buffer is preset with this before each EEPROM read.
constexpr char KEY_SERIAL_PRESET[] = "plumvarietyx";
constexpr size_t KEY_SERIAL_SIZE = 12;

// One loaded key, in the caller's memory. Laid out as a header record (tag,
// record length), which the key store neither sets nor reads.
struct KeyRecord {
    uint16_t tag;
    uint16_t record_length;
    uint16_t length;              // valid bytes of text
    uint8_t text[KEY_TEXT_SIZE];  // PEM text, not NUL-terminated
};
static_assert(sizeof(KeyRecord) == 512);

// Start-up: loads the production key and, if that worked, the development
// key (creating missing files). 1 when both loaded, else 0.
int load_system_keys();

// Loads the key file at path into *record. 1 when the record holds a key
// (possibly an empty one: a file that does not decrypt leaves length 0),
// 0 when there is none. Only the two key paths fall back to the built-in
// keys (blank serial number, or a serial number the EEPROM did not give)
// and create a missing file.
int load_key(KeyRecord* record, const char* path);

// AES-128-CBC with the zero IV under the key material (up to 16 bytes, the
// rest of the AES key zero). Encryption pads the data with zero bytes to a
// multiple of 16 and sets *out_length to the padded length; decryption takes
// a multiple of 16 and sets *out_length to the length of the text (the bytes
// before the first NUL). An empty buffer after a message on failure.
ByteBuffer imgsign_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> data, size_t* out_length);
ByteBuffer imgsign_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> data, size_t* out_length);

// Creates the file at path holding data encrypted with imgsign_encrypt, whole
// or not at all: the ciphertext goes to path + ".tmp", is flushed to the
// medium and renamed over path. 1 when the file was written; 0 (and no file
// at path) when encryption or any step of the writing failed.
int write_encrypted_file(std::span<const uint8_t> data, const char* path, std::span<const uint8_t> key);
