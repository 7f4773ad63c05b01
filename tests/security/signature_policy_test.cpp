// Signature policy: the verdict on each kind of component under every
// combination of low security mode and root file system in flash, the
// operator's answer where asked, the developer-images answer settled once
// per run, and components whose header records are malformed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "image/image_format.h"
#include "process/boot_env.h"
#include "security/keystore.h"
#include "security/lowsec.h"
#include "security/signature.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"
#include "tools/image_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeys = TEST_KEYS_DIR;
const std::string kProd = kKeys + "/production_key.pem";
const std::string kDev = kKeys + "/development_key.pem";

// Components made by imgtool, as the firmware team makes them.
class Fixtures {
public:
    // The files are made in a directory of the constructor's own: the
    // fixtures live for the whole process, their directory only this long.
    Fixtures() {
        TempDir dir;
        std::string payload_file = dir.file("payload.bin");
        Bytes payload(3000);
        for (size_t i = 0; i < payload.size(); i++) {
            payload[i] = static_cast<uint8_t>(i * 31 + 7);
        }
        write_file_bytes(payload_file, payload);
        const std::string kernel = "type=kernel,id=1.2.3.4,";
        const std::string rfs = "type=rfs,id=2.0.0.1,";
        const std::string with = ",payload=" + payload_file;
        make(dir, "production", kernel + "hdr=3,sign=" + kProd + with);
        make(dir, "development", kernel + "hdr=3,sign=" + kDev + with);
        make(dir, "unsigned v3", kernel + "hdr=3" + with);
        make(dir, "version 1", kernel + "hdr=1" + with);
        make(dir, "version 2", kernel + "hdr=2" + with);
        make(dir, "production then development", kernel + "hdr=3,sign=" + kProd + ",sign=" + kDev + with);
        make(dir, "record length 2", kernel + "hdr=3,rawrecord=00030002,sign=" + kProd + with);
        make(dir, "rfs production", rfs + "hdr=3,sign=" + kProd + with);
        make(dir, "rfs development", rfs + "hdr=3,sign=" + kDev + with);
        make(dir, "rfs version 1", rfs + "hdr=1" + with);
        make(dir, "rfs version 2", rfs + "hdr=2" + with);
        make(dir, "rfs unsigned v3", rfs + "hdr=3" + with);
        // Signed with the production key, then one payload byte changed
        // (CRC made good again): no key verifies it.
        Bytes tampered = components["production"];
        if (!tampered.empty()) {
            tampered.back() ^= 0x01;
            image_update_crc(tampered);
        }
        components["tampered"] = tampered;
    }
    const Bytes& operator[](const std::string& name) const { return components.at(name); }
    std::string error;

private:
    void make(const TempDir& dir, const std::string& name, const std::string& recipe) {
        RunResult r = run_imgtool({"create", dir.file("c.img"), recipe});
        if (r.status != 0) {
            error += name + ": " + r.err;
        }
        components[name] = read_file_bytes(dir.file("c.img"));
    }
    std::map<std::string, Bytes> components;
};

// The fixtures are signed with the test keys' private halves: they judge
// only a boot manager that has the test keys built in (the default).
bool test_keys_built_in() {
    auto same = [](const std::string& file, const char* builtin) {
        Bytes text = read_file_bytes(file);
        return std::string(text.begin(), text.end()) == std::string(builtin, BUILTIN_KEY_LENGTH);
    };
    return same(kKeys + "/production_key.pub.pem", BUILTIN_PRODUCTION_KEY) &&
           same(kKeys + "/development_key.pub.pem", BUILTIN_DEVELOPMENT_KEY);
}

const Fixtures& fixtures() {
    static const Fixtures* f = new Fixtures;
    return *f;
}

enum class Low { off, marker, override_on };
enum class Rfs { production, missing, development, version1 };

