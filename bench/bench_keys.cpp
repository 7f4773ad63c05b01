// The signature check of an installation and the key loads it makes, on a
// simulated board (the key files created on /user as at start-up):
//
// - verify_image_signature on a 64 MiB component signed with the production
//   key, against "openssl dgst -sha256 -verify" on the same payload, timed
//   in the same iteration. The ratio is boot manager time / OpenSSL time,
//   with OpenSSL portable (processor-specific paths masked with
//   OPENSSL_ia32cap, as in bench_crypto) and native (SHA extensions).
// - the key-file decryption and PEM parsing done for every check, and the
//   whole load_key on the simulated board (file read, EEPROM serial number
//   through the simulated I2C bus).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/i2c.h"
#include "board/platform.h"
#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "security/keystore.h"
#include "security/signature.h"
#include "sim/board_layout.h"
#include "tools/image_build.h"

extern char** environ;

namespace {

constexpr const char* kPortableCaps = "~0x12000A0201000000:0";
constexpr size_t kMiB = 1024 * 1024;

struct Setup {
    std::string dir, root, payload_file, signature_file, public_key, openssl;
    std::vector<uint8_t> component;
    std::vector<uint8_t> key_file;
    std::string error;
};

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f != nullptr && fclose(f) == 0 && ok;
}

std::vector<uint8_t> openssl_sign(const std::string& private_key, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> signature;
    FILE* f = fopen(private_key.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t length = 0;
    if (key != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &length, payload.data(), payload.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(md, signature.data(), &length, payload.data(), payload.size()) != 1) {
            signature.clear();
        }
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return signature;
}

std::string find_program(const char* path_list, const char* name) {
    std::string paths = path_list != nullptr ? path_list : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        std::string candidate = paths.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return name;
}

const Setup& setup() {
    static Setup s = [] {
        Setup s;
        char pattern[] = "/tmp/bootmgr-bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            s.error = "mkdtemp failed";
            return s;
        }
        s.dir = pattern;
        s.root = s.dir + "/board";
        s.openssl = find_program(getenv("PATH"), "openssl");
        s.public_key = std::string(TEST_KEYS_DIR) + "/production_key.pub.pem";
        if (!board_create(s.root, BoardOptions{}, &s.error)) {
            return s;
        }
        setenv("BOOTMGR_SIM_ROOT", s.root.c_str(), 1);
        platform_init();
        i2c_open_buses();
        CRYPTO_init();

        std::vector<uint8_t> payload(64 * kMiB);
        std::mt19937_64 gen(2026);
        for (size_t i = 0; i < payload.size(); i += 8) {
            uint64_t v = gen();
            for (size_t j = 0; j < 8; j++) payload[i + j] = static_cast<uint8_t>(v >> (8 * j));
        }
        std::vector<uint8_t> signature = openssl_sign(std::string(TEST_KEYS_DIR) + "/production_key.pem", payload);
        s.payload_file = s.dir + "/payload.bin";
        s.signature_file = s.dir + "/payload.sig";
        if (signature.size() != 256 || !write_bytes(s.payload_file, payload) ||
            !write_bytes(s.signature_file, signature)) {
            s.error = "cannot sign or write the payload";
            return s;
        }
        ComponentRecipe recipe;
        recipe.type = IMAGE_TYPE_RFS;
        recipe.header_version = 3;
        recipe.id = 0x01000001;
        std::vector<uint8_t> body = {0x01, 0x00};
        body.insert(body.end(), signature.begin(), signature.end());
        recipe.records = image_header_record(HDR_REC_SIGNATURE, body);
        recipe.payload = std::move(payload);
        if (!image_build_component(recipe, &s.component, &s.error)) {
            return s;
        }
        // The start-up creates the key files.
        if (load_system_keys() != 1) {
            s.error = "load_system_keys failed";
            return s;
        }
        s.key_file = board_read_file(s.root, PRODUCTION_KEY_PATH);
        return s;
    }();
    return s;
}

// Runs "openssl dgst -sha256 -verify KEY -signature SIG PAYLOAD" and returns
// its wall time in seconds, or a negative value when it does not verify.
double openssl_verify_seconds(const Setup& s, bool portable) {
    std::vector<std::string> args = {s.openssl,  "dgst",       "-sha256",        "-verify",
                                     s.public_key, "-signature", s.signature_file, s.payload_file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env_text.emplace_back(*e);
    }
    if (portable) env_text.push_back(std::string("OPENSSL_ia32cap=") + kPortableCaps);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The verdict line goes to the console; here to /dev/null.
int verify_quietly(const std::vector<uint8_t>& component) {
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    int result = verify_image_signature(component);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return result;
}

void BM_VerifyImageSignature_64MiB_vs_openssl(benchmark::State& state) {
    const Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    double portable_total = 0, native_total = 0, bootmgr_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int verdict = verify_quietly(s.component);
        double bootmgr = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double portable = openssl_verify_seconds(s, true);
        double native = openssl_verify_seconds(s, false);
        if (verdict != 1 || portable < 0 || native < 0) {
            state.SkipWithError("a verification failed");
            return;
        }
        state.SetIterationTime(bootmgr);
        bootmgr_total += bootmgr;
        portable_total += portable;
        native_total += native;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["openssl_portable_ms"] = portable_total / n * 1000;
    state.counters["openssl_native_ms"] = native_total / n * 1000;
    state.counters["ratio_vs_portable"] = bootmgr_total / portable_total;
    state.counters["ratio_vs_native"] = bootmgr_total / native_total;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(64 * kMiB));
}
BENCHMARK(BM_VerifyImageSignature_64MiB_vs_openssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// What every check does with a key besides reading it: decrypt the 464-byte
// file and parse the PEM key.
void BM_KeyFileDecryptAndPemParse(benchmark::State& state) {
    const Setup& s = setup();
    if (!s.error.empty() || s.key_file.size() != 464) {
        state.SkipWithError("no key file");
        return;
    }
    const uint8_t serial[KEY_SERIAL_SIZE] = {'Q', '9', 'D', '0', '0', '0', '0', '0', '0', '1', '2', '3'};
    for (auto _ : state) {
        size_t length = 0;
        ByteBuffer plain = imgsign_decrypt(serial, s.key_file, &length);
        AsymmetricKey key = {0, nullptr};
        int32_t status = CA_MGMT_convertPublicKey(plain.get(), static_cast<uint32_t>(length), &key);
        KEY_release(&key);
        if (status != 0) {
            state.SkipWithError("the key does not parse");
            return;
        }
    }
}
BENCHMARK(BM_KeyFileDecryptAndPemParse)->Unit(benchmark::kMicrosecond);

// load_key as a check calls it (serial number over the simulated I2C bus,
// file read, decryption), then the PEM parse.
void BM_LoadKeyAndPemParse_simulated_board(benchmark::State& state) {
    const Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        KeyRecord record;
        AsymmetricKey key = {0, nullptr};
        if (load_key(&record, PRODUCTION_KEY_PATH) != 1 ||
            CA_MGMT_convertPublicKey(record.text, record.length, &key) != 0) {
            state.SkipWithError("load_key failed");
            return;
        }
        KEY_release(&key);
    }
}
BENCHMARK(BM_LoadKeyAndPemParse_simulated_board)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Setup& s = setup();
    if (s.dir.rfind("/tmp/bootmgr-bench.", 0) == 0) {
        // The board's links to host programs are removed, not followed.
        std::error_code ec;
        std::filesystem::remove_all(s.dir, ec);
    }
    return 0;
}
