// Signed components: imgtool create sign=, list and verify, with the test
// keys of the repository and OpenSSL as an independent check.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"
#include "tools/image_sign.h"

namespace {

// The private and public halves of the two repository test keys; each public file belongs to the
// private file with the same stem.
const std::string kKeys = TEST_KEYS_DIR;
const std::string kProd = kKeys + "/production_key.pem";
const std::string kProdPub = kKeys + "/production_key.pub.pem";
const std::string kDev = kKeys + "/development_key.pem";
const std::string kDevPub = kKeys + "/development_key.pub.pem";

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// OpenSSL's verdict on an RSA PKCS#1 v1.5 SHA-256 signature of payload.
bool openssl_verifies(const std::string& public_pem_path, std::span<const uint8_t> payload,
                      std::span<const uint8_t> signature) {
    // Any failure (no such file, no public key in it, a failed init or verify) gives false, so
    // false alone cannot tell a wrong key from a broken file.
    FILE* f = fopen(public_pem_path.c_str(), "r");
    if (f == nullptr) return false;
    // Reads a PEM public key and returns null if there is none.
    EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Short-circuiting skips init when there is no key; EVP_DigestVerify hashes the payload with
    // SHA-256 and returns 1 only for a valid signature, using the RSA key's default PKCS#1 v1.5
    // padding.
    bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, signature.data(), signature.size(), payload.data(), payload.size()) == 1;
    // Both free calls accept null, so this cleanup holds on every path.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

// Each test gets its own directory holding a text kernel payload and a sample OS payload.
class ImgtoolSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(write_file_bytes(dir.file("kernel.bin"), bytes_of("kernel payload bytes, long enough")));
        ASSERT_TRUE(write_file_bytes(dir.file("os.tgz"), image_sample_os_payload(SampleOsOptions{})));
    }
    // kernel signed with the development key, application with the
    // production key, a device tree unsigned.
    void make_image(const std::string& name) {
        // Options inside one component spec may come in any order (the application gives sign=
        // before hdr=3); record=4:00 adds a tag-4 record with the single data byte 00, which the
        // signature record must follow.
        RunResult made = run_imgtool({"create", dir.file(name),
                                      "type=kernel,hdr=3,id=1.2.3.4,sign=" + kDev + ",payload=" + dir.file("kernel.bin"),
                                      "type=application,sign=" + kProd + ",hdr=3,record=4:00,payload=" +
                                          dir.file("os.tgz"),
                                      "type=dft,hdr=3,payload=" + dir.file("kernel.bin")});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    TempDir dir;
};

TEST_F(ImgtoolSignTest, CreateWritesASignatureRecordOverThePayload) {
    make_image("app.img");
    std::vector<uint8_t> image = read_file_bytes(dir.file("app.img"));
    std::vector<ComponentInfo> components;
    std::string error;
    // Splits the image into components with their offsets, parsed headers and header records, and
    // fills error on failure.
    ASSERT_TRUE(image_walk(image, &components, &error)) << error;
    // Components come back in create order: kernel, application, dft.
    ASSERT_EQ(components.size(), 3u);
    // Index 0 is the kernel's key and index 1 the application's, matching the order of the
    // components.
    const std::string pubs[] = {kDevPub, kProdPub};
    for (size_t i = 0; i < 2; i++) {
        const ComponentInfo& c = components[i];
        EXPECT_TRUE(c.crc_ok);
        // A span from the component's offset over its total length; record offsets below are
        // counted from the start of this span.
        std::span<const uint8_t> component = std::span<const uint8_t>(image).subspan(c.offset, c.total_length);
        // The signature record comes after any record= records: tag 3,
        // length 262, signature length 256, then the signature.
        const HeaderRecordInfo& r = c.records.back();
        EXPECT_EQ(r.tag, HDR_REC_SIGNATURE);
        // 262 is the 6 bytes before the signature (its 16-bit length sits at record offset 4) plus
        // the 256-byte signature, which is the 2048-bit modulus divided by 8.
        EXPECT_EQ(r.length, 262);
        EXPECT_EQ(be16_get(component.data() + r.offset + 4), 256);
        std::span<const uint8_t> signature;
        ASSERT_TRUE(image_find_signature(component, c, &signature, &error));
        // The signature found is a view into the component at record offset 6, not a copy.
        EXPECT_EQ(signature.data(), component.data() + r.offset + 6);
        EXPECT_TRUE(openssl_verifies(pubs[i], image_payload(component, c), signature)) << i;
        // pubs[1 - i] is the other component's key (0 becomes 1, 1 becomes 0), which must reject
        // the signature.
        EXPECT_FALSE(openssl_verifies(pubs[1 - i], image_payload(component, c), signature)) << i;
    }
    std::span<const uint8_t> signature;
    // The unsigned dft has no signature record; subspan without a length runs to the end of the
    // image, which is the end of dft because dft is last.
    EXPECT_FALSE(image_find_signature(std::span<const uint8_t>(image).subspan(components[2].offset), components[2],
                                      &signature, &error));

    RunResult listed = run_imgtool({"list", dir.file("app.img")});
    ASSERT_EQ(listed.status, 0) << listed.err;
    size_t signed_lines = 0;
    // Each search starts at the last match plus one, so no occurrence is counted twice; one line
    // is expected for each of the two signed components.
    for (size_t at = 0; (at = listed.out.find("signed: 256-byte signature", at)) != std::string::npos; at++) {
        signed_lines++;
    }
    EXPECT_EQ(signed_lines, 2u) << listed.out;
}

