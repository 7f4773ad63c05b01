// Fuzzes the key store's load of a key file of any content (the file is
// the input, under the board's serial number) and the signature check with
// whatever key text comes out of it; also the input taken directly as key
// text (any PEM or DER) by the key conversion.
#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/rsa.h"
#include "fuzz/fuzz_board.h"
#include "security/keystore.h"

namespace {
std::string key_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    key_path = fuzz_board_open() + PRODUCTION_KEY_PATH;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(key_path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        fclose(f);
        return 0;
    }
    fclose(f);
    KeyRecord record;
    int loaded = load_key(&record, PRODUCTION_KEY_PATH);
    if (size > KEY_FILE_MAX_SIZE ? loaded != 0 : loaded != 1) {
        __builtin_trap();
    }
    if (loaded == 1 && record.length > size) {
        __builtin_trap();
    }
    static const uint8_t digest[32] = {1, 2, 3};
    static const uint8_t signature[256] = {0, 1, 0xFF};
    if (loaded == 1) {
        IMGSIGN_verifySignature(digest, sizeof digest, signature, sizeof signature, record.text, record.length);
    }
    if (size <= 0xFFFF) {
        AsymmetricKey key = {0, nullptr};
        CA_MGMT_convertPublicKey(data, static_cast<uint32_t>(size), &key);
        KEY_release(&key);
    }
    return 0;
}
