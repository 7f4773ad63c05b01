// Power cuts at every write of an install, then the next start-up. The
// simulated board cuts the power at its Nth write (file write or rename,
// flash erase or program, EEPROM write); install_driver installs an image
// with a cut at every N from 1 to the last write of an uncut run
// (sim/writes.count), and after each cut the boot manager starts on the same
// board as the switch would when the power comes back.
//
// Each sweep prints one summary line ("... N of N ...") for the record.
//
// POWERCUT_SWEEP_STRIDE=K in the environment cuts only every Kth write (the
// first and the last always among them), for a quick run by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/install/install_test_util.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

constexpr int kPowerCutStatus = 99;  // SIM_POWERCUT_EXIT_STATUS
// Where the image waits, as on a USB stick: every start-up empties /tmp.
constexpr const char* kImagePath = "/mnt/usb/sweep.img";

std::vector<uint8_t> os_payload(const std::string& banner) {
    SampleOsOptions os;
    os.banner = banner;
    // Incompressible filler, so that the component spans several 64 KiB
    // chunks of a slot write.
    std::vector<uint8_t> filler = test_pattern(60000, static_cast<uint8_t>(banner.size()));
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (uint8_t b : filler) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    os.extra_script = ": " + hex + "\n";
    return image_sample_os_payload(os);
}

// Every stride-th N of 1..last, the first and the last included.
std::vector<int> cut_points(int last) {
    int stride = 1;
    if (const char* s = getenv("POWERCUT_SWEEP_STRIDE")) {
        stride = atoi(s) > 1 ? atoi(s) : 1;
    }
    std::vector<int> points;
    for (int n = 1; n <= last; n += stride) {
        points.push_back(n);
    }
    if (!points.empty() && points.back() != last) {
        points.push_back(last);
    }
    return points;
}

class PowerCutSweep : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        root = dir.file("board");
        std::string error;
        ASSERT_TRUE(board_create(root, BoardOptions{}, &error)) << error;
        setenv("BOOTMGR_SIM_ROOT", root.c_str(), 1);
        setenv("BOOTMGR_SIM_TIME_SCALE", "0.001", 1);
        // The key files are created by the first run on a board; the sweeps
        // cut the install's own writes.
        ASSERT_EQ(run_program({INSTALL_DRIVER_BINARY, "versions"}).status, 0);
    }

    std::string host(const std::string& switch_path) const { return root + switch_path; }

    // install_driver with nobody at the console, cut at write n (0: none).
    RunResult install(int n, int slot) {
        EXPECT_TRUE(board_set_config(root, "powercut.write", std::to_string(n)));
        return run_program({INSTALL_DRIVER_BINARY, "install", kImagePath, "0", std::to_string(slot)});
    }

    // An Application OS showing banner in slot 1, and a kernel and root file
    // system (*old_image) installed whole; *new_image holds the next
    // versions of both.
    void install_old_kernel_and_rfs(const std::string& banner, std::vector<uint8_t>* old_image,
                                    std::vector<uint8_t>* new_image) {
        ASSERT_TRUE(board_set_slot(root, 1, build_image(dir, {{"application", os_payload(banner)}})));
        *old_image = build_image(dir, {{"kernel", test_pattern(20000, 1), "hdr=3,id=1.0.0.1,sign={prod}"},
                                       {"rfs", test_pattern(13000, 2), "hdr=3,id=1.0.0.1,sign={prod}"}});
        *new_image = build_image(dir, {{"kernel", test_pattern(21000, 3), "hdr=3,id=1.0.0.2,sign={prod}"},
                                       {"rfs", test_pattern(12000, 4), "hdr=3,id=1.0.0.2,sign={prod}"}});
        ASSERT_EQ(image_components(*new_image).size(), 2u);
        ASSERT_TRUE(board_write_file(root, kImagePath, *old_image));
        ASSERT_NE(install(0, 1).out.find("install_image returned 1"), std::string::npos);
    }

    int writes_counted() const {
        std::ifstream f(host("/sim/writes.count"));
        int n = -1;
        f >> n;
        return n;
    }

    // The boot manager's next start-up on the console, cut at write cut_at
    // (0: not cut): its exit status (-1 when it had to be killed after the
    // time-out) and its output.
    RunResult start_up(int cut_at = 0) {
        EXPECT_TRUE(board_set_config(root, "powercut.write", std::to_string(cut_at)));
        PtySession pty;
        RunResult r;
        const char* bootmgr = getenv("BOOTMGR_BINARY");
        EXPECT_NE(bootmgr, nullptr);
        if (bootmgr == nullptr || !pty_spawn(pty, {bootmgr}, {"BOOTMGR_SIM_ROOT=" + root})) {
            return r;
        }
        r.status = pty_wait(pty, 60000);
        r.out = pty.output;
        pty_close(pty);
        return r;
    }

    // Files the sweep puts back before every run.
    void save(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            std::error_code ec;
            saved[p] = std::filesystem::exists(host(p), ec) ? std::optional(board_read_file(root, p)) : std::nullopt;
        }
    }
    void restore() {
        for (const auto& [p, bytes] : saved) {
            std::error_code ec;
            std::filesystem::remove(host(p), ec);
            if (bytes) {
                ASSERT_TRUE(board_write_file(root, p, *bytes)) << p;
            }
        }
    }

    TempDir dir;
    std::string root;
    std::map<std::string, std::optional<std::vector<uint8_t>>> saved;
};

