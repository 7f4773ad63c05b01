// The host-side image builder: components, the strict walk, sample archives.
#include <gtest/gtest.h>
#if BOOTMGR_HAVE_ORACLES
#include <zlib.h>
#endif

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/temp_board.h"
#include "tools/image_build.h"

extern char** environ;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

ComponentRecipe recipe(uint32_t type, int version, std::string payload, uint32_t id = 0x01020304) {
    ComponentRecipe s;
    s.type = type;
    s.header_version = version;
    s.id = id;
    s.payload = bytes_of(payload);
    return s;
}

TEST(ImageBuild, ComponentsParseBackWithTheirLengthsAndCrc) {
    struct Case {
        ComponentRecipe recipe;
        uint32_t version, header_length;
        uint32_t magic;
    };
    ComponentRecipe v3_records = recipe(IMAGE_TYPE_APPLICATION, 3, "payload");
    v3_records.records = image_header_record(HDR_REC_SIGNATURE, std::vector<uint8_t>{0x00, 0x02, 's', 'g'});
    ComponentRecipe v3_padded = recipe(IMAGE_TYPE_RFS, 3, "xyz");
    v3_padded.header_length = 64;
    ComponentRecipe v2_long = recipe(IMAGE_TYPE_DFT, 2, "tree");
    v2_long.header_length = 100;
    ComponentRecipe v3_bit = recipe(IMAGE_TYPE_KERNEL, 3, "k");
    v3_bit.v3_with_v2_bit = true;
    const Case cases[] = {
        {recipe(IMAGE_TYPE_KERNEL, 1, "kernel"), 1, 16, IMAGE_TYPE_KERNEL},
        {recipe(IMAGE_TYPE_UBOOT, 1, ""), 1, 16, IMAGE_TYPE_UBOOT},
        {recipe(IMAGE_TYPE_DFT, 2, "tree"), 2, 24, IMAGE_TYPE_DFT | IMAGE_MAGIC_V2_BIT},
        {v2_long, 2, 100, IMAGE_TYPE_DFT | IMAGE_MAGIC_V2_BIT},
        {recipe(IMAGE_TYPE_VARC, 3, "v"), 3, 24, IMAGE_TYPE_VARC},
        {v3_records, 3, 24 + 8, IMAGE_TYPE_APPLICATION},
        {v3_padded, 3, 64, IMAGE_TYPE_RFS},
        {v3_bit, 3, 24, IMAGE_TYPE_KERNEL | IMAGE_MAGIC_V2_BIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.recipe.header_version) + " " + std::to_string(c.header_length));
        std::vector<uint8_t> out;
        std::string error;
        ASSERT_TRUE(image_build_component(c.recipe, &out, &error)) << error;
        ASSERT_GE(out.size(), 16u);
        std::vector<uint8_t> first24 = out;
        first24.resize(24, 0);
        ParsedHeader h = parse_image_header(first24.data());
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.magic, c.magic);
        EXPECT_EQ(h.header_length, c.header_length);
        EXPECT_EQ(h.payload_length, c.recipe.payload.size());
        EXPECT_EQ(parsed_header_total(h), out.size());
        EXPECT_TRUE(image_component_crc_ok(out));
        EXPECT_EQ(image_header_decode(out.data()).id, 0x01020304u);
        EXPECT_TRUE(std::equal(c.recipe.payload.begin(), c.recipe.payload.end(), out.begin() + h.header_length));
        std::vector<HeaderRecordInfo> records;
        EXPECT_TRUE(image_walk_records(out, h, &records, &error)) << error;
    }
}

