// The image walk: components of an image from a stream or from memory, their
// loading with the CRC check, and the header records of version-3 headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/image_walk.h"
#include "tools/image_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 29 * i, mod 256, so byte 0 is the seed itself.
Bytes payload(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 29);
    }
    return b;
}

// The payload seed is the top byte of the type, which is what lets WholeComponentWithItsParts
// check the first payload byte.
Bytes component(uint32_t type, int version, size_t payload_length, uint32_t header_length = 0,
                const Bytes& records = {}) {
    ComponentRecipe r;
    r.type = type;
    r.header_version = version;
    r.id = 0x0A000102;
    r.payload = payload(payload_length, static_cast<uint8_t>(type >> 24));
    r.header_length = header_length;
    r.records = records;
    return image_component(r);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// at() throws rather than writing past the end when a patch does not fit.
Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) {
        b.at(at++) = v;
    }
    return b;
}

// The cases below show the record layout: a 16-bit tag, then a 16-bit length that counts those 4
// bytes, then the body; record(4, {1, 2, 3}) is 7 bytes long.
Bytes record(uint16_t tag, const Bytes& body) { return image_header_record(tag, body); }

// A signature record's body: 16-bit length, then the signature.
Bytes signature_body(const Bytes& signature) {
    // The length is big-endian and counts only the signature bytes.
    Bytes body = {static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())};
    body.insert(body.end(), signature.begin(), signature.end());
    return body;
}

// The image in a temporary file, open for reading.
struct ImageFile {
    // Flushing puts the bytes in the file itself, which the ftruncate test relies on.
    explicit ImageFile(const Bytes& bytes) : f(tmpfile()) {
        if (f != nullptr && !bytes.empty()) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fflush(f);
        }
    }
    // A stream from tmpfile is removed when it is closed.
    ~ImageFile() {
        if (f != nullptr) {
            fclose(f);
        }
    }
    FILE* f;
};

struct Step {
    ImageWalkStatus status;
    uint64_t offset;
    uint32_t type;
    uint32_t total;
};

// Walks to the end and records every step, the stopping one included; then
// checks that the walk stays stopped.
std::vector<Step> walk_all(const ImageReader& reader) {
    std::vector<Step> steps;
    ImageWalk walk = image_walk_begin(reader);
    ImageComponent c;
    // The guard bounds a walk that never stops at 100 steps.
    for (int guard = 0; guard < 100; guard++) {
        ImageWalkStatus s = image_walk_next(&walk, &c);
        // The stopping step is recorded too, with whatever the walk left in c.
        steps.push_back(Step{s, c.offset, c.type, c.total_length});
        if (s != IMAGE_WALK_COMPONENT) {
            // Another call after a stop must give the same status again.
            EXPECT_EQ(image_walk_next(&walk, &c), s) << "the walk stays stopped";
            break;
        }
    }
    return steps;
}

// A version-1 total is 16 + len; the version-3 and version-2 totals are header length plus payload
// (48 + 30, 40 + 20).
const Bytes kKernel = component(IMAGE_TYPE_KERNEL, 1, 100);  // 116 bytes
const Bytes kRfs3 = component(IMAGE_TYPE_RFS, 3, 30, 48);    // 78 bytes
const Bytes kDft2 = component(IMAGE_TYPE_DFT, 2, 20, 40);    // 60 bytes
const Bytes kApp = component(IMAGE_TYPE_APPLICATION, 1, 50);  // 66 bytes

