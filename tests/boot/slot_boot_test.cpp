// Finding the bootable component of an image, the slot attempts that hand
// back to the caller (no component, CRC mismatch, malformed lengths), and the
// env-setup pairs of the Application OS archive.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/i2c.h"
#include "boot/slot_boot.h"
#include "image/image_format.h"
#include "launch/launch.h"
#include "launch/rescue_boot.h"
#include "process/boot_env.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"
#include "tools/image_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes payload(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return b;
}

Bytes component(uint32_t type, int version, size_t payload_length, uint32_t header_length = 0) {
    ComponentRecipe layout;
    layout.type = type;
    layout.header_version = version;
    layout.id = 0x01020304;
    layout.payload = payload(payload_length, static_cast<uint8_t>(type >> 24));
    layout.header_length = header_length;
    // Empty when the builder refuses; the tests' offsets and sizes then fail.
    return image_component(layout);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes with_be32(Bytes b, size_t offset, uint32_t v) {
    be32_put(b.data() + offset, v);
    return b;
}

Bytes with_be16(Bytes b, size_t offset, uint16_t v) {
    be16_put(b.data() + offset, v);
    return b;
}

// An image as an open stream, the way the slot boot reads a slot file.
struct ImageStream {
    explicit ImageStream(const Bytes& bytes) : f(tmpfile()) {
        if (f != nullptr && !bytes.empty()) {
            fwrite(bytes.data(), 1, bytes.size(), f);
        }
        if (f != nullptr) {
            rewind(f);
        }
    }
    ~ImageStream() {
        if (f != nullptr) {
            fclose(f);
        }
    }
    FILE* f;
};

const Bytes kKernel = component(IMAGE_TYPE_KERNEL, 1, 100);
const Bytes kApp = component(IMAGE_TYPE_APPLICATION, 1, 50);

TEST(FindOsComponent, SkipsOtherComponentsByTheirTotalLength) {
    struct {
        const char* name;
        Bytes image;
        size_t offset;  // where the bootable component starts
        uint32_t type;
        uint32_t version;
    } cases[] = {
        {"application alone", kApp, 0, IMAGE_TYPE_APPLICATION, 1},
        {"kernel then application", concat({kKernel, kApp}), kKernel.size(), IMAGE_TYPE_APPLICATION, 1},
        {"v2 and v3 kernels then diagnostics",
         concat({component(IMAGE_TYPE_KERNEL, 2, 70, 40), component(IMAGE_TYPE_RFS, 3, 30, 48),
                 component(IMAGE_TYPE_DIAGS, 1, 10)}),
         110 + 78, IMAGE_TYPE_DIAGS, 1},
        {"v2 application: bit 31 cleared", concat({kKernel, component(IMAGE_TYPE_APPLICATION, 2, 20)}), kKernel.size(),
         IMAGE_TYPE_APPLICATION, 2},
        {"16-byte kernel with len 0", concat({component(IMAGE_TYPE_KERNEL, 1, 0), kApp}), 16, IMAGE_TYPE_APPLICATION, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageStream s(c.image);
        ParsedHeader parsed{};
        uint8_t header16[16] = {0};
        uint32_t last = 0;
        ASSERT_EQ(find_os_component(s.f, &parsed, header16, &last), 1);
        EXPECT_EQ(static_cast<size_t>(ftello(s.f)), c.offset);
        EXPECT_EQ(parsed.magic, c.type);
        EXPECT_EQ(last, c.type);
        EXPECT_EQ(parsed.version, c.version);
        EXPECT_TRUE(std::equal(header16, header16 + 16, c.image.begin() + c.offset));
    }
}

TEST(FindOsComponent, VersionThreeLengths) {
    // len 1000 with a 64-byte header: payload 952 bytes at 64, 1016 in all.
    const Bytes app = component(IMAGE_TYPE_APPLICATION, 3, 952, 64);
    ASSERT_EQ(be32_get(app.data() + 4), 1000u);
    ASSERT_EQ(app.size(), 1016u);
    ImageStream s(concat({kKernel, app}));
    ParsedHeader parsed{};
    uint8_t header16[16];
    ASSERT_EQ(find_os_component(s.f, &parsed, header16), 1);
    EXPECT_EQ(parsed.version, 3u);
    EXPECT_EQ(parsed.header_length, 64u);
    EXPECT_EQ(parsed.payload_length, 952u);
    EXPECT_EQ(parsed_header_total(parsed), 1016u);
}

// Images without a reachable Application or Diagnostics component end the
// walk with 0: no hang on a length that does not advance, no read beyond the
// file on one that jumps past it.
TEST(FindOsComponent, NoComponent) {
    const uint32_t other_switch_type = 0x01585958;  // type 1 with another tag
    struct {
        const char* name;
        Bytes image;
        uint32_t last_magic;
    } cases[] = {
        {"empty file", {}, 0},
        {"23 bytes", Bytes(kApp.begin(), kApp.begin() + 23), 0},
        {"kernel only", kKernel, IMAGE_TYPE_KERNEL},
        {"another switch type", component(other_switch_type, 1, 40), other_switch_type},
        {"fewer than 24 bytes after the kernel", concat({kKernel, Bytes(kApp.begin(), kApp.begin() + 20)}),
         IMAGE_TYPE_KERNEL},
        {"huge len jumps past the end", concat({with_be32(kKernel, 4, 0xFFFFFF00u), kApp}), IMAGE_TYPE_KERNEL},
        {"v2 header length 0, len 0",
         concat({with_be32(with_be16(component(IMAGE_TYPE_KERNEL, 2, 8, 24), 18, 0), 4, 0), kApp}), IMAGE_TYPE_KERNEL},
        {"v3 header length 0",
         concat({with_be16(component(IMAGE_TYPE_KERNEL, 3, 8), 22, 0), kApp}), IMAGE_TYPE_KERNEL},
        {"v3 header longer than len + 16",
         concat({with_be16(component(IMAGE_TYPE_KERNEL, 3, 8), 22, 200), kApp}), IMAGE_TYPE_KERNEL},
        {"v3 len wraps the total", concat({with_be32(component(IMAGE_TYPE_KERNEL, 3, 8), 4, 0xFFFFFFF8u), kApp}),
         IMAGE_TYPE_KERNEL},
        {"all zero bytes", Bytes(4096, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageStream s(c.image);
        ParsedHeader parsed{};
        uint8_t header16[16] = {0};
        uint32_t last = 0xDEADBEEF;
        EXPECT_EQ(find_os_component(s.f, &parsed, header16, &last), 0);
        EXPECT_EQ(last, c.last_magic);
    }
}

TEST(ImageCrcMismatch, ComparesTheCrcFromByteFour) {
    const Bytes app = component(IMAGE_TYPE_APPLICATION, 1, 50);
    const uint32_t crc = be32_get(app.data());
    EXPECT_EQ(image_crc_mismatch(app.data() + 4, static_cast<uint32_t>(app.size() - 4), crc), 0);
    EXPECT_NE(image_crc_mismatch(app.data() + 4, static_cast<uint32_t>(app.size() - 4), crc ^ 1), 0);
    EXPECT_NE(image_crc_mismatch(app.data() + 4, static_cast<uint32_t>(app.size() - 5), crc), 0);
}

// Slot attempts that end in "return 0" on the first attempt: the caller then
// tries the other slot. Nothing is recorded as booted.
class SlotBootTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        unit_open_devices();
        boot_flags = BootFlags{};
        trying_other_slot = 0;
    }
    void TearDown() override { unit_close_devices(); }

    TempBoard board;
};

TEST_F(SlotBootTest, UnusableSlotReturnsToTheCaller) {
    const Bytes good = component(IMAGE_TYPE_APPLICATION, 1, 300);
    Bytes flipped = good;
    flipped[200] ^= 0x01;
    Bytes large_flipped = component(IMAGE_TYPE_APPLICATION, 3, 600 * 1024);
    large_flipped[large_flipped.size() - 1] ^= 0x01;
    const char* const crc_failed = "Image1 CRC failed, trying Image2 now.\n";
    const char* const no_component_empty =
        "Image has invalid header 0x0. (0x6513944)\nImage1 has invalid header... trying Image2.\n";
    struct {
        const char* name;
        Bytes image;
        std::string message;
    } cases[] = {
        {"CRC mismatch", concat({kKernel, flipped}), crc_failed},
        {"CRC mismatch in the last piece of a large component", large_flipped, crc_failed},
        {"truncated component", Bytes(good.begin(), good.end() - 10), crc_failed},
        {"huge length", with_be32(good, 4, 0xFFFFFFE0u), crc_failed},
        {"v3 header longer than the component", with_be16(component(IMAGE_TYPE_APPLICATION, 3, 100), 22, 500),
         crc_failed},
        {"v2 header length 0", with_be16(component(IMAGE_TYPE_APPLICATION, 2, 100), 18, 0), crc_failed},
        {"kernel only", kKernel,
         "Image has invalid header 0x3513944. (0x6513944)\nImage1 has invalid header... trying Image2.\n"},
        {"empty file", {}, no_component_empty},
        {"shorter than 24 bytes", Bytes(good.begin(), good.begin() + 16), no_component_empty},
    };
    const Bytes booted_before = board_eeprom_read(board.root(), EEPROM_BOOTED_SOURCE, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file_bytes(board.host_path("/user/images/image1"), c.image));
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_image_slot(1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(board_eeprom_read(board.root(), EEPROM_BOOTED_SOURCE, 1), booted_before);
        // What a failed component streamed into the archive is removed.
        if (c.message == crc_failed) {
            EXPECT_FALSE(board.exists("/tmp/vexosimage.tar.gz"));
        }
    }
}

// Slot 1 missing and slot 2 bad: the attempt moves to slot 2 and reports
// slot 2's failure with slot 1 as the next try.
TEST_F(SlotBootTest, MissingSlotFileOpensTheOther) {
    Bytes bad = component(IMAGE_TYPE_APPLICATION, 1, 300);
    bad[100] ^= 0x80;
    ASSERT_TRUE(board_set_slot(board.root(), 1, {}));
    ASSERT_TRUE(board_set_slot(board.root(), 2, bad));
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_image_slot(1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open Application image 1. Trying image 2.\nImage2 CRC failed, trying Image1 now.\n");
}

TEST_F(SlotBootTest, OtherSlotNumbersReturnAtOnce) {
    for (int slot : {0, 4, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_image_slot(slot), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// A /tmp that fills up while the archive is written: a good component ends
// in "Failed to write application image output file." and a restart; a
// damaged one still reports its CRC first and returns for the other slot.
// Either way no half archive is left.
TEST_F(SlotBootTest, FullTmpWhileStreamingTheArchive) {
    const Bytes good = component(IMAGE_TYPE_APPLICATION, 3, 600 * 1024);
    Bytes damaged = good;
    damaged[damaged.size() - 1] ^= 0x20;
    struct {
        const char* name;
        Bytes image;
        int exit_status;  // 0: restarted (reboot_system exits), 7: returned
        const char* message;
    } cases[] = {
        {"good component", good, 0, "Failed to write application image output file.\n"},
        {"damaged component", damaged, 7, "Image1 CRC failed, trying Image2 now.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(board_set_slot(board.root(), 1, c.image));
        const std::string err_path = board.host_path("/sim/stderr.txt");
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            if (freopen(err_path.c_str(), "w", stderr) == nullptr) {
                _exit(3);
            }
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = 300 * 1024;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(4);
            }
            boot_image_slot(1);
            fflush(stderr);
            _exit(7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
        EXPECT_EQ(board.read_text("/sim/stderr.txt"), c.message);
        EXPECT_FALSE(board.exists("/tmp/vexosimage.tar.gz"));
    }
    EXPECT_NE(board_command_log(board.root()).find("reboot"), std::string::npos);
}

// What stands at the stick's OS image name when slot 3 is booted may have
// changed since the USB probe found a regular file there: a FIFO (whose
// open would wait for a writer for good) or a directory is not opened as
// an image, and the attempt returns for the flash slots. Each attempt runs
// in a child that is given 10 s, so that a hang fails the test.
TEST_F(SlotBootTest, UsbImageThatIsNoRegularFileIsNotBooted) {
    const std::string image = board.host_path("/mnt/usb/KTB5830_OS.img");
    const std::string err_path = board.host_path("/sim/stderr.txt");
    struct {
        const char* name;
        int (*make)(const char* path);
    } cases[] = {
        {"FIFO", [](const char* path) { return mkfifo(path, 0644); }},
        {"directory", [](const char* path) { return mkdir(path, 0755); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.make(image.c_str()), 0);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (freopen(err_path.c_str(), "w", stderr) == nullptr) {
                _exit(3);
            }
            alarm(10);  // a hang ends the child by SIGALRM
            const int booted = boot_image_slot(3);
            fflush(stderr);
            _exit(booted == 0 ? 7 : 8);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(board.read_text("/sim/stderr.txt"), "Failed to open application image from USB.\n");
        EXPECT_FALSE(board.exists("/user/images/rejected"));
        ASSERT_EQ(remove(image.c_str()), 0);
    }
}

// The rescue partition holds no bootable component, or one that cannot be
// read whole or fails its CRC: the diagnostics start returns 0 and the
// normal boot follows. Nothing is recorded as booted, and no archive of a
// failed component is left.
TEST_F(SlotBootTest, UnusableRescuePartitionReturnsToTheCaller) {
    const Bytes good = component(IMAGE_TYPE_DIAGS, 3, 300);
    Bytes flipped = good;
    flipped[150] ^= 0x04;
    const char* const not_found = "Image not found... \n";
    const char* const crc_failed = "Image CRC failed. Quitting\n";
    struct {
        const char* name;
        Bytes partition;  // from offset 0; the rest reads erased
        const char* message;
    } cases[] = {
        {"erased partition", {}, not_found},
        {"kernel component", kKernel, not_found},
        {"CRC mismatch", flipped, crc_failed},
        {"length runs past the partition", with_be32(good, 4, 0x7FFFFFF0u), crc_failed},
        {"v3 header longer than len + 16", with_be16(good, 22, 400), crc_failed},
        {"v3 header length below 24", with_be16(good, 22, 8), crc_failed},
    };
    const Bytes booted_before = board_eeprom_read(board.root(), EEPROM_BOOTED_SOURCE, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(board_write_file(board.root(), "/dev/mtd-rescue", c.partition));
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_rescue_partition(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(board_eeprom_read(board.root(), EEPROM_BOOTED_SOURCE, 1), booted_before);
        if (c.message == crc_failed) {
            // Streamed into the archive before the CRC was known: removed.
            EXPECT_FALSE(board.exists("/tmp/vexosimage.tar.gz"));
        }
    }

    // A partition whose device could not be opened holds nothing.
    unit_close_devices();
    ASSERT_EQ(unlink(board.host_path("/dev/mtd-rescue").c_str()), 0);
    unit_open_devices();
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(unit_capture_stdout(&out, [] { return boot_rescue_partition(); }), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), not_found);
    EXPECT_EQ(out, "Could not get MTD device info \n");
}

TEST(ApplyEnvSetup, WordsTakenTwoAtATime) {
    struct {
        const char* text;
        std::vector<std::pair<const char*, const char*>> expected;
    } cases[] = {
        {"A 1 B", {{"A", "1"}, {"B", ""}}},
        {"C 2\nD\n\n  3\n", {{"C", "2"}, {"D", "3"}}},
        {"E first E second", {{"E", "second"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const auto& [name, value] : c.expected) {
            setenv(name, "stale", 1);
        }
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        fputs(c.text, f);
        rewind(f);
        apply_env_setup(f);
        fclose(f);
        for (const auto& [name, value] : c.expected) {
            const char* now = getenv(name);
            ASSERT_NE(now, nullptr) << name;
            EXPECT_STREQ(now, value) << name;
            unsetenv(name);
        }
    }
}

}  // namespace