// What a start-up did: the banner of the Application OS it launched (empty
// when none), and whether it ended in the rescue menu or a restart.
struct StartOutcome {
    std::string banner;
    bool rescue = false;
    bool reboot = false;
};

StartOutcome outcome_of(const std::string& out, const std::vector<std::string>& banners) {
    StartOutcome o;
    for (const std::string& b : banners) {
        if (out.find(b) != std::string::npos) {
            o.banner = b;
        }
    }
    o.rescue = out.find("Trying rescue image") != std::string::npos;
    o.reboot = out.find("reboot: Restarting system") != std::string::npos;
    return o;
}

struct SlotCase {
    const char* name;
    int booted;           // the slot the EEPROM selects before the install
    int target;           // the slot installed
    bool other_holds_os;  // the slot not installed holds a complete Application OS
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SlotSweep : public PowerCutSweep, public ::testing::WithParamInterface<SlotCase> {};

// A cut at any write of a slot install: the next start-up boots a complete
// Application OS, the one the EEPROM selects whenever that slot file is
// complete, and never a partly written one.
TEST_P(SlotSweep, EveryCutLeavesABootableBoard) {
    const SlotCase& c = GetParam();
    const int other = c.target == 1 ? 2 : 1;
    const std::string old_banner = "old OS in the installed slot";
    const std::string new_banner = "new OS from the install";
    const std::string other_banner = "OS in the other slot";
    const std::vector<uint8_t> old_image = build_image(dir, {{"application", os_payload(old_banner)}});
    const std::vector<uint8_t> new_image =
        build_image(dir, {{"application", os_payload(new_banner), "hdr=3,id=2.0.0.1,sign={prod}"}});
    const std::vector<uint8_t> other_image = build_image(dir, {{"application", os_payload(other_banner)}});
    ASSERT_GT(image_components(new_image)[0].size(), 0x10000u);  // more than one chunk
    ASSERT_TRUE(board_set_slot(root, c.target, old_image));
    if (c.other_holds_os) {
        ASSERT_TRUE(board_set_slot(root, other, other_image));
    }
    ASSERT_TRUE(board_eeprom_write(root, 0x100, {static_cast<uint8_t>(c.booted)}));
    ASSERT_TRUE(board_write_file(root, kImagePath, new_image));
    const std::string target_path = "/user/images/image" + std::to_string(c.target);
    const std::string other_path = "/user/images/image" + std::to_string(other);
    save({"/sim/eeprom.bin", target_path, other_path, target_path + ".tmp"});

    RunResult uncut = install(0, c.target);
    ASSERT_NE(uncut.out.find("install_image returned 1"), std::string::npos) << uncut.out << uncut.err;
    const int last = writes_counted();
    ASSERT_GT(last, 3);

    std::map<std::string, int> booted;  // banner -> start-ups that launched it
    int good = 0;
    const std::vector<int> points = cut_points(last);
    for (int n : points) {
        SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(last));
        restore();
        RunResult cut = install(n, c.target);
        ASSERT_EQ(cut.status, kPowerCutStatus) << cut.out << cut.err;
        EXPECT_EQ(cut.out.find("install_image returned"), std::string::npos);

        // What the cut left: each slot file is old or new, never a part.
        const std::vector<uint8_t> target = board_read_file(root, target_path);
        const std::vector<uint8_t> other_slot = board_read_file(root, other_path);
        const int selected = board_eeprom_read(root, 0x100, 1)[0] == 2 ? 2 : 1;
        EXPECT_TRUE(target == old_image || target == new_image) << target.size() << " bytes";
        EXPECT_EQ(other_slot, c.other_holds_os ? other_image : std::vector<uint8_t>{});

        RunResult boot = start_up();
        const StartOutcome o = outcome_of(boot.out, {old_banner, new_banner, other_banner});
        EXPECT_EQ(boot.status, 0) << boot.out;
        // The slot the EEPROM selects boots (a slot file is always complete);
        // the other one only when the selected slot has no file.
        auto banner_of = [&](const std::vector<uint8_t>& f) {
            return f == new_image ? new_banner : f == old_image ? old_banner : f == other_image ? other_banner : "";
        };
        const std::vector<uint8_t>& chosen = selected == c.target ? target : other_slot;
        const std::vector<uint8_t>& fallback = selected == c.target ? other_slot : target;
        const std::string expected = banner_of(chosen.empty() ? fallback : chosen);
        EXPECT_EQ(o.banner, expected) << boot.out;
        EXPECT_FALSE(o.rescue) << boot.out;
        if (boot.status == 0 && o.banner == expected && !o.rescue) {
            good++;
        }
        booted[o.banner.empty() ? "(none)" : o.banner]++;
    }
    // Cut one write later than the last there is nothing to cut.
    restore();
    RunResult after_last = install(last + 1, c.target);
    EXPECT_EQ(after_last.status, 0) << after_last.err;
    EXPECT_EQ(board_read_file(root, target_path), new_image);