const char* name_of(Low l) {
    switch (l) {
    case Low::off: return "low security off";
    case Low::marker: return "/tmp/lowsec";
    case Low::override_on: return "lowsec=authorised";
    }
    return "";
}
const char* name_of(Rfs r) {
    switch (r) {
    case Rfs::production: return "rfs production-signed";
    case Rfs::missing: return "no /dev/mtd-rfs";
    case Rfs::development: return "rfs development-signed";
    case Rfs::version1: return "rfs version 1";
    }
    return "";
}

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_keys_built_in()) {
            GTEST_SKIP() << "the boot manager is built with keys other than test-keys/";
        }
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_EQ(fixtures().error, "");
        CRYPTO_init();
        unit_open_devices();
        developer_images_reset();
        saved_stdin = dup(0);
    }
    void TearDown() override {
        if (saved_stdin < 0) {
            return;  // skipped
        }
        dup2(saved_stdin, 0);
        close(saved_stdin);
        unit_close_devices();
        boot_flags = BootFlags{};
        developer_images_reset();
    }

    void set_low(Low low) {
        boot_flags.lowsec = low == Low::override_on ? 1 : 0;
        set_low_security_mode(low == Low::marker ? 1 : 0);
    }
    void set_rfs(Rfs rfs) {
        static const char* names[] = {"rfs production", nullptr, "rfs development", "rfs version 1"};
        unlink(board.host_path(ROOT_FILESYSTEM_DEVICE).c_str());
        if (names[static_cast<int>(rfs)] != nullptr) {
            put_rfs(fixtures()[names[static_cast<int>(rfs)]]);
        }
    }
    void put_rfs(const Bytes& component) {
        ASSERT_TRUE(board_write_file(board.root(), ROOT_FILESYSTEM_DEVICE, component));
    }
    // The console holds one key for the operator; *answered says whether it
    // was read.
    void console_key(char key) {
        std::string path = board.host_path("/tmp/console-input");
        ASSERT_TRUE(write_file_bytes(path, Bytes{static_cast<uint8_t>(key)}));
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        dup2(fd, 0);
        close(fd);
    }
    bool key_was_read() { return lseek(0, 0, SEEK_CUR) == 1; }

    int verify(const Bytes& component, std::string* out) {
        return unit_capture_stdout(out, [&] { return verify_image_signature(component); });
    }
    // The same component judged as the installer judges one it does not
    // hold: its header, and the payload's digest taken in pieces.
    int verify_streamed(const Bytes& component, std::string* out) {
        const uint32_t hl = parse_image_header(component.data()).header_length;
        PayloadDigest digest;
        IMGSIGN_SHA256Stream stream;
        IMGSIGN_beginSHA256(&stream);
        for (size_t at = hl; at < component.size(); at += 1000) {
            IMGSIGN_updateSHA256(&stream, component.data() + at, std::min<size_t>(1000, component.size() - at));
        }
        digest.status = IMGSIGN_finishSHA256(&stream, digest.bytes, &digest.length);
        return unit_capture_stdout(out, [&] {
            return verify_streamed_image_signature(std::span<const uint8_t>(component.data(), hl), component.size(),
                                                   digest);
        });
    }

    TempBoard board;
    int saved_stdin = -1;
};

constexpr const char* kVerified = " Image signature verified. ";
constexpr const char* kRejected = " Image rejected. ";
constexpr const char* kNoteDeveloper = "\nNOTE - developer images operational. Checking developer keys....\n";
constexpr const char* kNoteLow = "\nNOTE - low security mode is operational. Checking developer keys....\n";
constexpr const char* kAllFailed =
    "\nWARNING: All checks failed but you are running developer images and are in low security mode\n";
constexpr const char* kUnsignedWarning =
    "\nWARNING: Image is unsigned but you are running developer images and are in low security mode\n";
constexpr const char* kAsk = "Install image anyway? y/N? ";
constexpr const char* kNoSignature = " Image rejected as it has no signature\n";
constexpr const char* kOverrideNote = "NOTE: Uboot low security mode override enabled\n";

