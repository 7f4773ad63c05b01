// Flash partitions: read-modify-write by erase blocks against the board's NOR
// model, progress output, fault handling and refused writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/i2c.h"
#include "image/flash.h"
#include "sim/sim_powercut.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

constexpr uint32_t kBlock = 0x10000;
// mtd-devicetree: 256 KiB, four 64 KiB blocks.
constexpr FlashPartition kPart = FLASH_DEVICETREE;
constexpr const char* kPartPath = "/dev/mtd-devicetree";
constexpr uint32_t kPartSize = 4 * kBlock;

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; i++) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

class FlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        // Old contents that are neither erased nor the new data.
        old_ = pattern(kPartSize, 0x11);
        ASSERT_TRUE(board_write_file(board.root(), kPartPath, old_));
        unit_open_devices();
    }
    void TearDown() override { unit_close_devices(); }

    // Sets a board.conf key and re-opens the devices so that it applies.
    void configure(const std::string& key, const std::string& value) {
        ASSERT_TRUE(board_set_config(board.root(), key, value));
        unit_reinit_devices(board);
    }
    int fd() const { return flash_partition_fd(kPart); }
    std::vector<uint8_t> flash() const { return board.read(kPartPath); }

    TempBoard board;
    std::vector<uint8_t> old_;
};

struct WriteCase {
    const char* name;
    uint32_t offset;
    uint32_t length;
    unsigned blocks;  // erase blocks the write must touch, no more
};

