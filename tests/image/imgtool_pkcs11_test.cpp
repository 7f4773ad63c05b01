// Signing with a key that stays in a hardware security module: imgtool
// create ... sign=pkcs11:URI through OpenSSL's pkcs11 engine, with SoftHSM2
// holding the RSA-2048 test production key. The signature is the one a key
// file gives (PKCS#1 v1.5 is deterministic: the images are equal byte for
// byte), and the boot manager's installer accepts it on a board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "install/installer.h"
#include "security/keystore.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"
#include "tools/image_build.h"

namespace {

const std::string kKeys = TEST_KEYS_DIR;
constexpr const char* kSoftHsmUtil = "/usr/bin/softhsm2-util";
constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// The engine as OpenSSL finds it: ask openssl itself.
bool pkcs11_engine_present() {
    return run_program({kOpenssl, "engine", "pkcs11"}).status == 0;
}

class ImgtoolPkcs11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kSoftHsmUtil, X_OK) != 0 || access(kSoftHsmModule, R_OK) != 0 || !pkcs11_engine_present()) {
            GTEST_SKIP() << "PKCS#11 signing not tested: needs SoftHSM2 and OpenSSL's pkcs11 engine "
                            "(packages softhsm2 and libengine-pkcs11-openssl; bash .ci/install-deps tests)";
        }
        ASSERT_TRUE(dir.ok());
        // A token of this test's own, in its directory.
        const std::string tokens = dir.file("tokens");
        ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
        const std::string conf = "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n";
        ASSERT_TRUE(write_file_bytes(dir.file("softhsm2.conf"), std::vector<uint8_t>(conf.begin(), conf.end())));
        saved_conf = getenv("SOFTHSM2_CONF") != nullptr ? getenv("SOFTHSM2_CONF") : "";
        setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
        setenv("IMGTOOL_PKCS11_MODULE", kSoftHsmModule, 1);
        // In the sanitizer build: the engine's own leaks at exit are not
        // imgtool's (pkcs11_lsan.supp).
        saved_lsan = getenv("LSAN_OPTIONS") != nullptr ? getenv("LSAN_OPTIONS") : "";
        // The full stack (libcrypto has no frame pointers) names the methods.
        const std::string suppressions =
            "fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" + kKeys + "/../tests/image/pkcs11_lsan.supp";
        setenv("LSAN_OPTIONS", (saved_lsan.empty() ? suppressions : saved_lsan + ":" + suppressions).c_str(), 1);
        RunResult r = run_program({kSoftHsmUtil, "--init-token", "--free", "--label", "bootmgr-test", "--pin", "1234",
                                   "--so-pin", "5678"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // softhsm2-util imports PKCS#8.
        r = run_program({kOpenssl, "pkey", "-in", kKeys + "/production_key.pem", "-out", dir.file("key8.pem")});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run_program({kSoftHsmUtil, "--import", dir.file("key8.pem"), "--token", "bootmgr-test", "--label",
                         "release", "--id", "01", "--pin", "1234"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(unlink(dir.file("key8.pem").c_str()), 0);  // from here on the key is in the token only
        SampleOsOptions os;
        os.banner = "signed in a token";
        ASSERT_TRUE(write_file_bytes(dir.file("os.tgz"), image_sample_os_payload(os)));
    }
    void TearDown() override {
        if (!saved_conf.empty()) {
            setenv("SOFTHSM2_CONF", saved_conf.c_str(), 1);
        } else {
            unsetenv("SOFTHSM2_CONF");
        }
        unsetenv("IMGTOOL_PKCS11_MODULE");
        if (!saved_lsan.empty()) {
            setenv("LSAN_OPTIONS", saved_lsan.c_str(), 1);
        } else {
            unsetenv("LSAN_OPTIONS");
        }
    }
    RunResult create(const std::string& out, const std::string& key) {
        return run_imgtool({"create", out, "type=application,hdr=3,id=1.0.0.1,sign=" + key + ",payload=" +
                                               dir.file("os.tgz")});
    }
    TempDir dir;
    std::string saved_conf;
    std::string saved_lsan;
};

TEST_F(ImgtoolPkcs11, TokenSignatureIsTheKeyFileSignatureAndInstalls) {
    const std::string uri = "pkcs11:token=bootmgr-test;object=release;type=private;pin-value=1234";
    RunResult r = create(dir.file("token.img"), uri);
    ASSERT_EQ(r.status, 0) << r.err;
    r = create(dir.file("file.img"), kKeys + "/production_key.pem");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> image = read_file_bytes(dir.file("token.img"));
    EXPECT_EQ(image, read_file_bytes(dir.file("file.img")));
    r = run_imgtool({"verify", dir.file("token.img"), "--key", kKeys + "/production_key.pub.pem"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // The boot manager's installer checks it as any signed image.
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    unit_open_devices();
    // A production-signed root file system: the switch runs production
    // images and checks against the production key.
    ASSERT_TRUE(write_file_bytes(dir.file("rfs.bin"), std::vector<uint8_t>(64, 0x5A)));
    r = run_imgtool({"create", dir.file("rfs.img"), "type=rfs,hdr=3,sign=" + kKeys + "/production_key.pem,payload=" +
                                                         dir.file("rfs.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(board_write_file(board.root(), "/dev/mtd-rfs", read_file_bytes(dir.file("rfs.img"))));
    ASSERT_TRUE(board_write_file(board.root(), "/tmp/image", image));
    std::string out;
    CRYPTO_init();  // as at start-up: the toolkit, then the key files
    unit_capture_stdout(&out, [] { return load_system_keys(); });
    EXPECT_EQ(unit_capture_stdout(&out, [] { return install_image("/tmp/image", 0, 1); }), 1) << out;
    EXPECT_NE(out.find("Image signature verified"), std::string::npos) << out;
    EXPECT_EQ(board.read("/user/images/image1"), image);
    unit_close_devices();

    // A wrong PIN or an object the token does not hold signs nothing.
    for (const char* bad : {"pkcs11:token=bootmgr-test;object=release;type=private;pin-value=9999",
                                   "pkcs11:token=bootmgr-test;object=nothing;type=private;pin-value=1234"}) {
        r = create(dir.file("bad.img"), bad);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find(std::string("no private key at ") + bad), std::string::npos) << r.err;
        EXPECT_TRUE(read_file_bytes(dir.file("bad.img")).empty());
    }
}

}  // namespace
