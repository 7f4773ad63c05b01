// Images for the installer tests, made with imgtool as the firmware team
// makes them (signed with the test keys of test-keys/), and the console text
// the installer's writes show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_board.h"

// One component for imgtool: its type name, payload and further keys. In
// `keys`, "{prod}" and "{dev}" stand for the test production and
// development private keys.
struct TestComponent {
    std::string type;
    std::vector<uint8_t> payload;
    std::string keys = "hdr=3,id=1.0.0.1,sign={prod}";
};

// Builds the image with `imgtool create [transport...] OUT COMPONENT...` in
// dir and returns its bytes (empty, with a test failure, when imgtool
// fails). Payload files are written beside it.
std::vector<uint8_t> build_image(const TempDir& dir, const std::vector<TestComponent>& components,
                                 const std::vector<std::string>& transport = {});

// Bytes that differ from block to block and from seed to seed.
std::vector<uint8_t> test_pattern(size_t length, uint8_t seed);

// The components of an image held in memory, in order (whole components).
std::vector<std::vector<uint8_t>> image_components(const std::vector<uint8_t>& image);
// A component's payload: its bytes after the header.
std::vector<uint8_t> component_payload(const std::vector<uint8_t>& component);
// A component's header: its first header_length bytes.
std::vector<uint8_t> component_header(const std::vector<uint8_t>& component);
// image_crc32 from byte 4 to the end, as the installer reports it.
uint32_t crc_after_field(const std::vector<uint8_t>& bytes, size_t from, size_t to);

// Console text of a flash write of `length` bytes with progress shown
// (erase blocks of 64 KiB): five spaces, a percentage per block, then 100.
std::string flash_progress(size_t length);
// Console text of a slot-file write of `length` bytes: four spaces, a
// percentage per 64 KiB chunk of the whole, then the closing 100.
std::string slot_progress(size_t length);

constexpr const char* kExtracting = "\nExtracting images ... Do *NOT* power cycle the switch.\n";
constexpr const char* kVerified = " Image signature verified. ";