// Each case checks the whole partition afterwards (new data in the range,
// old bytes everywhere else) and, with an erase fault armed on the erase
// after the last expected one, that no further block was erased.
TEST_F(FlashTest, ReadModifyWriteKeepsBytesOutsideTheRange) {
    const WriteCase cases[] = {
        {"100 bytes at offset 10", 10, 100, 1},
        {"exactly one block", 0, kBlock, 1},
        {"one block, second block", kBlock, kBlock, 1},
        {"spanning two blocks", kBlock - 50, 100, 2},
        {"three whole blocks", 0, 3 * kBlock, 3},
        {"partial first and last, whole middle", kBlock / 2, 2 * kBlock, 3},
        {"last byte of the partition", kPartSize - 1, 1, 1},
        {"whole partition", 0, kPartSize, 4},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(board_write_file(board.root(), kPartPath, old_));
        configure("fault.mtd-devicetree.erase", std::to_string(c.blocks + 1) + ":fail");
        const std::vector<uint8_t> data = pattern(c.length, 0xA5);
        std::string out;
        int rc = unit_capture_stdout(&out, [&] { return flash_write_partition(data.data(), fd(), c.offset, c.length, 0); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "");
        std::vector<uint8_t> expected = old_;
        std::copy(data.begin(), data.end(), expected.begin() + c.offset);
        EXPECT_TRUE(flash() == expected);
    }
}

TEST_F(FlashTest, ProgressForThreeBlocks) {
    const std::vector<uint8_t> data = pattern(3 * kBlock, 0x42);
    std::string out;
    int rc = unit_capture_stdout(&out, [&] { return flash_write_partition(data.data(), fd(), 0, 3 * kBlock, 1); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\n");
}

TEST_F(FlashTest, ZeroBytesTouchNoBlock) {
    // Any read or erase would fail: the write must not need one.
    configure("fault.mtd-devicetree.read", "1:fail");
    configure("fault.mtd-devicetree.erase", "1:fail");
    std::string out;
    int rc = unit_capture_stdout(&out, [&] { return flash_write_partition(nullptr, fd(), 10, 0, 1); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "     \b\b\b\b100%\n");
    rc = unit_capture_stdout(&out, [&] { return flash_write_partition(nullptr, fd(), 10, 0, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(flash() == old_);
}

TEST_F(FlashTest, UnopenedPartitionFailsReadsAndWrites) {
    ASSERT_EQ(unlink(board.host_path("/dev/mtd-rescue").c_str()), 0);
    unit_reinit_devices(board);
    ASSERT_LT(flash_partition_fd(FLASH_RESCUE), 0);
    uint8_t buf[16] = {0};
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return flash_read_partition(buf, flash_partition_fd(FLASH_RESCUE), 0, 16); }), -1);
    EXPECT_EQ(out, "Could not get MTD device info \n");
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return flash_write_partition(buf, flash_partition_fd(FLASH_RESCUE), 0, 16, 1); }), -1);
    EXPECT_EQ(out, "Could not get MTD device info \n");
}

struct FaultCase {
    const char* key;
    const char* rule;
    const char* message;
    // What the second of the three blocks holds after the failure.
    enum { kOld, kErased } second_block;
};

// A three-block write whose second block fails: the first block holds the new
// data, the third is untouched, the message is printed and the call fails.
TEST_F(FlashTest, FaultInTheSecondBlockStopsTheWrite) {
    const FaultCase cases[] = {
        {"fault.mtd-devicetree.read", "2:fail", "Flash Write mtd read failed.\n\n", FaultCase::kOld},
        {"fault.mtd-devicetree.erase", "2:fail", "Flash Write mtd erase failed.\n\n", FaultCase::kOld},
        // 64 chunks of 1 KiB per block: write 65 is the first chunk of block 2.
        {"fault.mtd-devicetree.write", "65:fail", "Flash Write mtd write failed.\n\n", FaultCase::kErased},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(board_write_file(board.root(), kPartPath, old_));
        configure(c.key, c.rule);
        const std::vector<uint8_t> data = pattern(3 * kBlock, 0x5A);
        std::string out;
        int rc = unit_capture_stdout(&out, [&] { return flash_write_partition(data.data(), fd(), 0, 3 * kBlock, 0); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, c.message);
        const std::vector<uint8_t> now = flash();
        ASSERT_EQ(now.size(), kPartSize);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + kBlock, now.begin())) << "first block holds new data";
        if (c.second_block == FaultCase::kOld) {
            EXPECT_TRUE(std::equal(old_.begin() + kBlock, old_.begin() + 2 * kBlock, now.begin() + kBlock));
        } else {
            EXPECT_TRUE(std::all_of(now.begin() + kBlock, now.begin() + 2 * kBlock, [](uint8_t b) { return b == 0xFF; }));
        }
        EXPECT_TRUE(std::equal(old_.begin() + 2 * kBlock, old_.end(), now.begin() + 2 * kBlock)) << "later blocks unchanged";
        // Clear the rule for the next case.
        configure(c.key, "0:none");
    }
}

// The board's device moves only half of what is asked in the faulty
// transfer: the rest is read or written by a further call, so that a 16-byte
// write leaves the other bytes of its erase block as they were.
TEST_F(FlashTest, ShortTransfersAreCompleted) {
    const struct {
        const char* key;
        const char* rule;
    } cases[] = {
        {"fault.mtd-devicetree.read", "1:short"},
        {"fault.mtd-devicetree.write", "1:short"},
        {"fault.mtd-devicetree.write", "3:short"},
    };
    const std::vector<uint8_t> data = pattern(16, 0xC3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.rule);
        ASSERT_TRUE(board_write_file(board.root(), kPartPath, old_));
        configure(c.key, c.rule);
        std::string out;
        int rc = unit_capture_stdout(&out, [&] { return flash_write_partition(data.data(), fd(), 1000, 16, 0); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "");
        std::vector<uint8_t> expected = old_;
        std::copy(data.begin(), data.end(), expected.begin() + 1000);
        const std::vector<uint8_t> now = flash();
        ASSERT_EQ(now.size(), expected.size());
        size_t differing = 0;
        for (size_t i = 0; i < now.size(); i++) {
            differing += now[i] != expected[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u);
        configure(c.key, "0:none");
    }

    configure("fault.mtd-devicetree.read", "1:short");
    std::vector<uint8_t> buf(4096, 0);
    EXPECT_EQ(flash_read_partition(buf.data(), fd(), 512, 4096), 0);
    const std::vector<uint8_t> now = flash();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), now.begin() + 512));
}

