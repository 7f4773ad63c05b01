// imgtool as the firmware team runs it: create, then list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

// One byte per character, with no terminator.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class ImgtoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(write_file_bytes(dir.file("kernel.bin"), bytes_of("kernel payload bytes")));
        // The comma in the file name is also the separator between options in a spec; since create
        // succeeds and its bytes match, a payload path given as the last option is read whole,
        // comma included.
        ASSERT_TRUE(write_file_bytes(dir.file("os,1.tgz"), image_sample_os_payload(SampleOsOptions{})));
    }
    TempDir dir;
};

TEST_F(ImgtoolTest, ListShowsWhatCreatePutIn) {
    // Three components with header versions 1, 3 and 2, one with a record and one with a set
    // header length.
    RunResult made = run_imgtool({"create", dir.file("app.img"),
                                       "type=kernel,hdr=1,id=1.2.3.4,payload=" + dir.file("kernel.bin"),
                                       "type=application,hdr=3,id=10.0.1.2,record=3:0002abcd,payload=" +
                                           dir.file("os,1.tgz"),
                                       "type=dft,hdr=2,id=0.0.0.9,hdrlen=32,payload=" + dir.file("kernel.bin")});
    ASSERT_EQ(made.status, 0) << made.err;

    // The same bytes as the builder the tests use.
    std::vector<ComponentRecipe> recipes(3);
    recipes[0] = ComponentRecipe{IMAGE_TYPE_KERNEL, 1, 0x01020304, bytes_of("kernel payload bytes"), {}, 0, false};
    // record=3:0002abcd is tag 3 with the four data bytes 00 02 ab cd.
    recipes[1] = ComponentRecipe{IMAGE_TYPE_APPLICATION, 3, 0x0A000102, read_file_bytes(dir.file("os,1.tgz")),
                             image_header_record(3, std::vector<uint8_t>{0x00, 0x02, 0xab, 0xcd}), 0, false};
    // hdrlen=32 becomes the 32 here; the other recipes give 0.
    recipes[2] = ComponentRecipe{IMAGE_TYPE_DFT, 2, 0x00000009, bytes_of("kernel payload bytes"), {}, 32, false};
    std::vector<uint8_t> expected;
    std::string error;
    ASSERT_TRUE(image_build(recipes, &expected, &error)) << error;
    // create must write byte for byte what the builder makes.
    ASSERT_EQ(read_file_bytes(dir.file("app.img")), expected);

    RunResult listed = run_imgtool({"list", dir.file("app.img")});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<ComponentInfo> components;
    // The builder's bytes are walked; they equal the file after the check above.
    ASSERT_TRUE(image_walk(expected, &components, &error));
    for (const ComponentInfo& c : components) {
        char row[200];
        // Each row: 8-digit hex offset, type padded to 12, version, header length in 7 columns,
        // payload and total lengths in 10, id text padded to 15, the 8-digit CRC, then "ok"; the
        // 64-bit fields are cast to match %llx and %llu.
        snprintf(row, sizeof row, "0x%08llx  %-12s v%u  %7u  %10u  %10llu  %-15s 0x%08x ok\n",
                 static_cast<unsigned long long>(c.offset), image_type_name(c.type), c.parsed.version,
                 c.parsed.header_length, c.parsed.payload_length, static_cast<unsigned long long>(c.total_length),
                 image_version_id_text(c.header.id).c_str(), c.header.crc);
        EXPECT_NE(listed.out.find(row), std::string::npos) << "missing row: " << row << "in:\n" << listed.out;
    }
    EXPECT_NE(listed.out.find("10.0.1.2"), std::string::npos);
    // The record starts at header byte 24, and its length of 8 is the 4 data bytes plus the 4
    // bytes before them; tag 3 is named signature whatever its data holds.
    EXPECT_NE(listed.out.find("record tag 3 at header offset 24, length 8 (signature)"), std::string::npos);
}

TEST_F(ImgtoolTest, ListFailsClearlyOnMalformedImagesAndBadCrcs) {
    // One good component with an 8-byte payload, from which the broken forms below are cut.
    std::vector<uint8_t> good = image_component(ComponentRecipe{IMAGE_TYPE_APPLICATION, 3, 1, bytes_of("abcdefgh"), {}, 0, false});
    ASSERT_FALSE(good.empty());
    // Dropping the last two bytes leaves a component shorter than its header says.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 2);
    std::vector<uint8_t> trailing = good;
    // Five zero bytes after the last component are reported by their count.
    trailing.insert(trailing.end(), 5, 0);
    std::vector<uint8_t> bad_crc = good;
    // Flipping one bit of the last payload byte leaves the structure sound but the CRC wrong.
    bad_crc.back() ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // Every case fails with status 1; the messages are matched anywhere in standard error.
    const Case cases[] = {
        {"empty", {}, "malformed image: the image is empty"},
        {"truncated", truncated, "malformed image: component at offset 0x00000000 is truncated"},
        {"trailing", trailing, "malformed image: 5 trailing bytes"},
        {"bad crc", bad_crc, "1 component with a bad CRC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file_bytes(dir.file("bad.img"), c.bytes));
        RunResult r = run_imgtool({"list", dir.file("bad.img")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A missing file is a read failure (status 1), not a usage error.
    RunResult missing = run_imgtool({"list", dir.file("nothing.img")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
}

TEST_F(ImgtoolTest, CreateRefusesBadComponentsAndWritesNothing) {
    const std::string payload = ",payload=" + dir.file("kernel.bin");
    // A misspelled type, header version 4, a three-part id, an unknown option, no type at all, a
    // numeric type, hdrlen=26 with hdr=3, and record data with an odd number of hex digits.
    const char* recipes[] = {"type=kernal", "type=kernel,hdr=4", "type=kernel,id=1.2.3", "type=kernel,colour=red",
                           "hdr=1", "type=0x81513944", "type=kernel,hdr=3,hdrlen=26", "type=kernel,record=3:abc"};
    for (const char* s : recipes) {
        SCOPED_TRACE(s);
        // The same output path is used in every case, and it must still be empty after each
        // refusal.
        RunResult r = run_imgtool({"create", dir.file("never.img"), std::string(s) + payload});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("imgtool: "), std::string::npos);
        EXPECT_TRUE(read_file_bytes(dir.file("never.img")).empty());
    }
    // A missing payload file fails at run time, with status 1.
    RunResult no_payload = run_imgtool({"create", dir.file("never.img"), "type=kernel,payload=" + dir.file("none")});
    EXPECT_EQ(no_payload.status, 1);
    // create with an output file but no component is a usage error, status 2.
    EXPECT_EQ(run_imgtool({"create", dir.file("never.img")}).status, 2);
}

}  // namespace
