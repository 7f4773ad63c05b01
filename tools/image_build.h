// Builds and inspects images on the host: components with their CRCs, the
// walk that lists an image, and sample Application OS archives. Shared by
// imgtool and the tests, so that fixtures are made the way the firmware
// team makes images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image_format.h"
#include "image/image_walk.h"

// Component type from its name ("application", "uboot", "kernel", "rfs",
// "dft", "diags", "varc") or a number ("0x01513944"; any value with bit 31
// clear, so that images of other switch types can be made too).
bool image_type_from_text(std::string_view text, uint32_t* type);

// Version identifier "a.b.c.d" (each 0..255, most significant first).
bool image_version_id_from_text(std::string_view text, uint32_t* id);
std::string image_version_id_text(uint32_t id);

// One version-3 header record: tag, record length (4 + body), body.
std::vector<uint8_t> image_header_record(uint16_t tag, std::span<const uint8_t> body);

struct ComponentRecipe {
    uint32_t type = IMAGE_TYPE_APPLICATION;  // bit 31 clear
    int header_version = 1;                  // 1, 2 or 3
    uint32_t id = 0;
    std::vector<uint8_t> payload;
    // Version 3: raw bytes of the header records, placed from offset 24 of
    // the header (image_header_record makes well-formed ones).
    std::vector<uint8_t> records;
    // Versions 2 and 3: header length; 0 picks the least that holds the
    // header (24 for version 2; 24 + records for version 3). Bytes between
    // the records and the payload are zero.
    uint32_t header_length = 0;
    // Version 3: also set bit 31 of magic (the "HDR3" marker still decides).
    bool v3_with_v2_bit = false;
};

// One component with its CRC. False with a message when the recipe cannot be
// encoded (unknown version, header too long for 16 bits, sizes past 4 GiB).
bool image_build_component(const ComponentRecipe& recipe, std::vector<uint8_t>* out, std::string* error);
// The components one after another.
bool image_build(std::span<const ComponentRecipe> recipes, std::vector<uint8_t>* out, std::string* error);
// Same, for tests: an empty vector when the recipe cannot be encoded.
std::vector<uint8_t> image_component(const ComponentRecipe& recipe);

// Recomputes the CRC field of a component held whole in `component`.
void image_update_crc(std::span<uint8_t> component);

struct HeaderRecordInfo {
    uint32_t offset;  // from the start of the component
    uint16_t tag;
    uint16_t length;  // whole record
};

struct ComponentInfo {
    uint64_t offset;        // in the image
    ImageHeader header;     // the raw 16-byte head
    ParsedHeader parsed;    // magic as stored, bit 31 included
    uint32_t type;          // magic with bit 31 cleared
    uint64_t total_length;  // header_length + payload_length
    bool crc_ok;
    std::vector<HeaderRecordInfo> records;  // version 3
    ComponentBytes bytes;                   // views into the image walked
};

// Walks the header records of a version-3 component (`component` holds at
// least its header). False with a message for a record shorter than 4
// bytes or running past the header length.
bool image_walk_records(std::span<const uint8_t> component, const ParsedHeader& parsed,
                        std::vector<HeaderRecordInfo>* records, std::string* error);

// Walks an image component by component with the boot manager's walk
// (image/image_walk.h), but strictly: returns false with a message at the
// first malformed spot (an empty image, lengths that are inconsistent, a
// header longer than its component, a component cut short by the end of the
// file, trailing bytes too few for a header, malformed header records).
// *components holds the components before that spot. A bad CRC is not
// malformed; see crc_ok.
bool image_walk(std::span<const uint8_t> image, std::vector<ComponentInfo>* components, std::string* error);

// A file of a tar archive.
struct TarEntry {
    std::string name;  // at most 100 characters; a directory ends with '/'
    std::vector<uint8_t> data;
    uint32_t mode = 0644;
};

// A ustar archive as busybox tar reads it (owner root, fixed time). Empty
// when a name is longer than 100 characters.
std::vector<uint8_t> image_tar(std::span<const TarEntry> entries);
// A gzip file holding the bytes in stored (uncompressed) deflate blocks.
std::vector<uint8_t> image_gzip(std::span<const uint8_t> bytes);

// The Application OS stand-in: a gzip tar archive with home/bin/mp.elf.strip,
// a shell script without "#!" (the board's /bin/backtrace runs it with sh)
// that prints the banner, then NAME=VALUE for each variable of
// print_variables, then runs extra_script.
struct SampleOsOptions {
    std::string banner = "Application OS running";
    std::vector<std::string> print_variables;  // shell variable names
    std::string extra_script;
    // home/bin/install.sh (mode 0755) when not empty. The boot manager reads
    // env-setup only when install.sh exists.
    std::string install_script;
    // home/bin/env-setup "NAME VALUE" lines when not empty.
    std::vector<std::pair<std::string, std::string>> env_setup;
    // A diagnostics image: the program is mpdiag.elf.strip at the top of the
    // archive (the boot manager moves it to home/bin/mp.elf.strip).
    bool diags = false;
};

std::vector<uint8_t> image_sample_os_payload(const SampleOsOptions& options);
// That archive as a whole component (empty when it cannot be encoded).
std::vector<uint8_t> image_sample_os_component(const SampleOsOptions& options,
                                               uint32_t type = IMAGE_TYPE_APPLICATION, int header_version = 3,
                                               uint32_t id = 0x01000001);

// The debugger stand-in of the simulated board: a gzip file holding a shell
// script (no "#!": the shell runs it) that appends "gdb ARGS" to the board's
// sim/commands.log (board root taken out), says so on the console and runs
// the program named by its first argument with sh. The boot manager keeps
// the debugger as a version-1 Application component in the other slot.
std::vector<uint8_t> image_sample_gdb_payload();