    std::string summary;
    for (const auto& [banner, count] : booted) {
        summary += "; " + std::to_string(count) + " booted \"" + banner + "\"";
    }
    printf("power cut sweep, %s: %d of %zu cuts (writes 1..%d) left a board whose next start-up booted a "
           "complete Application OS%s\n",
           c.name, good, points.size(), last, summary.c_str());
    EXPECT_EQ(good, static_cast<int>(points.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SlotSweep,
    ::testing::Values(SlotCase{"slot not booted", 1, 2, true}, SlotCase{"booted slot", 1, 1, true},
                      SlotCase{"booted slot, other slot empty", 1, 1, false}),
    [](const ::testing::TestParamInfo<SlotCase>& info) {
        return std::string(info.param.booted == info.param.target ? "BootedSlot" : "SlotNotBooted") +
               (info.param.other_holds_os ? "" : "OtherEmpty");
    });

// Contents of a flash range, erase block by erase block, against what was
// there before and what the install writes: "n" new, "o" old, "e" erased,
// "p" a part of both (a cut erase or program).
std::string blocks_left(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& before,
                        const std::vector<uint8_t>& written, size_t erase_size) {
    std::string s;
    for (size_t at = 0; at < written.size(); at += erase_size) {
        const size_t n = std::min(erase_size, written.size() - at);
        auto range = [&](const std::vector<uint8_t>& v) { return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n); };
        const std::vector<uint8_t> now = range(flash);
        if (now == range(written)) {
            s += 'n';
        } else if (now == range(before)) {
            s += 'o';
        } else if (now == std::vector<uint8_t>(n, 0xFF)) {
            s += 'e';
        } else {
            s += 'p';
        }
    }
    return s;
}

// A cut during a kernel and root file system install leaves the partitions
// partly rewritten (the switch's boot loader then finds no whole kernel);
// the boot manager's next start-up still reaches the boot path and boots the
// Application OS of its slot, and installing again mends the partitions.
TEST_F(PowerCutSweep, KernelAndRootFileSystemInstallThenTheNextStartUp) {
    constexpr size_t kErase = 8192;
    ASSERT_TRUE(board_set_config(root, "erasesize", std::to_string(kErase)));
    const std::string banner = "OS in slot 1";
    std::vector<uint8_t> old_image, new_image;
    ASSERT_NO_FATAL_FAILURE(install_old_kernel_and_rfs(banner, &old_image, &new_image));
    const std::vector<std::vector<uint8_t>> fresh = image_components(new_image);
    // The partitions hold the old components; 32 KiB of each is put back.
    const size_t span = 4 * kErase;
    auto head = [&](const char* part) {
        std::vector<uint8_t> f = board_read_file(root, part);
        return std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(span));
    };
    const std::vector<uint8_t> kernel_before = head("/dev/mtd-kernel");
    const std::vector<uint8_t> rfs_before = head("/dev/mtd-rfs");
    auto put_back = [&](const char* part, const std::vector<uint8_t>& bytes) {
        std::fstream f(host(part), std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.good()) << part;
    };
    ASSERT_TRUE(board_write_file(root, kImagePath, new_image));
    const std::vector<uint8_t> eeprom_before = board_read_file(root, "/sim/eeprom.bin");