TEST_F(ImgtoolSignTest, VerifySaysWhichComponentsVerifyWithWhichKey) {
    make_image("app.img");
    // With only the production key, the development-signed kernel fails, so the run returns 1 even
    // though the application verifies.
    RunResult prod_only = run_imgtool({"verify", dir.file("app.img"), "--key", kProdPub});
    EXPECT_EQ(prod_only.status, 1);
    // Type names are padded to 13 columns ("kernel" is followed by 7 spaces), and a failure names
    // the key it tried along with the reason.
    EXPECT_NE(prod_only.out.find("kernel       NOT VERIFIED (" + kProdPub + ": signature does not match this key)"),
              std::string::npos)
        << prod_only.out;
    EXPECT_NE(prod_only.out.find("application  signature verified with " + kProdPub), std::string::npos);
    EXPECT_NE(prod_only.out.find("dft          not signed"), std::string::npos);
    EXPECT_NE(prod_only.err.find("1 of 2 signed components did not verify"), std::string::npos) << prod_only.err;

    // --key may be repeated; each signed component passes if any given key verifies it, so both
    // components pass and the status is 0.
    RunResult both = run_imgtool({"verify", dir.file("app.img"), "--key", kProdPub, "--key", kDevPub});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("kernel       signature verified with " + kDevPub), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("2 signed components verified"), std::string::npos);
}

TEST_F(ImgtoolSignTest, VerifyRejectsChangedPayloadsAndBadRecords) {
    make_image("app.img");
    std::vector<uint8_t> image = read_file_bytes(dir.file("app.img"));
    std::vector<ComponentInfo> components;
    std::string error;
    ASSERT_TRUE(image_walk(image, &components, &error));
    // One payload byte of the application changed, CRC made good again.
    const ComponentInfo& app = components[1];
    // The payload follows the header, so this flips the low bit of the 11th payload byte of the
    // production-signed application.
    image[app.offset + app.parsed.header_length + 10] ^= 0x01;
    // Recomputing that component's CRC leaves only the signature to catch the change.
    image_update_crc(std::span<uint8_t>(image).subspan(app.offset, app.total_length));
    ASSERT_TRUE(write_file_bytes(dir.file("changed.img"), image));
    // Both keys are given, so the failure cannot come from a missing key.
    RunResult changed = run_imgtool({"verify", dir.file("changed.img"), "--key", kProdPub, "--key", kDevPub});
    EXPECT_EQ(changed.status, 1);
    // The expected reason here differs from the wrong-key reason seen in the earlier test.
    EXPECT_NE(changed.out.find("application  NOT VERIFIED (" + kProdPub +
                               ": signature made with this key over other bytes: the payload changed after signing; "),
              std::string::npos)
        << changed.out;

    struct Case {
        const char* name;
        std::string component;
        const char* says;
    };
    // The records are built with record=3 (tag 3, the signature tag) and no sign=, so create
    // accepts them and verify must judge them. In 0100aabb, 0x0100 declares 256 bytes but only 2
    // follow; "3:" has no length at all; in 0002aabb the length 2 is not the 256 bytes of the
    // key's modulus.
    const Case cases[] = {
        {"signature longer than its record", "type=kernel,hdr=3,record=3:0100aabb,payload=",
         "signature of 256 bytes runs past its record"},
        {"record without a signature length", "type=kernel,hdr=3,record=3:,payload=",
         "signature record without a signature length"},
        {"signature of the wrong length", "type=kernel,hdr=3,record=3:0002aabb,payload=",
         "signature length does not match the key's modulus"},
        {"no signature at all", "type=kernel,hdr=3,payload=", "no component is signed"},
    };
    for (const Case& c : cases) {
        // bad.img is overwritten in each case; the kernel payload path is appended to the text
        // that ends in "payload=".
        RunResult made = run_imgtool({"create", dir.file("bad.img"), c.component + dir.file("kernel.bin")});
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.err;
        RunResult checked = run_imgtool({"verify", dir.file("bad.img"), "--key", kProdPub});
        EXPECT_EQ(checked.status, 1) << c.name;
        // The reason may appear on either stream, so both are searched together.
        EXPECT_NE((checked.out + checked.err).find(c.says), std::string::npos)
            << c.name << ":\n" << checked.out << checked.err;
    }
}

