// The installer with an operator at the console: install_driver calls
// install_image on a simulated board as the USB start-up and the rescue
// downloads will, on a pseudo-terminal; the test answers the slot
// questions. The boot manager then starts on the same board.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "image/image_format.h"
#include "tests/install/install_test_util.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

constexpr uint8_t kRtc[7] = {0x45, 0x30, 0x17, 0x04, 0x24, 0x12, 0x26};  // the board's clock
constexpr const char* kAppQuestion = "Install image as image 1 or 2 (hit return to just boot image): ";
constexpr const char* kVarcQuestion = "Install image as image 1 or 2 (q to quit): ";

std::string unix_lines(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1)) {
        text.erase(at, 1);
    }
    return text;
}

bool host_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

std::vector<uint8_t> os_payload(const std::string& banner) {
    SampleOsOptions os;
    os.banner = banner;
    return image_sample_os_payload(os);
}

class InstallerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        root = dir.file("board");
        std::string error;
        ASSERT_TRUE(board_create(root, BoardOptions{}, &error)) << error;
    }
    void TearDown() override { pty_close(pty); }

    std::vector<std::string> env() const { return {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"}; }

    // Starts install_driver on the console for the image at /tmp/image.
    void start_install(const std::vector<uint8_t>& image, const std::string& skip, const std::string& slot) {
        ASSERT_TRUE(board_write_file(root, "/tmp/image", image));
        ASSERT_TRUE(pty_spawn(pty, {INSTALL_DRIVER_BINARY, "install", "/tmp/image", skip, slot}, env()));
    }
    // Waits for the question, then answers it as the operator types.
    void answer(const std::string& question, const std::string& typed) {
        ASSERT_TRUE(pty_expect(pty, question)) << pty_tail(pty);
        pty_send(pty, typed);
    }
    std::string finish() {
        EXPECT_EQ(pty_wait(pty, 30000), 0) << pty.output;
        return unix_lines(pty.output);
    }
    // The driver with standard input at its end (a console nobody answers).
    RunResult run_closed_console(const std::vector<uint8_t>& image, const std::string& slot = "0") {
        EXPECT_TRUE(board_write_file(root, "/tmp/image", image));
        setenv("BOOTMGR_SIM_ROOT", root.c_str(), 1);
        setenv("BOOTMGR_SIM_TIME_SCALE", "0.001", 1);
        return run_program({INSTALL_DRIVER_BINARY, "install", "/tmp/image", "0", slot});
    }
    std::vector<uint8_t> eeprom(uint16_t offset, size_t count) const {
        return board_eeprom_read(root, offset, count);
    }

    TempDir dir;
    std::string root;
    PtySession pty;
};

TEST_F(InstallerScenario, FullImageToSlotTwoThenTheNextStartUpBootsIt) {
    const std::vector<uint8_t> image =
        build_image(dir, {{"dft", test_pattern(3000, 1), "hdr=3,id=1.0.0.1,sign={prod}"},
                          {"kernel", test_pattern(300000, 2), "hdr=3,id=1.0.0.2,sign={prod}"},
                          {"rfs", test_pattern(150000, 3), "hdr=3,id=1.0.0.3,sign={prod}"},
                          {"application", os_payload("Application OS installed into slot 2"),
                           "hdr=3,id=1.0.0.4,sign={prod}"}});
    const std::vector<std::vector<uint8_t>> c = image_components(image);
    ASSERT_EQ(c.size(), 4u);
    ASSERT_TRUE(board_set_slot(root, 1, build_image(dir, {{"application", os_payload("old OS in slot 1")}})));

    start_install(image, "0", "0");
    answer(kAppQuestion, "2\r");
    EXPECT_EQ(finish(), std::string(kExtracting) + "Installing Device Tree: " + kVerified +
                            flash_progress(c[0].size()) + "Installing Kernel: " + kVerified +
                            flash_progress(c[1].size()) + "Installing Root Filesystem: " + kVerified +
                            flash_progress(c[2].size()) + "Installing Application: " + kVerified + kAppQuestion +
                            "2\nInstalling image as image2: " + slot_progress(c[3].size()) +
                            "\nImage2 updated succeeded\ninstall_image returned 1\n");
    auto flash_head = [&](const char* path, size_t n) {
        std::vector<uint8_t> f = board_read_file(root, path);
        return std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(n));
    };
    EXPECT_EQ(flash_head("/dev/mtd-devicetree", c[0].size()), c[0]);
    EXPECT_EQ(flash_head("/dev/mtd-kernel", c[1].size()), c[1]);
    EXPECT_EQ(flash_head("/dev/mtd-rfs", c[2].size()), c[2]);
    EXPECT_EQ(board_read_file(root, "/user/images/image2"), c[3]);
    EXPECT_EQ(eeprom(0x100, 1), std::vector<uint8_t>{2});
    EXPECT_EQ(eeprom(0x110, 7), std::vector<uint8_t>(kRtc, kRtc + 7));

    // The versions report shows what is installed now.
    pty_close(pty);
    pty = PtySession{};
    ASSERT_TRUE(pty_spawn(pty, {INSTALL_DRIVER_BINARY, "versions"}, env()));
    std::string report = finish();
    EXPECT_NE(report.find("\tKernel image: 1.0.0.2\n\tDFT image   : 1.0.0.1\n\tOS image 1  : 1.0.0.1\n"
                          "\tOS image 2  : 1.0.0.4\n"),
              std::string::npos)
        << report;

    // The next start-up boots slot 2.
    pty_close(pty);
    pty = PtySession{};
    const char* bootmgr = getenv("BOOTMGR_BINARY");
    ASSERT_NE(bootmgr, nullptr);
    ASSERT_TRUE(pty_spawn(pty, {bootmgr}, env()));
    std::string boot = finish();
    EXPECT_NE(boot.find("Booting image '2'\n"), std::string::npos) << boot;
    EXPECT_NE(boot.find("Application OS installed into slot 2"), std::string::npos) << boot;
    EXPECT_EQ(boot.find("old OS in slot 1"), std::string::npos) << boot;
    EXPECT_EQ(eeprom(0x13A, 1), std::vector<uint8_t>{2});
}

