#include "security/keystore.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "board/file_create.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "crypto/aes.h"
#include "crypto/crypto.h"

namespace {

constexpr size_t AES_KEY_SIZE = 16;

struct AesCtxOwner {
    AESCtx* ctx = nullptr;
    ~AesCtxOwner() { ReleaseAESCtx(&ctx); }
};

// The AES-128 key of the key store: the key material (the serial number)
// followed by zero bytes.
void key_store_cipher_key(std::span<const uint8_t> key, uint8_t out[AES_KEY_SIZE]) {
    memset(out, 0, AES_KEY_SIZE);
    memcpy(out, key.data(), key.size() < AES_KEY_SIZE ? key.size() : AES_KEY_SIZE);
}

// The built-in key for one of the two key paths, or nullptr.
const char* builtin_key_for(const char* path) {
    if (strcmp(path, PRODUCTION_KEY_PATH) == 0) {
        return BUILTIN_PRODUCTION_KEY;
    }
    if (strcmp(path, DEVELOPMENT_KEY_PATH) == 0) {
        return BUILTIN_DEVELOPMENT_KEY;
    }
    return nullptr;
}

std::span<const uint8_t> builtin_bytes(const char* key) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key), BUILTIN_KEY_SIZE);
}

bool serial_is_set(const uint8_t serial[KEY_SERIAL_SIZE]) {
    for (size_t i = 0; i < KEY_SERIAL_SIZE; i++) {
        if (serial[i] != 0) {
            return true;
        }
    }
    return false;
}

// Writes all of bytes to fd; false on an error or a write that moves nothing.
bool write_whole(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = platform_file_write(fd, bytes, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a rename in the directory of path durable. Best effort: the rename
// itself already happened, and a file system mounted with -o sync has
// written it.
void sync_directory_of(const char* path) {
    char dir[PATH_MAX];
    const char* slash = strrchr(path, '/');
    size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
    if (slash == nullptr || n >= sizeof dir) {
        return;
    }
    if (n == 0) {
        n = 1;  // the file is in "/"
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    UniqueFd fd(platform_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        platform_file_sync(fd.get());
    }
}

}  // namespace

ByteBuffer imgsign_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> data, size_t* out_length) {
    size_t length = data.size();
    uint8_t iv[AES_BLOCK_SIZE] = {0};
    uint8_t aes_key[AES_KEY_SIZE];
    key_store_cipher_key(key, aes_key);
    // The cipher takes a 32-bit length: anything longer cannot be held.
    ByteBuffer buffer;
    size_t padded = 0;
    if (length <= static_cast<size_t>(INT32_MAX) - AES_BLOCK_SIZE) {
        padded = length % AES_BLOCK_SIZE == 0 ? length : (length / AES_BLOCK_SIZE + 1) * AES_BLOCK_SIZE;
        buffer = make_byte_buffer(padded);
    }
    if (!buffer) {
        puts("Encrypt malloc failed!");
        return ByteBuffer();
    }
    if (length > 0) {
        memcpy(buffer.get(), data.data(), length);
    }
    AesCtxOwner aes;
    aes.ctx = CreateAESCtx(aes_key, AES_KEY_SIZE, 1);
    CRYPTO_wipe(aes_key, sizeof aes_key);
    if (aes.ctx == nullptr) {
        puts("CreateAESCtx(encrypt) failed!");
        return ByteBuffer();
    }
    int32_t rc = DoAES(aes.ctx, buffer.get(), static_cast<int32_t>(padded), 1, iv);
    if (rc < 0) {
        printf("Do aes encryption failed. rc=%d", static_cast<int>(rc));
        return ByteBuffer();
    }
    *out_length = padded;
    return buffer;
}

ByteBuffer imgsign_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> data, size_t* out_length) {
    size_t length = data.size();
    if (length % AES_BLOCK_SIZE != 0 || length > static_cast<size_t>(INT32_MAX)) {
        printf("Input data is not AES size correct");
        return ByteBuffer();
    }
    uint8_t iv[AES_BLOCK_SIZE] = {0};
    uint8_t aes_key[AES_KEY_SIZE];
    key_store_cipher_key(key, aes_key);
    AesCtxOwner aes;
    aes.ctx = CreateAESCtx(aes_key, AES_KEY_SIZE, 0);
    CRYPTO_wipe(aes_key, sizeof aes_key);
    if (aes.ctx == nullptr) {
        printf("%s: CreateAESCtx(decrypt) failed!\n", "imgsign_decrypt");
        return ByteBuffer();
    }
    ByteBuffer buffer = make_byte_buffer(length);
    if (!buffer) {
        return ByteBuffer();
    }
    if (length > 0) {
        memcpy(buffer.get(), data.data(), length);
    }
    int32_t rc = DoAES(aes.ctx, buffer.get(), static_cast<int32_t>(length), 0, iv);
    if (rc < 0) {
        printf("Do aes failed. rc=%d", static_cast<int>(rc));
        return ByteBuffer();
    }
    *out_length = strnlen(reinterpret_cast<const char*>(buffer.get()), length);
    return buffer;
}

