// The board EEPROM and the real-time clock on I2C bus 0 behind the CPLD
// channel selector, and the CPLD register window itself. The board logs every
// I2C transaction as "ch=CHANNEL addr=0xADDRESS write|read ...".
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "board/cpld.h"
#include "board/i2c.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

const BoardOptions kOptions = [] {
    BoardOptions o;
    o.usb_marker = 0xD5;
    o.boot_image = 2;
    return o;
}();

class I2cTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        unit_open_devices();
        clear_log();
    }
    void TearDown() override { unit_close_devices(); }

    // Truncates the board's transaction log to empty, so log() afterwards shows only the
    // transactions made since this call.
    void clear_log() { ASSERT_TRUE(write_file_bytes(board.root() + "/sim/i2c.log", {})); }
    std::string log() const { return board_i2c_log(board.root()); }
    // The CPLD channel register as the board holds it.
    uint8_t channel() const { return board.read("/dev/mem").at(CPLD_REG_I2C_CHANNEL); }
    // Reads bytes straight from the simulated EEPROM contents, without going through the bus or
    // adding lines to the log.
    std::vector<uint8_t> eeprom(uint16_t offset, size_t count) const {
        return board_eeprom_read(board.root(), offset, count);
    }

    // Built from kOptions when the fixture is constructed, before SetUp runs; SetUp then only
    // checks that it came up.
    TempBoard board{kOptions};
};

// Writes carry a two-byte offset, high byte first, then the value, and the setter returns 3, the
// number of bytes sent. EEPROM_BOOT_IMAGE appears as 01 00 (0x100) and EEPROM_BOOTED_SOURCE as 01
// 3a (0x13a).
TEST_F(I2cTest, BootImageWriteSendsOffsetAndSlot) {
    std::string out;
    int rc = unit_capture_stdout(&out, [] { return eeprom_set_boot_image(1); });
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(out, "");
    EXPECT_EQ(log(), "ch=0 addr=0x50 write 01 00 01\n");
    EXPECT_EQ(eeprom(EEPROM_BOOT_IMAGE, 1), std::vector<uint8_t>{1});
    EXPECT_EQ(eeprom_get_boot_image(), 1);

    clear_log();
    EXPECT_EQ(eeprom_set_booted_image(4), 3);
    EXPECT_EQ(log(), "ch=0 addr=0x50 write 01 3a 04\n");
    EXPECT_EQ(eeprom(EEPROM_BOOTED_SOURCE, 1), std::vector<uint8_t>{4});
    // The EEPROM lives on channel 0, so neither write moves the CPLD channel register.
    EXPECT_EQ(channel(), 0);
}

// Every read is two transactions: a write of the two offset bytes, then a read of the count. The
// USB marker is at 0x13b and the boot image at 0x100 (one byte each); the serial is 12 bytes at
// 0x9c.
TEST_F(I2cTest, ReadsSendTheOffsetThenReadTheBytes) {
    EXPECT_EQ(eeprom_read_usb_boot_marker(), 0xD5);
    EXPECT_EQ(log(), "ch=0 addr=0x50 write 01 3b\nch=0 addr=0x50 read 1\n");

    clear_log();
    uint8_t serial[12] = {0};
    eeprom_read_serial_number(serial);
    EXPECT_EQ(log(), "ch=0 addr=0x50 write 00 9c\nch=0 addr=0x50 read 12\n");
    EXPECT_TRUE(std::equal(kOptions.serial.begin(), kOptions.serial.end(), serial));

    clear_log();
    EXPECT_EQ(eeprom_get_boot_image(), 2);
    EXPECT_EQ(log(), "ch=0 addr=0x50 write 01 00\nch=0 addr=0x50 read 1\n");
}