TEST(ImageBuild, RefusesWhatCannotBeEncoded) {
    ComponentRecipe bad_version = recipe(IMAGE_TYPE_KERNEL, 4, "");
    ComponentRecipe bit31 = recipe(IMAGE_TYPE_KERNEL | IMAGE_MAGIC_V2_BIT, 1, "");
    ComponentRecipe short_v2 = recipe(IMAGE_TYPE_KERNEL, 2, "");
    short_v2.header_length = 19;
    ComponentRecipe short_v3 = recipe(IMAGE_TYPE_KERNEL, 3, "");
    short_v3.records = image_header_record(9, bytes_of("abcd"));
    short_v3.header_length = 30;  // records need 32
    ComponentRecipe gap_v3 = recipe(IMAGE_TYPE_KERNEL, 3, "");
    gap_v3.header_length = 26;  // too small for a padding record
    ComponentRecipe long_v1 = recipe(IMAGE_TYPE_KERNEL, 1, "");
    long_v1.header_length = 24;
    for (const ComponentRecipe* s : {&bad_version, &bit31, &short_v2, &short_v3, &gap_v3, &long_v1}) {
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_FALSE(image_build_component(*s, &out, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(image_component(*s).empty());
    }
}

TEST(ImageBuild, TypeAndVersionIdTexts) {
    uint32_t v = 0;
    EXPECT_TRUE(image_type_from_text("application", &v));
    EXPECT_EQ(v, IMAGE_TYPE_APPLICATION);
    EXPECT_TRUE(image_type_from_text("varc", &v));
    EXPECT_EQ(v, IMAGE_TYPE_VARC);
    EXPECT_TRUE(image_type_from_text("0x01513945", &v));
    EXPECT_EQ(v, 0x01513945u);
    for (const char* bad : {"", "App", "0x81513944", "0x100000000", "-1", "12x"}) {
        EXPECT_FALSE(image_type_from_text(bad, &v)) << bad;
    }
    EXPECT_EQ(image_version_id_text(0x0A000102), "10.0.1.2");
    EXPECT_TRUE(image_version_id_from_text("10.0.1.2", &v));
    EXPECT_EQ(v, 0x0A000102u);
    EXPECT_TRUE(image_version_id_from_text("255.255.255.255", &v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..2.3", "1.2.3.4 ", "a.b.c.d", "00001.2.3.4"}) {
        EXPECT_FALSE(image_version_id_from_text(bad, &v)) << bad;
    }
}

std::vector<uint8_t> good_image() {
    std::vector<ComponentRecipe> recipes = {recipe(IMAGE_TYPE_KERNEL, 1, "kernel image"),
                                        recipe(IMAGE_TYPE_APPLICATION, 3, "application payload"),
                                        recipe(IMAGE_TYPE_DFT, 2, "device tree")};
    recipes[1].records = image_header_record(HDR_REC_SIGNATURE, std::vector<uint8_t>{0x00, 0x01, 's'});
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(image_build(recipes, &image, &error)) << error;
    return image;
}

TEST(ImageWalk, ListsEveryComponentWithOffsetsAndVerdicts) {
    std::vector<uint8_t> image = good_image();
    image[16 + 12 + 30] ^= 0xFF;  // a payload byte of the second component
    std::vector<ComponentInfo> list;
    std::string error;
    ASSERT_TRUE(image_walk(image, &list, &error)) << error;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].offset, 0u);
    EXPECT_EQ(list[0].total_length, 28u);
    EXPECT_TRUE(list[0].crc_ok);
    EXPECT_EQ(list[1].offset, 28u);
    EXPECT_EQ(list[1].type, IMAGE_TYPE_APPLICATION);
    EXPECT_FALSE(list[1].crc_ok);
    ASSERT_EQ(list[1].records.size(), 1u);
    EXPECT_EQ(list[1].records[0].tag, HDR_REC_SIGNATURE);
    EXPECT_EQ(list[1].records[0].offset, 24u);
    EXPECT_EQ(list[2].offset, 28u + list[1].total_length);
    EXPECT_EQ(list[2].parsed.version, 2u);
    EXPECT_TRUE(list[2].crc_ok);
}

TEST(ImageWalk, ReportsMalformedImages) {
    const std::vector<uint8_t> good = good_image();
    const size_t second = 28;
    auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> v = good;
        std::copy(bytes.begin(), bytes.end(), v.begin() + static_cast<long>(at));
        return v;
    };
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<uint8_t> short_file(good.begin(), good.begin() + 23);
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), 23, 0xAA);
    // 24 zero bytes read as a version-1 component of 16 bytes, leaving 8.
    std::vector<uint8_t> zeros = good;
    zeros.insert(zeros.end(), 24, 0x00);
    std::vector<uint8_t> v1_tail = good;
    std::vector<uint8_t> tiny = image_component(recipe(IMAGE_TYPE_KERNEL, 1, ""));
    v1_tail.insert(v1_tail.end(), tiny.begin(), tiny.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        const char* message;
        size_t listed;
    };
    const Case cases[] = {
        {"empty", {}, "empty", 0},
        {"shorter than a header", short_file, "less than a component header", 0},
        {"truncated", truncated, "truncated", 2},
        {"trailing bytes", trailing, "23 trailing bytes", 3},
        {"zero tail", zeros, "8 trailing bytes", 4},
        {"16-byte component at the end", v1_tail, "16 trailing bytes", 3},
        {"v3 header beyond total", patched(second + 4, {0, 0, 0, 8}), "exceeds the total length", 1},
        {"v3 length wraps", patched(second + 4, {0xFF, 0xFF, 0xFF, 0xF8}), "wrap", 1},
        {"v3 header too short", patched(second + 22, {0, 20}), "shorter than the 24 bytes", 1},
        {"v3 huge length", patched(second + 4, {0x7F, 0, 0, 0}), "truncated", 1},
        {"record of length 0", patched(second + 26, {0, 0}), "length 0", 1},
        {"record past the header", patched(second + 26, {0, 9}), "runs past the header length", 1},
        {"v2 header too short", patched(good.size() - 35 + 18, {0, 19}), "shorter than the 20 bytes", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ComponentInfo> list;
        std::string error;
        EXPECT_FALSE(image_walk(c.image, &list, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(list.size(), c.listed);
    }
}

#if BOOTMGR_HAVE_ORACLES
TEST(SampleArchive, GzipIsReadableByZlibAcrossStoredBlocks) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200001}}) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++) {
            data[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
        }
        std::vector<uint8_t> gz = image_gzip(data);
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
        std::vector<uint8_t> out(size + 16);
        z.next_in = gz.data();
        z.avail_in = static_cast<uInt>(gz.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&z, Z_FINISH);
        size_t produced = out.size() - z.avail_out;
        inflateEnd(&z);
        EXPECT_EQ(rc, Z_STREAM_END) << "size " << size;  // CRC and length checked by zlib
        out.resize(produced);
        EXPECT_EQ(out, data) << "size " << size;
    }
}