int write_encrypted_file(std::span<const uint8_t> data, const char* path, std::span<const uint8_t> key) {
    size_t cipher_length = 0;
    ByteBuffer cipher = imgsign_encrypt(key, data, &cipher_length);
    if (!cipher) {
        // Nothing to write: an empty key file would be trusted for ever.
        return 0;
    }
    char temporary[PATH_MAX];
    int n = snprintf(temporary, sizeof temporary, "%s.tmp", path);
    UniqueFd fd;
    if (n > 0 && static_cast<size_t>(n) < sizeof temporary) {
        fd.reset(file_create_new(temporary, 0644));
    }
    if (!fd.valid()) {
        printf("ERROR creating file %s\n", path);
        return 0;
    }
    bool written = write_whole(fd.get(), cipher.get(), cipher_length) && platform_file_sync(fd.get()) == 0;
    written = platform_close(fd.release()) == 0 && written;
    if (!written || platform_rename(temporary, path) != 0) {
        platform_unlink(temporary);
        printf("ERROR creating file %s\n", path);
        return 0;
    }
    sync_directory_of(path);
    return 1;
}

int load_key(KeyRecord* record, const char* path) {
    if (record == nullptr || path == nullptr) {
        return 0;
    }
    uint8_t serial[KEY_SERIAL_SIZE];
    memcpy(serial, KEY_SERIAL_PRESET, KEY_SERIAL_SIZE);
    // A failed read leaves the preset text, which is no serial number: a key
    // file made under it would decrypt to nothing once the EEPROM answers
    // again, and a file made under the real one does not decrypt under it.
    // The built-in keys stand in for this load, as for a blank serial
    // number; the I2C error line has said why.
    const bool serial_read = eeprom_read_serial_number(serial) == 1;
    const char* builtin = builtin_key_for(path);
    if (!serial_read || !serial_is_set(serial)) {
        if (serial_read) {
            puts("WARNING: Serial # not set on this unit. Built in keys must be used");
        }
        if (builtin == nullptr) {
            return 0;
        }
        memcpy(record->text, builtin, BUILTIN_KEY_SIZE);
        record->length = BUILTIN_KEY_LENGTH;
        return 1;
    }
    record->length = 0;
    struct stat st {};
    if (platform_stat(path, &st) != 0) {
        if (builtin != nullptr) {
            write_encrypted_file(builtin_bytes(builtin), path, serial);
        }
        if (platform_stat(path, &st) != 0) {
            puts("ERROR - unable to find system key");
            return 0;
        }
    }
    if (st.st_size > static_cast<off_t>(KEY_FILE_MAX_SIZE)) {
        printf("ERROR loading key as length too long %lld > %d\n", static_cast<long long>(st.st_size),
               static_cast<int>(KEY_FILE_MAX_SIZE));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    UniqueFile file(platform_fopen(path, "rb"));
    if (!file) {
        return 0;
    }
    // The file may have changed since the look-up: what was read counts.
    size_t length = fread(record->text, 1, KEY_FILE_MAX_SIZE, file.get());
    file.reset();
    size_t plain_length = 0;
    ByteBuffer plain = imgsign_decrypt(serial, std::span<const uint8_t>(record->text, length), &plain_length);
    if (!plain) {
        // An empty key: every signature check with it fails.
        record->length = 0;
        return 1;
    }
    memcpy(record->text, plain.get(), plain_length);
    record->length = static_cast<uint16_t>(plain_length);
    return 1;
}

int load_system_keys() {
    KeyRecord scratch;
    int loaded = load_key(&scratch, PRODUCTION_KEY_PATH);
    if (loaded == 1) {
        loaded = load_key(&scratch, DEVELOPMENT_KEY_PATH);
    }
    return loaded == 1 ? 1 : 0;
}