// Every image is walked from memory and from a stream: both readers must
// give the same steps.
TEST(ImageWalkComponents, StepsAndEnds) {
    // Components start at 0, 116 and 194 (116 + 78), and the end is at 254 (194 + 60).
    const Bytes three = concat({kKernel, kRfs3, kDft2});
    struct Case {
        const char* name;
        Bytes image;
        std::vector<Step> steps;
    };
    // The patches set len at offset 4, the v2 header length at 18 and the v3 header length at 22.
    // "huge len" becomes 0xFFFFFF00, and a total of 0xFFFFFF10 still fits in 32 bits, so it is
    // TRUNCATED and that total is reported. 0xFFFFFFF8 + 16 passes 4 GiB, so it is MALFORMED and
    // the total is 0. Fewer than 24 bytes, at the start or after a component, are trailing bytes
    // rather than a component.
    const Case cases[] = {
        {"empty image", {}, {{IMAGE_WALK_END, 0, 0, 0}}},
        {"three versions",
         three,
         {{IMAGE_WALK_COMPONENT, 0, IMAGE_TYPE_KERNEL, 116},
          {IMAGE_WALK_COMPONENT, 116, IMAGE_TYPE_RFS, 78},
          {IMAGE_WALK_COMPONENT, 194, IMAGE_TYPE_DFT, 60},
          {IMAGE_WALK_END, 254, 0, 0}}},
        {"16-byte component with len 0",
         concat({component(IMAGE_TYPE_KERNEL, 1, 0), kApp}),
         {{IMAGE_WALK_COMPONENT, 0, IMAGE_TYPE_KERNEL, 16},
          {IMAGE_WALK_COMPONENT, 16, IMAGE_TYPE_APPLICATION, 66},
          {IMAGE_WALK_END, 82, 0, 0}}},
        {"23 bytes", Bytes(kApp.begin(), kApp.begin() + 23), {{IMAGE_WALK_TRAILING_BYTES, 0, 0, 0}}},
        {"5 bytes after a component",
         concat({kKernel, Bytes(5, 0xEE)}),
         {{IMAGE_WALK_COMPONENT, 0, IMAGE_TYPE_KERNEL, 116}, {IMAGE_WALK_TRAILING_BYTES, 116, 0, 0}}},
        {"last component cut short",
         concat({kKernel, Bytes(kApp.begin(), kApp.end() - 1)}),
         {{IMAGE_WALK_COMPONENT, 0, IMAGE_TYPE_KERNEL, 116},
          {IMAGE_WALK_TRUNCATED, 116, IMAGE_TYPE_APPLICATION, 66}}},
        {"huge len runs past the end",
         patched(concat({kKernel, kApp}), 4, {0xFF, 0xFF, 0xFF, 0x00}),
         {{IMAGE_WALK_TRUNCATED, 0, IMAGE_TYPE_KERNEL, 0xFFFFFF10u}}},
        {"v1 len makes the total wrap",
         patched(kKernel, 4, {0xFF, 0xFF, 0xFF, 0xF8}),
         {{IMAGE_WALK_MALFORMED, 0, IMAGE_TYPE_KERNEL, 0}}},
        {"v3 header longer than len + 16",
         concat({kKernel, patched(kRfs3, 22, {0, 200})}),
         {{IMAGE_WALK_COMPONENT, 0, IMAGE_TYPE_KERNEL, 116}, {IMAGE_WALK_MALFORMED, 116, IMAGE_TYPE_RFS, 0}}},
        {"v3 header length below 24", patched(kRfs3, 22, {0, 20}), {{IMAGE_WALK_MALFORMED, 0, IMAGE_TYPE_RFS, 0}}},
        {"v3 len wraps the total",
         patched(kRfs3, 4, {0xFF, 0xFF, 0xFF, 0xF8}),
         {{IMAGE_WALK_MALFORMED, 0, IMAGE_TYPE_RFS, 0}}},
        {"v2 header length 0", patched(kDft2, 18, {0, 0}), {{IMAGE_WALK_MALFORMED, 0, IMAGE_TYPE_DFT, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFile file(c.image);
        ASSERT_NE(file.f, nullptr);
        // The same bytes as a memory reader and as a stream reader.
        for (const ImageReader& reader : {image_reader_memory(c.image), image_reader_file(file.f)}) {
            std::vector<Step> got = walk_all(reader);
            ASSERT_EQ(got.size(), c.steps.size());
            for (size_t i = 0; i < got.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(got[i].status, c.steps[i].status);
                EXPECT_EQ(got[i].offset, c.steps[i].offset);
                EXPECT_EQ(got[i].type, c.steps[i].type);
                EXPECT_EQ(got[i].total, c.steps[i].total);
            }
        }
    }
}

TEST(ImageWalkComponents, YieldsTheHeaderAsStored) {
    // A version-3 header with bit 31 of magic set too: "HDR3" decides.
    ComponentRecipe r;
    r.type = IMAGE_TYPE_APPLICATION;
    r.header_version = 3;
    r.v3_with_v2_bit = true;
    r.id = 0x01020304;
    // A 952-byte payload under a 64-byte header gives 1016 bytes, so len is 1016 - 16 = 1000.
    r.payload = payload(952, 1);
    r.header_length = 64;
    const Bytes app = image_component(r);
    ASSERT_EQ(app.size(), 1016u);
    const Bytes image = concat({kKernel, app});
    ImageWalk walk = image_walk_begin(image_reader_memory(image));
    ImageComponent c;
    ASSERT_EQ(image_walk_next(&walk, &c), IMAGE_WALK_COMPONENT);
    ASSERT_EQ(image_walk_next(&walk, &c), IMAGE_WALK_COMPONENT);
    EXPECT_EQ(c.offset, kKernel.size());
    // head holds the first 24 bytes just as they were read.
    EXPECT_TRUE(std::equal(c.head, c.head + 24, app.begin()));
    EXPECT_EQ(c.header.len, 1000u);
    EXPECT_EQ(c.header.id, 0x01020304u);
    // parsed.magic keeps bit 31, while type does not.
    EXPECT_EQ(c.parsed.magic, IMAGE_TYPE_APPLICATION | IMAGE_MAGIC_V2_BIT);
    EXPECT_EQ(c.type, IMAGE_TYPE_APPLICATION);
    EXPECT_EQ(c.parsed.version, 3u);
    EXPECT_EQ(c.parsed.header_length, 64u);
    EXPECT_EQ(c.parsed.payload_length, 952u);
    EXPECT_EQ(c.total_length, 1016u);
}

TEST(ImageWalkComponents, UnusableStreamEndsTheWalkAtOnce) {
    // With no stream, the very first step reports a read failure.
    ImageWalk walk = image_walk_begin(image_reader_file(nullptr));
    ImageComponent c;
    EXPECT_EQ(image_walk_next(&walk, &c), IMAGE_WALK_READ_FAILED);
}

TEST(ImageWalkLoad, WholeComponentWithItsParts) {
    const Bytes image = concat({kKernel, kRfs3, kDft2});
    ImageFile file(image);
    ImageWalk walk = image_walk_begin(image_reader_file(file.f));
    ImageComponent c;
    size_t seen = 0;
    while (image_walk_next(&walk, &c) == IMAGE_WALK_COMPONENT) {
        SCOPED_TRACE(c.offset);
        LoadedComponent loaded;
        // The load reads total_length bytes at c.offset through the walk's reader.
        ASSERT_EQ(image_walk_load(walk, c, &loaded), IMAGE_LOAD_OK);
        const auto at = image.begin() + static_cast<long>(c.offset);
        EXPECT_TRUE(std::equal(loaded.bytes.whole.begin(), loaded.bytes.whole.end(), at, at + c.total_length));
        EXPECT_EQ(loaded.bytes.header.size(), c.parsed.header_length);
        EXPECT_EQ(loaded.bytes.payload.size(), c.parsed.payload_length);
        // The payload is a view into the same buffer as whole, header_length bytes in.
        EXPECT_EQ(loaded.bytes.payload.data(), loaded.bytes.whole.data() + c.parsed.header_length);
        EXPECT_EQ(loaded.bytes.payload.front(), static_cast<uint8_t>(c.type >> 24)) << "first payload byte";
        seen++;
    }
    EXPECT_EQ(seen, 3u);
}

TEST(ImageWalkLoad, RefusesWhatIsNotWholeAndIntact) {
    Bytes flipped = kApp;
    // Byte 40 lies in kApp's payload, after its 16-byte head, so only the CRC check can catch the
    // change.
    flipped[40] ^= 0x10;
    const Bytes image = concat({kKernel, flipped});
    ImageWalk walk = image_walk_begin(image_reader_memory(image));
    ImageComponent kernel, app;
    ASSERT_EQ(image_walk_next(&walk, &kernel), IMAGE_WALK_COMPONENT);
    ASSERT_EQ(image_walk_next(&walk, &app), IMAGE_WALK_COMPONENT);
    LoadedComponent loaded;
    EXPECT_EQ(image_walk_load(walk, app, &loaded), IMAGE_LOAD_CRC_MISMATCH);
    // After a failed load, neither a buffer nor any bytes are left behind.
    EXPECT_FALSE(loaded.buffer);
    EXPECT_TRUE(loaded.bytes.whole.empty());

    // A record changed after the walk cannot reach outside the image.
    ImageComponent forged = app;
    // The app is the last component, so one byte more reaches past the image and the read fails.
    forged.total_length += 1;
    EXPECT_EQ(image_walk_load(walk, forged, &loaded), IMAGE_LOAD_READ_FAILED);
    forged = app;
    // Keeping payload and total consistent with each other still does not let the load go past the
    // image.
    forged.parsed.payload_length += 1;
    forged.total_length += 1;
    EXPECT_EQ(image_walk_load(walk, forged, &loaded), IMAGE_LOAD_READ_FAILED);

    // A truncated component is never loaded.
    const Bytes cut(kApp.begin(), kApp.end() - 1);
    ImageWalk cut_walk = image_walk_begin(image_reader_memory(cut));
    ImageComponent truncated;
    ASSERT_EQ(image_walk_next(&cut_walk, &truncated), IMAGE_WALK_TRUNCATED);
    // A component the walk reported as truncated is not loaded.
    EXPECT_EQ(image_walk_load(cut_walk, truncated, &loaded), IMAGE_LOAD_READ_FAILED);
}

TEST(ImageWalkLoad, FileThatShrinksAfterTheWalkFailsTheRead) {
    // Larger than the stream's buffer, so that the reads reach the file.
    ImageFile file(concat({kKernel, component(IMAGE_TYPE_APPLICATION, 1, 100000)}));
    ImageWalk walk = image_walk_begin(image_reader_file(file.f));
    ImageComponent c;
    ASSERT_EQ(image_walk_next(&walk, &c), IMAGE_WALK_COMPONENT);
    ASSERT_EQ(image_walk_next(&walk, &c), IMAGE_WALK_COMPONENT);
    // The file is cut 50000 bytes into the app, after the walk has already measured it.
    ASSERT_EQ(ftruncate(fileno(file.f), static_cast<off_t>(kKernel.size() + 50000)), 0);
    LoadedComponent loaded;
    EXPECT_EQ(image_walk_load(walk, c, &loaded), IMAGE_LOAD_READ_FAILED);
    uint8_t b[8];
    // Offsets are relative to the component: 8 bytes at 0 still exist, but 60000 lies beyond the
    // new end.
    EXPECT_TRUE(image_walk_read(walk, c, 0, b, sizeof b));
    EXPECT_FALSE(image_walk_read(walk, c, 60000, b, sizeof b));
}

TEST(ImageWalkLoad, StreamingReadsStayInsideTheComponent) {
    const Bytes image = concat({kKernel, kApp});
    ImageWalk walk = image_walk_begin(image_reader_memory(image));
    ImageComponent c;
    ASSERT_EQ(image_walk_next(&walk, &c), IMAGE_WALK_COMPONENT);
    uint8_t b[16];
    // 100 + 16 = 116 ends exactly at the kernel's total, which is still allowed.
    EXPECT_TRUE(image_walk_read(walk, c, 100, b, 16));
    EXPECT_TRUE(std::equal(b, b + 16, kKernel.begin() + 100));
    // A zero-length read right at the end succeeds.
    EXPECT_TRUE(image_walk_read(walk, c, 116, b, 0));
    EXPECT_FALSE(image_walk_read(walk, c, 101, b, 16)) << "one byte into the next component";
    // An offset past the end is refused even with length 0.
    EXPECT_FALSE(image_walk_read(walk, c, 117, b, 0));
    // Here offset + length would wrap around in 64 bits, and the read is refused.
    EXPECT_FALSE(image_walk_read(walk, c, UINT64_MAX, b, 2));
}

TEST(ImageComponentInMemory, PartsAndRefusals) {
    ImageComponent c;
    ComponentBytes parts;
    // The rest of an image may follow; the parts cover this component only.
    const Bytes image = concat({kRfs3, kApp});
    // Only the first component of the span is parsed; kApp after it is ignored.
    ASSERT_EQ(image_component_in_memory(image, &c, &parts), IMAGE_WALK_COMPONENT);
    EXPECT_EQ(parts.whole.size(), kRfs3.size());
    EXPECT_EQ(parts.header.size(), 48u);
    EXPECT_EQ(parts.payload.size(), 30u);
    // The parts point into the caller's bytes, 48 bytes in, without a copy.
    EXPECT_EQ(parts.payload.data(), image.data() + 48);

    // 20 bytes are fewer than the 24-byte probe, 77 of 78 bytes are truncated, and a header length
    // of 79 exceeds len + 16 = 78.
    struct {
        const char* name;
        Bytes bytes;
        ImageWalkStatus status;
    } cases[] = {
        {"nothing", {}, IMAGE_WALK_END},
        {"fewer than 24 bytes", Bytes(kRfs3.begin(), kRfs3.begin() + 20), IMAGE_WALK_TRAILING_BYTES},
        {"shorter than len + 16", Bytes(kRfs3.begin(), kRfs3.end() - 1), IMAGE_WALK_TRUNCATED},
        {"header length above len + 16", patched(kRfs3, 22, {0, 79}), IMAGE_WALK_MALFORMED},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(image_component_in_memory(k.bytes, &c, &parts), k.status);
        // On any refusal the parts are left empty.
        EXPECT_TRUE(parts.whole.empty());
        EXPECT_TRUE(parts.payload.empty());
    }
}

// A component shorter than 24 bytes is known only from the walk over its
// image (its probe runs into the next header); its bytes read whole are
// split as the walk read it, and only when they are still what it read.
TEST(ImageComponentSplit, ShortComponentAsTheWalkReadIt) {
    // A 20-byte component: on its own its 24-byte probe has too few bytes, but inside the image
    // the next header provides bytes 20 to 23.
    const Bytes short_kernel = component(IMAGE_TYPE_KERNEL, 1, 4);  // 20 bytes
    const Bytes image = concat({short_kernel, kApp});
    ImageWalk walk = image_walk_begin(image_reader_memory(image));
    ImageComponent c;
    ASSERT_EQ(image_walk_next(&walk, &c), IMAGE_WALK_COMPONENT);
    ASSERT_EQ(c.total_length, 20u);
    ImageComponent alone;
    ComponentBytes parts;
    EXPECT_EQ(image_component_in_memory(short_kernel, &alone, &parts), IMAGE_WALK_TRAILING_BYTES);

    ASSERT_TRUE(image_component_split(c, short_kernel, &parts));
    EXPECT_EQ(parts.whole.size(), 20u);
    EXPECT_EQ(parts.header.size(), 16u);
    EXPECT_EQ(parts.payload.size(), 4u);
    EXPECT_EQ(parts.payload.data(), short_kernel.data() + 16);

    // 21 bytes do not match the total of 20 the walk recorded.
    EXPECT_FALSE(image_component_split(c, Bytes(image.begin(), image.begin() + 21), &parts));
    EXPECT_TRUE(parts.whole.empty());
    // Byte 15 lies in the 16-byte head, so it no longer matches what the walk read and the split
    // is refused.
    EXPECT_FALSE(image_component_split(c, patched(short_kernel, 15, {9}), &parts)) << "changed since the walk";
    EXPECT_TRUE(parts.whole.empty());
}

// The header bytes of a version-3 component with the given records.
Bytes v3_header(const Bytes& records, uint32_t header_length = 0) {
    // A version-3 kernel component with an 8-byte payload; only its header part is returned, as a
    // copy.
    Bytes c = component(IMAGE_TYPE_KERNEL, 3, 8, header_length, records);
    ImageComponent info;
    ComponentBytes parts;
    EXPECT_EQ(image_component_in_memory(c, &info, &parts), IMAGE_WALK_COMPONENT);
    return Bytes(parts.header.begin(), parts.header.end());
}

struct RecordStep {
    HeaderRecordStatus status;
    uint32_t offset;
    uint16_t tag;
    uint16_t length;
};

std::vector<RecordStep> records_of(const Bytes& header, std::vector<Bytes>* bodies = nullptr) {
    std::vector<RecordStep> steps;
    HeaderRecordWalk walk = header_records_begin(header);
    HeaderRecord r;
    for (int guard = 0; guard < 100; guard++) {
        HeaderRecordStatus s = header_records_next(&walk, &r);
        steps.push_back(RecordStep{s, r.offset, r.tag, r.length});
        if (s != HEADER_RECORD_OK) {
            EXPECT_EQ(header_records_next(&walk, &r), s) << "the walk stays stopped";
            break;
        }
        // The body is the record minus its 4-byte tag and length, as a view into the header.
        EXPECT_EQ(r.body.size(), r.length - 4u);
        EXPECT_EQ(r.body.data(), header.data() + r.offset + 4);
        if (bodies != nullptr) {
            bodies->emplace_back(r.body.begin(), r.body.end());
        }
    }
    return steps;
}

TEST(HeaderRecords, WalksWellFormedRecords) {
    std::vector<Bytes> bodies;
    const Bytes header = v3_header(concat({record(4, {1, 2, 3}), record(3, {}), record(9, Bytes(100, 7))}));
    // Records start at 24, 31 (24 + 7) and 35 (31 + 4); the last ends at 139 (35 + 104).
    ASSERT_EQ(header.size(), 24u + 7 + 4 + 104);
    std::vector<RecordStep> steps = records_of(header, &bodies);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].offset, 24u);
    EXPECT_EQ(steps[0].tag, 4u);
    EXPECT_EQ(steps[0].length, 7u);
    EXPECT_EQ(steps[1].offset, 31u);
    EXPECT_EQ(steps[1].tag, 3u);
    EXPECT_EQ(steps[1].length, 4u);
    EXPECT_EQ(steps[2].offset, 35u);
    EXPECT_EQ(steps[2].length, 104u);
    EXPECT_EQ(steps[3].status, HEADER_RECORD_END);
    EXPECT_EQ(steps[3].offset, header.size());
    EXPECT_EQ(bodies[0], (Bytes{1, 2, 3}));
    EXPECT_TRUE(bodies[1].empty());
    EXPECT_EQ(bodies[2], Bytes(100, 7));

    // A header without records ends at once.
    EXPECT_EQ(records_of(v3_header({})).front().status, HEADER_RECORD_END);
}

TEST(HeaderRecords, MalformedHeadersStopTheWalk) {
    // A signature body of 2 + 2 bytes makes the second record 8 bytes long too.
    const Bytes two = v3_header(concat({record(4, {1, 2, 3, 4}), record(3, signature_body({9, 9}))}));
    // Offsets in `two`: first record 24 (length 8), second 32 (length 8).
    struct Case {
        const char* name;
        Bytes header;
        uint32_t offset;  // where the walk stops
        uint16_t length;  // the stored length there (0: not readable)
        size_t good;      // records yielded before
    };
    // A length of 3 cannot hold the 4-byte prefix, and 9 passes the 8 bytes that remain. Three
    // left-over bytes cannot hold a prefix at all, so no stored length is read. A header needs at
    // least its 24 fixed bytes, and at most 65535 bytes in all.
    const Case cases[] = {
        {"record length 0 (would never advance)", patched(two, 26, {0, 0}), 24, 0, 0},
        {"record length 3", patched(two, 34, {0, 3}), 32, 3, 1},
        {"record runs past the header length", patched(two, 34, {0, 9}), 32, 9, 1},
        {"record length 0xFFFF", patched(two, 26, {0xFF, 0xFF}), 24, 0xFFFF, 0},
        {"3 bytes left over", concat({two, Bytes(3, 0)}), 40, 0, 2},
        {"shorter than 24 bytes", Bytes(two.begin(), two.begin() + 23), 24, 0, 0},
        {"longer than 65535 bytes", Bytes(0x10000, 0), 24, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordStep> steps = records_of(c.header);
        ASSERT_EQ(steps.size(), c.good + 1);
        EXPECT_EQ(steps.back().status, HEADER_RECORD_MALFORMED);
        EXPECT_EQ(steps.back().offset, c.offset);
        EXPECT_EQ(steps.back().length, c.length);
        std::span<const uint8_t> signature;
        // Any malformed record spoils the signature search, even when the records before it,
        // signature included, were fine.
        EXPECT_EQ(header_find_signature(c.header, &signature), HEADER_SIGNATURE_MALFORMED);
    }
}

TEST(HeaderRecords, SignatureOfTheLastSignatureRecord) {
    const Bytes sig_a = payload(256, 1);
    const Bytes sig_b = payload(128, 2);
    struct Case {
        const char* name;
        Bytes records;
        HeaderSignatureStatus status;
        Bytes signature;
    };
    // Only the last signature record counts, so an earlier bad one is ignored, but a bad last one
    // fails even after a good one. In "the last one is bad" the length 0x0100 claims 256 bytes and
    // only 1 follows. Patching byte 1 to 129 claims one byte more than the 128 that follow, while
    // spare bytes after the signature are allowed.
    const Case cases[] = {
        {"one signature", record(3, signature_body(sig_a)), HEADER_SIGNATURE_FOUND, sig_a},
        {"other records skipped",
         concat({record(4, {1}), record(3, signature_body(sig_a)), record(5, {})}),
         HEADER_SIGNATURE_FOUND, sig_a},
        {"the last of two counts",
         concat({record(3, signature_body(sig_a)), record(3, signature_body(sig_b))}),
         HEADER_SIGNATURE_FOUND, sig_b},
        {"a bad earlier one does not matter", concat({record(3, {0xFF}), record(3, signature_body(sig_b))}),
         HEADER_SIGNATURE_FOUND, sig_b},
        {"empty signature", record(3, signature_body({})), HEADER_SIGNATURE_FOUND, {}},
        {"spare bytes after the signature", record(3, concat({signature_body(sig_b), Bytes(3, 0)})),
         HEADER_SIGNATURE_FOUND, sig_b},
        {"no records", {}, HEADER_SIGNATURE_NONE, {}},
        {"no signature record", record(4, {1, 2}), HEADER_SIGNATURE_NONE, {}},
        {"no signature length", record(3, {}), HEADER_SIGNATURE_MALFORMED, {}},
        {"one byte of signature length", record(3, {0}), HEADER_SIGNATURE_MALFORMED, {}},
        {"signature runs past its record", record(3, patched(signature_body(sig_b), 1, {129})),
         HEADER_SIGNATURE_MALFORMED, {}},
        {"the last one is bad", concat({record(3, signature_body(sig_a)), record(3, {0x01, 0x00, 0xAA})}),
         HEADER_SIGNATURE_MALFORMED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes header = v3_header(c.records);
        std::span<const uint8_t> signature;
        ASSERT_EQ(header_find_signature(header, &signature), c.status);
        if (c.status == HEADER_SIGNATURE_FOUND) {
            EXPECT_EQ(Bytes(signature.begin(), signature.end()), c.signature);
            // The signature lies inside the header it came from.
            EXPECT_GE(signature.data(), header.data());
            EXPECT_LE(signature.data() + signature.size(), header.data() + header.size());
        }
    }
}

}  // namespace