#endif

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SampleArchive, BusyboxTarUnpacksTheApplicationOs) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    SampleOsOptions options;
    options.print_variables = {"APP_MODE"};
    options.install_script = "echo installing\n";
    options.env_setup = {{"APP_MODE", "demo"}};
    ASSERT_TRUE(write_file_bytes(dir.file("os.tar.gz"), image_sample_os_payload(options)));
    ASSERT_EQ(run({"/bin/busybox", "tar", "xzf", dir.file("os.tar.gz"), "-C", dir.path()}), 0);

    std::vector<uint8_t> program = read_file_bytes(dir.file("home/bin/mp.elf.strip"));
    std::string text(program.begin(), program.end());
    EXPECT_EQ(text.rfind("#!", 0), std::string::npos);
    EXPECT_NE(text.find("echo 'Application OS running'\n"), std::string::npos);
    EXPECT_NE(text.find("echo \"APP_MODE=${APP_MODE}\"\n"), std::string::npos);
    EXPECT_EQ(read_file_bytes(dir.file("home/bin/env-setup")), bytes_of("APP_MODE demo\n"));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("home/bin/install.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    SampleOsOptions diags;
    diags.diags = true;
    ASSERT_TRUE(write_file_bytes(dir.file("diags.tar.gz"), image_sample_os_payload(diags)));
    ASSERT_EQ(run({"/bin/busybox", "tar", "xzf", dir.file("diags.tar.gz"), "-C", dir.path()}), 0);
    EXPECT_FALSE(read_file_bytes(dir.file("mpdiag.elf.strip")).empty());

    SampleOsOptions bad;
    bad.print_variables = {"NOT A NAME"};
    EXPECT_TRUE(image_sample_os_payload(bad).empty());
}

}  // namespace