    RunResult uncut = install(0, 1);
    ASSERT_NE(uncut.out.find("install_image returned 1"), std::string::npos) << uncut.out;
    const int last = writes_counted();
    ASSERT_GT(last, 10);

    int reached = 0;
    std::map<std::string, int> left;  // "kernel nnp, rfs oo" -> cuts
    const std::vector<int> points = cut_points(last);
    for (int n : points) {
        SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(last));
        put_back("/dev/mtd-kernel", kernel_before);
        put_back("/dev/mtd-rfs", rfs_before);
        ASSERT_TRUE(board_write_file(root, "/sim/eeprom.bin", eeprom_before));
        RunResult cut = install(n, 1);
        ASSERT_EQ(cut.status, kPowerCutStatus) << cut.out << cut.err;

        const std::vector<uint8_t> kernel = head("/dev/mtd-kernel");
        const std::vector<uint8_t> rfs = head("/dev/mtd-rfs");
        const std::string state = "kernel " + blocks_left(kernel, kernel_before, fresh[0], kErase) + ", rfs " +
                                  blocks_left(rfs, rfs_before, fresh[1], kErase);
        left[state]++;
        // Nothing is written outside the components' erase blocks.
        const size_t kernel_end = (fresh[0].size() + kErase - 1) / kErase * kErase;
        const size_t rfs_end = (fresh[1].size() + kErase - 1) / kErase * kErase;
        EXPECT_TRUE(std::equal(kernel.begin() + kernel_end, kernel.end(), kernel_before.begin() + kernel_end));
        EXPECT_TRUE(std::equal(rfs.begin() + rfs_end, rfs.end(), rfs_before.begin() + rfs_end));