// The clock answers at 0x68 only on channel 2. rtc_read_time switches there, sends the one-byte
// register 0, reads 7 bytes, returns 1, and leaves the channel at 0 again.
TEST_F(I2cTest, ClockIsReadOnChannelTwoThenChannelZeroIsRestored) {
    uint8_t r[7] = {0};
    EXPECT_EQ(rtc_read_time(r), 1);
    EXPECT_EQ(log(), "ch=2 addr=0x68 write 00\nch=2 addr=0x68 read 7\n");
    EXPECT_TRUE(std::equal(kOptions.rtc.begin(), kOptions.rtc.end(), r));
    EXPECT_EQ(channel(), 0);
}

TEST_F(I2cTest, ShortReadFailsAndLeavesTheBufferUntouched) {
    // Configures the simulated bus to return a short read; the devices are reinitialised after the
    // config change.
    ASSERT_TRUE(board_set_config(board.root(), "i2c.short_read", "5"));
    unit_reinit_devices(board);

    uint8_t r[7] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return rtc_read_time(r); }), 0);
    // rfind(prefix, 0) == 0 checks only that the output starts with the prefix. The device appears
    // as its 8-bit address, the log's 0x68 shifted left once (0xd0), followed by the register and
    // the requested count.
    EXPECT_EQ(out.rfind("I2C error - device 0xd0 @ 0, 7 bytes : ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    // The 0xAA fill surviving shows that a failed read copies no partial data into the caller's
    // buffer; the channel is restored even on failure.
    EXPECT_TRUE(std::all_of(r, r + 7, [](uint8_t b) { return b == 0xAA; }));
    EXPECT_EQ(channel(), 0);

    uint8_t serial[12];
    std::fill(serial, serial + 12, 0x5C);
    unit_capture_stdout(&out, [&] { eeprom_read_serial_number(serial); });
    // The EEPROM at 0x50 appears as 0xa0, and the offset is in decimal: 156 is the serial's 0x9c.
    EXPECT_EQ(out.rfind("I2C error - device 0xa0 @ 156, 12 bytes : ", 0), 0u) << out;
    EXPECT_TRUE(std::all_of(serial, serial + 12, [](uint8_t b) { return b == 0x5C; }));
}

// The clock is read before the slot is checked, so its two lines head every case. Slots 1 and 2
// return 1 and write the 7 clock bytes one transaction each at consecutive offsets. Slots 3 and 0
// return 0 and write nothing.
TEST_F(I2cTest, InstallTimeGoesToTheSlotsTimestamp) {
    struct {
        int slot;
        int result;
        uint16_t base;  // 0: nothing written
    } cases[] = {{1, 1, EEPROM_INSTALL_TIME_SLOT1}, {2, 1, EEPROM_INSTALL_TIME_SLOT2}, {3, 0, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        // Clears 16 bytes from EEPROM_INSTALL_TIME_SLOT1 before each case. The times vector
        // mirrors this window, so it also shows that the other slot's bytes stay zero.
        ASSERT_TRUE(board_eeprom_write(board.root(), EEPROM_INSTALL_TIME_SLOT1, std::vector<uint8_t>(16, 0x00)));
        clear_log();
        EXPECT_EQ(record_image_install_time(c.slot), c.result);
        std::string expected = "ch=2 addr=0x68 write 00\nch=2 addr=0x68 read 7\n";
        std::vector<uint8_t> times(16, 0x00);
        if (c.base != 0) {
            for (int i = 0; i < 7; i++) {
                char line[64];
                // Splits each offset into its high and low byte. With slot 1 at 0x108, for
                // example, i = 1 gives "write 01 09" followed by the clock's second byte.
                snprintf(line, sizeof line, "ch=0 addr=0x50 write %02x %02x %02x\n", (c.base + i) >> 8,
                         (c.base + i) & 0xFF, kOptions.rtc[i]);
                expected += line;
                times[c.base - EEPROM_INSTALL_TIME_SLOT1 + i] = kOptions.rtc[i];
            }
        }
        EXPECT_EQ(log(), expected);
        EXPECT_EQ(eeprom(EEPROM_INSTALL_TIME_SLOT1, 16), times);
    }
}

// i2c_read_registers does not select a channel itself: the log shows whatever channel the CPLD
// holds. Its fifth argument is the number of offset bytes: 2 gives "01 00" for 0x100, 1 gives
// "00". A device that does not acknowledge the offset write fails the call with 0 and leaves b
// alone.
TEST_F(I2cTest, DeviceOnTheOtherChannelDoesNotAnswer) {
    uint8_t b = 0x77;
    std::string out;
    ASSERT_EQ(cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_RTC), 1);
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return i2c_read_registers(0, I2C_DEV_EEPROM, 0x100, 1, 2, &b); }), 0);
    EXPECT_EQ(out, "I2C error - device 0xa0 writing bus 0 offset 256: 6\n");
    EXPECT_EQ(b, 0x77);

    ASSERT_EQ(cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_EEPROM), 1);
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return i2c_read_registers(0, I2C_DEV_RTC, 0, 1, 1, &b); }), 0);
    EXPECT_EQ(out, "I2C error - device 0xd0 writing bus 0 offset 0: 6\n");
    EXPECT_EQ(b, 0x77);

    // No device at all answers on a third address.
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return i2c_read_registers(0, 0xA2, 0, 1, 2, &b); }), 0);
    EXPECT_EQ(out, "I2C error - device 0xa2 writing bus 0 offset 0: 6\n");
    // The log uses 7-bit addresses, so 0xA2 is logged as 0x51.
    EXPECT_EQ(log(),
              "ch=2 addr=0x50 write nack 01 00\nch=0 addr=0x68 write nack 00\nch=0 addr=0x51 write nack 00 00\n");
}

