/*
 * Builds signed test images by running imgtool, splits image bytes back into components, headers
 * and payloads through the image walker, and produces the exact console text the installer's
 * progress output should show. build_image writes each payload to a file in the temp dir, puts key
 * paths in place of placeholders, then reads the built image back. Both progress strings are made
 * of fixed-width, backspaced percentage fields.
 */
#include "tests/install/install_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "image/image_format.h"
#include "image/image_walk.h"

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string percent_field(unsigned percent) {
    char b[16];
    // Four backspaces erase the previous field, then a zero-padded three-digit percent and '%'
    // follow; 5 gives "\b\b\b\b005%".
    snprintf(b, sizeof b, "\b\b\b\b%3.3u%%", percent);
    return b;
}

}  // namespace

std::vector<uint8_t> build_image(const TempDir& dir, const std::vector<TestComponent>& components,
                                 const std::vector<std::string>& transport) {
    // The counter persists across calls, so images and payload files built in the same dir get
    // distinct names.
    static int serial = 0;
    const std::string out = dir.file("image" + std::to_string(++serial) + ".img");
    std::vector<std::string> args{"create"};
    args.insert(args.end(), transport.begin(), transport.end());
    args.push_back(out);
    for (size_t i = 0; i < components.size(); i++) {
        const TestComponent& c = components[i];
        const std::string payload = dir.file("payload" + std::to_string(serial) + "-" + std::to_string(i));
        EXPECT_TRUE(write_file_bytes(payload, c.payload));
        std::string keys = replace_all(c.keys, "{prod}", std::string(TEST_KEYS_DIR) + "/production_key.pem");
        keys = replace_all(keys, "{dev}", std::string(TEST_KEYS_DIR) + "/development_key.pem");
        args.push_back("type=" + c.type + (keys.empty() ? "" : "," + keys) + ",payload=" + payload);
    }
    RunResult made = run_imgtool(args);
    EXPECT_EQ(made.status, 0) << made.err;
    // Returns empty when imgtool fails, after the test failure is recorded above.
    return made.status == 0 ? read_file_bytes(out) : std::vector<uint8_t>();
}

std::vector<uint8_t> test_pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> v(length);
    // seed + 1 times an odd constant is never zero for any uint8_t seed, so xorshift never starts
    // at zero and gets stuck there.
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

std::vector<std::vector<uint8_t>> image_components(const std::vector<uint8_t>& image) {
    std::vector<std::vector<uint8_t>> out;
    ImageWalk walk = image_walk_begin(image_reader_memory(image));
    ImageComponent c;
    // Stops at the first result that is not a component, so a damaged image yields only the
    // components before the damage.
    while (image_walk_next(&walk, &c) == IMAGE_WALK_COMPONENT) {
        out.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(c.offset),
                         image.begin() + static_cast<std::ptrdiff_t>(c.offset + c.total_length));
    }
    return out;
}

std::vector<uint8_t> component_payload(const std::vector<uint8_t>& component) {
    ImageComponent c;
    ComponentBytes parts;
    EXPECT_EQ(image_component_in_memory(component, &c, &parts), IMAGE_WALK_COMPONENT);
    return std::vector<uint8_t>(parts.payload.begin(), parts.payload.end());
}

std::vector<uint8_t> component_header(const std::vector<uint8_t>& component) {
    ImageComponent c;
    ComponentBytes parts;
    EXPECT_EQ(image_component_in_memory(component, &c, &parts), IMAGE_WALK_COMPONENT);
    return std::vector<uint8_t>(parts.header.begin(), parts.header.end());
}

uint32_t crc_after_field(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    // Skips the 4-byte CRC field at `from`; from 0 to size covers everything after the image's
    // first field.
    return image_crc32(bytes.data() + from + 4, to - from - 4, 0xFFFFFFFFu);
}

std::string flash_progress(size_t length) {
    // Rounded-up block count: 100000 bytes gives 2 blocks, so fields 000 and 050, then the closing
    // 100.
    const size_t blocks = (length + 0xFFFF) / 0x10000;
    std::string s = "     ";
    for (size_t i = 0; i < blocks; i++) {
        s += percent_field(static_cast<unsigned>(i * 100 / blocks));
    }
    return s + "\b\b\b\b100%\n";
}

std::string slot_progress(size_t length) {
    std::string s = "    ";
    for (size_t written = 0; written < length;) {
        // The last chunk is the remainder: 100000 bytes gives 65536 then 34464, so fields 065 and
        // 100. uint64_t keeps written * 100 from overflowing.
        written += length - written < 0x10000 ? length - written : 0x10000;
        s += percent_field(static_cast<unsigned>(uint64_t{written} * 100 / length));
    }
    return s + "\b\b\b\b100%\n";
}