// {O} in an expected text stands for the override's NOTE line: printed with
// lowsec=authorised, absent with the marker.
std::string expand(const std::string& text, Low low) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "{O}") == 0) {
            out += low == Low::override_on ? kOverrideNote : "";
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string s(std::initializer_list<const char*> parts) {
    std::string all;
    for (const char* p : parts) {
        all += p;
    }
    return all;
}

// Low security "on" rows run with the marker and with the override; the
// root file system groups run with each of their members.
enum class LowRow { off, on };
enum class RfsRow { any, production_or_missing, developer };  // developer: development-signed or version 1

struct PolicyRow {
    const char* component;
    LowRow low;
    RfsRow rfs;
    char answer;  // the key at the console; 0 when no question may be asked
    std::string text;
    int verdict;
};

const std::string kMalformedLine =
    " Image rejected: malformed header of kernel component 1.2.3.4: header record at offset 24 has length 2 "
    "(below 4)\n";

std::vector<PolicyRow> policy_rows() {
    std::vector<PolicyRow> rows = {
        {"production", LowRow::off, RfsRow::any, 0, kVerified, 1},
        {"production", LowRow::on, RfsRow::any, 0, s({"{O}", kVerified}), 1},
        {"tampered", LowRow::off, RfsRow::production_or_missing, 0, kRejected, 0},
        {"tampered", LowRow::off, RfsRow::developer, 0, s({kNoteDeveloper, kRejected}), 0},
        {"tampered", LowRow::on, RfsRow::production_or_missing, 0, s({"{O}", kNoteLow, kRejected}), 0},
        {"tampered", LowRow::on, RfsRow::developer, 'y', s({"{O}", kNoteDeveloper, kAllFailed, kAsk, "y\n", kVerified}), 1},
        {"tampered", LowRow::on, RfsRow::developer, 'Y', s({"{O}", kNoteDeveloper, kAllFailed, kAsk, "Y\n", kVerified}), 1},
        {"tampered", LowRow::on, RfsRow::developer, 'n', s({"{O}", kNoteDeveloper, kAllFailed, kAsk, "n\n", kRejected}), 0},
        {"tampered", LowRow::on, RfsRow::developer, 'x', s({"{O}", kNoteDeveloper, kAllFailed, kAsk, "x\n", kRejected}), 0},
        {"record length 2", LowRow::off, RfsRow::any, 0, kMalformedLine, 0},
        {"record length 2", LowRow::on, RfsRow::any, 0, "{O}" + kMalformedLine, 0},
    };
    // Judged by the development key; with two records, by the last one.
    for (const char* c : {"development", "production then development"}) {
        rows.push_back({c, LowRow::off, RfsRow::production_or_missing, 0, kRejected, 0});
        rows.push_back({c, LowRow::off, RfsRow::developer, 0, s({kNoteDeveloper, kVerified}), 1});
        rows.push_back({c, LowRow::on, RfsRow::production_or_missing, 0, s({"{O}", kNoteLow, kVerified}), 1});
        rows.push_back({c, LowRow::on, RfsRow::developer, 0, s({"{O}", kNoteDeveloper, kVerified}), 1});
    }
    // No signature: low security mode is asked once more for the question.
    for (const char* c : {"unsigned v3", "version 1", "version 2"}) {
        rows.push_back({c, LowRow::off, RfsRow::any, 0, kNoSignature, 0});
        rows.push_back({c, LowRow::on, RfsRow::production_or_missing, 0, s({"{O}{O}", kNoSignature}), 0});
        rows.push_back({c, LowRow::on, RfsRow::developer, 'y', s({"{O}{O}", kUnsignedWarning, kAsk, "y\n"}), 1});
        rows.push_back({c, LowRow::on, RfsRow::developer, 'n', s({"{O}{O}", kUnsignedWarning, kAsk, "n\n"}), 0});
    }
    return rows;
}

std::vector<Low> lows_of(LowRow l) {
    return l == LowRow::off ? std::vector<Low>{Low::off} : std::vector<Low>{Low::marker, Low::override_on};
}
std::vector<Rfs> rfses_of(RfsRow r) {
    switch (r) {
    case RfsRow::any: return {Rfs::production, Rfs::missing, Rfs::development, Rfs::version1};
    case RfsRow::production_or_missing: return {Rfs::production, Rfs::missing};
    case RfsRow::developer: return {Rfs::development, Rfs::version1};
    }
    return {};
}

TEST_F(PolicyTest, VerdictForEveryComponentLowSecurityModeAndRootFileSystem) {
    // Every component kind meets every low security state and root file
    // system once (the table's groups cover them all).
    std::map<std::string, int> combinations;
    for (const PolicyRow& row : policy_rows()) {
        for (Low low : lows_of(row.low)) {
            for (Rfs rfs : rfses_of(row.rfs)) {
                SCOPED_TRACE(std::string(row.component) + ", " + name_of(low) + ", " + name_of(rfs) +
                             (row.answer != 0 ? std::string(", answer ") + row.answer : std::string()));
                set_low(low);
                set_rfs(rfs);
                developer_images_reset();
                console_key(row.answer != 0 ? row.answer : 'y');
                std::string out;
                EXPECT_EQ(verify(fixtures()[row.component], &out), row.verdict);
                EXPECT_EQ(out, expand(row.text, low));
                EXPECT_EQ(key_was_read(), row.answer != 0);
                // The same verdict from the header and a streamed digest.
                developer_images_reset();
                console_key(row.answer != 0 ? row.answer : 'y');
                EXPECT_EQ(verify_streamed(fixtures()[row.component], &out), row.verdict);
                EXPECT_EQ(out, expand(row.text, low));
                EXPECT_EQ(key_was_read(), row.answer != 0);
                if (row.answer == 0 || row.answer == 'y') {
                    combinations[std::string(row.component) + name_of(low) + name_of(rfs)]++;
                }
            }
        }
    }
    EXPECT_EQ(combinations.size(), 8u * 3 * 4);
    for (const auto& [what, count] : combinations) {
        EXPECT_EQ(count, 1) << what;
    }
}

TEST_F(PolicyTest, DeveloperImagesAreSettledOncePerRun) {
    set_rfs(Rfs::development);
    EXPECT_EQ(developer_images_operational(), 1);
    // A root file system installed later in the run changes nothing.
    set_rfs(Rfs::production);
    EXPECT_EQ(developer_images_operational(), 1);
    developer_images_reset();
    EXPECT_EQ(developer_images_operational(), 0);
    set_rfs(Rfs::development);
    EXPECT_EQ(developer_images_operational(), 0);
}

TEST_F(PolicyTest, DeveloperImagesAreNotRememberedAfterAnEarlyStop) {
    const Bytes& signed_rfs = fixtures()["rfs production"];
    Bytes huge_length = signed_rfs;
    be32_put(huge_length.data() + 4, 0xFFFFFFF0u);
    struct {
        const char* what;
        Bytes device;  // the whole of /dev/mtd-rfs; empty: no device
        const char* output;
    } early[] = {
        {"no device", {}, ""},
        {"no signature record", fixtures()["rfs unsigned v3"], ""},
        {"malformed header", fixtures()["record length 2"],
         "NOTE - root file system in /dev/mtd-rfs has a malformed header: header record at offset 24 has length 2 "
         "(below 4)\n"},
        {"device ends inside the component", Bytes(signed_rfs.begin(), signed_rfs.begin() + 1000), ""},
        {"length beyond the device", huge_length, ""},
        {"fewer than 24 bytes", Bytes(signed_rfs.begin(), signed_rfs.begin() + 23), ""},
    };
    for (const auto& e : early) {
        SCOPED_TRACE(e.what);
        developer_images_reset();
        // The device as it is, without the erased rest of a partition.
        unlink(board.host_path(ROOT_FILESYSTEM_DEVICE).c_str());
        if (!e.device.empty()) {
            put_rfs(e.device);
        }
        std::string out;
        EXPECT_EQ(unit_capture_stdout(&out, [] { return developer_images_operational(); }), 0);
        EXPECT_EQ(out, e.output);
        set_rfs(Rfs::version1);
        EXPECT_EQ(developer_images_operational(), 1);
    }
}

TEST_F(PolicyTest, AProductionSignedComponentDoesNotSettleDeveloperImages) {
    set_rfs(Rfs::development);
    std::string out;
    EXPECT_EQ(verify(fixtures()["production"], &out), 1);
    set_rfs(Rfs::production);
    EXPECT_EQ(developer_images_operational(), 0);
}

// What a power cut can leave in /dev/mtd-rfs while a root file system is
// written: the partition erased (cut at its erase), or the new header
// landed over erased flash (cut at a later write). Neither is a developer
// image: production keys only, unless low security mode admits the
// development key. A whole version-1 or version-2 root file system is a
// developer image, as is one signed with the development key.
TEST_F(PolicyTest, AnErasedOrTornRootFileSystemIsNotADeveloperImage) {
    const Bytes& v1 = fixtures()["rfs version 1"];
    const size_t erased_size = 64 * 1024;
    Bytes torn_v1(erased_size, 0xFF);
    std::copy(v1.begin(), v1.begin() + 1024, torn_v1.begin());
    Bytes torn_v3(erased_size, 0xFF);
    const Bytes& v3 = fixtures()["rfs production"];
    std::copy(v3.begin(), v3.begin() + 12, torn_v3.begin());  // crc, len and magic landed, "HDR3" not yet
    enum Verdict { production_only, developer };
    struct {
        const char* state;
        Bytes device;
        Verdict verdict;
    } states[] = {
        {"erased", Bytes(erased_size, 0xFF), production_only},
        {"version 1 header over erased flash", torn_v1, production_only},
        {"version 3 header cut before its marker", torn_v3, production_only},
        {"version 1", v1, developer},
        {"version 2", fixtures()["rfs version 2"], developer},
        {"version 3, production-signed", v3, production_only},
        {"version 3, development-signed", fixtures()["rfs development"], developer},
    };
    for (const auto& st : states) {
        for (const char* key : {"production", "development"}) {
            for (Low low : {Low::off, Low::marker}) {
                SCOPED_TRACE(std::string(st.state) + ", " + key + "-signed, " + name_of(low));
                set_low(low);
                put_rfs(st.device);
                developer_images_reset();
                std::string expected;
                int verdict = 1;
                if (std::string(key) == "production") {
                    expected = kVerified;
                } else if (st.verdict == developer) {
                    expected = s({kNoteDeveloper, kVerified});
                } else if (low == Low::marker) {
                    expected = s({kNoteLow, kVerified});
                } else {
                    expected = kRejected;
                    verdict = 0;
                }
                std::string out;
                EXPECT_EQ(verify(fixtures()[key], &out), verdict);
                EXPECT_EQ(out, expected);
                EXPECT_EQ(developer_images_operational(), st.verdict == developer ? 1 : 0);
            }
        }
    }
}

TEST_F(PolicyTest, KeyFilesFromAnotherUnitRejectEverySignature) {
    // /user copied from another switch: the files decrypt to meaningless
    // text under this unit's serial number.
    const char other[] = "Q9D000000999";
    std::span<const uint8_t> serial(reinterpret_cast<const uint8_t*>(other), KEY_SERIAL_SIZE);
    for (auto [path, key] : {std::pair{PRODUCTION_KEY_PATH, BUILTIN_PRODUCTION_KEY},
                             std::pair{DEVELOPMENT_KEY_PATH, BUILTIN_DEVELOPMENT_KEY}}) {
        std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(key), BUILTIN_KEY_SIZE);
        ASSERT_EQ(write_encrypted_file(text, path, serial), 1);
    }
    set_low(Low::marker);
    set_rfs(Rfs::development);
    std::string out;
    EXPECT_EQ(verify(fixtures()["production"], &out), 0);
    EXPECT_EQ(out, s({kNoteLow, kRejected}));
    EXPECT_EQ(verify(fixtures()["development"], &out), 0);
}