// A closed bus (after the launch closed it, or when it never opened) fails
// every access at the device selection; reads keep the presets.
TEST_F(I2cTest, ClosedBusFailsAtTheSelection) {
    i2c_close_buses();
    std::string out;
    // With the buses closed, each access fails before any transaction, so the log stays empty. A
    // read returns 0 and names the device; a write returns a negative value and names only the
    // bus.
    EXPECT_EQ(unit_capture_stdout(&out, [] { return eeprom_get_boot_image(); }), 0);
    EXPECT_EQ(out, "I2C error when setting bus 0, device 0xa0: 9\n");
    EXPECT_LT(unit_capture_stdout(&out, [] { return eeprom_set_boot_image(2); }), 0);
    EXPECT_EQ(out, "I2C error when setting bus 0: 9\n");
    // Shows the clock read failing, then the first byte write failing; the timestamp is abandoned
    // at byte 0 of offset 0x108 and 0 is returned.
    EXPECT_EQ(unit_capture_stdout(&out, [] { return record_image_install_time(1); }), 0);
    EXPECT_EQ(out,
              "I2C error when setting bus 0, device 0xd0: 9\n"
              "I2C error when setting bus 0: 9\n"
              "Error setting image timestamp at offset 0x108 byte 0\n");
    EXPECT_EQ(log(), "");
    EXPECT_EQ(eeprom(EEPROM_BOOT_IMAGE, 1), std::vector<uint8_t>{2});
    // Reopens the buses before TearDown closes the devices.
    i2c_open_buses();
}

TEST_F(I2cTest, MissingBusDeviceIsReported) {
    i2c_close_buses();
    ASSERT_EQ(unlink(board.host_path("/dev/i2c-0").c_str()), 0);
    std::string out;
    // With the device node removed, opening the buses returns -1; later accesses then fail like
    // those on a closed bus.
    EXPECT_EQ(unit_capture_stdout(&out, [] { return i2c_open_buses(); }), -1);
    EXPECT_EQ(out, "ERROR: driver /dev/i2c-0 couldn't be opened\n");
    EXPECT_EQ(unit_capture_stdout(&out, [] { return eeprom_read_usb_boot_marker(); }), 0);
    EXPECT_EQ(out, "I2C error when setting bus 0, device 0xa0: 9\n");
}

// Runs on the same fixture as I2cTest: same board, devices and cleared log.
class CpldTest : public I2cTest {};

