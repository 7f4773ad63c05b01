// Image CRC-32, SHA-256 and RSA-2048 verification of the boot manager,
// side by side with zlib and OpenSSL.
//
// OpenSSL is measured as the portable reference: its processor-specific
// code paths (SHA extensions, AVX/AVX2, SSSE3, BMI, ADX, AES-NI) are masked
// with OPENSSL_ia32cap. OpenSSL reads the variable while the library loads,
// before main, so the program measures OpenSSL's native SHA-256 speed once,
// sets the variable and starts itself again. BENCH_OPENSSL_NATIVE=1 runs
// everything against OpenSSL unmasked instead.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "image/image_format.h"

namespace {

// The mask that main writes to OPENSSL_ia32cap before the program starts itself again; it is only
// set when the variable is not already in the environment.
constexpr const char* kPortableCaps = "~0x12000A0201000000:0";
constexpr size_t kMiB = 1024 * 1024;

// The size argument is ignored: every caller gets the same 64 MiB of pseudo-random bytes, filled
// on the first call from a fixed mt19937_64 seed, so each run hashes identical data and the fill
// stays out of the timed loops.
const std::vector<uint8_t>& buffer(size_t size) {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(64 * kMiB);
        std::mt19937_64 gen(2026);
        for (size_t i = 0; i < d.size(); i += 8) {
            uint64_t v = gen();
            // Each 64-bit draw becomes eight bytes, least significant first; 64 MiB is a multiple
            // of 8, so i + j stays inside the vector.
            for (size_t j = 0; j < 8; j++) d[i + j] = static_cast<uint8_t>(v >> (8 * j));
        }
        return d;
    }();
    (void)size;
    return data;
}

// Every benchmark this is applied to runs twice, over 1 MiB and over 64 MiB, and reports
// milliseconds; neither size exceeds the shared buffer.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond); }