// Bytes the partition does not have are a failed read, not a short success.
TEST_F(FlashTest, ReadPastTheEndFails) {
    std::vector<uint8_t> buf(16, 0);
    EXPECT_EQ(flash_read_partition(buf.data(), fd(), kPartSize - 8, 16), -1);
    EXPECT_EQ(flash_read_partition(buf.data(), fd(), kPartSize, 1), -1);
    EXPECT_EQ(flash_read_partition(buf.data(), fd(), kPartSize - 16, 16), 0);
}

TEST_F(FlashTest, RangeBeyondThePartitionIsRefusedUntouched) {
    // Any erase would fail; a refused write never gets that far.
    configure("fault.mtd-devicetree.erase", "1:fail");
    const std::vector<uint8_t> data = pattern(2 * kBlock, 0x77);
    struct {
        uint32_t offset;
        uint32_t length;
    } cases[] = {
        {kPartSize - 10, 100},
        {kPartSize, 1},
        {3 * kBlock, 2 * kBlock},
        // offset + length wraps in 32 bits; the source is never read.
        {0x10, 0xFFFFFFF8u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        std::string out;
        int rc = unit_capture_stdout(&out, [&] { return flash_write_partition(data.data(), fd(), c.offset, c.length, 1); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, "Flash Write out of range.\n");
        EXPECT_TRUE(flash() == old_);
    }
}

TEST_F(FlashTest, UnsupportedEraseSizeIsRefused) {
    for (const char* size : {"0x18000", "0x200", "0"}) {
        SCOPED_TRACE(size);
        configure("erasesize.mtd-devicetree", size);
        const std::vector<uint8_t> data = pattern(100, 0x33);
        std::string out;
        int rc = unit_capture_stdout(&out, [&] { return flash_write_partition(data.data(), fd(), 10, 100, 0); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, "Flash Write unsupported erase size.\n");
        EXPECT_TRUE(flash() == old_);
    }
}

TEST_F(FlashTest, GeometryOfThePartition) {
    FlashGeometry g{};
    ASSERT_EQ(flash_get_geometry(fd(), &g), 1);
    EXPECT_EQ(g.size, kPartSize);
    EXPECT_EQ(g.erase_size, kBlock);
    EXPECT_EQ(g.block_count, 4u);
    EXPECT_EQ(g.erase_shift, 16u);
}

// The board's flash behaves as NOR: programming only clears bits, an erase
// sets a whole aligned block to 0xFF, and nothing reaches past the end.
TEST_F(FlashTest, NorModel) {
    const uint8_t first[2] = {0xF0, 0x3C};
    ASSERT_EQ(platform_mtd_pwrite(fd(), first, 2, 0), 2);
    const uint8_t second[2] = {0x3C, 0xFF};
    ASSERT_EQ(platform_mtd_pwrite(fd(), second, 2, 0), 2);
    std::vector<uint8_t> now = flash();
    EXPECT_EQ(now[0], (old_[0] & 0xF0 & 0x3C));
    EXPECT_EQ(now[1], (old_[1] & 0x3C));

    ASSERT_EQ(platform_mtd_erase(fd(), kBlock, kBlock), 0);
    now = flash();
    EXPECT_TRUE(std::all_of(now.begin() + kBlock, now.begin() + 2 * kBlock, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(old_.begin() + 2 * kBlock, old_.end(), now.begin() + 2 * kBlock));
    EXPECT_EQ(now[kBlock - 1], old_[kBlock - 1]);

    EXPECT_LT(platform_mtd_erase(fd(), 100, kBlock), 0) << "unaligned erase";
    EXPECT_LT(platform_mtd_erase(fd(), 3 * kBlock, 2 * kBlock), 0) << "erase past the end";
    EXPECT_LT(platform_mtd_pwrite(fd(), first, 2, kPartSize - 1), 0) << "write past the end";
    EXPECT_EQ(flash().size(), kPartSize);
}

// A power cut lands part of the cut operation and ends the process; the
// operations before it land whole and are counted in sim/writes.count.
struct CutCase {
    const char* name;
    const char* setting;  // powercut.write
    int operation;        // 0: erase 2 blocks at 0; 1: erase block 1; 2: program 10 bytes at 8; 3: EEPROM byte
    uint32_t erased_from, erased_to;   // bytes of the partition that read 0xFF afterwards
    uint32_t programmed;               // bytes programmed from offset 8
    bool eeprom_stored;
    const char* record;                // sim/powercut.log
};

TEST_F(FlashTest, PowerCutLandsPartOfTheCutOperation) {
    const CutCase cases[] = {
        {"erase of two blocks: the first", "1", 0, 0, kBlock, 0, false,
         "power cut at write 1: erase of 131072 bytes at 0x0 of /dev/mtd-devicetree, 65536 erased\n"},
        {"erase of one block: its start", "1:100", 1, kBlock, kBlock + 100, 0, false,
         "power cut at write 1: erase of 65536 bytes at 0x10000 of /dev/mtd-devicetree, 100 erased\n"},
        {"program: its first half", "1", 2, 0, 0, 5, false,
         "power cut at write 1: program of 10 bytes at 0x8 of /dev/mtd-devicetree, 5 landed\n"},
        {"program: none of it", "1:0", 2, 0, 0, 0, false,
         "power cut at write 1: program of 10 bytes at 0x8 of /dev/mtd-devicetree, 0 landed\n"},
        {"EEPROM byte: not stored", "1", 3, 0, 0, 0, false,
         "power cut at write 1: EEPROM write of 1 bytes at 0x0100, 0 landed\n"},
        {"EEPROM byte: stored, then cut", "1:1", 3, 0, 0, 0, true,
         "power cut at write 1: EEPROM write of 1 bytes at 0x0100, 1 landed\n"},
        {"no cut: counted", "0", 2, 0, 0, 10, false, ""},
    };
    const uint8_t zeros[10] = {0};
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(board_write_file(board.root(), kPartPath, old_));
        ASSERT_TRUE(board_write_file(board.root(), "/sim/powercut.log", {}));
        ASSERT_TRUE(board_eeprom_write(board.root(), 0x100, {0x01}));
        configure("powercut.write", c.setting);
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            switch (c.operation) {
            case 0: platform_mtd_erase(fd(), 0, 2 * kBlock); break;
            case 1: platform_mtd_erase(fd(), kBlock, kBlock); break;
            case 2: platform_mtd_pwrite(fd(), zeros, sizeof zeros, 8); break;
            default: eeprom_write_byte(0x100, 0x02); break;
            }
            sim_powercut_record_count();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.record[0] != '\0' ? SIM_POWERCUT_EXIT_STATUS : 0);
        std::vector<uint8_t> expected = old_;
        std::fill(expected.begin() + c.erased_from, expected.begin() + c.erased_to, 0xFF);
        std::fill(expected.begin() + 8, expected.begin() + 8 + c.programmed, 0x00);
        EXPECT_EQ(flash(), expected);
        EXPECT_EQ(board_eeprom_read(board.root(), 0x100, 1)[0], c.eeprom_stored ? 0x02 : 0x01);
        const std::vector<uint8_t> log = board.read("/sim/powercut.log");
        EXPECT_EQ(std::string(log.begin(), log.end()), c.record);
        const std::vector<uint8_t> count = board.read("/sim/writes.count");
        EXPECT_EQ(std::string(count.begin(), count.end()), "1\n");
    }
}

}  // namespace