TEST_F(CpldTest, FirstWriteMapsTheWindowAndWritesOneRegister) {
    std::vector<uint8_t> before = board.read("/dev/mem");
    // The host file backing /dev/mem is exactly CPLD_WINDOW_SIZE bytes. After the write, only the
    // channel byte differs.
    ASSERT_EQ(before.size(), CPLD_WINDOW_SIZE);
    EXPECT_EQ(cpld_write(CPLD_REG_I2C_CHANNEL, 0x02), 1);
    std::vector<uint8_t> after = board.read("/dev/mem");
    before[CPLD_REG_I2C_CHANNEL] = 0x02;
    EXPECT_EQ(after, before);
}

TEST_F(CpldTest, ReadWithoutDestinationPrintsTheRegister) {
    std::vector<uint8_t> window = board.read("/dev/mem");
    window[CPLD_REG_LED] = CPLD_LED_NORMAL;
    // Changes the window file directly; the following cpld_read sees that byte.
    ASSERT_TRUE(write_file_bytes(board.host_path("/dev/mem"), window));
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return cpld_read(CPLD_REG_LED); }), 1);
    // Without a destination, cpld_read prints the offset and value in hex and still returns 1;
    // with one, it prints nothing.
    EXPECT_EQ(out, "CPLD offset 0x7 = 0x18\n");
    uint8_t v = 0;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return cpld_read(CPLD_REG_LED, &v); }), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(v, CPLD_LED_NORMAL);
}

TEST_F(CpldTest, MissingDevMemFailsEveryAccess) {
    ASSERT_EQ(unlink(board.host_path("/dev/mem").c_str()), 0);
    // Releasing the CPLD forces the next access to reinitialise. Each access retries the open, so
    // both calls print both lines, return 0 and leave v unchanged.
    cpld_release();
    const std::string both = "cpld_init open() FAILED\nERROR - failed to open access to CPLD\n";
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return cpld_write(CPLD_REG_I2C_CHANNEL, 2); }), 0);
    EXPECT_EQ(out, both);
    uint8_t v = 0x99;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return cpld_read(CPLD_REG_LED, &v); }), 0);
    EXPECT_EQ(out, both);
    EXPECT_EQ(v, 0x99);
}

TEST_F(CpldTest, ShortWindowIsRefusedInsteadOfFaulting) {
    // A 16-byte window file, shorter than CPLD_WINDOW_SIZE, makes the write return 0 with the mmap
    // failure message.
    ASSERT_TRUE(write_file_bytes(board.host_path("/dev/mem"), std::vector<uint8_t>(16, 0)));
    cpld_release();
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return cpld_write(CPLD_REG_I2C_CHANNEL, 2); }), 0);
    EXPECT_EQ(out, "mmap() FAILED\nERROR - failed to open access to CPLD\n");
}

}  // namespace

namespace {

// Descriptor 0 is a descriptor like any other: a bus and a CPLD window that
// got it (a boot manager started with standard input closed, before the
// start-up reopens it) still work, and closing them frees it.
TEST_F(I2cTest, DevicesOnDescriptorZeroWork) {
    unit_close_devices();
    // Saves standard input and closes descriptor 0, so the next open gets the lowest free
    // descriptor, 0.
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(close(0), 0);
    ASSERT_EQ(i2c_open_buses(), 0);  // takes descriptor 0
    // The bus descriptor is opened close-on-exec. After closing, fcntl fails on 0, showing that
    // the descriptor was really freed.
    ASSERT_EQ(fcntl(0, F_GETFD), FD_CLOEXEC);
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return eeprom_get_boot_image(); }), 2);
    EXPECT_EQ(out, "");
    i2c_close_buses();
    EXPECT_LT(fcntl(0, F_GETFD), 0) << "the bus on descriptor 0 was closed";

    ASSERT_EQ(cpld_init(), 1);  // the /dev/mem window takes descriptor 0
    cpld_release();
    EXPECT_LT(fcntl(0, F_GETFD), 0) << "the CPLD descriptor 0 was closed";

    // Restores standard input and reopens the devices for TearDown.
    ASSERT_EQ(dup2(saved_stdin, 0), 0);
    close(saved_stdin);
    unit_open_devices();
}

}  // namespace