TEST_F(ImgtoolSignTest, CreateRefusesSigningItCannotDo) {
    const struct {
        const char* name;
        std::string component;
        const char* says;
    } cases[] = {
        {"header version 1", "type=kernel,sign=" + kProd + ",payload=", "sign= needs hdr=3"},
        {"missing key file", "type=kernel,hdr=3,sign=" + dir.file("none.pem") + ",payload=", "cannot read private key"},
        {"public key as private key", "type=kernel,hdr=3,sign=" + kProdPub + ",payload=", "not an RSA private key"},
        {"no key named", "type=kernel,hdr=3,sign=,payload=", "sign needs =PRIVATE.pem"},
    };
    for (const auto& c : cases) {
        RunResult made = run_imgtool({"create", dir.file("out.img"), c.component + dir.file("kernel.bin")});
        EXPECT_EQ(made.status, 1) << c.name;
        EXPECT_NE(made.err.find(c.says), std::string::npos) << c.name << ": " << made.err;
        // A refused signing leaves no output file behind.
        EXPECT_TRUE(read_file_bytes(dir.file("out.img")).empty()) << c.name;
    }
    // x.img never exists; status 2 rather than 1 shows that a missing --key, or --key with no
    // value, is found before any file is read.
    EXPECT_EQ(run_imgtool({"verify", dir.file("x.img")}).status, 2);
    EXPECT_EQ(run_imgtool({"verify", dir.file("x.img"), "--key"}).status, 2);
}

// --json: one object a JSON parser reads (python3's json module here), with
// the verdicts and reasons of the text output.
TEST_F(ImgtoolSignTest, ListAndVerifyAsJson) {
    make_image("app.img");
    // The printed Python reprs make JSON types visible: true becomes True, null becomes None, and
    // numbers stay unquoted.
    const std::string script =
        "import json, sys\n"
        "l = json.load(open(sys.argv[1])); v = json.load(open(sys.argv[2]))\n"
        "print([c['type'] for c in l['components']], l['well_formed'], l['bad_crcs'])\n"
        "print([c['signature'] for c in l['components']], l['components'][1]['crc_ok'])\n"
        "print(v['signed'], v['verified'], v['ok'], [c['verdict'] for c in v['components']])\n"
        "print(v['components'][0]['failures'][0]['status'], v['components'][0]['failures'][0]['reason'])\n";
    // --json is accepted both before the image (list) and after the options (verify).
    RunResult list = run_imgtool({"list", "--json", dir.file("app.img")});
    ASSERT_EQ(list.status, 0) << list.err;
    // Only the production key is given, so the kernel fails and verify returns 1 even though its
    // JSON is complete.
    RunResult verify = run_imgtool({"verify", dir.file("app.img"), "--key", kProdPub, "--json"});
    EXPECT_EQ(verify.status, 1);
    ASSERT_TRUE(write_file_bytes(dir.file("list.json"), bytes_of(list.out)));
    ASSERT_TRUE(write_file_bytes(dir.file("verify.json"), bytes_of(verify.out)));
    RunResult parsed = run_program({"/usr/bin/python3", "-c", script, dir.file("list.json"), dir.file("verify.json")});
    ASSERT_EQ(parsed.status, 0) << parsed.err << list.out << verify.out;
    // The first failure carries both a numeric status and a reason in words, and the unsigned dft
    // has None as its signature.
    EXPECT_EQ(parsed.out,
              "['kernel', 'application', 'dft'] True 0\n"
              "[{'length': 256}, {'length': 256}, None] True\n"
              "2 1 False ['not_verified', 'verified', 'not_signed']\n"
              "-7702 signature does not match this key\n");
}