void BM_Crc32_image(benchmark::State& state) {
    const auto& d = buffer(0);
    const size_t n = static_cast<size_t>(state.range(0));
    // DoNotOptimize keeps the CRC as a used value, so the call cannot be removed from the loop.
    for (auto _ : state) benchmark::DoNotOptimize(image_crc32(d.data(), n, 0xFFFFFFFFu));
    // Throughput is iterations times bytes per pass: 10 iterations at 64 MiB count as 640 MiB
    // processed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Crc32_image)->Apply(sizes);

void BM_Crc32_zlib(benchmark::State& state) {
    const auto& d = buffer(0);
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, d.data(), n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Crc32_zlib)->Apply(sizes);

void BM_Sha256_bootmgr(benchmark::State& state) {
    const auto& d = buffer(0);
    const size_t n = static_cast<size_t>(state.range(0));
    uint8_t out[32];
    for (auto _ : state) {
        // The boot manager's one-shot digest; out is marked as used on every iteration so the
        // hashing is kept.
        SHA256_digest(d.data(), n, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Sha256_bootmgr)->Apply(sizes);

void BM_Sha256_openssl(benchmark::State& state) {
    const auto& d = buffer(0);
    const size_t n = static_cast<size_t>(state.range(0));
    uint8_t out[32];
    for (auto _ : state) {
        SHA256(d.data(), n, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Sha256_openssl)->Apply(sizes);

// One RSA-2048 key (e = 65537) and a signature over a 1 MiB payload.
struct RsaFixture {
    // The generated key pair; the OpenSSL benchmarks verify with it directly, the boot manager's
    // only through pem.
    EVP_PKEY* key = nullptr;
    // The public key as PEM text, the form IMGSIGN_verifySignature and CA_MGMT_convertPublicKey
    // take.
    std::string pem;
    // SHA-256 of the first 1 MiB of the shared buffer: the value signed and later compared.
    std::vector<uint8_t> digest = std::vector<uint8_t>(32);
    std::vector<uint8_t> signature;
    RsaFixture() {
        key = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* text = nullptr;
        long n = BIO_get_mem_data(bio, &text);
        pem.assign(text, static_cast<size_t>(n));
        BIO_free(bio);
        SHA256(buffer(0).data(), kMiB, digest.data());
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t sig_len = 0;
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        // Called first with a null output, EVP_PKEY_sign only reports the signature length; the
        // second call writes the signature into the resized vector.
        EVP_PKEY_sign(ctx, nullptr, &sig_len, digest.data(), digest.size());
        signature.resize(sig_len);
        EVP_PKEY_sign(ctx, signature.data(), &sig_len, digest.data(), digest.size());
        EVP_PKEY_CTX_free(ctx);
    }
};

// A function-local static, so the slow 2048-bit key generation runs once, on the first RSA
// benchmark, and before that benchmark's timed loop.
RsaFixture& rsa() {
    static RsaFixture f;
    return f;
}

// The boot manager's whole check: PEM text to key, public operation, block
// and DigestInfo checks, comparison.
void BM_RsaVerify2048_bootmgr(benchmark::State& state) {
    RsaFixture& f = rsa();
    for (auto _ : state) {
        // The PEM text is passed in on each call, so every iteration includes the key conversion;
        // status 0 means the signature matched.
        int32_t status = IMGSIGN_verifySignature(
            f.digest.data(), 32, f.signature.data(), static_cast<uint32_t>(f.signature.size()),
            reinterpret_cast<const uint8_t*>(f.pem.data()), static_cast<uint32_t>(f.pem.size()));
        if (status != 0) state.SkipWithError("verification failed");
    }
    state.SetLabel("PEM key converted every time");
}
BENCHMARK(BM_RsaVerify2048_bootmgr)->Unit(benchmark::kMicrosecond);

// The public operation and block checks alone, key converted once.
void BM_RsaVerify2048_bootmgr_key_once(benchmark::State& state) {
    RsaFixture& f = rsa();
    // Converted once before the loop and released after it, so the loop times only the public
    // operation and the checks.
    AsymmetricKey key{0, nullptr};
    if (CA_MGMT_convertPublicKey(reinterpret_cast<const uint8_t*>(f.pem.data()), static_cast<uint32_t>(f.pem.size()),
                                 &key) != 0) {
        state.SkipWithError("key conversion failed");
        return;
    }
    uint8_t digest[64];
    uint32_t length = 0;
    int32_t id = 0;
    for (auto _ : state) {
        // RSA_extractDigest recovers the signed digest with the public key; the check passes only
        // when 32 bytes come back equal to the fixture's digest.
        if (RSA_extractDigest(key.rsa, f.signature.data(), static_cast<uint32_t>(f.signature.size()), digest, &length,
                              &id) != 0 ||
            length != 32 || memcmp(digest, f.digest.data(), 32) != 0) {
            state.SkipWithError("verification failed");
        }
    }
    KEY_release(&key);
    state.SetLabel("key converted once");
}
BENCHMARK(BM_RsaVerify2048_bootmgr_key_once)->Unit(benchmark::kMicrosecond);

void BM_RsaVerify2048_openssl(benchmark::State& state) {
    RsaFixture& f = rsa();
    // The context and its padding and digest settings are prepared once; the loop times
    // EVP_PKEY_verify alone.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(), 32) != 1) {
            state.SkipWithError("verification failed");
        }
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetLabel("key parsed once");
}
BENCHMARK(BM_RsaVerify2048_openssl)->Unit(benchmark::kMicrosecond);

void BM_RsaVerify2048_openssl_pem(benchmark::State& state) {
    RsaFixture& f = rsa();
    for (auto _ : state) {
        // Parsing, context setup and every free sit inside the loop, the OpenSSL counterpart of
        // the boot manager benchmark that converts the PEM key on each call.
        BIO* bio = BIO_new_mem_buf(f.pem.data(), static_cast<int>(f.pem.size()));
        EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        if (EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(), 32) != 1) {
            state.SkipWithError("verification failed");
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
    state.SetLabel("PEM key parsed every time");
}
BENCHMARK(BM_RsaVerify2048_openssl_pem)->Unit(benchmark::kMicrosecond);

// OpenSSL SHA-256 throughput in MB/s over 16 MiB, best of three.
double openssl_sha256_mbps() {
    const auto& d = buffer(0);
    uint8_t out[32];
    double best = 0;
    for (int i = 0; i < 3; i++) {
        auto t0 = std::chrono::steady_clock::now();
        SHA256(d.data(), 16 * kMiB, out);
        std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
        // MB is 10^6 bytes: 16 MiB is 16,777,216 bytes, so a pass of 0.1 s rates 167.8 MB/s; the
        // fastest of the three passes is kept.
        best = std::max(best, 16.0 * kMiB / 1e6 / s.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bool native = getenv("BENCH_OPENSSL_NATIVE") != nullptr;
    // The unmasked first run measures native SHA-256, keeps the figure in the environment, sets
    // the mask and replaces itself with the same argv; the restarted process finds OPENSSL_ia32cap
    // set and skips this branch. If the user already set the variable, no restart happens and no
    // native figure is recorded.
    if (!native && getenv("OPENSSL_ia32cap") == nullptr) {
        char figure[32];
        snprintf(figure, sizeof figure, "%.0f", openssl_sha256_mbps());
        setenv("BENCH_OPENSSL_SHA256_NATIVE_MBPS", figure, 1);
        setenv("OPENSSL_ia32cap", kPortableCaps, 1);
        // execv returns only when it fails.
        execv("/proc/self/exe", argv);
        perror("bench_crypto: restarting with OPENSSL_ia32cap");
        return 1;
    }
    // Initialises the boot manager's crypto before any of its benchmarks run.
    CRYPTO_init();
    char figure[32];
    // Measured again in this process, under whatever mask OpenSSL loaded with.
    snprintf(figure, sizeof figure, "%.0f", openssl_sha256_mbps());
    const char* caps = getenv("OPENSSL_ia32cap");
    benchmark::AddCustomContext("OPENSSL_ia32cap", caps != nullptr && !native ? caps : "(unset: native)");
    benchmark::AddCustomContext("openssl_sha256_MBps_this_run", figure);
    if (const char* before = getenv("BENCH_OPENSSL_SHA256_NATIVE_MBPS")) {
        benchmark::AddCustomContext("openssl_sha256_MBps_native", before);
        // The warning fires when the masked rate exceeds 80 % of native: native 2000 MB/s and
        // masked 1700 MB/s gives 1700 > 1600.
        if (atof(figure) > 0.8 * atof(before)) {
            fprintf(stderr,
                    "bench_crypto: warning: masked OpenSSL SHA-256 (%s MB/s) is not slower than native (%s MB/s); "
                    "the mask may not have taken effect (or this processor has no extensions to mask)\n",
                    figure, before);
        }
    }
    // Initialize removes the flags the benchmark library recognises from argv; anything left over
    // is reported and ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