        RunResult boot = start_up();
        EXPECT_EQ(boot.status, 0) << boot.out;
        const bool booted = boot.out.find("Booting image '1'") != std::string::npos &&
                            boot.out.find(banner) != std::string::npos;
        EXPECT_TRUE(booted) << boot.out;
        // The operator installs again, and the partitions hold the new
        // components whole.
        RunResult again = install(0, 1);
        EXPECT_NE(again.out.find("install_image returned 1"), std::string::npos) << again.out;
        const std::vector<uint8_t> kernel_now = head("/dev/mtd-kernel");
        const std::vector<uint8_t> rfs_now = head("/dev/mtd-rfs");
        const bool mended = std::equal(fresh[0].begin(), fresh[0].end(), kernel_now.begin()) &&
                            std::equal(fresh[1].begin(), fresh[1].end(), rfs_now.begin());
        EXPECT_TRUE(mended);
        reached += booted && boot.status == 0 && mended ? 1 : 0;
    }
    printf("power cut sweep, kernel and root file system: %d of %zu cuts (writes 1..%d) were followed by a "
           "start-up that booted slot 1 and an install that wrote both components whole. What the cuts left, per 8 KiB erase block (n new, o old, e erased, "
           "p partly erased or programmed):\n",
           reached, points.size(), last);
    for (const auto& [state, count] : left) {
        printf("  %s: %d\n", state.c_str(), count);
    }
    EXPECT_EQ(reached, static_cast<int>(points.size()));
}

// The boot image on the USB stick (kernel and root file system) installed by
// a start-up, cut at each of its writes; then the switch starts again with
// the stick still in. A partition the cut left torn carries the new header
// already (it lands in the first block), yet it is not the installed
// version: that start-up installs it again, and the partitions end whole.
// A third start-up finds both the same and boots its slot without
// installing anything.
TEST_F(PowerCutSweep, BootImageFromTheStickMendsWhatACutLeftTorn) {
    constexpr size_t kErase = 8192;
    ASSERT_TRUE(board_set_config(root, "erasesize", std::to_string(kErase)));
    ASSERT_TRUE(board_eeprom_write(root, 0x13B, {0xD5}));  // USB boot handling on
    const std::string banner = "OS in slot 1";
    std::vector<uint8_t> old_image, new_image;
    ASSERT_NO_FATAL_FAILURE(install_old_kernel_and_rfs(banner, &old_image, &new_image));
    const std::vector<std::vector<uint8_t>> fresh = image_components(new_image);
    std::filesystem::remove(host(kImagePath));
    ASSERT_TRUE(board_write_file(root, "/mnt/usb/KTB5830_Boot.img", new_image));
    save({"/dev/mtd-kernel", "/dev/mtd-rfs", "/sim/eeprom.bin", "/user/install.log"});

    auto holds = [&](const char* part, const std::vector<uint8_t>& component) {
        const std::vector<uint8_t> flash = board_read_file(root, part);
        return flash.size() >= component.size() && std::equal(component.begin(), component.end(), flash.begin());
    };
    const std::string skipped = "Image has same version as existing image. Skipping update...";

    RunResult uncut = start_up(0);
    ASSERT_NE(uncut.out.find("reboot: Restarting system"), std::string::npos) << uncut.out;
    ASSERT_TRUE(holds("/dev/mtd-kernel", fresh[0]) && holds("/dev/mtd-rfs", fresh[1])) << uncut.out;
    const int last = writes_counted();
    ASSERT_GT(last, 10);

    int mended = 0;
    int torn = 0;
    const std::vector<int> points = cut_points(last);
    for (int n : points) {
        SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(last));
        restore();
        RunResult cut = start_up(n);
        ASSERT_EQ(cut.status, kPowerCutStatus) << cut.out;
        const bool kernel_whole = holds("/dev/mtd-kernel", fresh[0]) || holds("/dev/mtd-kernel", image_components(old_image)[0]);
        const bool rfs_whole = holds("/dev/mtd-rfs", fresh[1]) || holds("/dev/mtd-rfs", image_components(old_image)[1]);
        torn += kernel_whole && rfs_whole ? 0 : 1;

        // The next start-up, the stick still in.
        RunResult next = start_up(0);
        EXPECT_EQ(next.status, 0) << next.out;
        const bool whole = holds("/dev/mtd-kernel", fresh[0]) && holds("/dev/mtd-rfs", fresh[1]);
        EXPECT_TRUE(whole) << next.out;
        // And the one after it installs nothing and boots the slot.
        RunResult third = start_up(0);
        EXPECT_EQ(third.status, 0) << third.out;
        const size_t first_skip = third.out.find(skipped);
        const bool settled = first_skip != std::string::npos &&
                             third.out.find(skipped, first_skip + 1) != std::string::npos &&
                             third.out.find("reboot: Restarting system") == std::string::npos &&
                             third.out.find(banner) != std::string::npos;
        EXPECT_TRUE(settled) << third.out;
        mended += whole && settled ? 1 : 0;
    }
    printf("power cut sweep, kernel and root file system from the USB stick at start-up: %d of %zu cuts (writes "
           "1..%d; %d left a partition torn) ended with both partitions whole after the next start-up with the "
           "stick in, and a start-up after that installed nothing\n",
           mended, points.size(), last, torn);
    EXPECT_EQ(mended, static_cast<int>(points.size()));
}