// Keys that cannot check a signature are refused before any component is
// looked at, in words: a private key given for a public one, a file that
// holds no key.
TEST_F(ImgtoolSignTest, VerifyRefusesKeysThatAreNoPublicKeys) {
    make_image("app.img");
    // A PEM begin line over a body that is not base64 and has no end line.
    ASSERT_TRUE(write_file_bytes(dir.file("junk.pem"), bytes_of("-----BEGIN PUBLIC KEY-----\nnot base64!\n")));
    const struct {
        std::string key;
        std::string says;
    } cases[] = {
        {kProd, kProd + " is a private key: give its public half (openssl pkey -in " + kProd},
        {dir.file("junk.pem"), dir.file("junk.pem") + " is not a public key the boot manager reads: "},
    };
    for (const auto& c : cases) {
        // The bad key comes after a good one; the refusal still comes before any component
        // verdict, because standard output stays empty.
        RunResult r = run_imgtool({"verify", dir.file("app.img"), "--key", kProdPub, "--key", c.key});
        EXPECT_EQ(r.status, 1) << c.key;
        // rfind at position 0 is a prefix test: the message must start with "imgtool: " and then
        // the reason.
        EXPECT_EQ(r.err.rfind("imgtool: " + c.says, 0), 0u) << r.err;
        // The reason is given in words, with no numeric status.
        EXPECT_EQ(r.err.find("status"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A key file under the wrong serial number decrypts to no key: said so.
    RunResult made = run_imgtool({"keyfile", dir.file("key.enc"), "--serial", "Q9D000000123", "--create", kProdPub});
    ASSERT_EQ(made.status, 0) << made.err;
    // The same file read with a different serial gives no key, and verify says so.
    RunResult wrong = run_imgtool({"keyfile", dir.file("key.enc"), "--serial", "Q9D000000999"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("that is not a public key the boot manager can use (the text is no PEM public key)"),
              std::string::npos)
        << wrong.err;
    // --create with a private key is refused and writes no key file.
    RunResult private_create =
        run_imgtool({"keyfile", dir.file("key2.enc"), "--serial", "Q9D000000123", "--create", kProd});
    EXPECT_EQ(private_create.status, 1);
    EXPECT_NE(private_create.err.find("is a private key: give its public half"), std::string::npos);
    EXPECT_TRUE(read_file_bytes(dir.file("key2.enc")).empty());
}

// The test keys are RSA-2048 with exponent 65537, in the 451-character PEM
// form the key store holds, and each private key matches its public key.
TEST(TestKeys, FormAndPairs) {
    // The toolkit is initialised before the key conversion and verification calls below use it.
    CRYPTO_init();
    for (const auto& [priv, pub] : {std::pair{kProd, kProdPub}, std::pair{kDev, kDevPub}}) {
        std::vector<uint8_t> text = read_file_bytes(pub);
        // 451 follows from the standard form: a 294-byte DER key gives 392 base64 characters in
        // six 64-character lines and one of 8, which is 399 characters with newlines; add the
        // 27-character header line and the 25-character footer line.
        ASSERT_EQ(text.size(), 451u) << pub;
        std::string s(text.begin(), text.end());
        EXPECT_EQ(s.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
        // The footer's 24 characters plus its newline make 25.
        EXPECT_EQ(s.substr(s.size() - 25), "-----END PUBLIC KEY-----\n");
        AsymmetricKey key{0, nullptr};
        // A return of 0 means the PEM text converted into an RSA key.
        ASSERT_EQ(CA_MGMT_convertPublicKey(text.data(), static_cast<uint32_t>(text.size()), &key), 0) << pub;
        EXPECT_EQ(VLONG_bitLength(key.rsa->n), 2048u);
        // 65537 is 2^16 + 1, so it is 17 bits long.
        EXPECT_EQ(VLONG_bitLength(key.rsa->e), 17u);
        KEY_release(&key);

        std::vector<uint8_t> payload = bytes_of("a payload to sign");
        std::vector<uint8_t> signature;
        std::string error;
        // Signs with the private key file; error is filled on failure.
        ASSERT_TRUE(image_sign_payload(payload, priv, &signature, &error)) << error;
        // 32 bytes is the size of a SHA-256 digest.
        uint8_t digest[32];
        uint32_t length = 0;
        ASSERT_EQ(IMGSIGN_computeSHA256(payload.data(), payload.size(), digest, &length), 0);
        // The verifier takes the digest, not the payload, along with the public PEM text, and
        // returns 0 when the signature matches.
        EXPECT_EQ(IMGSIGN_verifySignature(digest, length, signature.data(), static_cast<uint32_t>(signature.size()),
                                          text.data(), static_cast<uint32_t>(text.size())),
                  0)
            << priv;
    }
}

}  // namespace