TEST_F(InstallerScenario, EmptyAnswerBootsTheDownloadWithoutStoringIt) {
    const std::vector<uint8_t> image = build_image(dir, {{"application", os_payload("downloaded OS running")}});
    const std::vector<uint8_t> eeprom_before = eeprom(0x100, 0x40);
    start_install(image, "0", "0");
    answer(kAppQuestion, "\r");
    std::string out = finish();
    EXPECT_NE(out.find(std::string(kAppQuestion) + "\nBooting downloaded image\nImage ready to boot...\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("downloaded OS running"), std::string::npos) << out;
    EXPECT_EQ(out.find("install_image returned"), std::string::npos) << out;
    EXPECT_FALSE(board_read_file(root, "/tmp/home/bin/mp.elf.strip").empty());
    EXPECT_TRUE(board_read_file(root, "/user/images/image1").empty());
    EXPECT_TRUE(board_read_file(root, "/user/images/image2").empty());
    EXPECT_EQ(eeprom(0x100, 0x40), eeprom_before);
}

TEST_F(InstallerScenario, VarcQuestionIsAskedOnceAndTheApplicationFollowsItsAnswer) {
    const std::vector<uint8_t> varc = test_pattern(5000, 4);
    const std::vector<uint8_t> image =
        build_image(dir, {{"varc", varc, "hdr=1,id=8.0.0.1"}, {"application", os_payload("after V-ARC")}});
    const std::vector<std::vector<uint8_t>> c = image_components(image);
    start_install(image, "0", "0");
    answer(kVarcQuestion, "3\r");  // not a slot: asked again
    answer(kVarcQuestion, "1\r");
    std::string out = finish();
    EXPECT_EQ(out, std::string(kExtracting) + "Installing V-ARC application: " + kVarcQuestion + "3\n" +
                       kVarcQuestion + "1\nInstalling image as image1: Preparing image for installation: " +
                       "    \b\b\b\b100%\b\b\b\b100%\n\nImage1 updated succeeded\n" + "Installing Application: " +
                       kVerified + "Installing image as image1: " + slot_progress(c[1].size()) +
                       "\nImage1 updated succeeded\ninstall_image returned 1\n");
    EXPECT_EQ(count_of(out, "Install image as image"), 2u);
    EXPECT_EQ(board_read_file(root, "/tmp/nos-image.gz"), varc);
    EXPECT_EQ(board_read_file(root, "/user/images/image1"), c[1]);
    EXPECT_EQ(eeprom(0x100, 1), std::vector<uint8_t>{1});
}

TEST_F(InstallerScenario, CtrlCAtTheQuestionKeepsWaitingForTheAnswer) {
    const std::vector<uint8_t> image = build_image(dir, {{"application", os_payload("not booted")}});
    start_install(image, "0", "0");
    answer(kAppQuestion, "\x03");
    pty_drain(pty, 300);
    pty_send(pty, "1\r");
    std::string out = finish();
    EXPECT_NE(out.find("Installing image as image1: "), std::string::npos) << out;
    EXPECT_NE(out.find("install_image returned 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Booting downloaded image"), std::string::npos) << out;
    EXPECT_EQ(board_read_file(root, "/user/images/image1"), image);
}

TEST_F(InstallerScenario, QuittingOrAClosedConsoleEndsTheVarcQuestion) {
    const std::vector<uint8_t> image =
        build_image(dir, {{"varc", test_pattern(500, 4), "hdr=1"}, {"kernel", test_pattern(500, 5)}});
    const std::vector<uint8_t> kernel_before = board_read_file(root, "/dev/mtd-kernel");
    start_install(image, "0", "0");
    answer(kVarcQuestion, "Q\r");
    EXPECT_EQ(finish(), std::string(kExtracting) + "Installing V-ARC application: " + kVarcQuestion +
                            "Q\ninstall_image returned 0\n");

    // Nobody at the console: asked once, taken as q.
    RunResult closed = run_closed_console(image);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.out, std::string(kExtracting) + "Installing V-ARC application: " + kVarcQuestion +
                              "install_image returned 0\n");
    EXPECT_TRUE(board_read_file(root, "/tmp/nos-image.gz").empty());
    EXPECT_EQ(board_read_file(root, "/dev/mtd-kernel"), kernel_before);

    // The Application OS question without an answer boots the download.
    closed = run_closed_console(build_image(dir, {{"application", os_payload("nobody answered")}}));
    EXPECT_NE(closed.out.find(std::string(kAppQuestion) + "Booting downloaded image\nImage ready to boot...\n"),
              std::string::npos)
        << closed.out;
    EXPECT_NE(closed.out.find("nobody answered"), std::string::npos) << closed.out;
}

// The component of a single-component image with the bytes from `at` on
// changed so that its CRC stays what it was: a change that only the
// payload's digest sees.
std::vector<uint8_t> changed_keeping_crc(std::vector<uint8_t> image, size_t at) {
    // The CRC is affine in the bytes: flipping a set of bits changes it by
    // the XOR of what each bit alone changes. Among the 40 bits of five
    // bytes some nonzero set changes it by nothing.
    const std::vector<uint8_t> zeros(image.size(), 0);
    const uint32_t base = crc_after_field(zeros, 0, zeros.size());
    std::vector<std::pair<uint32_t, uint64_t>> rows;  // effect, bits that make it
    for (int bit = 0; bit < 40; bit++) {
        std::vector<uint8_t> one = zeros;
        one[at + bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
        rows.push_back({crc_after_field(one, 0, one.size()) ^ base, uint64_t{1} << bit});
    }
    // Gaussian elimination over GF(2); a row that reduces to nothing is
    // the set wanted.
    for (int b = 31, next = 0; b >= 0; b--) {
        int pivot = -1;
        for (int r = next; r < 40 && pivot < 0; r++) {
            if (rows[r].first >> b & 1) {
                pivot = r;
            }
        }
        if (pivot < 0) {
            continue;
        }
        std::swap(rows[next], rows[pivot]);
        for (int r = 0; r < 40; r++) {
            if (r != next && (rows[r].first >> b & 1)) {
                rows[r].first ^= rows[next].first;
                rows[r].second ^= rows[next].second;
            }
        }
        next++;
    }
    for (const auto& [effect, bits] : rows) {
        if (effect == 0 && bits != 0) {
            for (int bit = 0; bit < 40; bit++) {
                if (bits >> bit & 1) {
                    image[at + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                }
            }
            break;
        }
    }
    return image;
}

std::vector<uint8_t> with_byte_flipped(std::vector<uint8_t> image, size_t at) {
    image[at] ^= 0x40;
    return image;
}

// The image file changes while the question waits (between the pass that
// checks the component and the pass that copies it): the copy fails at its
// end, and nothing of the changed bytes is left where anyone takes them: the
// slot keeps its old file, no archive is unpacked, no V-ARC file stays, no
// slot is selected. A signed component is checked by its digest again: a
// change that keeps the CRC does not pass either.
TEST_F(InstallerScenario, ImageChangedAfterItsChecksIsNotInstalled) {
    const std::vector<uint8_t> old_slot = build_image(dir, {{"application", os_payload("old OS")}});
    // Larger than what the stdio buffer keeps of the first pass.
    const std::vector<uint8_t> app = build_image(dir, {{"application", test_pattern(300000, 3)}});
    const std::vector<uint8_t> varc = build_image(dir, {{"varc", test_pattern(100000, 4), "hdr=1"}});
    const size_t varc_payload = varc.size() - IMAGE_HEADER_SIZE;
    // Changes in the payload's last piece.
    const std::vector<uint8_t> app_changed = with_byte_flipped(app, app.size() - 10);
    const std::vector<uint8_t> app_same_crc = changed_keeping_crc(app, app.size() - 10);
    ASSERT_NE(app_same_crc, app);
    ASSERT_EQ(crc_after_field(app_same_crc, 0, app.size()), crc_after_field(app, 0, app.size()));
    struct {
        const char* name;
        const std::vector<uint8_t>& image;
        std::vector<uint8_t> changed;
        const char* question;
        const char* typed;
        std::string failure;  // what follows the answer's echo
    } cases[] = {
        {"into slot 1", app, app_changed, kAppQuestion, "1\r", "1\nInstalling image as image1: "},
        {"into slot 1, CRC kept", app, app_same_crc, kAppQuestion, "1\r", "1\nInstalling image as image1: "},
        {"booted at once", app, app_changed, kAppQuestion, "\r",
         "\nBooting downloaded image\nImage unpack failed (err 5)\ninstall_image returned 0\n"},
        {"booted at once, CRC kept", app, app_same_crc, kAppQuestion, "\r",
         "\nBooting downloaded image\nImage unpack failed (err 5)\ninstall_image returned 0\n"},
        {"V-ARC", varc, with_byte_flipped(varc, varc.size() - 10), kVarcQuestion, "2\r",
         "2\nInstalling image as image2: Preparing image for installation:     \b\b\b\b065%"
         "File /tmp/nos-image.gz write failed (err 5: bytes_written 65536, len " +
             std::to_string(varc_payload) + ", wr_len " + std::to_string(varc_payload - 65536) +
             ")\nWARNING: writing image file failed (err 5)\ninstall_image returned 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(board_set_slot(root, 1, old_slot));
        ASSERT_TRUE(board_eeprom_write(root, 0x100, {2}));
        const std::vector<uint8_t> eeprom_before = eeprom(0x100, 0x40);
        start_install(c.image, "0", "0");
        ASSERT_TRUE(pty_expect(pty, c.question)) << pty_tail(pty);
        // Rewritten in place: the installer's open file sees the change.
        FILE* f = fopen((root + "/tmp/image").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(c.changed.data(), 1, c.changed.size(), f), c.changed.size());
        ASSERT_EQ(fclose(f), 0);
        pty_send(pty, c.typed);
        const std::string out = finish();
        const std::string question = c.question;
        const size_t at = out.find(question);
        ASSERT_NE(at, std::string::npos) << out;
        if (c.failure == "1\nInstalling image as image1: ") {
            EXPECT_NE(out.find("Image1 update failed (err 5)\ninstall_image returned 0\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("updated succeeded"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.substr(at + question.size()), c.failure);
        }
        EXPECT_EQ(board_read_file(root, "/user/images/image1"), old_slot);
        EXPECT_FALSE(host_exists(root + "/user/images/image1.tmp"));
        EXPECT_FALSE(host_exists(root + "/tmp/vexosimage.tar.gz"));
        EXPECT_FALSE(host_exists(root + "/tmp/nos-image.gz"));
        EXPECT_EQ(eeprom(0x100, 0x40), eeprom_before);
        pty_close(pty);
        pty = PtySession{};
    }
}

// A power cut at any write of a slot install leaves the old slot file or
// the complete new one, never a part of it.
TEST_F(InstallerScenario, PowerCutDuringASlotInstallNeverLeavesAHalfWrittenSlot) {
    const std::vector<uint8_t> old_slot = build_image(dir, {{"application", os_payload("old OS")}});
    const std::vector<uint8_t> image = build_image(dir, {{"application", test_pattern(200 * 1024, 6)}});
    ASSERT_TRUE(board_set_slot(root, 1, old_slot));
    int cuts = 0;
    for (int n = 1; n < 64; n++) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(board_set_config(root, "powercut.write", std::to_string(n)));
        RunResult r = run_closed_console(image, "1");
        const std::vector<uint8_t> slot = board_read_file(root, "/user/images/image1");
        if (r.status == 99) {  // the simulated board lost power
            cuts++;
            EXPECT_TRUE(slot == old_slot || slot == image) << slot.size() << " bytes";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("install_image returned 1"), std::string::npos) << r.out;
        EXPECT_EQ(slot, image);
        break;
    }
    // Four 64 KiB chunks and the rename, at least.
    EXPECT_GE(cuts, 5);
}

}  // namespace