// The boot loader is written in place like the kernel: a cut while its
// partition is rewritten leaves it torn (on the switch, one that no longer
// starts). What this sweep counts is printed for the record; the boot
// manager's next start-up with the stick in writes it whole again.
TEST_F(PowerCutSweep, BootLoaderFromTheStickTornAndMended) {
    ASSERT_TRUE(board_eeprom_write(root, 0x13B, {0xD5}));
    const std::string banner = "OS in slot 1";
    ASSERT_TRUE(board_set_slot(root, 1, build_image(dir, {{"application", os_payload(banner)}})));
    // A boot loader payload of two 64 KiB erase blocks that carries the
    // copy of its own header at 0xF0 (len, magic, id; its crc cannot be
    // the component's).
    auto boot_loader = [&](uint8_t seed, uint32_t id) {
        std::vector<uint8_t> payload = test_pattern(120000, seed);
        uint8_t copy[16] = {0};
        be32_put(copy + 4, static_cast<uint32_t>(payload.size()));
        be32_put(copy + 8, IMAGE_TYPE_UBOOT);
        be32_put(copy + 12, id);
        std::copy(copy, copy + 16, payload.begin() + 0xF0);
        return payload;
    };
    const std::vector<uint8_t> old_payload = boot_loader(5, 0x01000001);
    const std::vector<uint8_t> new_payload = boot_loader(6, 0x01000002);
    const std::vector<uint8_t> new_image = build_image(dir, {{"uboot", new_payload, "hdr=1,id=1.0.0.2"}});
    ASSERT_TRUE(board_write_file(root, "/dev/mtd-uboot", old_payload));
    ASSERT_TRUE(board_write_file(root, "/mnt/usb/KTB5830_Boot.img", new_image));
    save({"/dev/mtd-uboot", "/sim/eeprom.bin", "/user/install.log", "/user/images/uboot-hdr"});
    auto holds = [&](const std::vector<uint8_t>& payload) {
        const std::vector<uint8_t> flash = board_read_file(root, "/dev/mtd-uboot");
        return flash.size() >= payload.size() && std::equal(payload.begin(), payload.end(), flash.begin());
    };

    RunResult uncut = start_up(0);
    ASSERT_NE(uncut.out.find("reboot: Restarting system"), std::string::npos) << uncut.out;
    ASSERT_TRUE(holds(new_payload));
    const int last = writes_counted();

    int torn = 0;
    int mended = 0;
    const std::vector<int> points = cut_points(last);
    for (int n : points) {
        SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(last));
        restore();
        RunResult cut = start_up(n);
        ASSERT_EQ(cut.status, kPowerCutStatus) << cut.out;
        torn += holds(old_payload) || holds(new_payload) ? 0 : 1;
        RunResult next = start_up(0);
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_TRUE(holds(new_payload)) << next.out;
        mended += holds(new_payload) ? 1 : 0;
    }
    printf("power cut sweep, boot loader (2 erase blocks of 64 KiB) from the USB stick at start-up: %d of %zu "
           "cuts (writes 1..%d) left the boot loader torn; after the next start-up with the stick in, %d held "
           "it whole\n",
           torn, points.size(), last, mended);
    EXPECT_EQ(mended, static_cast<int>(points.size()));
}

}  // namespace