TEST(BlankSerialPolicy, EveryKeyLoadWarnsAndUsesTheBuiltInKey) {
    if (!test_keys_built_in()) {
        GTEST_SKIP() << "the boot manager is built with keys other than test-keys/";
    }
    BoardOptions options;
    options.serial.fill(0);
    TempBoard board(options);
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_EQ(fixtures().error, "");
    CRYPTO_init();
    unit_open_devices();
    developer_images_reset();
    unlink(board.host_path(ROOT_FILESYSTEM_DEVICE).c_str());
    set_low_security_mode(1);
    const std::string warning = "WARNING: Serial # not set on this unit. Built in keys must be used\n";
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return verify_image_signature(fixtures()["production"]); }), 1);
    EXPECT_EQ(out, warning + kVerified);
    EXPECT_EQ(unit_capture_stdout(&out, [] { return verify_image_signature(fixtures()["development"]); }), 1);
    EXPECT_EQ(out, warning + kNoteLow + warning + kVerified);
    EXPECT_FALSE(board.exists(PRODUCTION_KEY_PATH));
    EXPECT_FALSE(board.exists(DEVELOPMENT_KEY_PATH));
    set_low_security_mode(0);
    unit_close_devices();
}

// Header records that no well-formed image has: the walk stops at them and
// the component is rejected, whatever the mode.
TEST_F(PolicyTest, MalformedHeaderRecordsRejectTheComponent) {
    auto built = [](const std::string& raw_records, bool signed_too = false) {
        ComponentRecipe r;
        r.type = IMAGE_TYPE_DFT;
        r.header_version = 3;
        r.id = 0x05060708;
        r.payload = Bytes(100, 0x5A);
        for (size_t i = 0; i + 1 < raw_records.size(); i += 2) {
            r.records.push_back(static_cast<uint8_t>(std::stoi(raw_records.substr(i, 2), nullptr, 16)));
        }
        if (signed_too) {
            Bytes sig(256, 0x01);
            Bytes body = {0x01, 0x00};
            body.insert(body.end(), sig.begin(), sig.end());
            Bytes rec = image_header_record(HDR_REC_SIGNATURE, body);
            r.records.insert(r.records.begin(), rec.begin(), rec.end());
        }
        return image_component(r);
    };
    auto with_header_length = [](Bytes c, uint16_t hl) {
        be16_put(c.data() + 22, hl);
        return c;
    };
    const Bytes plain = built("");  // 24-byte header, 100-byte payload: 124 bytes
    Bytes v3_head(plain.begin(), plain.begin() + 22);
    struct {
        const char* what;
        Bytes component;
        size_t given;  // bytes handed over; 0: all
        std::string fault;
    } cases[] = {
        {"record length 0", built("00030000"), 0, "header record at offset 24 has length 0 (below 4)"},
        {"record length 3", built("00040003"), 0, "header record at offset 24 has length 3 (below 4)"},
        {"record past the header", built("00040010"), 0,
         "header record at offset 24 (length 16) runs past header length 28"},
        {"signature record past the header", built("0003ffff0100"), 0,
         "header record at offset 24 (length 65535) runs past header length 30"},
        {"half a record at the end", built("0000"), 0, "header record at offset 24 runs past header length 26"},
        {"signature past its record", built("0003000801000000"), 0,
         "signature record at offset 24 (length 8) is too short for its signature"},
        {"signature record without a length", built("00030004"), 0,
         "signature record at offset 24 (length 4) is too short for its signature"},
        {"bad record after a good signature", built("00000002", true), 0,
         "header record at offset 286 has length 2 (below 4)"},
        {"header length above len + 16", with_header_length(plain, 125), 0, "header length 125 is outside 24..124"},
        {"header length below 24", with_header_length(plain, 20), 0, "header length 20 is outside 24..124"},
        {"fewer bytes than len + 16", plain, 123, "its length 124 runs past the 123 bytes given"},
        {"header cut short", v3_head, 0, "its version-3 header is cut short at 22 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.component.empty());
        for (Low low : {Low::off, Low::marker}) {
            set_low(low);
            set_rfs(Rfs::version1);
            developer_images_reset();
            console_key('y');
            std::span<const uint8_t> given(c.component.data(), c.given != 0 ? c.given : c.component.size());
            std::string out;
            EXPECT_EQ(unit_capture_stdout(&out, [&] { return verify_image_signature(given); }), 0);
            EXPECT_EQ(out, " Image rejected: malformed header of dft component 5.6.7.8: " + c.fault + "\n");
            EXPECT_FALSE(key_was_read());
            // Judged from its header (where the header lies inside the
            // component): the same line.
            const uint32_t hl = c.component.size() >= 24 ? be16_get(c.component.data() + 22) : 0;
            if (c.given == 0 && hl >= 24 && hl <= c.component.size()) {
                EXPECT_EQ(verify_streamed(c.component, &out), 0);
                EXPECT_EQ(out, " Image rejected: malformed header of dft component 5.6.7.8: " + c.fault + "\n");
            }
        }
    }
    // Lengths the walk never yields, handed over anyway: a header span that
    // is not the header length, or longer than the component.
    set_low(Low::off);
    const Bytes good = built("");
    std::string out;
    PayloadDigest digest;
    EXPECT_EQ(unit_capture_stdout(&out, [&] {
                  return verify_streamed_image_signature(std::span<const uint8_t>(good.data(), 22), good.size(), digest);
              }),
              0);
    EXPECT_EQ(out, " Image rejected: malformed header of dft component 5.6.7.8: its version-3 header is cut short at "
                   "22 bytes\n");
    EXPECT_EQ(unit_capture_stdout(&out, [&] {
                  return verify_streamed_image_signature(std::span<const uint8_t>(good.data(), 24), 20, digest);
              }),
              0);
    EXPECT_EQ(out, " Image rejected: malformed header of dft component 5.6.7.8: header length 24 is outside 24..20\n");
}

// A digest that could not be computed while the payload streamed: the
// message of a failed hash, nothing else; a component that needs no digest
// does not look at it.
TEST_F(PolicyTest, StreamedDigestFailureIsAHashFailure) {
    set_low(Low::off);
    set_rfs(Rfs::production);
    PayloadDigest failed;
    failed.status = ERR_NULL_POINTER;
    auto judge = [&](const Bytes& c, std::string* out) {
        const uint32_t hl = parse_image_header(c.data()).header_length;
        return unit_capture_stdout(out, [&] {
            return verify_streamed_image_signature(std::span<const uint8_t>(c.data(), hl), c.size(), failed);
        });
    };
    std::string out;
    EXPECT_EQ(judge(fixtures()["production"], &out), 0);
    EXPECT_EQ(out, "HASH calculation for signed image failed: rc = -6001 \n");
    EXPECT_EQ(judge(fixtures()["unsigned v3"], &out), 0);
    EXPECT_EQ(out, kNoSignature);
    EXPECT_TRUE(streamed_signature_wanted(std::span<const uint8_t>(
        fixtures()["production"].data(), parse_image_header(fixtures()["production"].data()).header_length)));
    EXPECT_FALSE(streamed_signature_wanted(std::span<const uint8_t>(
        fixtures()["unsigned v3"].data(), parse_image_header(fixtures()["unsigned v3"].data()).header_length)));
    EXPECT_FALSE(streamed_signature_wanted(std::span<const uint8_t>(fixtures()["version 1"].data(), 16)));
}

}  // namespace
